// PPM and PGM files: the header layouts the readers accept and refuse, the writers' size
// limit and sample forms, and the squared-error comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "main.h"
#include "ppm.h"
#include "test_helpers.h"

namespace {

namespace fs = std::filesystem;

using vesk_test::read_file;
using vesk_test::write_file;

// The stop messages quote C expressions; match them literally.
std::string literal(const std::string& text) {
  // Death tests search stderr for a regular expression, so each character with a meaning there
  // gets a backslash: "c==0x20 || c==0x0A" becomes "c==0x20 \|\| c==0x0A". Without it the bars
  // would split the text into alternatives, and a part of the message would pass for the whole.
  std::string pattern;
  for (const char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// GoogleTest builds a new fixture object for each test, so each test has its own temporary folder
// and may reuse names such as in.ppm. A death test's child process works in the same folder as its
// parent, which lets the parent look at files the child left.
class PpmFiles : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return (temp_.path() / name).string(); }

  vesk_test::TempDirectory temp_{"vesk_ppm_test"};
};

TEST_F(PpmFiles, ReadersAcceptBlankOrLineFeedAtEachSeparator) {
  const char* const headers[] = {
      "P6 3 2 255\n",
      "P6\n3 2\n255\n",
      "P6\n3\n2\n255\n",
      "P6 3\n2 255\n",
  };
  // The samples are interleaved, so R must take letters 0, 3, 6 and so on (a, d, g, j, m, p), G
  // the ones after them and B the next. All 18 letters differ, so a swapped plane or a shift by
  // one byte shows.
  const std::string samples = "abcdefghijklmnopqr";  // 3 x 2 pixels of three bytes
  for (const char* header : headers) {
    SCOPED_TRACE(header);
    write_file(path("in.ppm"), header + samples);
    int32_t height = 0, width = 0;
    BytePlane R, G, B;
    read_ppm(path("in.ppm"), height, width, R, G, B);
    EXPECT_EQ(height, 2);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(R, (BytePlane{'a', 'd', 'g', 'j', 'm', 'p'}));
    EXPECT_EQ(G, (BytePlane{'b', 'e', 'h', 'k', 'n', 'q'}));
    EXPECT_EQ(B, (BytePlane{'c', 'f', 'i', 'l', 'o', 'r'}));
  }
}

using PpmFilesDeathTest = PpmFiles;

// GoogleTest runs suites whose name ends in DeathTest before the others, which is why the fixture
// has a second name here.
TEST_F(PpmFilesDeathTest, ReadersRefuseOtherHeaders) {
  // The stop quotes the whole condition, so "P5", "Q6" and an empty file all give this one
  // message, whichever of the two letters failed.
  const std::string letters = literal("fgetc(fp)=='P' && fgetc(fp)=='6'");
  const std::string separator = literal("c==0x20 || c==0x0A");
  const std::string max255 = literal("fgetc(fp)=='2' && fgetc(fp)=='5' && fgetc(fp)=='5' && fgetc(fp)==0x0A");
  struct Case {
    std::string file;
    std::string message;
  };
  // The messages not passed through literal() hold no special characters. In the size case 65536
  // and 32768 each fit, but their product is 2^31, one more than an int32_t holds. The two cases
  // with a length need it: one has a zero byte inside, with its literal split so that the 2 is not
  // read as part of the octal escape, and the other gives 5 of the 6 sample bytes that 2 x 1
  // pixels take.
  const Case cases[] = {
      {"P5 3 2 255\n", letters},
      {"Q6 3 2 255\n", letters},
      {"", letters},
      {"P6\t3 2 255\n", separator},
      {"P6\r\n3 2 255\n", separator},
      // Two blanks: an empty width of 0, the real width read as the height, then "2 255".
      {"P6  3 2 255\n", max255},
      {"P6\n# comment\n3 2\n255\n", "the width in the image header holds a byte other than a digit"},
      {"P6 3 2 65535\n", max255},
      {"P6 3 2 255\r\n", max255},
      {"P6 3 2 255 \n", max255},
      {"P6 3 2", "ends inside the image header"},
      {"P6 3", "ends inside the image header"},
      {"P6 99999999999 1 255\n", "does not fit 32 bits"},
      {"P6 65536 32768 255\n", "does not fit 32 bits"},
      // Only digits make a number: a stray byte is no digit of a larger width.
      {"P6 1: 12 255\n", "the width in the image header holds a byte other than a digit"},
      {"P6 -3 -2 255\n", "the width in the image header holds a byte other than a digit"},
      {"P6 +3 2 255\n", "the width in the image header holds a byte other than a digit"},
      {"P6 3 2x 255\n", "the height in the image header holds a byte other than a digit"},
      {std::string("P6 3 \0" "2 255\n", 12), "the height in the image header holds a byte other than a digit"},
      {std::string("P6 2 1 255\n\1\2\3\4\5", 16), "ends before all its samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(path("in.ppm"), c.file);
    int32_t height = 0, width = 0;
    BytePlane R, G, B;
    // The read runs in a child process that must end with status 1; a reader that returns, or dies
    // by a signal, fails the case. The loop then goes on in the parent.
    EXPECT_EXIT(read_ppm(path("in.ppm"), height, width, R, G, B), ::testing::ExitedWithCode(1),
                c.message);
  }
}

// A file holds one image: whatever follows its samples is refused with its size, by every
// reader, so that nothing of a joined or extended file is silently left out.
TEST_F(PpmFilesDeathTest, ReadersRefuseBytesAfterTheSamples) {
  // Both ppm (11 header bytes and 6 of samples) and pgm16 (13 and 4) are 17 bytes long, which is
  // where the 17 in the two joined cases comes from.
  const std::string ppm = "P6 2 1 255\n" + std::string(6, '\x7F');
  const std::string pgm16 = "P5 2 1 65535\n" + std::string(4, '\x01');
  const std::string pgm8 = "P5 2 1 255\n" + std::string(2, '\x09');
  enum class Reader { ppm, pgm16, pgm8 };
  struct Case {
    const char* name;
    Reader reader;
    std::string file;
    std::string message;  // empty: read without a stop
  };
  // Each message starts with the quotation mark that closes the file name, because the check below
  // puts the program name and the path in front of it. One byte "follows" and several "follow", so
  // the wording is pinned too.
  const Case cases[] = {
      {"a PPM exactly", Reader::ppm, ppm, ""},
      {"a PPM and a line feed", Reader::ppm, ppm + "\n", "\": 1 byte follows the image's samples"},
      {"two PPMs joined", Reader::ppm, ppm + ppm, "\": 17 bytes follow the image's samples"},
      {"a PPM and 100000 zero bytes", Reader::ppm, ppm + std::string(100000, '\0'),
       "\": 100000 bytes follow the image's samples"},
      {"a PPM one byte short", Reader::ppm, ppm.substr(0, ppm.size() - 1), "\": the file ends before all its samples"},
      {"a 16-bit PGM exactly", Reader::pgm16, pgm16, ""},
      {"a 16-bit PGM and one more sample", Reader::pgm16, pgm16 + "\1\1", "\": 2 bytes follow the image's samples"},
      {"two 16-bit PGMs joined", Reader::pgm16, pgm16 + pgm16, "\": 17 bytes follow the image's samples"},
      {"an 8-bit PGM exactly", Reader::pgm8, pgm8, ""},
      {"an 8-bit PGM and a blank", Reader::pgm8, pgm8 + " ", "\": 1 byte follows the image's samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("in.pnm"), c.file);
    // Runs in this process when no stop is expected, and otherwise in the death test's child,
    // where the size checks are reached only if the reader wrongly returns.
    const auto read = [&] {
      int32_t height = 0, width = 0;
      BytePlane R, G, B;
      SamplePlane samples;
      if (c.reader == Reader::ppm) read_ppm(path("in.pnm"), height, width, R, G, B);
      if (c.reader == Reader::pgm16) read_pgm16(path("in.pnm"), height, width, samples, 0);
      if (c.reader == Reader::pgm8) read_pgm8(path("in.pnm"), height, width, R);
      EXPECT_EQ(height, 1);
      EXPECT_EQ(width, 2);
    };
    if (c.message.empty()) {
      read();
    } else {
      // The whole line goes through literal(), since the path may itself hold characters such as a
      // dot.
      EXPECT_EXIT(read(), ::testing::ExitedWithCode(1), literal("vesk: \"" + path("in.pnm") + c.message));
    }
  }
}

TEST_F(PpmFilesDeathTest, Pgm16ReaderWantsMaximum65535) {
  const std::string max65535 = literal(
      "fgetc(fp)=='6' && fgetc(fp)=='5' && fgetc(fp)=='5' && fgetc(fp)=='3' && fgetc(fp)=='5' && "
      "fgetc(fp)==0x0A");
  // The first digit of 255 already fails against the 6 of 65535, so an 8-bit PGM is refused by its
  // header, before its samples matter.
  write_file(path("in.pgm"), "P5 1 1 255\n\1");
  int32_t height = 0, width = 0;
  SamplePlane samples;
  EXPECT_EXIT(read_pgm16(path("in.pgm"), height, width, samples, 0), ::testing::ExitedWithCode(1), max65535);
  write_file(path("in.pgm"), "P6 1 1 65535\n\1\2");
  EXPECT_EXIT(read_pgm16(path("in.pgm"), height, width, samples, 0), ::testing::ExitedWithCode(1),
              literal("fgetc(fp)=='P' && fgetc(fp)=='5'"));
  EXPECT_EXIT(read_pgm16(path("missing.pgm"), height, width, samples, 0), ::testing::ExitedWithCode(1),
              "cannot open \".*missing.pgm\"");
}

TEST_F(PpmFilesDeathTest, StopsNameTheSourceFileAndLine) {
  write_file(path("in.ppm"), "P5 1 1 255\n\1");
  int32_t height = 0, width = 0;
  BytePlane R, G, B;
  // This pattern is a real regular expression, not passed through literal(): the line number is
  // left open so that edits to ppm.cpp do not break the test.
  EXPECT_EXIT(read_ppm(path("in.ppm"), height, width, R, G, B), ::testing::ExitedWithCode(1),
              "src/ppm\\.cpp:[0-9]+:.*fgetc");
}

// write_pgm16 then read_pgm16 with the same offset gives the samples back; the file holds
// sample - offset big-endian, so chroma -255..255 with offset -256 is stored as 1..511.
TEST_F(PpmFiles, Pgm16RoundTripsWithItsOffset) {
  struct Case {
    int32_t offset;
    SamplePlane samples;
    std::string stored;  // the sample bytes of the file
  };
  // Sums wrap modulo 65536, so the full 16-bit range survives. With offset -256, -32768 is stored
  // as -32512, that is 0x8100 or 33024; reading adds -256 and gets 32768, which wraps back to
  // -32768. The explicit length 8 keeps the zero bytes in the strings.
  const Case cases[] = {
      {0, {0, 255, 32767, 1}, std::string("\x00\x00\x00\xFF\x7F\xFF\x00\x01", 8)},
      {-256, {-255, 0, 255, -1}, std::string("\x00\x01\x01\x00\x01\xFF\x00\xFF", 8)},
      {0, {-1, -32768, 100, 7}, std::string("\xFF\xFF\x80\x00\x00\x64\x00\x07", 8)},
      {-256, {32767, -32768, 32512, 5}, std::string("\x80\xFF\x81\x00\x80\x00\x01\x05", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset));
    write_pgm16(path("plane.pgm"), 2, 2, c.samples, c.offset);
    EXPECT_EQ(read_file(path("plane.pgm")), "P5 2 2 65535\n" + c.stored);
    int32_t height = 0, width = 0;
    SamplePlane back;
    read_pgm16(path("plane.pgm"), height, width, back, c.offset);
    EXPECT_EQ(height, 2);
    EXPECT_EQ(width, 2);
    EXPECT_EQ(back, c.samples);
  }
}

TEST_F(PpmFiles, WritersProduceTheirHeaderAndSamples) {
  // The functions take height before width, while the header has width first: height 1 and width 2
  // give "2 1". Unequal sizes are needed here to catch a swap, which the 2 x 2 planes of the round
  // trip cannot show.
  write_ppm(path("a.ppm"), 1, 2, {1, 4}, {2, 5}, {3, 6});
  EXPECT_EQ(read_file(path("a.ppm")), "P6 2 1 255\n\1\2\3\4\5\6");
  write_pgm8(path("a.pgm"), 2, 1, {9, 200});
  EXPECT_EQ(read_file(path("a.pgm")), "P5 1 2 255\n\x09\xC8");
  int32_t height = 0, width = 0;
  BytePlane bytes;
  read_pgm8(path("a.pgm"), height, width, bytes);
  EXPECT_EQ(height, 2);
  EXPECT_EQ(width, 1);
  EXPECT_EQ(bytes, (BytePlane{9, 200}));
}

TEST_F(PpmFiles, AnImageOfNoPixelsIsOnlyAHeader) {
  write_ppm(path("empty.ppm"), 0, 0, {}, {}, {});
  EXPECT_EQ(read_file(path("empty.ppm")), "P6 0 0 255\n");
  // The sizes start at -1 and the planes with one element, so the test passes only if the reader
  // sets the sizes to 0 and empties the planes.
  int32_t height = -1, width = -1;
  BytePlane R{1}, G{1}, B{1};
  read_ppm(path("empty.ppm"), height, width, R, G, B);
  EXPECT_EQ(height, 0);
  EXPECT_EQ(width, 0);
  EXPECT_TRUE(R.empty() && G.empty() && B.empty());
}

TEST_F(PpmFilesDeathTest, WritersStopAtSize10000AndLeaveTheStartedFile) {
  // 9999 is the largest size that passes the limit; the stops below go one past it, once by width
  // and twice by height.
  const BytePlane row(9999, 7);
  write_ppm(path("wide.ppm"), 1, 9999, row, row, row);
  EXPECT_EQ(fs::file_size(path("wide.ppm")), std::string("P6 9999 1 255\n").size() + 3 * 9999);

  const std::string limit = literal("width<10000 && height<10000");
  const BytePlane big(10000, 0);
  const SamplePlane samples(10000, 0);
  EXPECT_EXIT(write_ppm(path("w.ppm"), 1, 10000, big, big, big), ::testing::ExitedWithCode(1), limit);
  // The child's file stays on disk after its exit. Just the magic and a blank in it show that the
  // limit is checked after these are written and before the sizes are.
  EXPECT_EQ(read_file(path("w.ppm")), "P6 ");
  EXPECT_EXIT(write_pgm16(path("h.pgm"), 10000, 1, samples, 0), ::testing::ExitedWithCode(1), limit);
  EXPECT_EQ(read_file(path("h.pgm")), "P5 ");
  EXPECT_EXIT(write_pgm8(path("h8.pgm"), 10000, 1, big), ::testing::ExitedWithCode(1), limit);
}

TEST_F(PpmFilesDeathTest, AFileThatCannotBeCreatedIsNamed) {
  // The test's new folder has no "no/such" in it, so this also pins that the writer does not
  // create missing folders.
  EXPECT_EXIT(write_ppm(path("no/such/dir.ppm"), 1, 1, {0}, {0}, {0}), ::testing::ExitedWithCode(1),
              "cannot create \".*no/such/dir.ppm\"");
}

// ---- comparison ----

class Comparison : public PpmFiles {
 protected:
  // A 4 x 3 image whose samples are all value, written as name.
  std::string flat_image(const char* name, uint8_t value, int32_t height = 3, int32_t width = 4) {
    const BytePlane plane(static_cast<size_t>(height * width), value);
    write_ppm(path(name), height, width, plane, plane, plane);
    return path(name);
  }
};

TEST_F(Comparison, PsnrOfPpmPairs) {
  struct Case {
    uint8_t a;
    uint8_t b;
    float psnr;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The mean squared error is 0, 1 and 65025 in turn, against a peak of 255 squared, also 65025:
  // infinite, 10 log10(65025) = 48.1308 dB, and 0 dB.
  const Case cases[] = {
      {17, 17, inf},
      {100, 101, 48.1308f},  // 20 log10(255)
      {0, 255, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " against " + std::to_string(c.b));
    const float psnr = psnr_ppm(flat_image("a.ppm", c.a), flat_image("b.ppm", c.b));
    // Infinity needs its own branch, because EXPECT_NEAR would subtract two infinities and compare
    // a NaN.
    if (std::isinf(c.psnr)) {
      EXPECT_TRUE(std::isinf(psnr) && psnr > 0);
    } else {
      EXPECT_NEAR(psnr, c.psnr, 1e-4);
      // A negative zero would pass EXPECT_NEAR, so the 0 dB case needs this check of the sign.
      EXPECT_FALSE(std::signbit(psnr));
    }
  }
}

TEST_F(Comparison, SumsInSinglePrecision) {
  // 261 squares of 255 take the sum past 2^24, where a float's step is 2: every later
  // square of 1 is then rounded away. 100 x 1000 pixels, the first 87 differing by 255 in
  // all three planes and the rest by 1, so the sum stays near 16,971,525 in single
  // precision (exactly it would be 299,739 more, 0.075 dB less).
  const int32_t height = 100, width = 1000;
  BytePlane a(height * width, 1);
  const BytePlane b(height * width, 0);
  // The large squares must all be added before the ones, which holds when the three planes are
  // summed pixel by pixel. Plane by plane, the first 87 squares reach only 5,657,175, well below
  // 2^24, so the ones of the first two planes would still count and the result would miss the
  // tolerance.
  for (size_t i = 0; i < 87; ++i) a[i] = 255;
  write_ppm(path("a.ppm"), height, width, a, a, a);
  write_ppm(path("b.ppm"), height, width, b, b, b);
  // The mean over pixels and three channels, scaled to a peak of 1: 261 / 300,000 = 0.00087, or
  // about 30.6 dB.
  const double x = 16971525.0 / (height * width) / 255.0 / 255.0 / 3.0;
  EXPECT_NEAR(psnr_ppm(path("a.ppm"), path("b.ppm")), 10.0 * std::log10(1.0 / x), 1e-4);
}

TEST_F(Comparison, Pgm16PsnrDoesNotDependOnTheOffset) {
  const SamplePlane a{-255, 0, 17, 255, 3, -9};
  const SamplePlane b{-250, 2, 17, 200, 3, -9};
  write_pgm16(path("a.pgm"), 2, 3, a, -256);
  write_pgm16(path("b.pgm"), 2, 3, b, -256);
  // The offset is added to both images alike and cancels in each difference, so even offsets other
  // than the one used for writing must give exactly the same float.
  const float with_offset = psnr_pgm16(path("a.pgm"), path("b.pgm"), -256);
  EXPECT_EQ(psnr_pgm16(path("a.pgm"), path("b.pgm"), 0), with_offset);
  EXPECT_EQ(psnr_pgm16(path("a.pgm"), path("b.pgm"), 1000), with_offset);
  // The differences are -5, -2, 0, 55, 0 and 0, a mean square of 3054 / 6 = 509 and about 21.06
  // dB. The peak is 255 although the samples are stored in 16 bits.
  EXPECT_NEAR(with_offset, 10.0 * std::log10(255.0 * 255.0 / ((25 + 4 + 3025) / 6.0)), 1e-3);
}

TEST_F(Comparison, TwoEmptyImagesCompareAsIdentical) {
  write_ppm(path("a.ppm"), 0, 0, {}, {}, {});
  write_ppm(path("b.ppm"), 0, 0, {}, {}, {});
  const float psnr = psnr_ppm(path("a.ppm"), path("b.ppm"));
  // A plain mean over no pixels would be 0 / 0, a NaN, which isinf rejects.
  EXPECT_TRUE(std::isinf(psnr) && psnr > 0);
}

using ComparisonDeathTest = Comparison;

TEST_F(ComparisonDeathTest, ImagesOfDifferentSizesAreRefused) {
  const std::string small = flat_image("small.ppm", 1, 2, 2);
  const std::string large = flat_image("large.ppm", 1, 3, 4);
  // Both orders are tried, so that neither a smaller first image nor a smaller second one is
  // compared over the part they share.
  EXPECT_EXIT(psnr_ppm(small, large), ::testing::ExitedWithCode(1), "differ in size");
  EXPECT_EXIT(psnr_ppm(large, small), ::testing::ExitedWithCode(1), "differ in size");
}

}  // namespace
