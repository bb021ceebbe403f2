// Unit tests of the PGM layout and the code stream round trip, and runs of the built
// j2kcoder executable as vesk runs it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codestream.h"
#include "pgm.h"
#include "program_run.h"

namespace {

using j2kcoder::Plane;
using j2kcoder_test::read_file;
using j2kcoder_test::RunLimits;
using j2kcoder_test::RunResult;
using j2kcoder_test::TempDir;
using j2kcoder_test::text_of;
using j2kcoder_test::write_file;
namespace fs = std::filesystem;

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

Plane random_plane(uint32_t width, uint32_t height, uint16_t low, uint16_t high, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(low, high);
  Plane plane;
  plane.width = width;
  plane.height = height;
  plane.samples.resize(size_t{width} * height);
  for (uint16_t& sample : plane.samples) sample = static_cast<uint16_t>(value(random));
  return plane;
}

TEST(Pgm16, ParsesEveryHeaderLayoutOfTheWriter) {
  struct Case {
    const char* header;
    uint32_t width;
    uint32_t height;
  };
  const Case cases[] = {
      {"P5 2 1 65535\n", 2, 1},
      {"P5\n2\n1\n65535\n", 2, 1},
      {"P5 2\n1 65535\n", 2, 1},
      {"P5\n2 1\n65535\n", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<uint8_t> bytes = bytes_of(c.header);
    bytes.insert(bytes.end(), {0x01, 0xFF, 0x00, 0x05});
    const Plane plane = j2kcoder::parse_pgm16(bytes, "test.pgm");
    EXPECT_EQ(plane.width, c.width);
    EXPECT_EQ(plane.height, c.height);
    EXPECT_EQ(plane.samples, (std::vector<uint16_t>{0x01FF, 0x0005}));
  }
}

TEST(Pgm16, RefusesOtherFiles) {
  const char* const cases[] = {
      "",                          // empty file
      "P6 2 1 65535\n\1\2\3\4",   // a PPM
      "P5 2 1 255\n\1\2",          // 8-bit PGM
      "P5  2 1 65535\n\1\2\3\4",   // two blanks
      "P5\n# made by\n2 1 65535\n\1\2\3\4",  // comment line
      "P5 2 1 65535\r\n\1\2\3\4",  // carriage return
      "P5 2 1 65535\n\1\2\3",      // ends inside the samples
      "P5 2 1",                    // ends inside the header
      "P5 99999999999 1 65535\n",  // dimension beyond 32 bits
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(j2kcoder::parse_pgm16(bytes_of(text), "test.pgm"), j2kcoder::Error);
  }
}

// A side of 10000 or more is refused from the header, before any sample is read, as the decoder
// refuses such a plane; the largest side the decoder takes reads on to the samples.
TEST(Pgm16, RefusesASideOf10000FromTheHeader) {
  struct Case {
    const char* header;
    const char* message;  // a part of the message
  };
  const Case cases[] = {
      {"P5 9999 1 65535\n", "\"test.pgm\" ends before all its samples"},
      {"P5 1 9999 65535\n", "\"test.pgm\" ends before all its samples"},
      {"P5 10000 1 65535\n", "\"test.pgm\" declares a 10000 x 1 plane; planes of 10000 samples or more on a side are refused"},
      {"P5 12000 4 65535\n", "\"test.pgm\" declares a 12000 x 4 plane; planes of 10000 samples or more on a side are refused"},
      {"P5 4 10000 65535\n", "\"test.pgm\" declares a 4 x 10000 plane; planes of 10000 samples or more on a side are refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // Ends after one sample: a plane refused from its header never reaches the samples.
    std::vector<uint8_t> bytes = bytes_of(c.header);
    bytes.insert(bytes.end(), {0x01, 0x02});
    try {
      j2kcoder::parse_pgm16(bytes, "test.pgm");
      ADD_FAILURE() << "read";
    } catch (const j2kcoder::Error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

// A file holds one plane: what follows its samples is refused with its size, so that nothing of
// a joined or extended file is left out of the code stream without a word.
TEST(Pgm16, RefusesBytesAfterTheSamples) {
  const std::string pgm("P5 2 1 65535\n\x01\xFF\x00\x05", 17);
  struct Case {
    const char* name;
    std::string file;
    const char* message;  // null: read
  };
  const Case cases[] = {
      {"a PGM exactly", pgm, nullptr},
      {"a PGM and a line feed", pgm + "\n", "\"test.pgm\": 1 byte follows the image's samples"},
      {"two PGMs joined", pgm + pgm, "\"test.pgm\": 17 bytes follow the image's samples"},
      {"a PGM and 1048576 zero bytes", pgm + std::string(1048576, '\0'),
       "\"test.pgm\": 1048576 bytes follow the image's samples"},
      {"a PGM and 1048577 zero bytes", pgm + std::string(1048577, '\0'),
       "\"test.pgm\": more than 1048576 bytes follow the image's samples"},
      {"a PGM one byte short", pgm.substr(0, pgm.size() - 1), "\"test.pgm\" ends before all its samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const Plane plane = j2kcoder::parse_pgm16(bytes_of(c.file), "test.pgm");
      EXPECT_EQ(c.message, nullptr) << "read";
      EXPECT_EQ(plane.samples, (std::vector<uint16_t>{0x01FF, 0x0005}));
    } catch (const j2kcoder::Error& error) {
      ASSERT_NE(c.message, nullptr) << error.what();
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(Pgm16, WritesTheLayoutVeskReads) {
  Plane plane;
  plane.width = 3;
  plane.height = 1;
  plane.samples = {0, 511, 65535};
  EXPECT_EQ(j2kcoder::format_pgm16(plane),
            bytes_of(std::string("P5 3 1 65535\n\x00\x00\x01\xFF\xFF\xFF", 19)));
}

// The two kinds of plane vesk sends (luma 0..255, a chroma quarter 1..511), at the sizes
// that stress the resolution count, plus full 16-bit samples.
TEST(CodeStream, RoundTripsWithoutLoss) {
  struct Case {
    uint32_t width;
    uint32_t height;
    uint16_t low;
    uint16_t high;
  };
  const Case cases[] = {
      {1, 1, 0, 255},     {1, 1, 1, 511},     {1, 9, 0, 255},      {9, 1, 1, 511},
      {2, 2, 0, 255},     {5, 3, 1, 511},     {33, 17, 0, 255},    {17, 33, 1, 511},
      {64, 64, 0, 255},   {130, 70, 1, 511},  {256, 384, 1, 511},  {40, 24, 0, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " values " +
                 std::to_string(c.low) + ".." + std::to_string(c.high));
    const Plane plane = random_plane(c.width, c.height, c.low, c.high, c.width * 31 + c.height);
    const std::vector<uint8_t> stream = j2kcoder::encode_codestream(plane);
    ASSERT_GE(stream.size(), 4u);
    // A raw code stream starts with its SOC and SIZ markers, not with a JP2 box.
    EXPECT_EQ(stream[0], 0xFF);
    EXPECT_EQ(stream[1], 0x4F);
    EXPECT_EQ(stream[2], 0xFF);
    EXPECT_EQ(stream[3], 0x51);
    const Plane back = j2kcoder::decode_codestream(stream, "test.jpc");
    EXPECT_EQ(back.width, plane.width);
    EXPECT_EQ(back.height, plane.height);
    EXPECT_EQ(back.samples, plane.samples);
  }
}

void put_big_endian(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// The same stream with its tile-part's length (Psot) 0: a last tile-part that runs to the end.
std::vector<uint8_t> without_tile_part_length(std::vector<uint8_t> stream) {
  const uint8_t sot[] = {0xFF, 0x90};
  const auto at_sot = std::search(stream.begin(), stream.end(), std::begin(sot), std::end(sot));
  EXPECT_NE(at_sot, stream.end());
  if (at_sot != stream.end()) put_big_endian(stream, static_cast<size_t>(at_sot - stream.begin()) + 6, 0);
  return stream;
}

// The same stream declaring SOP segments in its COD segment (Scod, byte 49), with one in front of
// its first packet whose packet number, 0xFFD9, reads as EOC.
std::vector<uint8_t> with_sop_numbered_as_eoc(std::vector<uint8_t> stream) {
  stream[49] |= 0x02;
  const uint8_t sod[] = {0xFF, 0x93};
  const auto at_sod = std::search(stream.begin(), stream.end(), std::begin(sod), std::end(sod));
  EXPECT_NE(at_sod, stream.end());
  if (at_sod != stream.end()) stream.insert(at_sod + 2, {0xFF, 0x91, 0x00, 0x04, 0xFF, 0xD9});
  return stream;
}

std::vector<uint8_t> joined(std::vector<uint8_t> first, const std::vector<uint8_t>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The start of a code stream decides whether it is read on: SOC, SIZ right after it, and a SIZ
// segment of one component of at most 16 bits. Its end decides whether it is decoded: EOC right
// after its last tile-part, and nothing after EOC, also where that tile-part has no length and the
// library would take everything after it as its data.
TEST(CodeStream, RefusesWhatIsNotACodeStream) {
  const Plane plane = random_plane(32, 32, 0, 255, 7);
  const std::vector<uint8_t> stream = j2kcoder::encode_codestream(plane);
  const std::vector<uint8_t> open_ended = without_tile_part_length(stream);
  const std::vector<uint8_t> other = j2kcoder::encode_codestream(random_plane(8, 8, 1, 511, 8));
  std::vector<uint8_t> zeros_for_eoc = stream;
  zeros_for_eoc[stream.size() - 2] = 0;
  zeros_for_eoc[stream.size() - 1] = 0;
  const std::string count_after = std::to_string(other.size()) + " bytes follow the code stream's end";
  std::vector<uint8_t> junk_after_soc = stream;
  junk_after_soc.insert(junk_after_soc.begin() + 2, {0x00, 0x00});
  std::vector<uint8_t> zero_width = stream;
  std::fill(zero_width.begin() + 8, zero_width.begin() + 12, uint8_t{0});  // Xsiz
  std::vector<uint8_t> long_siz = stream;
  long_siz[5] = 44;
  std::vector<uint8_t> wide_samples = stream;
  wide_samples[42] = 16;  // Ssiz: 17 bits
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;  // empty: decodes to the plane
  };
  const Case cases[] = {
      {"the stream exactly", stream, ""},
      {"the stream with a last tile-part without length", open_ended, ""},
      {"a SOP segment numbered as EOC without tile-part length", with_sop_numbered_as_eoc(open_ended), ""},
      {"empty", {}, "not a JPEG-2000 code stream (no SOC marker at its start)"},
      {"a PGM file", bytes_of("P5 2 1 65535\n\1\2\3\4"), "not a JPEG-2000 code stream (no SOC marker at its start)"},
      {"bytes between SOC and SIZ", junk_after_soc, "not a JPEG-2000 code stream (no SIZ marker after SOC)"},
      {"cut inside SIZ", {stream.begin(), stream.begin() + 20},
       "not a JPEG-2000 code stream (it ends inside its SIZ segment)"},
      {"cut inside the component entry", {stream.begin(), stream.begin() + 43},
       "not a JPEG-2000 code stream (it ends inside its SIZ segment)"},
      {"zero width", zero_width, "not a JPEG-2000 code stream (its SIZ segment declares no valid image)"},
      {"SIZ length", long_siz, "not a JPEG-2000 code stream (its SIZ segment has the wrong length)"},
      {"17-bit samples", wide_samples, "the code stream does not hold a plane of at most 16-bit samples"},
      {"cut inside EOC", {stream.begin(), stream.end() - 1}, "the code stream ends before its EOC marker"},
      {"cut before EOC", {stream.begin(), stream.end() - 2}, "the code stream ends before its EOC marker"},
      {"cut without tile-part length", {open_ended.begin(), open_ended.end() - 3},
       "the code stream ends before its EOC marker"},
      // The library decodes this one.
      {"two zero bytes in place of EOC", zeros_for_eoc, "the code stream has no EOC marker after its last tile-part"},
      {"a line feed after EOC", joined(stream, {'\n'}), "\"test.jpc\": 1 byte follows the code stream's end"},
      {"two streams joined", joined(stream, other), "\"test.jpc\": " + count_after},
      {"1000 zero bytes after EOC", joined(stream, std::vector<uint8_t>(1000, 0)),
       "\"test.jpc\": 1000 bytes follow the code stream's end"},
      {"a line feed after EOC without tile-part length", joined(open_ended, {'\n'}),
       "\"test.jpc\": 1 byte follows the code stream's end"},
      {"two streams joined without tile-part length", joined(open_ended, other), "\"test.jpc\": " + count_after},
      {"a line feed after EOC, a SOP segment numbered as EOC, without tile-part length",
       joined(with_sop_numbered_as_eoc(open_ended), {'\n'}), "\"test.jpc\": 1 byte follows the code stream's end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const Plane back = j2kcoder::decode_codestream(c.bytes, "test.jpc");
      EXPECT_EQ(c.message, "") << "decoded";
      EXPECT_EQ(back.samples, plane.samples);
    } catch (const j2kcoder::Error& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

// Every cut of luma and chroma planes' streams, with their tile-part's length or without, is
// refused, by the header walk or by the library: none decodes, to a wrong plane or to the right one.
TEST(CodeStream, RefusesEveryCut) {
  for (const Plane& plane :
       {random_plane(32, 32, 0, 255, 7), random_plane(40, 24, 0, 255, 9), random_plane(17, 33, 1, 511, 10)}) {
    const std::vector<uint8_t> stream = j2kcoder::encode_codestream(plane);
    for (const bool tile_part_length : {true, false}) {
      const std::vector<uint8_t> whole = tile_part_length ? stream : without_tile_part_length(stream);
      for (size_t length = 0; length < whole.size(); ++length) {
        const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_THROW(j2kcoder::decode_codestream(cut, "test.jpc"), j2kcoder::Error)
            << plane.width << " x " << plane.height << (tile_part_length ? "" : " without tile-part length")
            << ", first " << length << " of " << whole.size() << " bytes";
      }
    }
  }
}

// An input that hands out `prefix`, then zeros without end, and counts what it handed out.
class EndlessInput {
 public:
  explicit EndlessInput(std::string prefix) : prefix_(std::move(prefix)) {}
  j2kcoder::ReadFunction reader() {
    return [this](uint8_t* buffer, size_t count) {
      for (size_t i = 0; i < count; ++i, ++handed_out_) {
        buffer[i] = handed_out_ < prefix_.size() ? static_cast<uint8_t>(prefix_[handed_out_]) : 0;
      }
      return count;
    };
  }
  [[nodiscard]] size_t handed_out() const { return handed_out_; }

 private:
  std::string prefix_;
  size_t handed_out_ = 0;
};

// The readers look at the bytes as they arrive: a wrong start ends the read within the first
// buffer, and a PGM's samples are read up to what its header declares, not to the input's end.
TEST(J2kcoderReaders, JudgeAnEndlessInputByItsFirstBytes) {
  constexpr size_t one_buffer = 65536;
  {
    EndlessInput zeros("");
    EXPECT_THROW(j2kcoder::read_pgm16(zeros.reader(), "zeros"), j2kcoder::Error);
    EXPECT_LE(zeros.handed_out(), one_buffer);
  }
  {
    EndlessInput zeros("");
    EXPECT_THROW(j2kcoder::read_codestream(zeros.reader(), "zeros"), j2kcoder::Error);
    EXPECT_LE(zeros.handed_out(), one_buffer);
  }
  {
    // A SOC marker, then zeros where SIZ belongs.
    EndlessInput zeros("\xFF\x4F");
    EXPECT_THROW(j2kcoder::read_codestream(zeros.reader(), "zeros"), j2kcoder::Error);
    EXPECT_LE(zeros.handed_out(), one_buffer);
  }
  {
    // A header that declares a plane the decoder refuses is refused before its samples.
    EndlessInput wide("P5 40000 4 65535\n");
    EXPECT_THROW(j2kcoder::read_pgm16(wide.reader(), "wide"), j2kcoder::Error);
    EXPECT_LE(wide.handed_out(), one_buffer);
  }
  {
    // Bytes after the samples are refused, and an endless run of them is counted only up to a
    // limit.
    EndlessInput samples("P5 3 2 65535\n\x01\x02\x03\x04");
    try {
      j2kcoder::read_pgm16(samples.reader(), "samples");
      ADD_FAILURE() << "read";
    } catch (const j2kcoder::Error& error) {
      EXPECT_STREQ(error.what(), "\"samples\": more than 1048576 bytes follow the image's samples");
    }
    EXPECT_LE(samples.handed_out(), 20 * one_buffer);
  }
  {
    // So are bytes after a code stream's end, a stream with its tile-part's length or without;
    // and a last tile-part of a given length followed by anything but EOC is refused as soon as
    // the read looks for the end, however much follows.
    const std::vector<uint8_t> stream = j2kcoder::encode_codestream(random_plane(16, 12, 0, 255, 12));
    std::vector<uint8_t> zeros_for_eoc = stream;
    zeros_for_eoc[stream.size() - 2] = 0;
    zeros_for_eoc[stream.size() - 1] = 0;
    const char* const long_tail = "\"tail\": more than 1048576 bytes follow the code stream's end";
    const struct {
      std::vector<uint8_t> whole;
      const char* message;
    } cases[] = {
        {stream, long_tail},
        {without_tile_part_length(stream), long_tail},
        {zeros_for_eoc, "the code stream has no EOC marker after its last tile-part"},
    };
    for (const auto& c : cases) {
      EndlessInput tail(text_of(c.whole));
      try {
        j2kcoder::read_codestream(tail.reader(), "tail");
        ADD_FAILURE() << "read";
      } catch (const j2kcoder::Error& error) {
        EXPECT_STREQ(error.what(), c.message);
      }
      EXPECT_LE(tail.handed_out(), 40 * one_buffer);
    }
  }
}

Plane flat_plane(uint32_t width, uint32_t height, uint16_t value) {
  Plane plane;
  plane.width = width;
  plane.height = height;
  plane.samples.assign(size_t{width} * height, value);
  return plane;
}

// The code stream of a flat 64 x 48 plane with the image size (bytes 8 to 15 of the stream, in
// SIZ) and the tile size (bytes 24 to 31) replaced.
std::vector<uint8_t> stream_declaring(uint32_t width, uint32_t height, uint32_t tile_width, uint32_t tile_height) {
  std::vector<uint8_t> stream = j2kcoder::encode_codestream(flat_plane(64, 48, 128));
  put_big_endian(stream, 8, width);
  put_big_endian(stream, 12, height);
  put_big_endian(stream, 24, tile_width);
  put_big_endian(stream, 28, tile_height);
  return stream;
}

// A header can declare a plane or a tile count that decoding would allocate whatever bytes
// follow; what vesk never writes is refused from the header alone.
TEST(CodeStream, RefusesDeclaredSizesBeyondTheLimits) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    const char* message;  // empty: decodes
  };
  std::vector<uint8_t> three_components = j2kcoder::encode_codestream(flat_plane(64, 48, 128));
  three_components[41] = 3;  // Csiz; the library would read two more component entries
  // The COD segment follows SIZ: its marker at byte 45, Scod at 49, the code-block exponents at 55
  // and 56.
  std::vector<uint8_t> precincts = stream_declaring(2000, 2000, 2000, 2000);
  precincts[49] = 0x01;
  std::vector<uint8_t> narrow_code_blocks = stream_declaring(2000, 2000, 2000, 2000);
  narrow_code_blocks[55] = 3;
  std::vector<uint8_t> low_code_blocks = stream_declaring(2000, 2000, 2000, 2000);
  low_code_blocks[56] = 3;
  // A marker the library would step over two bytes at a time, in place of the COM marker.
  std::vector<uint8_t> unknown_marker = stream_declaring(64, 48, 64, 48);
  const uint8_t com[] = {0xFF, 0x64};
  const auto at_com = std::search(unknown_marker.begin(), unknown_marker.end(), std::begin(com), std::end(com));
  ASSERT_NE(at_com, unknown_marker.end());
  at_com[1] = 0x6F;
  const Case cases[] = {
      {"largest side", stream_declaring(9999, 48, 9999, 48), ""},
      {"width 10000", stream_declaring(10000, 48, 10000, 48),
       "the code stream declares a 10000 x 48 plane; planes of 10000 samples or more on a side are refused"},
      {"height 10000", stream_declaring(64, 10000, 64, 10000),
       "the code stream declares a 64 x 10000 plane; planes of 10000 samples or more on a side are refused"},
      {"30000 square", stream_declaring(30000, 30000, 30000, 30000),
       "the code stream declares a 30000 x 30000 plane; planes of 10000 samples or more on a side are refused"},
      {"62500 tiles", stream_declaring(9999, 9999, 40, 40),
       "the code stream declares 62500 tiles; its 151 bytes allow 1 (one for every 1024 bytes)"},
      {"three components", three_components, "the code stream holds 3 components; a PGM file holds one"},
      {"precinct sizes", precincts, "the code stream's COD segment declares precinct sizes"},
      {"32-sample wide code-blocks", narrow_code_blocks,
       "the code stream's COD segment declares code-blocks smaller than 64 x 64 samples"},
      {"32-sample high code-blocks", low_code_blocks,
       "the code stream's COD segment declares code-blocks smaller than 64 x 64 samples"},
      {"unknown marker", unknown_marker,
       "the code stream holds a marker (0xFF6F) that this decoder does not read in its main header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message[0] == '\0') {
      EXPECT_NO_THROW(j2kcoder::decode_codestream(c.stream, "test.jpc"));
      continue;
    }
    try {
      j2kcoder::decode_codestream(c.stream, "test.jpc");
      ADD_FAILURE() << "decoded";
    } catch (const j2kcoder::Error& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
    }
  }
}

// A stream may declare one tile for every 1024 of its bytes: the library spends about 9 KB on each
// declared tile as it reads the header.
TEST(CodeStream, BoundsTheTilesByTheStreamsBytes) {
  const std::vector<uint8_t> twelve_tiles = stream_declaring(64, 48, 16, 16);
  for (const size_t size : {size_t{12 * 1024 - 1}, size_t{12 * 1024}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> padded = twelve_tiles;
    padded.resize(size, 0);
    bool refused_for_its_tiles = false;
    try {
      j2kcoder::decode_codestream(padded, "test.jpc");
    } catch (const j2kcoder::Error& error) {
      refused_for_its_tiles = std::string(error.what()).rfind("the code stream declares 12 tiles", 0) == 0;
    }
    EXPECT_EQ(refused_for_its_tiles, size < 12 * 1024);
  }
}

// The end of a stream of many tile-parts is found after the last of them. The kept input of a
// flat 256 x 256 plane in 256 tiles, with four COM segments of 65535 bytes in its main header, so
// that its bytes allow its tiles.
TEST(CodeStream, FindsTheEndAfterTheLastOfManyTileParts) {
  const std::string kept = read_file(fs::path(J2KCODER_REGRESSION_DIR) / "j2kcoder_fuzz_codestream" /
                                     "flat_256_tiles_in_9322_bytes.jpc");
  std::vector<uint8_t> stream(kept.begin(), kept.end());
  const uint8_t sot[] = {0xFF, 0x90};
  const auto first_sot = std::search(stream.begin(), stream.end(), std::begin(sot), std::end(sot));
  ASSERT_NE(first_sot, stream.end());
  const std::ptrdiff_t main_header_end = first_sot - stream.begin();
  std::vector<uint8_t> comment{0xFF, 0x64, 0xFF, 0xFF, 0x00, 0x01};  // Lcom 65535, Rcom 1
  comment.resize(2 + 65535, 'c');
  for (int i = 0; i < 4; ++i) stream.insert(stream.begin() + main_header_end, comment.begin(), comment.end());
  std::vector<uint8_t> zeros_for_eoc = stream;
  zeros_for_eoc[stream.size() - 2] = 0;
  zeros_for_eoc[stream.size() - 1] = 0;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;  // "": decodes
  };
  const Case cases[] = {
      {"the stream exactly", stream, ""},
      {"a byte after EOC", joined(stream, {0x00}), "\"test.jpc\": 1 byte follows the code stream's end"},
      {"two zero bytes in place of EOC", zeros_for_eoc, "the code stream has no EOC marker after its last tile-part"},
      {"cut before EOC", {stream.begin(), stream.end() - 2}, "the code stream ends before its EOC marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const Plane back = j2kcoder::decode_codestream(c.bytes, "test.jpc");
      EXPECT_STREQ(c.message, "") << "decoded";
      EXPECT_EQ(back.width, 256u);
      EXPECT_EQ(back.height, 256u);
    } catch (const j2kcoder::Error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(CodeStream, RefusesAnEmptyPlane) {
  Plane empty;
  EXPECT_THROW(j2kcoder::encode_codestream(empty), j2kcoder::Error);
}

// ---- the program as vesk runs it ----

class J2kcoderRun : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args, const RunLimits& limits = {}) {
    return j2kcoder_test::run_j2kcoder(dir_.path(), args, limits);
  }
  // Runs the program as user 65534 when the tests run as root (with a copy of the executable
  // that user can reach, in a folder it may write), else as the user running the tests.
  RunResult run_unprivileged(const std::vector<std::string>& args) {
    RunLimits limits;
    if (::geteuid() == 0) {
      fs::permissions(dir_.path(), fs::perms::all);
      limits.executable = file("j2kcoder").string();
      fs::copy_file(J2KCODER_EXE, limits.executable, fs::copy_options::overwrite_existing);
      fs::permissions(limits.executable, static_cast<fs::perms>(0755));
      limits.as_nobody = true;
    }
    return run(args, limits);
  }
  [[nodiscard]] fs::path file(const std::string& name) const { return dir_.path() / name; }
  void write_pgm(const std::string& name, const Plane& plane) {
    write_file(file(name), text_of(j2kcoder::format_pgm16(plane)));
  }

  TempDir dir_;
};

TEST_F(J2kcoderRun, CodesAndDecodesAPgmAsVeskWritesIt) {
  const Plane plane = random_plane(6, 4, 1, 511, 3);
  write_pgm("U0.pgm", plane);

  RunResult result = run({"--input", "U0.pgm", "--output", "coded_U0.jpc", "--output-format", "jpc"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  result = run({"--input", "coded_U0.jpc", "--output", "rec_U0.pgm", "--output-format", "pnm"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(file("rec_U0.pgm")), text_of(j2kcoder::format_pgm16(plane)));
}

// Each failure is run twice: with no output file, which it must not create, and with an earlier
// output, which it must leave as it was.
TEST_F(J2kcoderRun, FailuresGiveOneLineAndLeaveTheOutputAsItWas) {
  write_file(file("text.txt"), "not an image\n");
  write_file(file("short.pgm"), std::string("P5 4 4 65535\n\1\2", 15));
  write_file(file("joined.pgm"), std::string("P5 1 1 65535\n\1\2P5 1 1 65535\n\1\2", 30));
  write_file(file("huge.jpc"), text_of(stream_declaring(30000, 30000, 30000, 30000)));
  const std::string stream = text_of(j2kcoder::encode_codestream(random_plane(6, 4, 1, 511, 3)));
  write_file(file("joined.jpc"), stream + stream);
  struct Case {
    std::vector<std::string> args;
    std::string message_part;
  };
  const Case cases[] = {
      {{}, "missing argument"},
      {{"--input", "missing.pgm", "--output", "out", "--output-format", "jpc"}, "cannot open \"missing.pgm\""},
      {{"--input", "text.txt", "--output", "out", "--output-format", "jpc"}, "not a 16-bit PGM"},
      {{"--input", "short.pgm", "--output", "out", "--output-format", "jpc"}, "ends before all its samples"},
      {{"--input", "joined.pgm", "--output", "out", "--output-format", "jpc"},
       "\"joined.pgm\": 15 bytes follow the image's samples"},
      {{"--input", "text.txt", "--output", "out", "--output-format", "pnm"}, "not a JPEG-2000 code stream"},
      {{"--input", "huge.jpc", "--output", "out", "--output-format", "pnm"}, "declares a 30000 x 30000 plane"},
      {{"--input", "joined.jpc", "--output", "out", "--output-format", "pnm"},
       "\"joined.jpc\": " + std::to_string(stream.size()) + " bytes follow the code stream's end"},
      {{"--input", "text.txt", "--output", "out", "--output-format", "png"}, "unknown output format"},
      {{"--input", "text.txt", "--output"}, "--output needs a value"},
      {{"--input", "text.txt", "--output", "out", "--quality", "9"}, "unknown argument \"--quality\""},
  };
  const std::vector<std::string> inputs{"huge.jpc", "joined.jpc", "joined.pgm", "short.pgm", "text.txt"};
  for (const bool earlier_output : {false, true}) {
    if (earlier_output) write_file(file("out"), "earlier result");
    std::vector<std::string> before = inputs;
    if (earlier_output) before.insert(before.begin() + 3, "out");
    for (const Case& c : cases) {
      std::string line = earlier_output ? "with an earlier output: " : "without output: ";
      for (const auto& a : c.args) line += a + " ";
      SCOPED_TRACE(line);
      const RunResult result = run(c.args);
      EXPECT_EQ(result.status, 1);
      EXPECT_NE(result.err.find(c.message_part), std::string::npos) << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_EQ(dir_.names(), before);
      if (earlier_output) {
        EXPECT_EQ(read_file(file("out")), "earlier result");
      }
    }
  }
}

// 151 bytes that declare a 30000 x 30000 plane would decode into a 1.8 GB file at a 5.2 GB
// peak; refused from the header, they cost a few megabytes.
TEST_F(J2kcoderRun, HugeDeclaredPlaneIsRefusedWithinLittleMemory) {
  write_file(file("coded_Y.jpc"), text_of(stream_declaring(30000, 30000, 30000, 30000)));
  constexpr long max_peak_kib = 128 * 1024;
  RunLimits limits;
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer reserves terabytes of address space, so its builds rely on the
  // measured peak alone.
  limits.address_space = rlim_t{max_peak_kib} * 1024;
#endif
  const RunResult result = run({"--input", "coded_Y.jpc", "--output", "rec_Y.pgm", "--output-format", "pnm"}, limits);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "j2kcoder: the code stream declares a 30000 x 30000 plane; planes of 10000 samples or more on a side "
            "are refused\n");
  EXPECT_LE(result.peak_rss_kib, max_peak_kib);
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"coded_Y.jpc"});
}

// A write that fails part way (here at a file-size limit, as on a full disk) leaves no temporary
// file and the earlier output, or none, as it was, also when reporting it ends the run (standard
// error a pipe nobody reads: SIGPIPE).
TEST_F(J2kcoderRun, AFailedWriteLeavesTheOutputAsItWas) {
  write_pgm("Y.pgm", random_plane(64, 64, 0, 65535, 5));
  RunLimits limits;
  limits.file_size = 1000;
  for (const bool standard_error_unread : {false, true}) {
    for (const bool earlier_output : {false, true}) {
      SCOPED_TRACE(std::string(earlier_output ? "with an earlier output" : "without output") +
                   (standard_error_unread ? ", standard error unread" : ""));
      fs::remove(file("coded_Y.jpc"));
      if (earlier_output) write_file(file("coded_Y.jpc"), "earlier result");
      limits.standard_error_unread = standard_error_unread;
      const RunResult result = run({"--input", "Y.pgm", "--output", "coded_Y.jpc", "--output-format", "jpc"}, limits);
      if (standard_error_unread) {
        EXPECT_EQ(result.signal, SIGPIPE);
      } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "j2kcoder: cannot write \"coded_Y.jpc\": File too large\n");
      }
      if (earlier_output) {
        EXPECT_EQ(dir_.names(), (std::vector<std::string>{"Y.pgm", "coded_Y.jpc"}));
        EXPECT_EQ(read_file(file("coded_Y.jpc")), "earlier result");
      } else {
        EXPECT_EQ(dir_.names(), std::vector<std::string>{"Y.pgm"});
      }
    }
  }
}

// Every entry under `root` but the program's own copy, as paths relative to it, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    if (name != "j2kcoder") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void make_device(const fs::path& path, unsigned major, unsigned minor) {
  ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(major, minor)), 0) << path;
}

const std::string earlier_text = "earlier result";

const mode_t process_umask = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();
const int new_mode = static_cast<int>(0666 & ~process_umask);

void earlier_file(const fs::path& path, mode_t mode, uid_t owner = static_cast<uid_t>(-1)) {
  write_file(path, earlier_text);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  if (owner != static_cast<uid_t>(-1)) {
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  }
}

std::string cannot_create(const std::string& output, const std::string& reason) {
  return "j2kcoder: cannot create \"" + output + "\": " + reason + "\n";
}

// Where the code stream goes for each kind of output name, and what the folder holds
// afterwards. The input is always Y.pgm.
struct OutputCase {
  const char* name;
  std::function<void(const fs::path&)> setup;
  std::string output;   // the --output argument, relative to the folder
  bool needs_root;      // for devices, other owners and runs as user 65534
  bool as_nobody;
  int status;
  std::string err;      // the whole of standard error
  std::string written;  // the file that then holds the code stream, or ""
  int mode;             // its permission bits, or -1
  int owner;            // its owner and group (one id), or -1
  bool in_place;        // it is the file that was there before (same inode)
  std::string kept;     // a file that still holds earlier_text, or ""
  std::vector<std::string> tree_after;
};

const std::string long_name(250, 'n');
const int nobody_id = static_cast<int>(j2kcoder_test::nobody);

const std::vector<OutputCase> output_cases = {
    {"new file", [](const fs::path&) {}, "new.jpc", false, false, 0, "", "new.jpc", new_mode, -1, false, "",
     {"Y.pgm", "new.jpc"}},
    {"250-character name", [](const fs::path&) {}, long_name, false, false, 0, "", long_name, new_mode, -1, false, "",
     {"Y.pgm", long_name}},
    {"earlier file 0600", [](const fs::path& d) { earlier_file(d / "out.jpc", 0600); }, "out.jpc", false, false, 0, "",
     "out.jpc", 0600, -1, false, "", {"Y.pgm", "out.jpc"}},
    {"earlier file 2755", [](const fs::path& d) { earlier_file(d / "out.jpc", 02755); }, "out.jpc", false, false, 0, "",
     "out.jpc", 02755, -1, false, "", {"Y.pgm", "out.jpc"}},
    {"earlier file 4755", [](const fs::path& d) { earlier_file(d / "out.jpc", 04755); }, "out.jpc", false, false, 0, "",
     "out.jpc", 04755, -1, false, "", {"Y.pgm", "out.jpc"}},
    {"another user's file", [](const fs::path& d) { earlier_file(d / "out.jpc", 02640, j2kcoder_test::nobody); },
     "out.jpc", true, false, 0, "", "out.jpc", 02640, nobody_id, false, "", {"Y.pgm", "out.jpc"}},
    {"hard link: only this name is replaced",
     [](const fs::path& d) {
       earlier_file(d / "out.jpc", 0644);
       fs::create_hard_link(d / "out.jpc", d / "alias.jpc");
     },
     "out.jpc", false, false, 0, "", "out.jpc", 0644, -1, false, "alias.jpc", {"Y.pgm", "alias.jpc", "out.jpc"}},
    {"link to a file in another folder",
     [](const fs::path& d) {
       fs::create_directory(d / "other");
       earlier_file(d / "other" / "target.jpc", 0640);
       fs::create_symlink("other/target.jpc", d / "link.jpc");
     },
     "link.jpc", false, false, 0, "", "other/target.jpc", 0640, -1, false, "",
     {"Y.pgm", "link.jpc", "other", "other/target.jpc"}},
    {"chain of links",
     [](const fs::path& d) {
       fs::create_directory(d / "other");
       earlier_file(d / "other" / "target.jpc", 0640);
       fs::create_symlink("other/target.jpc", d / "link1.jpc");
       fs::create_symlink(d / "link1.jpc", d / "link2.jpc");
     },
     "link2.jpc", false, false, 0, "", "other/target.jpc", 0640, -1, false, "",
     {"Y.pgm", "link1.jpc", "link2.jpc", "other", "other/target.jpc"}},
    {"dangling link: refused, nothing is made through it",
     [](const fs::path& d) {
       fs::create_directory(d / "other");
       fs::create_symlink("other/later.jpc", d / "dangling.jpc");
     },
     "dangling.jpc", false, false, 1, cannot_create("dangling.jpc", "the name is a dangling symbolic link"), "", -1, -1,
     false, "", {"Y.pgm", "dangling.jpc", "other"}},
    {"link loop", [](const fs::path& d) { fs::create_symlink("loop", d / "loop"); }, "loop", false, false, 1,
     cannot_create("loop", "Too many levels of symbolic links"), "", -1, -1, false, "", {"Y.pgm", "loop"}},
    {"directory", [](const fs::path& d) { fs::create_directory(d / "folder"); }, "folder", false, false, 1,
     cannot_create("folder", "Is a directory"), "", -1, -1, false, "", {"Y.pgm", "folder"}},
    {"trailing slash on a file", [](const fs::path& d) { earlier_file(d / "out.jpc", 0644); }, "out.jpc/", false, false,
     1, cannot_create("out.jpc/", "Not a directory"), "", -1, -1, false, "out.jpc", {"Y.pgm", "out.jpc"}},
    {"missing folder", [](const fs::path&) {}, "no/such/dir/coded_Y.jpc", false, false, 1,
     cannot_create("no/such/dir/coded_Y.jpc", "No such file or directory"), "", -1, -1, false, "", {"Y.pgm"}},
    {"descriptor not open", [](const fs::path&) {}, "/dev/fd/9", false, false, 1,
     cannot_create("/dev/fd/9", "Bad file descriptor"), "", -1, -1, false, "", {"Y.pgm"}},
    {"null device", [](const fs::path& d) { make_device(d / "null", 1, 3); }, "null", true, false, 0, "", "", -1, -1,
     false, "", {"Y.pgm", "null"}},
    {"full device", [](const fs::path& d) { make_device(d / "full", 1, 7); }, "full", true, false, 1,
     "j2kcoder: cannot write \"full\": No space left on device\n", "", -1, -1, false, "", {"Y.pgm", "full"}},
    {"folder the user may not write: the file is written in place",
     [](const fs::path& d) {
       fs::create_directory(d / "locked");
       earlier_file(d / "locked" / "out.jpc", 0644, j2kcoder_test::nobody);
     },
     "locked/out.jpc", true, true, 0, "", "locked/out.jpc", 0644, nobody_id, true, "",
     {"Y.pgm", "locked", "locked/out.jpc"}},
    {"folder the user may not write: no new file", [](const fs::path& d) { fs::create_directory(d / "locked"); },
     "locked/new.jpc", true, true, 1, cannot_create("locked/new.jpc", "Permission denied"), "", -1, -1, false, "",
     {"Y.pgm", "locked"}},
    {"a file the user may not write", [](const fs::path& d) { earlier_file(d / "out.jpc", 0644); }, "out.jpc", true,
     true, 1, cannot_create("out.jpc", "Permission denied"), "", -1, -1, false, "out.jpc", {"Y.pgm", "out.jpc"}},
    {"sticky folder, someone else's file: written in place",
     [](const fs::path& d) {
       fs::create_directory(d / "shared");
       fs::permissions(d / "shared", static_cast<fs::perms>(01777));
       earlier_file(d / "shared" / "out.jpc", 0666);
     },
     "shared/out.jpc", true, true, 0, "", "shared/out.jpc", 0666, 0, true, "", {"Y.pgm", "shared", "shared/out.jpc"}},
    {"output is the input", [](const fs::path&) {}, "Y.pgm", false, false, 1,
     cannot_create("Y.pgm", "the output file is the input file"), "", -1, -1, false, "", {"Y.pgm"}},
    {"output is the input by another path", [](const fs::path&) {}, "./Y.pgm", false, false, 1,
     cannot_create("./Y.pgm", "the output file is the input file"), "", -1, -1, false, "", {"Y.pgm"}},
    {"output is the input by a hard link", [](const fs::path& d) { fs::create_hard_link(d / "Y.pgm", d / "alias"); },
     "alias", false, false, 1, cannot_create("alias", "the output file is the input file"), "", -1, -1, false, "",
     {"Y.pgm", "alias"}},
    {"output is the input by a symbolic link", [](const fs::path& d) { fs::create_symlink("Y.pgm", d / "link"); },
     "link", false, false, 1, cannot_create("link", "the output file is the input file"), "", -1, -1, false, "",
     {"Y.pgm", "link"}},
};

TEST_F(J2kcoderRun, OutputsByKindOfName) {
  const Plane plane = random_plane(8, 8, 0, 255, 2);
  const std::string pgm = text_of(j2kcoder::format_pgm16(plane));
  const std::string expected = text_of(j2kcoder::encode_codestream(plane));
  for (const OutputCase& c : output_cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    write_file(file("Y.pgm"), pgm);
    c.setup(dir_.path());
    struct stat before {};
    const bool existed = !c.written.empty() && ::stat(file(c.written).c_str(), &before) == 0;
    const std::vector<std::string> args{"--input", "Y.pgm", "--output", c.output, "--output-format", "jpc"};
    const RunResult result = c.as_nobody ? run_unprivileged(args) : run(args);
    if (result.status == j2kcoder_test::cannot_drop_privileges) GTEST_SKIP() << "cannot run as user 65534 here";
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    if (!c.written.empty()) {
      EXPECT_EQ(read_file(file(c.written)), expected);
      struct stat after {};
      ASSERT_EQ(::lstat(file(c.written).c_str(), &after), 0);
      EXPECT_TRUE(S_ISREG(after.st_mode));
      if (c.mode >= 0) {
        EXPECT_EQ(after.st_mode & 07777, static_cast<mode_t>(c.mode));
      }
      if (c.owner >= 0) {
        EXPECT_EQ(after.st_uid, static_cast<uid_t>(c.owner));
        EXPECT_EQ(after.st_gid, static_cast<gid_t>(c.owner));
      }
      if (existed) {
        EXPECT_EQ(after.st_ino == before.st_ino, c.in_place);
      }
    }
    if (!c.kept.empty()) {
      EXPECT_EQ(read_file(file(c.kept)), earlier_text);
    }
    EXPECT_EQ(read_file(file("Y.pgm")), pgm);
    // A link named as the output stays a link, a device stays a device.
    struct stat named {};
    ::lstat(file(c.output).c_str(), &named);
    if (!c.written.empty() && c.written != c.output) {
      EXPECT_TRUE(S_ISLNK(named.st_mode));
    }
    if (c.output == "null" || c.output == "full") {
      EXPECT_TRUE(S_ISCHR(named.st_mode));
    }
    EXPECT_EQ(tree(dir_.path()), c.tree_after);
  }
}

// A descriptor name is written through a duplicate of the descriptor the shell opened: its
// offset and append mode are kept, nothing is truncated and nothing is renamed over the file.
TEST_F(J2kcoderRun, DescriptorNamesWriteThroughTheHeldDescriptor) {
  const Plane plane = random_plane(4, 4, 1, 511, 5);
  const std::string pgm = text_of(j2kcoder::format_pgm16(plane));
  const std::string coded = text_of(j2kcoder::encode_codestream(plane));
  const std::string before(coded.size() + 10, 'e');
  struct Case {
    const char* output;
    const char* redirection;  // applied by the shell, in the folder
    int status;
    std::string err;
    std::string after;  // of out.jpc
  };
  const Case cases[] = {
      {"/dev/stdout", "> out.jpc", 0, "", coded},
      {"/dev/stdout", ">> out.jpc", 0, "", before + coded},
      {"/dev/fd/1", "1<> out.jpc", 0, "", coded + before.substr(coded.size())},
      {"/dev/fd/3", "3>> out.jpc", 0, "", before + coded},
      {"/proc/self/fd/3", "3> out.jpc", 0, "", coded},
      {"/dev/stderr", "2>> out.jpc", 0, "", before + coded},
      {"/dev/fd/3", "3< out.jpc", 1, cannot_create("/dev/fd/3", "Bad file descriptor"), before},
      {"/dev/stdout", ">> U0.pgm", 1, cannot_create("/dev/stdout", "the output file is the input file"), before},
  };
  const fs::path err_path = dir_.path().string() + ".err";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output) + " " + c.redirection);
    write_file(file("U0.pgm"), pgm);
    write_file(file("out.jpc"), before);
    struct stat earlier {};
    ASSERT_EQ(::stat(file("out.jpc").c_str(), &earlier), 0);
    const std::string command = "cd '" + dir_.path().string() + "' && '" + J2KCODER_EXE +
                                "' --input U0.pgm --output-format jpc --output " + c.output + " 2> '" +
                                err_path.string() + "' " + c.redirection;
    const int wait_status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), c.status);
    if (std::string(c.redirection).rfind("2>", 0) != 0) {
      EXPECT_EQ(read_file(err_path), c.err);
    }
    EXPECT_EQ(read_file(file("out.jpc")), c.after);
    EXPECT_EQ(read_file(file("U0.pgm")), pgm);
    struct stat after {};
    ASSERT_EQ(::stat(file("out.jpc").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, earlier.st_ino);
    EXPECT_EQ(dir_.names(), (std::vector<std::string>{"U0.pgm", "out.jpc"}));
  }
  fs::remove(err_path);

  // Into a pipe, the whole stream arrives.
  const std::string command =
      std::string(J2KCODER_EXE) + " --input " + file("U0.pgm").string() + " --output /dev/stdout --output-format jpc";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string received(65536, '\0');
  received.resize(std::fread(received.data(), 1, received.size(), pipe));
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(received, coded);
}

// A signal that ends a run part way removes its temporary, then ends the program as it would
// have. The input is a FIFO the test holds open, so the run waits for more with its output open.
TEST_F(J2kcoderRun, AnEndingSignalRemovesTheTemporary) {
  ASSERT_EQ(::mkfifo(file("in.fifo").c_str(), 0644), 0);
  for (const std::string output : {"new.jpc", "earlier.jpc"}) {
    for (const int signal_number : {SIGHUP, SIGINT, SIGTERM, SIGXCPU}) {
      SCOPED_TRACE(output + " " + ::strsignal(signal_number));
      write_file(file("earlier.jpc"), earlier_text);
      const j2kcoder_test::StartedRun started = j2kcoder_test::start_j2kcoder(
          dir_.path(), {"--input", "in.fifo", "--output", output, "--output-format", "jpc"});
      ASSERT_GT(started.pid, 0);
      const int writer = ::open(file("in.fifo").c_str(), O_WRONLY);
      ASSERT_GE(writer, 0);
      ASSERT_EQ(::write(writer, "P5 4", 4), 4);
      // The temporary appears once the output is opened, right after the input.
      bool temporary_seen = false;
      for (int wait = 0; wait < 2000 && !temporary_seen; ++wait) {
        for (const std::string& name : dir_.names()) temporary_seen |= name.rfind(".j2kcoder-", 0) == 0;
        if (!temporary_seen) ::usleep(5000);
      }
      EXPECT_TRUE(temporary_seen);
      ::kill(started.pid, signal_number);
      const RunResult result = j2kcoder_test::finish_run(started);
      ::close(writer);
      EXPECT_EQ(result.signal, signal_number);
      EXPECT_EQ(dir_.names(), (std::vector<std::string>{"earlier.jpc", "in.fifo"}));
      EXPECT_EQ(read_file(file("earlier.jpc")), earlier_text);
    }
  }
}

// The output's name is taken only while it is free, or while it still leads to the file the run
// replaces: a file someone puts there while the run writes is theirs, and stays.
TEST_F(J2kcoderRun, ANameTakenWhileTheRunWritesStaysAsItIs) {
  struct Case {
    const char* name;
    bool earlier_output;
  };
  const Case cases[] = {
      {"a new name", false},
      {"an earlier output", true},
  };
  ASSERT_EQ(::mkfifo(file("in.fifo").c_str(), 0644), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file("out"));
    if (c.earlier_output) write_file(file("out"), "replaced");
    const auto started = j2kcoder_test::start_j2kcoder(dir_.path(), {"--input", "in.fifo", "--output", "out", "--output-format", "jpc"});
    ASSERT_GT(started.pid, 0);
    const int writer = ::open(file("in.fifo").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "P5\n2", 4), 4);
    // The output is decided before anything is read: once the pipe is empty, the temporary exists.
    int unread = 4;
    for (int wait = 0; wait < 2000 && unread > 0; ++wait) {
      ASSERT_EQ(::ioctl(writer, FIONREAD, &unread), 0);
      if (unread > 0) ::usleep(5000);
    }
    EXPECT_EQ(unread, 0);
    write_file(file("other"), earlier_text);
    fs::rename(file("other"), file("out"));
    // The rest of a whole plane of 2 x 2 samples, so that the run comes to put its output in place.
    const std::string rest("\n2\n65535\n\0\1\0\2\0\3\0\4", 17);
    ASSERT_EQ(::write(writer, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ::close(writer);
    const RunResult result = j2kcoder_test::finish_run(started);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("File exists"), std::string::npos) << result.err;
    EXPECT_EQ(dir_.names(), (std::vector<std::string>{"in.fifo", "out"}));
    EXPECT_EQ(read_file(file("out")), earlier_text);
  }
}

// An input without end (a zero device made in the test's folder) is judged by its first bytes:
// both readers end at once with their own message, within little memory.
TEST_F(J2kcoderRun, AnEndlessInputIsRefusedByItsFirstBytes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make a device";
  make_device(file("zero"), 1, 5);
  RunLimits limits;
  limits.cpu_seconds = 20;
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer reserves terabytes of address space; its builds rely on the measured
  // peak alone.
  limits.address_space = rlim_t{256} << 20;
#endif
  struct Case {
    const char* format;
    const char* err;
  };
  const Case cases[] = {
      {"jpc", "j2kcoder: \"zero\" is not a 16-bit PGM file (P5, maximum value 65535)\n"},
      {"pnm", "j2kcoder: not a JPEG-2000 code stream (no SOC marker at its start)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const RunResult result = run({"--input", "zero", "--output", "out", "--output-format", c.format}, limits);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_LE(result.peak_rss_kib, 128 * 1024);
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"zero"});
  }
}

TEST_F(J2kcoderRun, AFifoOutputIsWrittenDirectly) {
  write_pgm("U0.pgm", random_plane(4, 4, 1, 511, 4));
  ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0644), 0);
  // A reader that is already there lets the program open the FIFO; the stream is small enough
  // for the pipe's buffer.
  const int reader = ::open(file("pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const RunResult result = run({"--input", "U0.pgm", "--output", "pipe", "--output-format", "jpc"});
  std::string received(65536, '\0');
  const ssize_t got = ::read(reader, received.data(), received.size());
  ::close(reader);
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_GT(got, 0);
  received.resize(static_cast<size_t>(got));
  EXPECT_EQ(j2kcoder::decode_codestream(std::vector<uint8_t>(received.begin(), received.end()), "test.jpc").samples,
            random_plane(4, 4, 1, 511, 4).samples);
  EXPECT_EQ(fs::symlink_status(file("pipe")).type(), fs::file_type::fifo);
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"U0.pgm", "pipe"}));
}

}  // namespace
