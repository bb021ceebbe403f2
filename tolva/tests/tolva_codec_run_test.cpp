// Whole coding runs of the context-modelling codec: exact round trips, the
// stream's bytes, the refused sizes, and decoding damaged streams with the
// program as a user runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "TOLVAImageCodec.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using testfiles::readFile;
using testfiles::TempDir;
using testfiles::writeFile;

// ---------------------------------------------------------------------------
// Images and runs

using testfiles::noiseAt;
using testfiles::pgmOf;
using testfiles::PixelRule;
using testfiles::ProgramRun;
using testfiles::runTolva;

// Writes the PGM text to in.pgm, encodes it inside the test process and returns the stream's
// bytes. The stream also stays behind as code.bin, which is where decodeInProcess looks for it, so
// the two calls must share a directory and come in this order.
std::string encodeInProcess(const TempDir& dir, const std::string& pgm, bool binaryMode,
                            TOLVAImageCodec* statistics = nullptr) {
    writeFile(dir.file("in.pgm"), pgm);
    TOLVAImageCodec local;
    // A caller that wants to read the counters afterwards, or to encode twice with one object,
    // passes its own codec; otherwise each call starts with a new one.
    TOLVAImageCodec& codec = statistics ? *statistics : local;
    codec.binaryModeEnabled = binaryMode;
    codec.setInputFilename(dir.file("in.pgm").c_str());
    codec.setOutputFilename(dir.file("code.bin").c_str());
    codec.encode();
    return readFile(dir.file("code.bin"));
}

// Decodes the code.bin left in the directory with a new codec object, so nothing the encoder
// adapted can leak into the decoder. The tests pass the same binaryMode here as they did for
// encoding.
std::string decodeInProcess(const TempDir& dir, bool binaryMode) {
    TOLVAImageCodec codec;
    codec.binaryModeEnabled = binaryMode;
    codec.setInputFilename(dir.file("code.bin").c_str());
    codec.setOutputFilename(dir.file("out.pgm").c_str());
    codec.decode();
    return readFile(dir.file("out.pgm"));
}

// ---------------------------------------------------------------------------
// Round trips

struct Content {
    const char* name;
    // May return any int, as pgmOf keeps only the low eight bits. The horizontal gradient relies
    // on this in the image 300 wide: at x = 37, 37 * 7 = 259 is stored as 3.
    PixelRule pixel;
};

// The list is built on the first call and kept, so the returned reference stays valid for the
// whole run.
const std::vector<Content>& contents() {
    static const std::vector<Content> all = {
        {"flat 0", [](int, int) { return 0; }},
        {"flat 255", [](int, int) { return 255; }},
        {"flat 77", [](int, int) { return 77; }},
        {"checkerboard", [](int x, int y) { return (x + y) % 2 ? 200 : 13; }},
        {"two-valued blocks", [](int x, int y) { return (x / 3 + y / 2) % 2 ? 0 : 255; }},
        {"two-valued stripes", [](int x, int) { return x % 5 < 2 ? 90 : 91; }},
        {"noise", [](int x, int y) { return noiseAt(x, y, 1); }},
        {"extremes", [](int x, int y) { return noiseAt(x, y, 2) < 128 ? 0 : 255; }},
        {"soft noise", [](int x, int y) { return 120 + noiseAt(x, y, 3) % 9; }},
        {"horizontal gradient", [](int x, int) { return x * 7; }},
        {"vertical gradient", [](int, int y) { return 255 - y * 11; }},
        {"diagonal ramp", [](int x, int y) { return (x * 13 + y * 29) % 256; }},
        {"edges", [](int x, int y) { return x > y ? 250 : (x == y ? 128 : 3); }},
    };
    return all;
}

// Sizes on the edges of the position classes: one row, two rows (no row-1 loop
// at width 4), width 4 (no interior column), width 5 (one).
const std::pair<int, int> roundTripSizes[] = {
    {2, 1}, {3, 1}, {4, 1}, {17, 1}, {4, 2}, {5, 2}, {4, 3}, {4, 9},
    {5, 3}, {5, 5}, {6, 6}, {7, 3}, {33, 21}, {64, 48}, {300, 2},
};

// Runs 2 modes x 15 sizes x 13 contents, 390 round trips in all, in one directory whose files are
// overwritten each time.
TEST(CodecRoundTrip, RestoresGeneratedImagesExactly) {
    TempDir dir;
    for (const bool binaryMode : {true, false})
        for (const auto& [width, height] : roundTripSizes)
            for (const Content& content : contents()) {
                SCOPED_TRACE(std::string(content.name) + " " + std::to_string(width) + "x" + std::to_string(height) +
                             (binaryMode ? "" : " without binary mode"));
                const std::string pgm = pgmOf(width, height, content.pixel);
                // The returned bytes are not needed here; the stream reaches the decoder through
                // code.bin.
                encodeInProcess(dir, pgm, binaryMode);
                // The comparison covers the PGM header as well as the pixels, which works because
                // pgmOf builds its text in the decoder's own output form. The first mismatch stops
                // the test.
                ASSERT_EQ(decodeInProcess(dir, binaryMode), pgm);
            }
}

// Pins the exact bytes for two tiny images, so a change of the stream format shows up even when
// encoder and decoder change together and still round-trip.
TEST(CodecRoundTrip, HandWorkedStreams) {
    struct Case {
        int first, second;
        std::vector<unsigned char> stream;
    };
    // Both images are 2 x 1, so both streams start with the same four size bytes and differ only
    // after them.
    const Case cases[] = {
        {0, 0, {0x00, 0x40, 0x00, 0x80, 0x00, 0xFF, 0x02}},
        {5, 3, {0x00, 0x40, 0x00, 0x80, 0xA0, 0xDF, 0x02}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE("pixels " + std::to_string(c.first) + ", " + std::to_string(c.second));
        const std::string pgm = pgmOf(2, 1, [&](int x, int) { return x == 0 ? c.first : c.second; });
        writeFile(dir.file("two.pgm"), pgm);
        const ProgramRun encoded = runTolva(dir, {"e", dir.file("two.pgm"), dir.file("two.bin")});
        EXPECT_EQ(encoded.status, 0);
        // A successful encoding prints nothing on either output; joining the two texts checks both
        // at once.
        EXPECT_EQ(encoded.out + encoded.err, "");
        EXPECT_EQ(testfiles::bytesOf(readFile(dir.file("two.bin"))), c.stream);
        const ProgramRun decoded = runTolva(dir, {"d", dir.file("two.bin"), dir.file("back.pgm")});
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(readFile(dir.file("back.pgm")), pgm);
    }
}

// One codec object encodes twice, so whatever the first run adapted must be reset before the
// second. Leftover state would give the second stream other bytes, which a decoder starting anew
// could not follow.
TEST(CodecRoundTrip, SameImageTwiceGivesTheSameStream) {
    TempDir dir;
    const std::string pgm = pgmOf(40, 30, [](int x, int y) { return noiseAt(x, y, 9) / 4 + x; });
    TOLVAImageCodec codec;
    const std::string first = encodeInProcess(dir, pgm, true, &codec);
    const std::string second = encodeInProcess(dir, pgm, true, &codec);
    EXPECT_EQ(first, second);
}

// The statistics count every pixel of rows 2 and below in columns 2 to width-2.
TEST(CodecStatistics, CountsTheModesOfTheLastEncoding) {
    struct Case {
        const char* name;
        int width, height;
        PixelRule pixel;
        bool binaryMode;
        // An escaped pixel is counted in all three: it was tried in binary mode, it escaped, and
        // it was then coded in continuous mode. The printed binary count is therefore binaryTried
        // less escapes: for the odd pixel, 6 - 1 = 5 of 6, or 83.333333%.
        int32_t binaryTried, escapes, continuous;
        const char* printed;
    };
    // A 5 x 5 image has 6 counted pixels: columns 2 and 3 in rows 2, 3 and 4. The last case has
    // none, and its percentages must still print as 0.000000 although the total they are taken
    // from is zero.
    const Case cases[] = {
        {"flat 5x5", 5, 5, [](int, int) { return 8; }, true, 6, 0, 0,
         "# of pixels encoded in binary mode: 6 (100.000000%)\n"
         "# of pixels encoded in continuous mode: 0 (0.000000%)\n"
         "# of escaped symbols encoded in binary mode: 0\n"},
        {"flat 5x5 without binary mode", 5, 5, [](int, int) { return 8; }, false, 0, 0, 6,
         "# of pixels encoded in binary mode: 0 (0.000000%)\n"
         "# of pixels encoded in continuous mode: 6 (100.000000%)\n"
         "# of escaped symbols encoded in binary mode: 0\n"},
        // Flat but for (3, 3), which escapes from context 0; (2, 4) and (3, 4) see
        // it as their one differing neighbour, still context 0, and code symbol 0.
        {"one odd pixel", 5, 5, [](int x, int y) { return x == 3 && y == 3 ? 9 : 8; }, true, 6, 1, 1,
         "# of pixels encoded in binary mode: 5 (83.333333%)\n"
         "# of pixels encoded in continuous mode: 1 (16.666667%)\n"
         "# of escaped symbols encoded in binary mode: 1\n"},
        {"no interior", 4, 1, [](int x, int) { return x; }, true, 0, 0, 0,
         "# of pixels encoded in binary mode: 0 (0.000000%)\n"
         "# of pixels encoded in continuous mode: 0 (0.000000%)\n"
         "# of escaped symbols encoded in binary mode: 0\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TOLVAImageCodec codec;
        encodeInProcess(dir, pgmOf(c.width, c.height, c.pixel), c.binaryMode, &codec);
        EXPECT_EQ(codec.binaryModePixelCount(), c.binaryTried);
        EXPECT_EQ(codec.escapeCount(), c.escapes);
        EXPECT_EQ(codec.continuousModePixelCount(), c.continuous);
        // The capture must be closed by GetCapturedStdout before the next case opens another one.
        testing::internal::CaptureStdout();
        codec.printStatistics();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }
}

// The grey test images, in name order; none when the data set is not there.
std::vector<fs::path> greyTestImages() {
    const fs::path greyDir = fs::path(BENCH_DATA_DIR) / "grey";
    std::vector<fs::path> images;
    if (!fs::is_directory(greyDir)) return images;
    for (const fs::directory_entry& entry : fs::directory_iterator(greyDir))
        if (entry.path().extension() == ".pgm") images.push_back(entry.path());
    std::sort(images.begin(), images.end());
    return images;
}

// Each grey test image decodes back exactly; the size of its stream is checked by the
// benchmark's table of expected sizes (bench/expected_sizes.json).
TEST(CodecRoundTrip, GreyTestImagesDecodeBack) {
    const std::vector<fs::path> images = greyTestImages();
    if (images.empty()) GTEST_SKIP() << "no test images in " << BENCH_DATA_DIR;
    TempDir dir;
    for (const fs::path& image : images) {
        SCOPED_TRACE(image.filename().string());
        encodeInProcess(dir, readFile(image.string()), true);
        ASSERT_EQ(decodeInProcess(dir, true), readFile(image.string()));
    }
}

// ---------------------------------------------------------------------------
// Refused sizes and damaged streams, run as a user runs the program

void expectRefused(const ProgramRun& run, const std::string& output) {
    // A run killed by a signal has status -1 and so does not pass as a refusal.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err, "");
    // The output path must not exist before the run, or an older file would be taken for one left
    // behind.
    EXPECT_FALSE(fs::exists(output)) << "an output file was left behind";
}

TEST(CodecRefusal, ImagesThePositionClassesDoNotCover) {
    // Width 1 is refused at any height listed, and widths 2 and 3 as soon as there is a second
    // row; 2 x 1 and 3 x 1 are among the sizes that must round-trip.
    const std::pair<int, int> sizes[] = {{1, 1}, {1, 6}, {2, 2}, {2, 9}, {3, 2}, {3, 5}};
    TempDir dir;
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        writeFile(dir.file("narrow.pgm"), pgmOf(width, height, [](int x, int y) { return x + y; }));
        expectRefused(runTolva(dir, {"e", dir.file("narrow.pgm"), dir.file("narrow.bin")}), dir.file("narrow.bin"));
    }
}

TEST(CodecRefusal, InputsThatLoadNoImage) {
    TempDir dir;
    // A well-formed header with width 0 and no pixel data.
    writeFile(dir.file("empty.pgm"), "P5 0 4 65535\n");
    expectRefused(runTolva(dir, {"e", dir.file("empty.pgm"), dir.file("a.bin")}), dir.file("a.bin"));
    expectRefused(runTolva(dir, {"e", dir.file("missing.pgm"), dir.file("b.bin")}), dir.file("b.bin"));
    expectRefused(runTolva(dir, {"d", dir.file("missing.bin"), dir.file("c.pgm")}), dir.file("c.pgm"));
}

// A stream of just a size, as raw 16-bit values, and closing bits.
void writeSizeOnlyStream(const std::string& path, int32_t width, int32_t height) {
    ArithmeticEncoder encoder;
    encoder.startEncoding(path.c_str());
    // Width goes first, then height; 16 bits hold values up to 65535.
    encoder.encodeBits(16, width);
    encoder.encodeBits(16, height);
    encoder.doneEncoding();
}

TEST(CodecRefusal, StreamsThatDeclareSizesItCannotDecode) {
    // Three kinds of size: a zero side, the narrow shapes the encoder refuses too, and a side of
    // 32767 or more, tried as width and as height.
    const std::pair<int32_t, int32_t> sizes[] = {{0, 5},     {5, 0},    {1, 1},    {1, 40},
                                                 {2, 2},     {3, 7},    {32767, 1}, {5, 32767},
                                                 {65535, 65535}, {40000, 3}};
    TempDir dir;
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        writeSizeOnlyStream(dir.file("size.bin"), width, height);
        expectRefused(runTolva(dir, {"d", dir.file("size.bin"), dir.file("size.pgm")}), dir.file("size.pgm"));
    }
}

// Sends, for every continuous-mode pixel, a chain worth 600: well formed symbol
// by symbol, but no pixel's folded error.
class OutOfRangeChainCodec : public TOLVAImageCodec {
public:
    void encodeContinuousMode(int x, int y) override {
        int dh = 0;
        int dv = 0;
        int predicted = 0;
        // Called for dh and dv, which errorEnergy needs to choose where the chain starts; the
        // prediction itself is not used.
        predictGAP(x, y, dh, dv, predicted);
        codeEncoder->encodeEscapeChain(errorEnergy(x, y, dh, dv), 600);
    }
};

TEST(CodecRobustness, ASymbolAbove255IsACorruptStream) {
    TempDir dir;
    // A gentle slope: low error energy, so the chain starts below the last model
    // and the decoder meets the sum of its escapes.
    writeFile(dir.file("in.pgm"), pgmOf(8, 6, [](int x, int y) { return 2 * x + 3 * y; }));
    // The encoding runs in this process because only the subclass can produce such a stream; the
    // decoding is left to the real program.
    OutOfRangeChainCodec codec;
    codec.setInputFilename(dir.file("in.pgm").c_str());
    codec.setOutputFilename(dir.file("bad.bin").c_str());
    codec.encode();
    const ProgramRun run = runTolva(dir, {"d", dir.file("bad.bin"), dir.file("bad.pgm")});
    expectRefused(run, dir.file("bad.pgm"));
    // The message text tells this refusal apart from others, such as one for the declared size,
    // that also end with status 1.
    EXPECT_NE(run.err.find("corrupt stream"), std::string::npos) << run.err;
}

// Decoding ends in an image of the declared size or in a message and a non-zero
// status; the stream carries no checksum, so not every damage shows.
void expectDecodedOrRefused(const TempDir& dir, const std::string& stream) {
    writeFile(dir.file("damaged.bin"), stream);
    // Removes the result of the previous run, so that the checks below speak of this run only.
    // Removing a file that is not there is no error.
    fs::remove(dir.file("damaged.pgm"));
    const ProgramRun run = runTolva(dir, {"d", dir.file("damaged.bin"), dir.file("damaged.pgm")});
    ASSERT_NE(run.status, -1) << "ended by a signal: " << run.err;
    // Success is accepted without comparing pixels, since damage may decode unnoticed into a
    // different image.
    if (run.status == 0) {
        EXPECT_TRUE(fs::exists(dir.file("damaged.pgm")));
    } else {
        EXPECT_NE(run.err, "");
        EXPECT_FALSE(fs::exists(dir.file("damaged.pgm")));
    }
}

// Each test gets its own directory and a newly encoded intact stream, which it copies before
// damaging.
class DamagedStream : public ::testing::Test {
protected:
    void SetUp() override {
        // Three rows of noise lie above rows that repeat 41, 40, 40, so the damage meets both
        // irregular and nearly flat content.
        const std::string pgm = pgmOf(9, 6, [](int x, int y) { return y < 3 ? noiseAt(x, y, 5) : (x % 3 ? 40 : 41); });
        stream = encodeInProcess(dir, pgm, true);
        // Makes sure that the cuts and flips reach well past the four size bytes; if it fails, the
        // test body does not run.
        ASSERT_GT(stream.size(), 20u);
    }
    TempDir dir;
    std::string stream;
};

TEST_F(DamagedStream, EveryTruncation) {
    // Goes from the empty file to the stream without its last byte, so the first few cuts fall
    // inside the size itself.
    for (size_t length = 0; length < stream.size(); ++length) {
        SCOPED_TRACE("first " + std::to_string(length) + " bytes");
        expectDecodedOrRefused(dir, stream.substr(0, length));
    }
}

TEST_F(DamagedStream, FlippedBytes) {
    // Every third byte is enough to spread the damage over the stream while limiting the number of
    // program runs, three for each position.
    for (size_t at = 0; at < stream.size(); at += 3) {
        // Flips the lowest bit, the highest bit or all eight; no mask is zero, so the byte does
        // change each time.
        for (const unsigned char mask : {0x01, 0x80, 0xFF}) {
            SCOPED_TRACE("byte " + std::to_string(at) + " xor " + std::to_string(mask));
            // Starts again from the intact stream, so exactly one byte is wrong in each run.
            std::string damaged = stream;
            damaged[at] = static_cast<char>(damaged[at] ^ mask);
            expectDecodedOrRefused(dir, damaged);
        }
    }
}

// The stream of every image in a set, cut by one or two bytes (within the two bytes that
// decoding may read past the end) or extended by one, is refused.
void expectEveryCutAndExtensionRefused(const TempDir& dir, const std::string& stream) {
    for (const size_t count : {1, 2}) {
        SCOPED_TRACE("cut by " + std::to_string(count));
        writeFile(dir.file("cut"), stream.substr(0, stream.size() - count));
        const ProgramRun run = runTolva(dir, {"d", dir.file("cut"), dir.file("out.pgm")});
        EXPECT_EQ(run.status, 1);
        // The bits read in place of the missing ones may also give a corrupt symbol or a
        // stream that ends otherwise.
        EXPECT_TRUE(run.err == "< Decoder > attempted to read past end of file\n" ||
                    run.err.rfind("< Decoder > corrupt stream: ", 0) == 0)
            << run.err;
        EXPECT_FALSE(fs::exists(dir.file("out.pgm")));
    }
    writeFile(dir.file("extended"), stream + '\0');
    const ProgramRun run = runTolva(dir, {"d", dir.file("extended"), dir.file("out.pgm")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, dir.file("extended") + ": 1 byte after the end of the stream\n");
}

TEST(CodecEnds, GreyTestImageStreamsCutOrExtendedAreRefused) {
    const std::vector<fs::path> images = greyTestImages();
    if (images.empty()) GTEST_SKIP() << "no test images in " << BENCH_DATA_DIR;
    TempDir dir;
    for (const fs::path& image : images) {
        SCOPED_TRACE(image.filename().string());
        expectEveryCutAndExtensionRefused(dir, encodeInProcess(dir, readFile(image.string()), true));
    }
}

// Images of random sizes and kinds: each stream decodes back exactly, which it can only when
// its end is where the decoder expects it, and is refused when cut or extended.
TEST(CodecEnds, RandomImageStreamsDecodeExactlyAndAreRefusedCutOrExtended) {
    std::mt19937 random(24);
    TempDir dir;
    for (int i = 0; i < 200; ++i) {
        const int width = 4 + static_cast<int>(random() % 37);
        const int height = 1 + static_cast<int>(random() % 30);
        const int kind = static_cast<int>(random() % 4);
        const auto seed = static_cast<uint32_t>(random());
        const std::string pgm = pgmOf(width, height, [&](int x, int y) {
            const int n = noiseAt(x, y, seed);
            switch (kind) {
                case 0: return n;                                  // noise
                case 1: return n < 16 ? n : 100;                   // flat with specks
                case 2: return n < 128 ? 20 : 220;                 // two values
                default: return (x * 5 + y * 3 + n % 4) & 0xFF;    // a noisy ramp
            }
        });
        SCOPED_TRACE("image " + std::to_string(i) + ": " + std::to_string(width) + " x " + std::to_string(height) +
                     ", kind " + std::to_string(kind));
        const std::string stream = encodeInProcess(dir, pgm, true);
        const ProgramRun decoded = runTolva(dir, {"d", dir.file("code.bin"), dir.file("out.pgm")});
        ASSERT_EQ(decoded.status, 0) << decoded.err;
        ASSERT_EQ(readFile(dir.file("out.pgm")), pgm);
        fs::remove(dir.file("out.pgm"));
        expectEveryCutAndExtensionRefused(dir, stream);
    }
}

}  // namespace
