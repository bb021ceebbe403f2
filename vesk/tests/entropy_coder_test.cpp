// The arithmetic coder and its four models: exact code bytes, stream prefixes, update
// schedules seen through the code they produce, round trips and every error report.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "entropy_coder.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t chroma_buffer_size = 10485760;

// unique_ptr skips its deleter when it holds null, so fclose is not called on a null file. Closing
// a file made by tmpfile also removes it, so the tests leave nothing behind.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using TempFile = std::unique_ptr<std::FILE, FileCloser>;

// The file comes back positioned at its first byte, ready for read_code_from_file. The fwrite is
// skipped for an empty vector because data() may then be null; the result is an empty file, which
// one of the error cases needs.
TempFile temp_file_with(const Bytes& bytes) {
  TempFile file(std::tmpfile());
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  std::rewind(file.get());
  return file;
}

// Reads from the start wherever the position was, and leaves the position at the end, so a caller
// that goes on to decode from the same file must rewind it first.
Bytes file_contents(std::FILE* file) {
  std::rewind(file);
  Bytes bytes;
  // c stays an int until it has been compared with EOF; narrowed to a byte first, a code byte 0xFF
  // could be mistaken for the end of the file.
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) bytes.push_back(static_cast<uint8_t>(c));
  return bytes;
}

// Runs code(coder) on an encoder over a caller's buffer and returns the code bytes.
Bytes encode_with(const std::function<void(EntropyCoder&)>& code, uint32_t size = 1 << 16) {
  // The coder is told of size bytes while the vector holds 16 more, because code can run past size
  // before the overflow is noticed in stop_encoder.
  Bytes buffer(size + 16);
  EntropyCoder coder;
  coder.set_buffer(size, buffer.data());
  coder.start_encoder();
  code(coder);
  const uint32_t n = coder.stop_encoder();
  // stop_encoder returns the number of code bytes including the flush, so after the resize the
  // vector holds the bare code without a length prefix.
  buffer.resize(n);
  return buffer;
}

// A decoder over a caller's buffer holding the code and then 16 bytes of tail_fill.
struct BufferDecoder {
  Bytes buffer;
  EntropyCoder coder;
  BufferDecoder(const Bytes& code, uint8_t tail_fill) : buffer(code) {
    // The size passed to set_buffer is 16 less than the vector's, and set_buffer refuses anything
    // under 16. A code of 7 bytes therefore grows to 32 bytes and is announced as 16, while a code
    // of 64 bytes grows to 80 and is announced as 64. resize writes tail_fill to the added bytes
    // and leaves the code as it is.
    buffer.resize(code.size() < 16 ? 32 : code.size() + 16, tail_fill);
    coder.set_buffer(static_cast<uint32_t>(buffer.size() - 16), buffer.data());
    coder.start_decoder();
  }
};

// EXPECT_EXIT takes this string as a regular expression and searches for it in what the child
// process wrote to stderr. The messages passed here hold no special characters, so they match
// literally.
std::string coder_message(const std::string& message) {
  return "\n\n -> Arithmetic coding error: " + message + "\n Execution terminated!\n";
}

// ---- code bytes ----

TEST(EntropyCoderBytes, EncoderStartedAndStoppedAtOnceWritesOneByte) {
  EXPECT_EQ(encode_with([](EntropyCoder&) {}), Bytes({0x01}));

  // The same empty code through a buffer the coder allocates itself. write_code_to_file stops the
  // encoder and returns prefix plus code: one length byte 0x01, then the code byte 0x01.
  EntropyCoder coder;
  coder.set_buffer(16);
  coder.start_encoder();
  TempFile file(std::tmpfile());
  EXPECT_EQ(coder.write_code_to_file(file.get(), "code.bin"), 2u);
  EXPECT_EQ(file_contents(file.get()), Bytes({0x01, 0x01}));
}

TEST(EntropyCoderBytes, FlushTakesOneByteForAWideIntervalAndTwoForANarrowOne) {
  struct Case {
    uint32_t bits;  // encode_bits(0, bits) leaves length = 0xFFFFFFFF >> bits
    size_t flush_bytes;
  };
  // Six bits leave length 0x03FFFFFF and seven leave 0x01FFFFFF, so the two cases sit on either
  // side of the point where one flush byte no longer suffices. The last case reaches the same
  // narrow interval after a byte has already been shifted out.
  const Case cases[] = {{1, 1}, {6, 1}, {7, 2}, {7 + 8, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("bits " + std::to_string(c.bits));
    // 15 bits are coded as 8 and then 7: the first call shifts out a byte, and the second narrows
    // the interval as in the 7-bit case, which gives 1 + 2 = 3 bytes.
    const uint32_t first = c.bits > 8 ? 8 : c.bits;
    const Bytes code = encode_with([&](EntropyCoder& coder) {
      coder.encode_bits(0, first);
      if (c.bits > first) coder.encode_bits(0, c.bits - first);
    });
    const size_t shifted_out = c.bits >= 8 ? 1 : 0;
    EXPECT_EQ(code.size(), shifted_out + c.flush_bytes);
  }
}

TEST(EntropyCoderBytes, CarryFromTheFlushRunsThroughThreeFFBytes) {
  // Before the flush the code is 00 00 FD FF FF FF; the flush wraps base and the carry
  // turns the FF run into zeros and FD into FE.
  const uint32_t data[] = {0x00, 0x00, 0xFE, 0x00, 0x00, 0xFE};
  // Coding 0xFE in 8 bits adds 0xFE * 0x00FFFFFF = 0xFDFFFF02 to base, so the byte shifted out is
  // FD, one less than the value coded. The FFFF below it leaves as the following FF bytes, which
  // is how a carry can still reach back to FD.
  const Bytes code = encode_with([&](EntropyCoder& coder) {
    for (uint32_t d : data) coder.encode_bits(d, 8);
  });
  EXPECT_EQ(code, Bytes({0x00, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x00}));
  BufferDecoder decoder(code, 0xFF);
  for (uint32_t d : data) EXPECT_EQ(decoder.coder.decode_bits(8), d);
}

TEST(EntropyCoderBytes, LengthPrefixHoldsSevenBitGroupsLeastSignificantFirst) {
  struct Case {
    uint32_t n;
    Bytes prefix;
  };
  // The sizes straddle the points where a group is added: 127 fits in 7 bits and 128 does not. 300
  // is 2 * 128 + 44, so the low group 44 (0x2C) comes first with the continuation bit set, 0xAC,
  // and then 0x02. 10485760 is 5 * 2^21, three empty groups and a 5, and also fills the buffer
  // exactly.
  const Case cases[] = {{1, {0x01}},
                        {127, {0x7F}},
                        {128, {0x80, 0x01}},
                        {300, {0xAC, 0x02}},
                        {16384, {0x80, 0x80, 0x01}},
                        {chroma_buffer_size, {0x80, 0x80, 0x80, 0x05}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("N = " + std::to_string(c.n));
    // Each 8-bit raw value shifts out exactly one byte; the flush adds the last one.
    EntropyCoder encoder;
    encoder.set_buffer(chroma_buffer_size);
    encoder.start_encoder();
    // Runs N - 1 times, leaving the Nth byte to the flush; for N = 1 nothing is coded at all.
    for (uint32_t i = 0; i + 1 < c.n; ++i) encoder.encode_bits(i & 0xFF, 8);
    TempFile file(std::tmpfile());
    EXPECT_EQ(encoder.write_code_to_file(file.get(), "code.bin"), c.n + c.prefix.size());

    const Bytes written = file_contents(file.get());
    // This must be an ASSERT: the next line forms an iterator prefix.size() bytes into written,
    // which would lie beyond the end of a file that came out too short.
    ASSERT_EQ(written.size(), c.n + c.prefix.size());
    EXPECT_EQ(Bytes(written.begin(), written.begin() + static_cast<long>(c.prefix.size())), c.prefix);

    std::rewind(file.get());
    EntropyCoder decoder;
    decoder.set_buffer(chroma_buffer_size);
    // Reads the prefix and the code and also starts the decoder, so no start_decoder call follows.
    decoder.read_code_from_file(file.get());
    // At most 1000 values are compared, which keeps the 10 MiB case from decoding its whole
    // stream.
    for (uint32_t i = 0; i + 1 < c.n && i < 1000; ++i) ASSERT_EQ(decoder.decode_bits(8), i & 0xFF);
  }
}

// ---- update schedules, seen through the code ----

// After four 0 bits the adaptive model's first update gives 0 bits the probability
// 6826/8192, after four 1 bits 1365/8192; until its next update (five bits later) it
// codes exactly like a fixed model of that probability.
TEST(AdaptiveBitModel, FirstUpdateAfterFourBits) {
  struct Case {
    uint32_t first_bits;
    uint32_t probability;
  };
  // The two values are 5/6 and 1/6 of 8192 rounded down (6826.67 and 1365.33), as if one bit of
  // each kind had been counted before the four real ones.
  const Case cases[] = {{0, 6826}, {1, 1365}};
  // Five bits are as many as can be compared: the second update follows the fifth bit, so a sixth
  // would be coded with another probability.
  const uint32_t next_bits[] = {1, 0, 0, 1, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE("four bits of " + std::to_string(c.first_bits));
    const Bytes adaptive = encode_with([&](EntropyCoder& coder) {
      AdaptiveBitModel model;
      for (int i = 0; i < 4; ++i) coder.encode(c.first_bits, model);
      for (uint32_t bit : next_bits) coder.encode(bit, model);
    });
    const Bytes fixed = encode_with([&](EntropyCoder& coder) {
      // A FixedBitModel that has not been given a probability codes like a fresh adaptive model,
      // with both values equally likely, and so stands in for the first four bits.
      FixedBitModel half;
      FixedBitModel updated;
      // The added half puts the scaled value midway between two integers, 6826.5 for example, so
      // that cutting it to an integer gives 6826 without depending on rounding at the edge.
      updated.set_bit_probability((c.probability + 0.5) / 8192.0);
      for (int i = 0; i < 4; ++i) coder.encode(c.first_bits, half);
      for (uint32_t bit : next_bits) coder.encode(bit, updated);
    });
    EXPECT_EQ(adaptive, fixed);
  }
}

// A fixed model with the probabilities (c[k+1] - c[k]) / 32768, all exact in double
// precision, has exactly the cumulative values c.
FixedSymbolModel fixed_model_with_cumulative(const std::vector<uint32_t>& c) {
  // c must start at 0, because the model adds up the probabilities from 0, and must rise in steps
  // that are not too small: a step of 2 would be a probability of 0.00006, and
  // set_symbol_probabilities already refuses 0.00009.
  std::vector<double> p(c.size());
  for (size_t k = 0; k < c.size(); ++k) {
    // The top symbol has no successor in c and takes all that remains up to 32768, so the
    // probabilities add up to exactly 1.
    const uint32_t next = k + 1 < c.size() ? c[k + 1] : 32768;
    p[k] = (next - c[k]) / 32768.0;
  }
  FixedSymbolModel model;
  model.set_symbol_probabilities(static_cast<uint32_t>(c.size()), p.data());
  return model;
}

TEST(AdaptiveSymbolModel, AfterResetCodesWithCumulativeOfTheScaledUniformCounts) {
  std::vector<uint32_t> expected(71);
  // 30246248 is 2^31 / 71 rounded down. Scaling k before the shift keeps the fraction: symbol 3
  // starts at 1384, whereas three times the rounded 461 would give 1383.
  for (uint32_t k = 0; k < 71; ++k) expected[k] = static_cast<uint32_t>((30246248ull * k) >> 16);
  EXPECT_EQ(expected[1], 461u);
  EXPECT_EQ(expected[3], 1384u);

  // The first update comes after (71 + 6) >> 1 = 38 symbols.
  std::vector<uint32_t> symbols;
  // 71 is prime, so the multiples of 29 give 37 different symbols spread over the alphabet. With
  // the one added below there are 38, and since the update follows the 38th, all of them are coded
  // with the initial cumulative values.
  for (uint32_t i = 0; i < 37; ++i) symbols.push_back((i * 29) % 71);
  symbols.push_back(70);
  const Bytes adaptive = encode_with([&](EntropyCoder& coder) {
    AdaptiveSymbolModel model;
    model.set_symbol_count(71);
    for (uint32_t s : symbols) coder.encode(s, model);
  });
  const Bytes fixed = encode_with([&](EntropyCoder& coder) {
    FixedSymbolModel model = fixed_model_with_cumulative(expected);
    for (uint32_t s : symbols) coder.encode(s, model);
  });
  EXPECT_EQ(adaptive, fixed);
}

TEST(FixedSymbolModel, EqualProbabilitiesWithoutATable) {
  // 16 symbols: no table, cumulative 0, 2048, ..., 30720; decoded by bisection alone.
  std::vector<uint32_t> cumulative;
  for (uint32_t k = 0; k < 16; ++k) cumulative.push_back(2048 * k);
  // The symbols include both ends of the alphabet, the pair 7 and 8 on either side of its middle,
  // and an immediate repeat.
  const std::vector<uint32_t> symbols = {0, 15, 7, 8, 1, 14, 3, 3, 12};
  const Bytes uniform = encode_with([&](EntropyCoder& coder) {
    FixedSymbolModel model;
    // A null pointer in place of the probabilities asks for equal ones, here 2048 / 32768 for each
    // symbol.
    model.set_symbol_probabilities(16, nullptr);
    for (uint32_t s : symbols) coder.encode(s, model);
  });
  const Bytes explicit_model = encode_with([&](EntropyCoder& coder) {
    FixedSymbolModel model = fixed_model_with_cumulative(cumulative);
    for (uint32_t s : symbols) coder.encode(s, model);
  });
  EXPECT_EQ(uniform, explicit_model);
  BufferDecoder decoder(uniform, 0x00);
  FixedSymbolModel model;
  model.set_symbol_probabilities(16, nullptr);
  for (uint32_t s : symbols) EXPECT_EQ(decoder.coder.decode(model), s);
}

// ---- round trips ----

enum class Kind { raw_bit, raw_bits, fixed_bit, adaptive_bit, fixed_symbol, adaptive_symbol };

// One coding operation. value is the bit, the raw data or the symbol, according to kind, and is
// also what decoding must return; width is 0 for the kinds that do not use it.
struct Step {
  Kind kind;
  uint32_t value;
  uint32_t width;  // bits of raw_bits
};

// A random script over every coding operation; symbol values are skewed so that the
// adaptive models move far from uniform and halve their counts.
std::vector<Step> random_script(uint32_t symbols, size_t steps, uint32_t seed) {
  // The engine's output is fixed by the standard but that of geometric_distribution is not, so the
  // script may differ between standard libraries. The tests do not depend on its contents, since
  // the same script is encoded and then used to check the decoder.
  std::mt19937 generator(seed);
  auto random = [&generator] { return static_cast<uint32_t>(generator()); };
  std::geometric_distribution<uint32_t> skewed(0.15);
  std::vector<Step> script;
  for (size_t i = 0; i < steps; ++i) {
    // Of the 16 picks, one each goes to raw bits of either kind, the fixed bit and the fixed
    // symbol, three to the adaptive bit and nine to the adaptive symbol, the default set in the
    // next line.
    const uint32_t pick = random() % 16;
    Step step{Kind::adaptive_symbol, 0, 0};
    if (pick == 0) {
      step = {Kind::raw_bit, random() & 1, 0};
    } else if (pick == 1) {
      // Widths run from 1 to 20, the full range the coder accepts. The mask below keeps the data
      // under 2^width, as encode_bits refuses larger values: width 3 gives 0 to 7.
      const uint32_t width = 1 + random() % 20;
      step = {Kind::raw_bits, random() & ((1u << width) - 1), width};
    } else if (pick == 2) {
      step = {Kind::fixed_bit, random() % 4 == 0 ? 1u : 0u, 0};
    } else if (pick < 6) {
      step = {Kind::adaptive_bit, random() % 10 == 0 ? 1u : 0u, 0};
    } else if (pick == 6) {
      step = {Kind::fixed_symbol, random() % symbols, 0};
    } else {
      // The distribution has no upper bound, so larger draws are clamped to the top symbol. With 2
      // symbols that makes symbol 1 the common one, at about 85 percent.
      step = {Kind::adaptive_symbol, std::min(skewed(generator), symbols - 1), 0};
    }
    script.push_back(step);
  }
  return script;
}

// Encoder and decoder each build their own set with the same symbol count. The adaptive models
// change with what they code, so the two sides agree only if both start fresh and go through the
// steps in the same order.
struct Models {
  FixedBitModel fixed_bit;
  AdaptiveBitModel adaptive_bit;
  FixedSymbolModel fixed_symbol;
  AdaptiveSymbolModel adaptive_symbol;
  explicit Models(uint32_t symbols) {
    fixed_bit.set_bit_probability(0.7);
    fixed_symbol.set_symbol_probabilities(symbols, nullptr);
    adaptive_symbol.set_symbol_count(symbols);
  }
};

void encode_script(EntropyCoder& coder, const std::vector<Step>& script, uint32_t symbols) {
  Models models(symbols);
  for (const Step& step : script) {
    switch (step.kind) {
      case Kind::raw_bit: coder.encode_bit(step.value); break;
      case Kind::raw_bits: coder.encode_bits(step.value, step.width); break;
      case Kind::fixed_bit: coder.encode(step.value, models.fixed_bit); break;
      case Kind::adaptive_bit: coder.encode(step.value, models.adaptive_bit); break;
      case Kind::fixed_symbol: coder.encode(step.value, models.fixed_symbol); break;
      case Kind::adaptive_symbol: coder.encode(step.value, models.adaptive_symbol); break;
    }
  }
}

// Returns the index of the first step decoded wrongly, or script.size().
size_t decode_script(EntropyCoder& coder, const std::vector<Step>& script, uint32_t symbols) {
  Models models(symbols);
  for (size_t i = 0; i < script.size(); ++i) {
    const Step& step = script[i];
    uint32_t decoded = 0;
    switch (step.kind) {
      case Kind::raw_bit: decoded = coder.decode_bit(); break;
      case Kind::raw_bits: decoded = coder.decode_bits(step.width); break;
      case Kind::fixed_bit: decoded = coder.decode(models.fixed_bit); break;
      case Kind::adaptive_bit: decoded = coder.decode(models.adaptive_bit); break;
      case Kind::fixed_symbol: decoded = coder.decode(models.fixed_symbol); break;
      case Kind::adaptive_symbol: decoded = coder.decode(models.adaptive_symbol); break;
    }
    // Once one value is wrong, the decoder's state no longer follows the encoder's and later
    // results mean nothing, so the first wrong index is the useful one to report.
    if (decoded != step.value) return i;
  }
  return script.size();
}

TEST(EntropyCoderRoundTrip, EveryOperationAndAlphabetSizeThroughAFileAndWithAnyTail) {
  // 16 and 17 symbols sit on both sides of the search table; 71 is the chroma alphabet.
  const uint32_t alphabet_sizes[] = {2, 3, 16, 17, 33, 71, 129, 2048};
  for (uint32_t symbols : alphabet_sizes) {
    SCOPED_TRACE("symbols " + std::to_string(symbols));
    // The alphabet size doubles as the seed, so each size gets its own repeatable script.
    const std::vector<Step> script = random_script(symbols, 60000, symbols);
    EntropyCoder encoder;
    encoder.set_buffer(1 << 20);
    encoder.start_encoder();
    encode_script(encoder, script, symbols);
    TempFile file(std::tmpfile());
    encoder.write_code_to_file(file.get(), "code.bin");

    std::rewind(file.get());
    EntropyCoder from_file;
    from_file.set_buffer(1 << 20);
    from_file.read_code_from_file(file.get());
    EXPECT_EQ(decode_script(from_file, script, symbols), script.size());

    Bytes code = file_contents(file.get());
    // Strips the length prefix, whose bytes have the top bit set except for the last. Three bytes
    // are enough here: they hold lengths below 2^21, and the encoder's buffer is 2^20.
    code.erase(code.begin(), code.begin() + (code[0] & 0x80 ? (code[1] & 0x80 ? 3 : 2) : 1));
    // The decoder reads ahead of the bits it has used, so bytes after the code enter its value.
    // Zeros and ones are the extremes of what may follow, and neither may change a decoded result.
    for (uint8_t tail : {uint8_t{0x00}, uint8_t{0xFF}}) {
      SCOPED_TRACE("tail " + std::to_string(tail));
      BufferDecoder decoder(code, tail);
      EXPECT_EQ(decode_script(decoder.coder, script, symbols), script.size());
    }
  }
}

TEST(EntropyCoderRoundTrip, LongRunsOfOneValueHalveTheCounts) {
  // 40,000 zero bits and symbols push both totals past their limits many times; the rare
  // values that follow must still have room and decode.
  std::vector<Step> script;
  for (int i = 0; i < 40000; ++i) script.push_back({Kind::adaptive_bit, 0, 0});
  for (int i = 0; i < 40000; ++i) script.push_back({Kind::adaptive_symbol, 0, 0});
  // Each symbol is coded once, from 70 down to 0, so the model first meets those it has not seen
  // during the run of zeros.
  for (uint32_t s = 0; s < 71; ++s) script.push_back({Kind::adaptive_symbol, 70 - s, 0});
  // The bit model is separate from the symbol model, so this 1 meets it just as the 40,000 zero
  // bits left it, with 0 as likely as it gets.
  script.push_back({Kind::adaptive_bit, 1, 0});
  const Bytes code = encode_with([&](EntropyCoder& coder) { encode_script(coder, script, 71); });
  BufferDecoder decoder(code, 0x00);
  EXPECT_EQ(decode_script(decoder.coder, script, 71), script.size());
}

TEST(EntropyCoderRoundTrip, RawBitsOfTwentyBits) {
  const Bytes code = encode_with([](EntropyCoder& coder) {
    // 20 bits is the widest field allowed. The largest value and then 0 use the two ends of that
    // range, and the single 1 bit shows that the decoder is still in step afterwards.
    coder.encode_bits((1u << 20) - 1, 20);
    coder.encode_bits(0, 20);
    coder.encode_bits(1, 1);
  });
  BufferDecoder decoder(code, 0xFF);
  EXPECT_EQ(decoder.coder.decode_bits(20), (1u << 20) - 1);
  EXPECT_EQ(decoder.coder.decode_bits(20), 0u);
  EXPECT_EQ(decoder.coder.decode_bits(1), 1u);
}

// ---- damaged streams ----

TEST(EntropyCoderDamage, QuotientAtTheTopOfTheRangeReadsTheLastTableEntries) {
  // value 0xFFFFFFFF and length 0xFFFFFFFF give d = 32768, the table index table_size:
  // the top symbol, whose interval also holds the remainder of the shift.
  BufferDecoder decoder(Bytes(16, 0xFF), 0xFF);
  // length >> 15 is 131071, and 0xFFFFFFFF / 131071 gives 32768, one more than the largest
  // quotient a proper stream produces. The decoder has to accept it without reading past its
  // table.
  AdaptiveSymbolModel model;
  model.set_symbol_count(71);
  EXPECT_EQ(decoder.coder.decode(model), 70u);
}

TEST(EntropyCoderDamage, RandomBytesDecodeWithoutLeavingTheBuffer) {
  // The engine is used without a distribution, so every platform gets the same 200 buffers.
  std::mt19937 random(7);
  for (int trial = 0; trial < 200; ++trial) {
    Bytes code(64);
    for (uint8_t& byte : code) byte = static_cast<uint8_t>(random());
    BufferDecoder decoder(code, static_cast<uint8_t>(random()));
    // The two alphabets take different paths: 71 symbols are looked up through the search table,
    // while 5 are too few to have one and are found by bisection.
    AdaptiveSymbolModel symbols;
    symbols.set_symbol_count(71);
    AdaptiveSymbolModel small;
    small.set_symbol_count(5);
    AdaptiveBitModel bits;
    // Each round takes at most 43 bits of code, so ten stay inside the 80 bytes.
    for (int i = 0; i < 10; ++i) {
      // The decoded values are arbitrary, so only their range can be checked. Ten rounds use at
      // most 430 bits, less than 54 bytes.
      EXPECT_LT(decoder.coder.decode(symbols), 71u);
      EXPECT_LT(decoder.coder.decode(small), 5u);
      EXPECT_LT(decoder.coder.decode(bits), 2u);
    }
  }
}

TEST(EntropyCoderDeathTest, DecoderThatRunsPastItsStreamStops) {
  // The stream announces a single code byte. A hundred bytes of reading stay well inside the 10
  // MiB buffer, so it is the announced length, not the buffer size, that has to stop the decoder.
  EXPECT_EXIT(
      {
        TempFile file = temp_file_with({0x01, 0x01});
        EntropyCoder coder;
        coder.set_buffer(chroma_buffer_size);
        coder.read_code_from_file(file.get());
        for (int i = 0; i < 100; ++i) coder.decode_bits(8);
      },
      ::testing::ExitedWithCode(1), coder_message("decoder ran past the end of the code"));
}

// ---- errors ----

struct ErrorCase {
  const char* name;
  // Runs in the child process of a death test and must end it with status 1; an action that
  // returns makes the test fail.
  std::function<void()> action;
  const char* message;
};

// 16 is the smallest size set_buffer accepts, which lets the overflow cases get past it with few
// values.
void started_encoder(EntropyCoder& coder) {
  coder.set_buffer(16);
  coder.start_encoder();
}

// No code is loaded into the buffer, so this suits cases that fail on the coder's state or
// arguments, not ones that look at decoded values.
void started_decoder(EntropyCoder& coder) {
  coder.set_buffer(16);
  coder.start_decoder();
}

// file_bytes is the whole file, prefix first: {0x05, 0x01, 0x02} announces five code bytes and
// supplies two.
void read_stream(const Bytes& file_bytes, uint32_t buffer_size) {
  TempFile file = temp_file_with(file_bytes);
  EntropyCoder coder;
  coder.set_buffer(buffer_size);
  coder.read_code_from_file(file.get());
}

TEST(EntropyCoderDeathTest, EveryErrorReportsItsMessageWithStatusOne) {
  // Sizes and counts are taken just outside their limits, so a limit that shifts by one shows up
  // here. The accepted side of the buffer limits, 16 and 2^24, is covered by SizeLimitsAndReuse.
  const ErrorCase cases[] = {
      {"buffer of 15", [] { EntropyCoder().set_buffer(15); }, "invalid codec buffer size"},
      {"buffer of 2^24 + 1", [] { EntropyCoder().set_buffer(16777217); }, "invalid codec buffer size"},
      {"set_buffer while encoding",
       [] {
         EntropyCoder coder;
         started_encoder(coder);
         coder.set_buffer(32);
       },
       "cannot set buffer while encoding or decoding"},
      {"start_encoder twice",
       [] {
         EntropyCoder coder;
         started_encoder(coder);
         coder.start_encoder();
       },
       "cannot start encoder"},
      {"start_decoder while decoding",
       [] {
         EntropyCoder coder;
         started_decoder(coder);
         coder.start_decoder();
       },
       "cannot start decoder"},
      {"start_encoder without buffer", [] { EntropyCoder().start_encoder(); }, "no code buffer set"},
      {"start_decoder without buffer", [] { EntropyCoder().start_decoder(); }, "no code buffer set"},
      {"stop_encoder after write_code_to_file",
       [] {
         EntropyCoder coder;
         started_encoder(coder);
         TempFile file(std::tmpfile());
         coder.write_code_to_file(file.get(), "code.bin");
         // write_code_to_file has already stopped the encoder, so this call finds the coder idle.
         coder.stop_encoder();
       },
       "invalid to stop encoder"},
      {"stop_decoder while idle", [] { EntropyCoder().stop_decoder(); }, "invalid to stop decoder"},
      {"encode while idle",
       [] {
         EntropyCoder coder;
         AdaptiveBitModel model;
         coder.encode(0, model);
       },
       "encoder not initialized"},
      {"encode while decoding",
       [] {
         EntropyCoder coder;
         started_decoder(coder);
         coder.encode_bit(1);
       },
       "encoder not initialized"},
      {"decode while encoding",
       [] {
         EntropyCoder coder;
         started_encoder(coder);
         AdaptiveSymbolModel model(4);
         coder.decode(model);
       },
       "decoder not initialized"},
      {"encode_bits with 0 bits",
       [] {
         EntropyCoder coder;
         started_encoder(coder);
         coder.encode_bits(0, 0);
       },
       "invalid number of bits"},
      {"decode_bits with 21 bits",
       [] {
         EntropyCoder coder;
         started_decoder(coder);
         coder.decode_bits(21);
       },
       "invalid number of bits"},
      {"encode_bits with data 2^bits",
       [] {
         EntropyCoder coder;
         started_encoder(coder);
         // Three bits hold 0 to 7, so 8 is the smallest value refused.
         coder.encode_bits(8, 3);
       },
       "invalid data"},
      {"symbol equal to the symbol count",
       [] {
         EntropyCoder coder;
         started_encoder(coder);
         AdaptiveSymbolModel model(71);
         coder.encode(71, model);
       },
       "invalid data symbol"},
      {"code past buffer_size",
       [] {
         EntropyCoder coder;
         started_encoder(coder);
         // Sixteen values shift out 16 bytes and the flush adds a 17th, one more than buffer_size.
         // The spare bytes take it in, so the error comes from stop_encoder.
         for (int i = 0; i < 16; ++i) coder.encode_bits(0, 8);
         coder.stop_encoder();
       },
       "code buffer overflow"},
      {"code past the spare bytes",
       [] {
         EntropyCoder coder;
         started_encoder(coder);
         // There is no stop_encoder here: the code outgrows the spare bytes as well, and the error
         // has to come from encode_bits itself.
         for (int i = 0; i < 100; ++i) coder.encode_bits(0, 8);
       },
       "code buffer overflow"},
      {"prefix announcing more than buffer_size", [] { read_stream({0x11}, 16); }, "code buffer overflow"},
      {"five-group prefix", [] { read_stream({0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 1 << 24); },
       "code buffer overflow"},
      {"file ending inside the prefix", [] { read_stream({0x80}, 16); }, "cannot read code from file"},
      {"empty file", [] { read_stream({}, 16); }, "cannot read code from file"},
      {"file ending inside the code", [] { read_stream({0x05, 0x01, 0x02}, 16); },
       "cannot read code from file"},
      {"one symbol", [] { AdaptiveSymbolModel().set_symbol_count(1); }, "invalid number of data symbols"},
      {"2049 symbols", [] { AdaptiveSymbolModel().set_symbol_count(2049); },
       "invalid number of data symbols"},
      {"fixed model of 2049 symbols", [] { FixedSymbolModel().set_symbol_probabilities(2049, nullptr); },
       "invalid number of data symbols"},
      {"decode with a model never set up",
       [] {
         EntropyCoder coder;
         started_decoder(coder);
         AdaptiveSymbolModel model;
         coder.decode(model);
       },
       "invalid number of data symbols"},
      {"bit probability 0.99991", [] { FixedBitModel().set_bit_probability(0.99991); },
       "invalid bit probability"},
      {"bit probability 0.0001, below 1/8192", [] { FixedBitModel().set_bit_probability(0.0001); },
       "invalid bit probability"},
      {"symbol probability 0.00009",
       [] {
         const double p[] = {0.99991, 0.00009};
         FixedSymbolModel().set_symbol_probabilities(2, p);
       },
       "invalid symbol probability"},
      {"probabilities adding up to 0.9",
       [] {
         // Each probability is acceptable by itself; only the sum is wrong.
         const double p[] = {0.5, 0.4};
         FixedSymbolModel().set_symbol_probabilities(2, p);
       },
       "invalid probabilities"},
      {"probabilities reaching 1 before the top symbol",
       [] {
         // The first two symbols use up the whole range, so the interval of the third would start
         // at its very end and have no width.
         const double p[] = {0.5, 0.5, 0.0001};
         FixedSymbolModel().set_symbol_probabilities(3, p);
       },
       "invalid probabilities"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each action runs in its own child process, so the exit it causes does not end the loop.
    EXPECT_EXIT(c.action(), ::testing::ExitedWithCode(1), coder_message(c.message));
  }
}

// A caller that knows what its code stands for names it when the code outgrows the buffer; a
// stream read back with a prefix too long for the buffer is still the coder's own error.
const char* const too_large = "\"big.ppm\" is too large or too noisy";

// A coder with a buffer of 16 bytes whose overflow its caller names.
void naming_its_overflow(EntropyCoder& coder) {
  coder.set_buffer(16);
  coder.set_overflow_message(too_large);
}

TEST(EntropyCoderDeathTest, AnOverflowWhileEncodingEndsWithTheCallersMessage) {
  struct Case {
    const char* name;
    int code_bytes;  // coded as raw bytes before the coder stops
    bool read_back;  // a stream whose prefix announces 17 bytes, read instead
    // A regular expression. In the first two cases ^ and $ require the caller's message to be all
    // there is on stderr, so the coder's own report cannot appear beside it.
    std::string message;
  };
  const Case cases[] = {
      {"code past buffer_size, found when stopping", 16, false, std::string("^vesk: ") + too_large + "\n$"},
      {"code past the spare bytes, found while coding", 100, false, std::string("^vesk: ") + too_large + "\n$"},
      {"a prefix announcing more than buffer_size", 0, true, coder_message("code buffer overflow")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = [&] {
      EntropyCoder coder;
      naming_its_overflow(coder);
      // 0x11 announces 17 bytes for a buffer of 16, so read_code_from_file ends the process and
      // the encoder below is not started in this case.
      if (c.read_back) {
        TempFile file(std::tmpfile());
        std::fputc(0x11, file.get());
        std::rewind(file.get());
        coder.read_code_from_file(file.get());
      }
      coder.start_encoder();
      for (int i = 0; i < c.code_bytes; ++i) coder.encode_bits(0, 8);
      coder.stop_encoder();
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), c.message);
  }
  // Code that fits ends as usual.
  EntropyCoder coder;
  naming_its_overflow(coder);
  coder.start_encoder();
  // 15 values and one flush byte make 16, exactly buffer_size; one value more is the first failing
  // case above.
  for (int i = 0; i < 15; ++i) coder.encode_bits(0, 8);
  EXPECT_EQ(coder.stop_encoder(), 16u);
}

TEST(EntropyCoderBuffer, SizeLimitsAndReuse) {
  EntropyCoder coder;
  coder.set_buffer(16);
  coder.set_buffer(16777216);
  // A smaller size keeps the larger buffer: 100 bytes of code still fit.
  coder.set_buffer(16);
  // A coder that has had no larger buffer already fails with 16 values at this size, so these 100
  // fit only thanks to the buffer kept from before.
  coder.start_encoder();
  for (int i = 0; i < 100; ++i) coder.encode_bits(0, 8);
  EXPECT_EQ(coder.stop_encoder(), 101u);
}

TEST(EntropyCoderBuffer, CoderStartedAgainAfterStopping) {
  EntropyCoder coder;
  coder.set_buffer(64);
  coder.start_encoder();
  coder.encode_bits(5, 4);
  coder.stop_encoder();
  coder.start_encoder();
  // One byte is what an empty code takes. A count or interval carried over from the first code
  // would show up as a different size.
  EXPECT_EQ(coder.stop_encoder(), 1u);
}

}  // namespace
