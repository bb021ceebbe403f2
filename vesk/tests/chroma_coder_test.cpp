// The hierarchical chroma coder: residual symbols, escapes, context thresholds, the exact
// coding events of small levels, in-process level round trips, and the whole program
// coding and restoring images, also from damaged code files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "entropy_coder.h"
#include "main.h"
#include "test_helpers.h"

namespace {

namespace fs = std::filesystem;
using vesk_test::read_file;
using vesk_test::RunResult;
using vesk_test::write_file;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t level_buffer_size = 10485760;

using vesk_test::TempFile;

Bytes file_contents(std::FILE* file) {
  const std::string bytes = vesk_test::file_contents(file);
  return Bytes(bytes.begin(), bytes.end());
}

// The level coder's side files have fixed names in the current directory, so every test
// that codes a level runs in a temporary directory of its own.
class InTempDirectory : public ::testing::Test {
 protected:
  vesk_test::TempDirectory dir_{"vesk_chroma"};
  vesk_test::CurrentDirectory inside_{dir_.path()};
};

// ======== residual symbols and escapes ========

TEST(ResidualSymbols, MapAndUnmapAgainstFive) {
  struct Case {
    int32_t x;
    int32_t symbol;
  };
  const Case cases[] = {{5, 0}, {4, 1}, {6, 2}, {3, 3}, {7, 4}, {-255, 519}, {255, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE("x = " + std::to_string(c.x));
    EXPECT_EQ(map_residual(c.x, 5), c.symbol);
    EXPECT_EQ(unmap_residual(c.symbol, 5), c.x);
  }
}

// Code bytes of symbols coded one by one with one fresh 71-symbol model.
Bytes code_of_symbols(const std::vector<uint32_t>& symbols) {
  Bytes buffer(1 << 12);
  EntropyCoder coder;
  coder.set_buffer(static_cast<uint32_t>(buffer.size() - 16), buffer.data());
  coder.start_encoder();
  AdaptiveSymbolModel model(71);
  for (uint32_t s : symbols) coder.encode(s, model);
  buffer.resize(coder.stop_encoder());
  return buffer;
}

// A decoder started on a copy of the code with 16 zero bytes behind it.
struct CodeDecoder {
  Bytes buffer;
  EntropyCoder coder;
  explicit CodeDecoder(const Bytes& code) : buffer(code) {
    buffer.resize(std::max<size_t>(code.size(), 16) + 16, 0);
    coder.set_buffer(static_cast<uint32_t>(buffer.size() - 16), buffer.data());
    coder.start_decoder();
  }
};

TEST(ResidualSymbols, EscapesCarrySeventyEachThroughTheSameModel) {
  struct Case {
    int32_t value;
    std::vector<uint32_t> symbols;
  };
  std::vector<uint32_t> largest(14, 70);
  largest.push_back(40);
  const Case cases[] = {{0, {0}}, {69, {69}}, {70, {70, 0}}, {139, {70, 69}}, {140, {70, 70, 0}},
                        {1020, largest}};
  for (const Case& c : cases) {
    SCOPED_TRACE("value " + std::to_string(c.value));
    Bytes buffer(1 << 12);
    EntropyCoder encoder;
    encoder.set_buffer(static_cast<uint32_t>(buffer.size() - 16), buffer.data());
    encoder.start_encoder();
    AdaptiveSymbolModel model(71);
    encode_escaped(encoder, c.value, model);
    encode_escaped(encoder, c.value, model);
    buffer.resize(encoder.stop_encoder());
    std::vector<uint32_t> twice = c.symbols;
    twice.insert(twice.end(), c.symbols.begin(), c.symbols.end());
    EXPECT_EQ(buffer, code_of_symbols(twice));

    CodeDecoder decoder(buffer);
    AdaptiveSymbolModel decoding_model(71);
    EXPECT_EQ(decode_escaped(decoder.coder, decoding_model), c.value);
    EXPECT_EQ(decode_escaped(decoder.coder, decoding_model), c.value);
  }
}

TEST(ResidualSymbolsDeathTest, FifteenEscapesAreADamagedStream) {
  EXPECT_EXIT(
      {
        CodeDecoder decoder(code_of_symbols(std::vector<uint32_t>(15, 70)));
        AdaptiveSymbolModel model(71);
        decode_escaped(decoder.coder, model);
      },
      ::testing::ExitedWithCode(1), "Arithmetic coding error: more than 14 escapes");
}

// ======== context thresholds ========

// A one-column plane whose vertical differences are the given ones (kept in 0 to 511
// by alternating the sign of each step).
SamplePlane column_with_differences(const std::vector<int32_t>& differences) {
  SamplePlane plane{0};
  int32_t sign = 1;
  for (int32_t d : differences) {
    const int32_t next = plane.back() + sign * d;
    plane.push_back(static_cast<int16_t>(next));
    if (next != 0) sign = next > 0 ? -1 : 1;
  }
  return plane;
}

std::vector<int32_t> repeated(std::vector<std::pair<int32_t, int32_t>> runs) {
  std::vector<int32_t> values;
  for (const auto& [count, value] : runs) values.insert(values.end(), static_cast<size_t>(count), value);
  return values;
}

std::vector<int32_t> learnt_thresholds(const SamplePlane& plane, int32_t rows, int32_t cols) {
  const int32_t count = train_context_thresholds(plane, rows, cols);
  EXPECT_EQ(count, threshold_count);
  return std::vector<int32_t>(context_thresholds.begin(), context_thresholds.begin() + count);
}

TEST(ContextThresholds, LearntFromTheVerticalDifferences) {
  struct Case {
    const char* name;
    std::vector<int32_t> differences;
    std::vector<int32_t> thresholds;
  };
  const Case cases[] = {
      {"800 equal pairs", repeated({{800, 0}}), {0}},
      {"100 pairs of each difference 0 to 7",
       repeated({{100, 0}, {100, 1}, {100, 2}, {100, 3}, {100, 4}, {100, 5}, {100, 6}, {100, 7}}),
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"one bin holding more than the target", repeated({{500, 3}, {300, 9}}), {3, 9}},
      {"fewer than 100 pairs", repeated({{99, 4}}), {}},
      // With N pairs the target is T = max(N div 8, 100): T - 1 pairs of difference 0 do
      // not close a context, T do.
      {"1600 pairs, 199 zeros", repeated({{199, 0}, {1401, 1}}), {1}},
      {"1600 pairs, 200 zeros", repeated({{200, 0}, {1400, 1}}), {0, 1}},
      {"816 pairs, 101 zeros", repeated({{101, 0}, {715, 1}}), {1}},
      {"816 pairs, 102 zeros", repeated({{102, 0}, {714, 1}}), {0, 1}},
      {"808 pairs, 100 zeros", repeated({{100, 0}, {708, 1}}), {1}},
      {"808 pairs, 101 zeros", repeated({{101, 0}, {707, 1}}), {0, 1}},
      {"807 pairs, 99 zeros", repeated({{99, 0}, {708, 1}}), {1}},
      {"807 pairs, 100 zeros", repeated({{100, 0}, {707, 1}}), {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SamplePlane plane = column_with_differences(c.differences);
    const int32_t rows = static_cast<int32_t>(plane.size());
    EXPECT_EQ(learnt_thresholds(plane, rows, 1), c.thresholds);
  }
}

TEST(ContextThresholds, PlanesWithoutPairsOrWithFewLearnNothing) {
  const SamplePlane two_rows(120, 0);
  EXPECT_EQ(learnt_thresholds(two_rows, 2, 60), std::vector<int32_t>{});
  EXPECT_EQ(quantise_context(0, 255), 0);
  const SamplePlane one_row(900, 0);
  EXPECT_EQ(learnt_thresholds(one_row, 1, 900), std::vector<int32_t>{});
}

TEST(ContextThresholds, PairsAboveTheEighthThresholdGetAninthContext) {
  // 805 pairs: target 100, eight full bins, five pairs left over at difference 20.
  std::vector<int32_t> differences =
      repeated({{100, 0}, {100, 1}, {100, 2}, {100, 3}, {100, 4}, {100, 5}, {100, 6}, {100, 7}, {5, 20}});
  const SamplePlane plane = column_with_differences(differences);
  EXPECT_EQ(learnt_thresholds(plane, static_cast<int32_t>(plane.size()), 1).size(), 8u);
  EXPECT_EQ(quantise_context(0, 20), 8);
}

TEST(ContextThresholds, QuantiseAgainstThresholdsZeroTwoFive) {
  context_thresholds = {0, 2, 5, 0, 0, 0, 0, 0};
  threshold_count = 3;
  const int32_t expected_context[] = {0, 1, 1, 2, 2, 2, 3, 3};  // for differences 0 to 7
  for (int32_t d = 0; d < 8; ++d) {
    SCOPED_TRACE("difference " + std::to_string(d));
    EXPECT_EQ(quantise_context(10, 10 + d), expected_context[d]);
    EXPECT_EQ(quantise_context(10 + d, 10), expected_context[d]);
  }
  EXPECT_EQ(quantise_context(-255, 255), 3);
}

TEST(ContextThresholdsDeathTest, DifferenceOf512IsRefused) {
  const SamplePlane plane = {-256, 256};
  EXPECT_EXIT(train_context_thresholds(plane, 2, 1), ::testing::ExitedWithCode(1),
              "differ by 512");
}

// ======== offered helpers ========

TEST(OfferedHelpers, QuantiseGradient4) {
  const int32_t expected[] = {0, 0, 1, 2, 2, 3, 3};  // for differences 0 to 6
  for (int32_t d = 0; d < 7; ++d) {
    SCOPED_TRACE("difference " + std::to_string(d));
    EXPECT_EQ(quantise_gradient4(d, 0), expected[d]);
    EXPECT_EQ(quantise_gradient4(0, d), expected[d]);
  }
}

TEST(OfferedHelpers, MinOfTheFirstPixelCountEntries) {
  const int32_t saved = pixel_count;
  pixel_count = 3;
  EXPECT_EQ(min_of({5, -2, 7, -9}), -2);
  pixel_count = 4;
  EXPECT_EQ(min_of({5, -2, 7, -9}), -9);
  pixel_count = saved;
}

TEST(OfferedHelpers, LeastSquaresPrediction) {
  struct Case {
    const char* name;
    std::vector<int16_t> a;  // first triple, pair, second triple
    std::vector<int16_t> g;
    int32_t expected;
  };
  const Case cases[] = {
      // a = 2g + 1 exactly: slope 2, prediction a0 + 2 * (g1 - g0) = 21 + 2 * 5.
      {"perfect correlation", {3, 7, 11, 21, 0, 15, 31, 41, 9}, {1, 3, 5, 10, 15, 7, 15, 20, 4}, 31},
      // a = -g / 2 with means that are whole numbers, so the slope is exactly -0.5 and
      // 5 + 3 * (-0.5) = 3.5 rounds away from zero to 4.
      {"half rounds away from zero", {-2, -4, -6, 5, 0, -8, -10, -10, 0}, {4, 8, 12, -10, -7, 16, 20, 20, 0}, 4},
      {"flat guide plane", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {6, 6, 6, 6, 9, 6, 6, 6, 6}, -1},
      {"flat first plane", {4, 4, 4, 4, 0, 4, 4, 4, 4}, {1, 5, 2, 8, 3, 9, 4, 4, 7}, -1},
      {"weak correlation", {1, 9, 2, 8, 0, 3, 7, 4, 6}, {1, 2, 3, 4, 6, 5, 6, 7, 8}, -1},
      // r = 0.853: strong, but not above 0.9 (with a slope of 0.68 it would predict 7).
      {"correlation of 0.85", {4, 2, 3, 4, 0, 5, 6, 7, 0}, {1, 2, 3, 4, 9, 5, 6, 7, 0}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Layout of each vector: triple at 0, pair at 3 (element 1 at 4), triple at 5.
    int32_t prediction = -1;
    ls_predict(&c.a[0], &c.a[3], &c.a[5], &c.g[0], &c.g[3], &c.g[5], prediction);
    EXPECT_EQ(prediction, c.expected);
  }
}

TEST(OfferedHelpers, Transpositions) {
  SamplePlane plane = {1, 2, 3, 4, 5, 6};  // 2 by 3
  EXPECT_EQ(transposed_copy(plane, 2, 3), SamplePlane({1, 4, 2, 5, 3, 6}));
  transpose_in_place(plane, 2, 3);
  EXPECT_EQ(plane, SamplePlane({1, 4, 2, 5, 3, 6}));
  transpose_in_place(plane, 3, 2);
  EXPECT_EQ(plane, SamplePlane({1, 2, 3, 4, 5, 6}));
}

// ======== the coding events of single levels ========

// One coding event of a level's stream: a flag bit, or a residual value under a context.
struct Event {
  bool flag;
  int32_t value;  // the flag bit, or the residual's symbol value
  int32_t context;
};

Event flag_bit(int32_t bit) { return {true, bit, 0}; }
Event residual(int32_t value, int32_t context = 0) { return {false, value, context}; }

// The stream a level must write for the events, from fresh models.
Bytes stream_of(const std::vector<Event>& events) {
  EntropyCoder coder;
  coder.set_buffer(level_buffer_size);
  coder.start_encoder();
  std::array<AdaptiveSymbolModel, 8> models;
  for (AdaptiveSymbolModel& model : models) model.set_symbol_count(71);
  AdaptiveBitModel flag_model;
  for (const Event& e : events) {
    if (e.flag) {
      coder.encode(static_cast<uint32_t>(e.value), flag_model);
    } else {
      encode_escaped(coder, e.value, models[static_cast<size_t>(e.context)]);
    }
  }
  TempFile file(std::tmpfile());
  coder.write_code_to_file(file.get(), "code.bin");
  return file_contents(file.get());
}

// A plane of the given even rows with the odd rows between them.
SamplePlane interleaved(const std::vector<std::vector<int16_t>>& even,
                        const std::vector<std::vector<int16_t>>& odd) {
  SamplePlane plane;
  for (size_t r = 0; r < even.size(); ++r) {
    plane.insert(plane.end(), even[r].begin(), even[r].end());
    plane.insert(plane.end(), odd[r].begin(), odd[r].end());
  }
  return plane;
}

class LevelEvents : public InTempDirectory {};

TEST_F(LevelEvents, SmallBottomLevelsCodeExactlyTheseEvents) {
  struct Case {
    const char* name;
    std::vector<std::vector<int16_t>> even;
    std::vector<std::vector<int16_t>> odd;
    std::vector<Event> events;
  };
  // 101 columns give 101 vertical pairs of even samples: 100 of difference 0 learn the
  // threshold 0, and the last pair (difference 50) has context 1.
  std::vector<int16_t> zeros(101, 0);
  std::vector<int16_t> step = zeros;
  step.back() = 50;
  std::vector<Event> contexts(100, residual(0));
  contexts.push_back(residual(map_residual(0, 25), 1));
  contexts.insert(contexts.end(), 101, residual(0));

  // Thresholds 0 and 2 from 201 pairs (target 100): 100 of difference 0, one of 1, 99 of
  // 2 and one of 3. Each odd sample is its vertical prediction, so only the contexts vary:
  // a difference at a threshold stays in its context, one more goes to the next.
  std::vector<int16_t> lower(201);
  std::vector<int16_t> middle(201);
  std::vector<Event> boundaries;
  for (size_t c = 0; c < lower.size(); ++c) {
    const int16_t d = c < 100 ? 0 : c == 100 ? 1 : c < 200 ? 2 : 3;
    lower[c] = d;
    middle[c] = static_cast<int16_t>((d + 1) / 2);
    boundaries.push_back(residual(0, d == 0 ? 0 : d <= 2 ? 1 : 2));
  }
  boundaries.insert(boundaries.end(), lower.size(), residual(0));
  // One odd row, the last: predicted from the sample above, without flags. Above 255 the
  // residuals 70k - 1 and 70k + 1 (k - 1 and k escapes), above -255 the residuals 70k, for
  // every k up to 14, and last the largest, 1020.
  std::vector<int16_t> escape_even;
  std::vector<int16_t> escape_odd;
  std::vector<Event> escapes;
  for (int16_t k = 0; k <= 14; ++k) {
    escape_even.insert(escape_even.end(), {255, 255});
    escape_odd.insert(escape_odd.end(), {static_cast<int16_t>(255 - 35 * k), static_cast<int16_t>(254 - 35 * k)});
    escapes.insert(escapes.end(), {residual(k == 0 ? 0 : 70 * k - 1), residual(70 * k + 1)});
  }
  for (int16_t k = 0; k <= 14; ++k) {
    escape_even.push_back(-255);
    escape_odd.push_back(static_cast<int16_t>(-255 + 35 * k));
    escapes.push_back(residual(70 * k));
  }
  escape_even.push_back(-255);
  escape_odd.push_back(255);
  escapes.push_back(residual(1020));

  const Case cases[] = {
      {"a learnt threshold separates contexts 0 and 1", {zeros, step}, {zeros, step}, contexts},
      {"flat plane: only symbol 0, no flag bit",
       {{77, 77}, {77, 77}},
       {{77, 77}, {77, 77}},
       {residual(0), residual(0), residual(0), residual(0)}},
      // The first sample is judged against L = -515 (263 < 510: flag 1), so the second
      // carries a flag bit, and so does the first of the next odd row, whose left
      // neighbour is the last sample of the odd row before (0, not the -255 above it).
      {"first sample against -515, left neighbour in row-major order",
       {{255, 0}, {255, 0}, {7, 7}},
       {{-255, 0}, {0, 4}, {5, 5}},
       {residual(1019), flag_bit(0), residual(0), flag_bit(1), residual(0), flag_bit(0), residual(0),
        residual(3), residual(3)}},
      // Against -515, an odd sample of -131 or more never gets a flag (a left
      // neighbour of 0 would give this one flag 1, and the next sample a flag bit).
      {"first sample near zero gets no flag",
       {{100, 0}, {100, 0}},
       {{0, 5}, {101, 3}},
       {residual(199), residual(10), residual(2), residual(6)}},
      {"vertical prediction rounds down",
       {{-2, 2, 3}, {-2, 2, 2}},
       {{-2, 2, 3}, {0, 0, 0}},
       {residual(0), residual(0), residual(0), residual(4), residual(3), residual(3)}},
      // Even rows 0 and 0 around 10 with left neighbour 10: flag 1, so the next sample
      // carries a flag bit; its 1 predicts from the left neighbour.
      {"flag set by a better left neighbour",
       {{0, 0, 0}, {0, 0, 0}},
       {{10, 10, 10}, {0, 0, 0}},
       {residual(20), residual(20), flag_bit(1), residual(0), residual(0), residual(0), residual(0)}},
      {"a difference at a threshold stays in its context", {std::vector<int16_t>(201, 0), lower}, {middle, lower}, boundaries},
      // The left neighbour must beat the vertical prediction by more than 3: by exactly 3
      // (|3 - 3| + 3 < |3 - 0| fails) no flag is set, so no flag bit follows ...
      {"left neighbour better by exactly 3: no flag",
       {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
       {{3, 3, 3}, {0, 0, 0}, {0, 0, 0}},
       {residual(6), residual(6), residual(6), residual(0), residual(0), residual(0), residual(0), residual(0),
        residual(0)}},
      // ... by 4 the second sample's flag is set: the third carries a flag bit of 1 and is
      // predicted from the left, and the two below them carry flag bits of 0.
      {"left neighbour better by 4: flag",
       {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
       {{4, 4, 4}, {0, 0, 0}, {0, 0, 0}},
       {residual(8), residual(8), flag_bit(1), residual(0), residual(0), flag_bit(0), residual(0), flag_bit(0),
        residual(0), residual(0), residual(0), residual(0)}},
      {"a residual of every escape count", {escape_even}, {escape_odd}, escapes},
      // The first sample's left neighbour is -515: -255 against a vertical prediction of
      // 8 is 263 away, exactly |-255 + 515| + 3, so no flag and the next -255 is coded against
      // 8 again; against 9 it is 264 away, the flag is set and the next -255 carries a flag
      // bit of 1 and is predicted from the left.
      {"first sample against -515, exactly at the margin",
       {{8, 8}, {8, 8}},
       {{-255, -255}, {8, 8}},
       {residual(525), residual(525), residual(0), residual(0)}},
      {"first sample against -515, one past the margin",
       {{9, 9}, {9, 9}},
       {{-255, -255}, {9, 9}},
       {residual(527), flag_bit(1), residual(0), residual(0), residual(0)}},
      {"one odd row: the sample above predicts it",
       {{-9, 100}},
       {{-10, 90}},
       {residual(1), residual(19)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SamplePlane plane = interleaved(c.even, c.odd);
    const int32_t rows = static_cast<int32_t>(2 * c.even.size());
    const int32_t cols = static_cast<int32_t>(c.even[0].size());
    TempFile code(std::tmpfile());
    const int32_t bytes = encode_level(plane, code.get(), "code.bin", "side.jpc", rows, cols, 0);
    const Bytes written = file_contents(code.get());
    EXPECT_EQ(written, stream_of(c.events));
    EXPECT_EQ(bytes, static_cast<int32_t>(written.size() + fs::file_size("side.jpc")));
    EXPECT_FALSE(fs::exists("U0.pgm"));

    std::rewind(code.get());
    SamplePlane decoded(plane.size(), 0);
    decode_level(code.get(), "side.jpc", decoded, rows, cols, 0);
    EXPECT_EQ(decoded, plane);
    EXPECT_FALSE(fs::exists("rec_U0.pgm"));
  }
}

TEST_F(LevelEvents, BottomPlaneIsStoredTransposedWithOffset256) {
  // A 4 by 6 plane at level 1: the quarter P[2i][2j] goes to "U0.pgm" transposed
  // (3 rows of 2), each sample plus 256; the code file holds the inner stream, then
  // the outer one.
  const SamplePlane plane = {-255, 0, 1, 0, 2, 0,  //
                             0, 0, 0, 0, 0, 0,     //
                             3, 0, 4, 0, 255, 0,   //
                             0, 0, 0, 0, 0, 0};
  TempFile code(std::tmpfile());
  encode_level(plane, code.get(), "code.bin", "side.jpc", 4, 6, 1);
  std::rewind(code.get());
  SamplePlane decoded(plane.size(), 0);
  decode_level(code.get(), "side.jpc", decoded, 4, 6, 1);
  EXPECT_EQ(decoded, plane);

  // The quarter alone, back from the side file.
  ASSERT_TRUE(fs::exists("side.jpc"));
  const std::string command = std::string(J2KCODER_EXE) + " --input side.jpc --output q.pgm --output-format pnm";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string pgm = read_file("q.pgm");
  const std::string header = "P5 2 3 65535\n";
  ASSERT_EQ(pgm.substr(0, header.size()), header);
  // Row j holds even column 2j, column i even row 2i: (-255, 3), (1, 4), (2, 255), plus 256.
  const Bytes samples(pgm.begin() + static_cast<long>(header.size()), pgm.end());
  EXPECT_EQ(samples, Bytes({0x00, 0x01, 0x01, 0x03, 0x01, 0x01, 0x01, 0x04, 0x01, 0x02, 0x01, 0xFF}));
}

// ======== in-process round trips of levels ========

class LevelRoundTrip : public InTempDirectory {};

using SampleAt = std::function<int32_t(int32_t r, int32_t c, std::mt19937& random)>;

TEST_F(LevelRoundTrip, PlanesOfManyShapesAndContents) {
  struct Content {
    const char* name;
    SampleAt sample;
  };
  const Content contents[] = {
      {"flat", [](int32_t, int32_t, std::mt19937&) { return -37; }},
      {"gradient", [](int32_t r, int32_t c, std::mt19937&) { return (r * 5 + c * 3) % 511 - 255; }},
      {"noise", [](int32_t, int32_t, std::mt19937& random) { return static_cast<int32_t>(random() % 511) - 255; }},
      {"saturated", [](int32_t, int32_t, std::mt19937& random) { return random() % 2 == 0 ? -255 : 255; }},
      {"smooth with noise",
       [](int32_t r, int32_t c, std::mt19937& random) {
         return (r + c) / 4 - 40 + static_cast<int32_t>(random() % 7);
       }},
  };
  struct Shape {
    int32_t rows;
    int32_t cols;
  };
  // 2 by 2 up to sizes whose pair counts are not multiples of 8, and long thin planes.
  const Shape shapes[] = {{2, 2}, {2, 40}, {40, 2}, {4, 6}, {46, 70}, {64, 48}, {202, 10}, {10, 202}};
  for (const Shape& shape : shapes) {
    for (const Content& content : contents) {
      SCOPED_TRACE(std::string(content.name) + " " + std::to_string(shape.rows) + " by " +
                   std::to_string(shape.cols));
      std::mt19937 random(static_cast<uint32_t>(shape.rows * 1000 + shape.cols));
      SamplePlane plane(static_cast<size_t>(shape.rows * shape.cols));
      for (int32_t r = 0; r < shape.rows; ++r) {
        for (int32_t c = 0; c < shape.cols; ++c) {
          plane[static_cast<size_t>(r * shape.cols + c)] = static_cast<int16_t>(content.sample(r, c, random));
        }
      }
      TempFile code(std::tmpfile());
      const int32_t bytes = encode_level(plane, code.get(), "code.bin", "side.jpc", shape.rows, shape.cols, 1);
      const size_t code_bytes = file_contents(code.get()).size();
      EXPECT_EQ(bytes, static_cast<int32_t>(code_bytes + fs::file_size("side.jpc")));
      std::rewind(code.get());
      SamplePlane decoded(plane.size(), 0);
      decode_level(code.get(), "side.jpc", decoded, shape.rows, shape.cols, 1);
      EXPECT_EQ(decoded, plane);
      EXPECT_EQ(std::ftell(code.get()), static_cast<long>(code_bytes));  // both streams used up
    }
  }
}

TEST_F(LevelRoundTrip, NinthContextCodesWithTheLastModel) {
  // Level 0 on a one-column plane whose even samples have 805 vertical pairs: eight
  // thresholds and five pairs in the ninth context, around odd samples of all kinds.
  const SamplePlane even = column_with_differences(
      repeated({{100, 0}, {100, 1}, {100, 2}, {100, 3}, {100, 4}, {100, 5}, {100, 6}, {100, 7}, {5, 20}}));
  SamplePlane plane;
  std::mt19937 random(3);
  for (int16_t e : even) {
    plane.push_back(e);
    plane.push_back(static_cast<int16_t>(static_cast<int32_t>(random() % 61) - 30));
  }
  const int32_t rows = static_cast<int32_t>(plane.size());
  TempFile code(std::tmpfile());
  encode_level(plane, code.get(), "code.bin", "side.jpc", rows, 1, 0);
  EXPECT_EQ(threshold_count, 8);
  std::rewind(code.get());
  SamplePlane decoded(plane.size(), 0);
  decode_level(code.get(), "side.jpc", decoded, rows, 1, 0);
  EXPECT_EQ(decoded, plane);
}

class LevelRoundTripDeathTest : public InTempDirectory {};

TEST_F(LevelRoundTripDeathTest, SideFileOfAnotherSizeIsRefused) {
  const SamplePlane plane(4 * 6, 9);
  TempFile code(std::tmpfile());
  encode_level(plane, code.get(), "code.bin", "side.jpc", 4, 6, 1);
  std::rewind(code.get());
  SamplePlane decoded(6 * 4, 0);
  EXPECT_EXIT(decode_level(code.get(), "side.jpc", decoded, 6, 4, 1), ::testing::ExitedWithCode(1),
              "side.jpc.*another image");
}

// ======== the program ========

// Runs vesk with the arguments in the current directory.
RunResult run_vesk(const std::vector<std::string>& args) { return vesk_test::run_program(args, "."); }

struct Image {
  int32_t height = 0;
  int32_t width = 0;
  std::string pixels;  // R, G, B a pixel, in raster order
};

using PixelAt = std::function<void(int32_t r, int32_t c, std::mt19937& random, uint8_t rgb[3])>;

Image make_image(int32_t height, int32_t width, const PixelAt& pixel, uint32_t seed = 1) {
  std::mt19937 random(seed);
  Image image{height, width, {}};
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) {
      uint8_t rgb[3];
      pixel(r, c, random, rgb);
      image.pixels.append(reinterpret_cast<const char*>(rgb), 3);
    }
  }
  return image;
}

void write_ppm_file(const fs::path& path, const Image& image) {
  write_file(path, "P6 " + std::to_string(image.width) + " " + std::to_string(image.height) + " 255\n" +
                       image.pixels);
}

// The pixels of a P6 file with any single-character separators (the test images use line
// feeds); an empty image when the file is not one.
Image read_ppm_file(const fs::path& path) {
  const std::string bytes = read_file(path);
  Image image;
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6') return {};
  size_t at = 2;
  int32_t numbers[3] = {0, 0, 0};
  for (int32_t& number : numbers) {
    ++at;
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') number = number * 10 + (bytes[at++] - '0');
  }
  ++at;
  image.width = numbers[0];
  image.height = numbers[1];
  if (at > bytes.size()) return {};
  image.pixels = bytes.substr(at);
  return image;
}

bool same_image(const Image& a, const Image& b) {
  return a.height == b.height && a.width == b.width && a.pixels == b.pixels;
}

class Program : public InTempDirectory {
 protected:
  // Encodes and decodes an image file; true when the pixels come back exactly.
  ::testing::AssertionResult round_trip(const fs::path& image_file) {
    const RunResult encoded = run_vesk({"-e", image_file.string(), "code.bin"});
    if (encoded.status != 0 || encoded.out.find("Total bpp = ") != 0) {
      return ::testing::AssertionFailure() << "encoding: status " << encoded.status << ", " << encoded.err;
    }
    const RunResult decoded = run_vesk({"-d", "code.bin", "out.ppm"});
    if (decoded.status != 0 || !decoded.out.empty()) {
      return ::testing::AssertionFailure() << "decoding: status " << decoded.status << ", " << decoded.err;
    }
    if (!same_image(read_ppm_file(image_file), read_ppm_file("out.ppm"))) {
      return ::testing::AssertionFailure() << "the decoded pixels differ";
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(Program, FlatTwoByTwoImageOfAnyColourGivesTheSameCodeFile) {
  const uint8_t colours[][3] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 17, 57}, {12, 200, 99}};
  for (const auto& colour : colours) {
    SCOPED_TRACE(std::to_string(colour[0]) + " " + std::to_string(colour[1]) + " " + std::to_string(colour[2]));
    write_ppm_file("flat.ppm", make_image(2, 2, [&](int32_t, int32_t, std::mt19937&, uint8_t rgb[3]) {
                     std::copy(colour, colour + 3, rgb);
                   }));
    // Four streams, U inner, U outer, V inner, V outer: one residual 0 codes as 01, two
    // as 00 01, each behind its one-byte length.
    ASSERT_EQ(run_vesk({"-e", "flat.ppm", "code.bin"}).status, 0);
    EXPECT_EQ(read_file("code.bin"), std::string("\x01\x01\x02\x00\x01\x01\x01\x02\x00\x01", 10));
    EXPECT_TRUE(round_trip("flat.ppm"));
  }
}

TEST_F(Program, GeneratedImagesRoundTrip) {
  struct Case {
    const char* name;
    int32_t height;
    int32_t width;
    PixelAt pixel;
  };
  const PixelAt noise = [](int32_t, int32_t, std::mt19937& random, uint8_t rgb[3]) {
    for (int i = 0; i < 3; ++i) rgb[i] = static_cast<uint8_t>(random());
  };
  const PixelAt saturated = [](int32_t, int32_t, std::mt19937& random, uint8_t rgb[3]) {
    for (int i = 0; i < 3; ++i) rgb[i] = random() % 2 == 0 ? 0 : 255;
  };
  const PixelAt gradient = [](int32_t r, int32_t c, std::mt19937&, uint8_t rgb[3]) {
    rgb[0] = static_cast<uint8_t>(r * 4);
    rgb[1] = static_cast<uint8_t>(c * 5);
    rgb[2] = static_cast<uint8_t>(255 - r - c);
  };
  const PixelAt photo_like = [](int32_t r, int32_t c, std::mt19937& random, uint8_t rgb[3]) {
    const int32_t base = 100 + (r / 3 + c / 5) % 60;
    rgb[0] = static_cast<uint8_t>(base + random() % 5);
    rgb[1] = static_cast<uint8_t>(base / 2 + random() % 9);
    rgb[2] = static_cast<uint8_t>(255 - base + random() % 3);
  };
  const Case cases[] = {
      {"noise 2 by 2", 2, 2, noise},          {"noise 2 by 64", 2, 64, noise},
      {"noise 64 by 2", 64, 2, noise},        {"gradient 64 by 48", 64, 48, gradient},
      {"saturated 32 by 32", 32, 32, saturated}, {"noise 46 by 70", 46, 70, noise},
      {"photo-like 90 by 120", 90, 120, photo_like}, {"photo-like 206 by 38", 206, 38, photo_like},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_ppm_file("image.ppm", make_image(c.height, c.width, c.pixel));
    EXPECT_TRUE(round_trip("image.ppm"));
  }
}

// Each photograph comes back exactly. (The exact size of every file of each photograph's
// encoding is kept in one place, bench/expected_sizes.json, which the expected_sizes test checks.)
TEST_F(Program, KodakImagesRoundTrip) {
  const fs::path kodak = fs::path(BENCH_DATA_DIR) / "kodak";
  if (!fs::exists(kodak / "kodak01.ppm")) GTEST_SKIP() << "no test images in " << kodak;
  for (int n = 1; n <= 24; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "kodak%02d.ppm", n);
    SCOPED_TRACE(name);
    EXPECT_TRUE(round_trip(kodak / name));
  }
}

// ======== damaged code files and side files ========

// A damaged input must end in a decoded image or in a message and a non-zero status,
// never in a crash or a sanitizer report; a failed decoding leaves no output image.
::testing::AssertionResult ends_cleanly(const RunResult& result) {
  if (result.status < 0) return ::testing::AssertionFailure() << "killed by a signal: " << result.err;
  if (result.err.find("Sanitizer") != std::string::npos || result.err.find("runtime error") != std::string::npos) {
    return ::testing::AssertionFailure() << result.err;
  }
  if (result.status != 0 && result.err.empty()) return ::testing::AssertionFailure() << "no message";
  if (result.status != 0 && fs::exists("out.ppm")) {
    return ::testing::AssertionFailure() << "an output image was written";
  }
  return ::testing::AssertionSuccess();
}

class DamagedInput : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    const PixelAt pixel = [](int32_t r, int32_t c, std::mt19937& random, uint8_t rgb[3]) {
      rgb[0] = static_cast<uint8_t>(r * 20 + random() % 16);
      rgb[1] = static_cast<uint8_t>(c * 30);
      rgb[2] = static_cast<uint8_t>(random());
    };
    write_ppm_file("image.ppm", make_image(6, 8, pixel));
    ASSERT_EQ(run_vesk({"-e", "image.ppm", "code.bin"}).status, 0);
    code_ = read_file("code.bin");
  }
  RunResult decode(const std::string& code) {
    write_file("damaged.bin", code);
    fs::remove("out.ppm");
    return run_vesk({"-d", "damaged.bin", "out.ppm"});
  }
  std::string code_;
};

TEST_F(DamagedInput, EveryTruncationOfTheCodeFileIsReported) {
  for (size_t length = 0; length < code_.size(); ++length) {
    SCOPED_TRACE("first " + std::to_string(length) + " of " + std::to_string(code_.size()) + " bytes");
    const RunResult result = decode(code_.substr(0, length));
    EXPECT_TRUE(ends_cleanly(result));
    EXPECT_NE(result.status, 0);
  }
}

TEST_F(DamagedInput, FlippedBytesDecodeOrAreReported) {
  std::mt19937 random(11);
  for (int trial = 0; trial < 12; ++trial) {
    std::string code = code_;
    const size_t at = random() % code.size();
    code[at] = static_cast<char>(code[at] ^ static_cast<char>(1 + random() % 255));
    SCOPED_TRACE("byte " + std::to_string(at) + " changed");
    EXPECT_TRUE(ends_cleanly(decode(code)));
  }
}

// A side file with bytes after its code stream (another side file joined to it, a line feed) or
// cut by a byte is refused by the coder, and the decoding ends with the coder's message, which
// names the file and what follows its stream or that the stream ends early.
TEST_F(DamagedInput, SideFilesJoinedExtendedOrCutAreRefused) {
  const std::string other = read_file("coded_U0.jpc");
  const std::string joined_count = std::to_string(other.size()) + " bytes follow the code stream's end";
  struct Case {
    const char* side_file;
    const char* change;  // "joined", "line feed" or "cut"
    std::string message;
  };
  const Case cases[] = {
      {"coded_Y.jpc", "joined", "j2kcoder: \"coded_Y.jpc\": " + joined_count},
      {"coded_U0.jpc", "line feed", "j2kcoder: \"coded_U0.jpc\": 1 byte follows the code stream's end"},
      {"coded_V0.jpc", "joined", "j2kcoder: \"coded_V0.jpc\": " + joined_count},
      {"coded_Y.jpc", "cut", "j2kcoder: the code stream ends before its EOC marker"},
      {"coded_V0.jpc", "cut", "j2kcoder: the code stream ends before its EOC marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.side_file) + ", " + c.change);
    const std::string side = read_file(c.side_file);
    const std::string change = c.change;
    write_file(c.side_file, change == "joined"      ? side + other
                            : change == "line feed" ? side + "\n"
                                                    : side.substr(0, side.size() - 1));
    const RunResult result = decode(code_);
    write_file(c.side_file, side);
    EXPECT_TRUE(ends_cleanly(result));
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--input " + std::string(c.side_file)), std::string::npos) << result.err;
  }
  EXPECT_EQ(decode(code_).status, 0);
}

TEST_F(DamagedInput, SideFilesOfAnotherImageAreRefused) {
  fs::copy_file("coded_Y.jpc", "luma_of_first.jpc");
  const PixelAt grey = [](int32_t r, int32_t c, std::mt19937&, uint8_t rgb[3]) {
    rgb[0] = rgb[1] = rgb[2] = static_cast<uint8_t>(r + c);
  };
  write_ppm_file("other.ppm", make_image(10, 4, grey));
  ASSERT_EQ(run_vesk({"-e", "other.ppm", "other.bin"}).status, 0);
  fs::copy_file("luma_of_first.jpc", "coded_Y.jpc", fs::copy_options::overwrite_existing);
  const RunResult result = decode(code_);
  EXPECT_TRUE(ends_cleanly(result));
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("coded_U0.jpc"), std::string::npos) << result.err;
}

}  // namespace
