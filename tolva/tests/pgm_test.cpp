// PGM files as the program reads and writes them, the image records' utilities
// and the two PGM image coders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "PGMImageCodec.h"
#include "test_files.h"

namespace {

using testfiles::TempDir;

// Two bytes a sample, the second carrying the value.
std::string samples(std::initializer_list<int> values, char first = '\0') {
    std::string out;
    for (const int v : values) {
        // The first byte is the high one, so a non-zero `first` makes a value above 255:
        // samples({1}, '\x01') is the sample 0x0101, or 257. The cast keeps the low 8 bits of each
        // value.
        out += first;
        out += static_cast<char>(v);
    }
    return out;
}

// The two pointers cannot convert to uint8_t, so the braces pick the vector's iterator-range
// constructor rather than a list of two elements.
std::vector<uint8_t> pixels(std::initializer_list<int> values) { return {values.begin(), values.end()}; }

// A copy of what one read left behind, so a test can check the image's fields and the messages
// together after the image itself is gone.
struct ReadResult {
    int status;
    int32_t width, height, maxval;
    std::vector<uint8_t> data;
    std::string err;
};

// Starts and ends its own capture of standard error. GoogleTest allows one such capture at a time,
// so a caller must not have one open.
ReadResult readPGM(const std::string& path) {
    PGMImage image;
    ::testing::internal::CaptureStderr();
    // The read has to finish before GetCapturedStderr() ends the capture, so its status is kept
    // here first. The braced list below then copies the image's fields.
    const int status = image.readPGM(path.c_str());
    return {status, image.width, image.height, image.maxval, image.data, ::testing::internal::GetCapturedStderr()};
}

TEST(PGMRead, HeadersWithCommentsAnywhere) {
    const std::string pixelBytes = samples({1, 2, 3, 4, 5, 6});
    struct Case {
        const char* name;
        std::string header;
        int32_t width, height, maxval;
    };
    // The bytes after the maxval decide where the samples begin. After "65535 " the next byte is
    // the 0 of the first sample, so the samples start there; after "255 " a line feed or text
    // follows, so the header runs on to the line feed. This relies on the body starting with a
    // zero byte.
    const Case cases[] = {
        {"plain", "P5 3 2 255\n", 3, 2, 255},
        {"written by a decode run", "P5 3 2 65535\n", 3, 2, 65535},
        {"comment lines after the magic", "P5\n# made by hand\n# twice\n3 2\n255\n", 3, 2, 255},
        {"comment between the numbers", "P5 3\n# the height:\n2\n# and\n255\n", 3, 2, 255},
        {"comment inside a number continues it", "P5 1#c\n2 2\n255\n", 12, 2, 255},
        {"signs and other characters are skipped", "P5 +3,-2;255\n", 3, 2, 255},
        // One whitespace byte ends the header, whichever it is.
        {"maxval ended by a blank", "P5 3 2 65535 ", 3, 2, 65535},
        {"maxval ended by a tab", "P5 3 2 65535\t", 3, 2, 65535},
        {"maxval ended by a carriage return", "P5 3 2 65535\r", 3, 2, 65535},
        {"maxval ended by a form feed", "P5 3 2 65535\f", 3, 2, 65535},
        // A maxval line that goes on to a line feed: the samples follow the line feed.
        {"carriage return and line feed", "P5 3 2 255\r\n", 3, 2, 255},
        {"blank and line feed", "P5 3 2 255 \n", 3, 2, 255},
        {"maxval line with more text", "P5 3 2 255 anything here\n", 3, 2, 255},
        {"comment after the maxval", "P5 3 2 255 # made by hand\n", 3, 2, 255},
        {"text right after the maxval", "P5 3 2 255x\n", 3, 2, 255},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = pixelBytes;
        // A 3 x 2 image needs 12 bytes, just what pixelBytes holds. The case read as 12 x 2 needs
        // 48, and the rest is filled with zero bytes, because a body shorter or longer than the
        // header declares is an error.
        body.resize(2 * static_cast<size_t>(c.width * c.height), '\0');
        testfiles::writeFile(dir.file("in.pgm"), c.header + body);
        const ReadResult r = readPGM(dir.file("in.pgm"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        EXPECT_EQ(r.maxval, c.maxval);
        ASSERT_EQ(r.data.size(), static_cast<size_t>(c.width * c.height));
        // The 12 x 2 case is checked by its size alone; its pixels are the six values followed by
        // padding.
        if (c.width == 3) {
            EXPECT_EQ(r.data, pixels({1, 2, 3, 4, 5, 6}));
        }
    }
}

TEST(PGMRead, FailuresAndWarnings) {
    struct Case {
        const char* name;
        std::string bytes;
        // Status 0 here comes with a warning: the header could be read but describes no pixels.
        // Status alone therefore does not tell a caller that there is an image to use.
        int status;
        std::string message;  // after the path
    };
    // The limits sit at the edge of the types: 2147483648 is one more than an int32_t holds, and
    // 65536 x 65536 is 2^32 pixels although each side fits. Trailing bytes are counted exactly:
    // the second image is an 11-byte header and one 2-byte sample, so 13. In the last row 0x80
    // follows the blank, and as no line feed comes after it the header takes up the rest of the
    // file.
    const Case cases[] = {
        {"not P5", "P2 1 1 255\n00", -1, ": not a P5 PGM file.\n"},
        {"empty", "", -1, ": not a P5 PGM file.\n"},
        {"width 0", "P5 0 2 255\n", 0, ": Warning! Image dimension is 0.\n"},
        {"height 0", "P5 2 0 255\n", 0, ": Warning! Image dimension is 0.\n"},
        {"ends before the height", "P5 2", 0, ": Warning! Image dimension is 0.\n"},
        {"maxval 0", "P5 2 2 0\n", 0, ": Warning! Largest intensity value is 0.\n"},
        {"number too large for 32 bits", "P5 2147483648 1 255\n", -1, ": header number too large.\n"},
        {"size too large", "P5 65536 65536 255\n", -1, ": image of 65536 x 65536 pixels is too large.\n"},
        // One byte a sample: the file ends after half of the pixels.
        {"8-bit samples", "P5 2 2 255\n\x01\x02\x03\x04", -1, ": file ends before its last sample.\n"},
        {"last sample cut in half", "P5 2 1 255\n" + samples({1}) + "\x00", -1, ": file ends before its last sample.\n"},
        // A blank and a line feed are the rest of the maxval's line, not a sample.
        {"blank, line feed, one sample short", "P5 2 1 255 \n" + samples({1}) + "\x00", -1,
         ": file ends before its last sample.\n"},
        {"no byte after the maxval", "P5 2 1 255", -1, ": file ends before its last sample.\n"},
        {"one byte after the samples", "P5 2 1 255\n" + samples({1, 2}) + "\n", -1, ": 1 byte after the last sample.\n"},
        {"a second image after the first", "P5 2 1 255\n" + samples({1, 2}) + "P5 1 1 255\n" + samples({3}), -1,
         ": 13 bytes after the last sample.\n"},
        // Netpbm's one blank: the line feed after it is the first byte of a sample.
        {"blank then samples and a line feed", "P5 2 1 255 " + samples({1, 2}) + "\n", -1,
         ": 1 byte after the last sample.\n"},
        {"16-bit sample", "P5 2 1 65535\n" + samples({7}) + samples({1}, '\x01'), -1,
         ": values above 255 cannot be coded.\n"},
        // After a blank, a byte other than 0 cannot begin a sample: the maxval's line goes on.
        {"blank, then a line without its line feed", "P5 2 1 65535 " + samples({7, 0}, '\x80'), -1,
         ": file ends before its last sample.\n"},
    };
    TempDir dir;
    const std::string path = dir.file("in.pgm");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening the file for output truncates it, so nothing of a longer earlier case stays
        // behind in the shared path.
        testfiles::writeFile(path, c.bytes);
        const ReadResult r = readPGM(path);
        EXPECT_EQ(r.status, c.status);
        // The whole of standard error is compared, so a second message or a missing path prefix
        // fails the case too.
        EXPECT_EQ(r.err, path + c.message);
        // Holds for warnings and errors alike: pixels read before a fault was found must not stay
        // in the image.
        EXPECT_TRUE(r.data.empty());
    }
    const ReadResult missing = readPGM(dir.file("missing.pgm"));
    EXPECT_EQ(missing.status, -1);
    EXPECT_EQ(missing.err, dir.file("missing.pgm") + ": No such file or directory\n");
}

TEST(PGMRead, ReadOnlyFileIsRead) {
    TempDir dir;
    const std::string path = dir.file("ro.pgm");
    testfiles::writeFile(path, "P5 1 1 255\n" + samples({42}));
    // With no write permission for anyone, a reader that opened the file for update would be
    // refused. Root passes permission checks, so the test only shows this when run as an ordinary
    // user.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    const ReadResult r = readPGM(path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, pixels({42}));
}

TEST(PGMWrite, HeaderThenAZeroByteAndTheValue) {
    TempDir dir;
    PGMImage image;
    image.allocate(3, 2);
    // The value 10 is also the line feed byte, so it shows that samples are written and read back
    // as raw bytes.
    image.data = pixels({0, 1, 10, 128, 254, 255});
    ASSERT_EQ(image.writePGM(dir.file("out.pgm").c_str()), 0);
    EXPECT_EQ(testfiles::readFile(dir.file("out.pgm")), "P5 3 2 65535\n" + samples({0, 1, 10, 128, 254, 255}));
    const ReadResult back = readPGM(dir.file("out.pgm"));
    EXPECT_EQ(back.data, image.data);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(image.writePGM(dir.file("no/dir.pgm").c_str()), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), dir.file("no/dir.pgm") + ": No such file or directory\n");
    // The device can be opened but takes no data, so the failure appears only when bytes are
    // really written. With buffered output that can be as late as the flush or close, and
    // writePGM() must still report it.
    const std::string full = testfiles::fullDevice(dir);
    if (full.empty()) return;  // a full device needs root
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(image.writePGM(full.c_str()), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), full + ": No space left on device\n");
}

TEST(PGMPlaneFiles, ReadAndWriteAPixelPlane) {
    TempDir dir;
    PixelPlane plane(2, 2);
    plane.data = pixels({9, 8, 7, 6});
    ASSERT_EQ(writePGMImage(dir.file("p.pgm").c_str(), &plane), 0);
    // The maxval is 255 here, where PGMImage writes 65535, yet each sample still takes two bytes.
    EXPECT_EQ(testfiles::readFile(dir.file("p.pgm")), "P5 2 2 255\n" + samples({9, 8, 7, 6}));
    const auto back = readPGMImage(dir.file("p.pgm").c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->width, 2);
    EXPECT_EQ(back->height, 2);
    EXPECT_EQ(back->data, plane.data);

    ::testing::internal::CaptureStderr();
    // One capture covers all three failing calls, so their order fixes the order of the expected
    // text. A null plane gives a single line; each file failure gives the system's reason and then
    // a line from the plane function.
    EXPECT_EQ(writePGMImage(dir.file("x.pgm").c_str(), nullptr), -1);
    EXPECT_EQ(writePGMImage(dir.file("no/x.pgm").c_str(), &plane), -1);
    EXPECT_EQ(readPGMImage(dir.file("missing.pgm").c_str()), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "writePGMImage(): image is NULL.\n" + dir.file("no/x.pgm") + ": No such file or directory\nError: fails to write image to " +
                  dir.file("no/x.pgm") + ".\n" + dir.file("missing.pgm") +
                  ": No such file or directory\nError: fails to read image from " + dir.file("missing.pgm") + ".\n");
}

PGMImage imageOf(int32_t width, int32_t height, std::initializer_list<int> values) {
    PGMImage image;
    image.allocate(width, height);
    // Replaces the allocated buffer as a whole, so the list must hold exactly width x height
    // values; nothing here checks that.
    image.data = pixels(values);
    return image;
}

TEST(PGMImageUtilities, PixelAccessOutsideTheImage) {
    PGMImage image = imageOf(2, 2, {1, 2, 3, 4});
    struct Case {
        int32_t x, y;
        int expected;
    };
    // (2, 0) lies outside a 2 x 2 image although its raster index, 0 * 2 + 2, is that of the pixel
    // holding 3. Checking the index alone would let it through, so each coordinate needs its own
    // check.
    const Case cases[] = {{0, 0, 1}, {1, 1, 4}, {-1, 0, -1}, {2, 0, -1}, {0, 2, -1}, {0, -1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("(" + std::to_string(c.x) + ", " + std::to_string(c.y) + ")");
        EXPECT_EQ(image.getPixel(c.x, c.y), c.expected);
        image.setPixel(c.x, c.y, 0x1FF);
        EXPECT_EQ(image.getPixel(c.x, c.y), c.expected < 0 ? -1 : 255);  // the low 8 bits
    }
    // Only the two positions inside the image have changed; the writes outside it were dropped
    // without touching a neighbour.
    EXPECT_EQ(image.data, pixels({255, 2, 3, 255}));
    EXPECT_EQ(PGMImage().getPixel(0, 0), -1);
}

TEST(PGMImageUtilities, RectanglesAreClippedRightAndBelow) {
    struct Case {
        const char* name;
        bool fill;
        int32_t x, y, w, h;
        std::vector<uint8_t> expected;  // 4 x 3 image
    };
    // Right and bottom edges are pulled in to the image, left and top edges are not. The outline
    // at x 1 with width 9 gets its right edge in column 3, the last one. The outline at x -1 with
    // width 3 covers columns -1 to 1: its left edge is lost, so column 0 of the middle row stays 0
    // and column 1 is drawn.
    const Case cases[] = {
        {"fill inside", true, 1, 1, 2, 2, pixels({0, 0, 0, 0, 0, 9, 9, 0, 0, 9, 9, 0})},
        {"fill past the corner", true, 2, 1, 5, 5, pixels({0, 0, 0, 0, 0, 0, 9, 9, 0, 0, 9, 9})},
        {"fill from outside the top left", true, -1, -1, 2, 2, pixels({9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"outline", false, 0, 0, 4, 3, pixels({9, 9, 9, 9, 9, 0, 0, 9, 9, 9, 9, 9})},
        {"outline clipped", false, 1, 0, 9, 9, pixels({0, 9, 9, 9, 0, 9, 0, 9, 0, 9, 9, 9})},
        {"outline from outside the left", false, -1, 0, 3, 3, pixels({9, 9, 0, 0, 0, 9, 0, 0, 9, 9, 0, 0})},
        {"empty", true, 1, 1, 0, 2, pixels({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PGMImage image = imageOf(4, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        if (c.fill)
            image.fillRectangle(c.x, c.y, c.w, c.h, 9);
        else
            image.drawRectangle(c.x, c.y, c.w, c.h, 9);
        EXPECT_EQ(image.data, c.expected);
    }
}

TEST(PGMImageUtilities, CropCloneAndEqualize) {
    PGMImage image = imageOf(4, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // The result keeps the requested 4 x 4 size although only 2 x 2 source pixels exist from (2,
    // 2) on. Positions past the right or bottom edge become 0.
    const auto corner = image.crop(2, 2, 4, 4);
    EXPECT_EQ(corner->width, 4);
    EXPECT_EQ(corner->height, 4);
    EXPECT_EQ(corner->maxval, 65535);
    EXPECT_EQ(corner->data, pixels({11, 12, 0, 0, 15, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Source positions above or left of the image read as -1: 255 in 8 bits.
    EXPECT_EQ(image.crop(-1, 0, 2, 1)->data, pixels({255, 1}));

    const auto copy = image.clone();
    EXPECT_EQ(copy->data, image.data);
    EXPECT_EQ(copy->maxval, image.maxval);

    PGMImage flat = imageOf(2, 2, {7, 7, 7, 7});
    flat.equalizeHistogram();
    EXPECT_EQ(flat.data, pixels({255, 255, 255, 255}));
    // Each level maps to 255 times the share of pixels at or below it, rounded down: 1/4 gives
    // 63.75 and so 63, 3/4 gives 191.25 and so 191, and 200 gives 255. By the same rule a flat
    // image turns wholly 255.
    PGMImage ramp = imageOf(4, 1, {0, 10, 10, 200});
    ramp.equalizeHistogram();
    EXPECT_EQ(ramp.data, pixels({63, 191, 191, 255}));
    // An image without pixels has a total of 0, which must not be divided by.
    PGMImage empty;
    empty.equalizeHistogram();
    EXPECT_TRUE(empty.data.empty());
}

TEST(IntImage, LittleEndianSamplesAndItsOwnMessages) {
    TempDir dir;
    IntImage image;
    image.allocate(2, 1);
    image.setPixel(0, 0, 0x1234);
    image.setPixel(1, 0, 0x7ABCD);  // only the low 16 bits are stored
    ASSERT_EQ(image.writePGM(dir.file("i.pgm").c_str()), 0);
    // The length is the 13 header bytes plus two 2-byte samples. The low byte comes first, the
    // reverse of PGMImage, so the two classes do not read each other's samples alike: the bytes 00
    // 01 are 1 to PGMImage and 256 here.
    EXPECT_EQ(testfiles::readFile(dir.file("i.pgm")), std::string("P5 2 1 65535\n\x34\x12\xCD\xAB", 17));

    IntImage back;
    ASSERT_EQ(back.readPGM(dir.file("i.pgm").c_str()), 0);
    // 0xABCD comes back as a positive number: the 16 bits are not sign-extended into the int32_t.
    EXPECT_EQ(back.data, (std::vector<int32_t>{0x1234, 0xABCD}));
    // The samples are 32 bits wide, so the -1 for a position outside the image survives, where
    // PGMImage's crop turns it into 255.
    EXPECT_EQ(back.crop(-1, 0, 2, 1)->data, (std::vector<int32_t>{-1, 0x1234}));

    testfiles::writeFile(dir.file("bad.pgm"), "P6 1 1 255\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(back.readPGM(dir.file("bad.pgm").c_str()), -1);
    // The wording differs from PGMImage's message for the same fault, and both texts are pinned.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), dir.file("bad.pgm") + ": not a P5 PPM file.\n");
}

// The pixel source of an encode run.
TEST(PGMImageDecoder, HandsOutThePixelsInRasterOrder) {
    TempDir dir;
    testfiles::writeFile(dir.file("in.pgm"), "P5 3 2 65535\n" + samples({1, 2, 3, 4, 5, 6}));
    PGMImageDecoder decoder(dir.file("in.pgm").c_str());
    ASSERT_TRUE(decoder.hasImage());
    EXPECT_EQ(decoder.width, 3);
    EXPECT_EQ(decoder.height, 2);
    EXPECT_EQ(decoder.filename, dir.file("in.pgm"));
    for (int pass = 0; pass < 2; ++pass) {
        // The second pass expects the same six values, so begin() must go back to the first pixel.
        decoder.begin();
        std::vector<int> got;
        for (int i = 0; i < 6; ++i) got.push_back(decoder.readPixel());
        EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    }
    // end() gives up the image, after which readPixel() returns 0 instead of reaching into the
    // released pixels.
    decoder.end();
    EXPECT_FALSE(decoder.hasImage());
    EXPECT_EQ(decoder.readPixel(), 0);
}

TEST(PGMImageDecoder, FileThatGivesNoCodableImageLeavesNoImage) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string firstMessage;  // after the path, before the common line
    };
    // Headers that readPGM() only warns about count as failures here, since they leave nothing to
    // code. The 32767-wide file holds all of its samples, so the size limit is the sole reason it
    // is refused.
    const Case cases[] = {
        {"not P5", "P6 1 1 255\n", ": not a P5 PGM file.\n"},
        {"zero width", "P5 0 1 255\n", ": Warning! Image dimension is 0.\n"},
        {"zero maxval", "P5 1 1 0\n", ": Warning! Largest intensity value is 0.\n"},
        {"short", "P5 2 2 255\n" + samples({1, 2}), ": file ends before its last sample.\n"},
        {"wider than 32766", "P5 32767 1 255\n" + std::string(2 * 32767, '\0'),
         ": width and height must not exceed 32766 to be coded.\n"},
    };
    TempDir dir;
    const std::string path = dir.file("in.pgm");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testfiles::writeFile(path, c.bytes);
        ::testing::internal::CaptureStderr();
        // The constructor reads the file, so the capture has to be open before it. A bad file is
        // reported and leaves an empty decoder; it does not end the process.
        PGMImageDecoder decoder(path.c_str());
        // The common closing line has no line feed, and the comparison depends on that.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), path + c.firstMessage + path + ": fails to read pgm file.");
        EXPECT_FALSE(decoder.hasImage());
        EXPECT_EQ(decoder.width, 0);
        EXPECT_EQ(decoder.height, 0);
        EXPECT_EQ(decoder.readPixel(), 0);
    }
    // The largest width allowed, one less than the refused case, with a full set of samples.
    testfiles::writeFile(path, "P5 32766 1 255\n" + std::string(2 * 32766, '\0'));
    EXPECT_TRUE(PGMImageDecoder(path.c_str()).hasImage());
}

// The pixel sink of a decode run.
TEST(PGMImageEncoder, WritesTheFileAtTheEnd) {
    TempDir dir;
    const std::string path = dir.file("out.pgm");
    PGMImageEncoder encoder(path.c_str(), 2, 2);
    encoder.begin();
    // 0x103 is 259; its low 8 bits, 3, are what reaches the file.
    for (const int v : {1, 2, 0x103, 4}) encoder.writePixel(v);
    // Pixels are held in memory until end(), so a run that stops earlier leaves no output file.
    EXPECT_FALSE(testfiles::fs::exists(path));
    encoder.end();
    EXPECT_EQ(testfiles::readFile(path), "P5 2 2 65535\n" + samples({1, 2, 3, 4}));
}

TEST(PGMImageEncoderDeathTest, ZeroSizeAndUnwritableFileEndTheRun) {
    TempDir dir;
    // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test
    // program. Several patterns include the source position that the message prints, so moving
    // those checks within the headers changes the text to expect.
    EXPECT_EXIT(PGMImageEncoder(dir.file("o").c_str(), 0, 5), ::testing::ExitedWithCode(1),
                "^tolva/PGMImageCodec.h \\(41\\): Image width is 0\n$");
    EXPECT_EXIT(PGMImageEncoder(dir.file("o").c_str(), 5, 0), ::testing::ExitedWithCode(1),
                "^tolva/PGMImageCodec.h \\(42\\): Image height is 0\n$");
    EXPECT_EXIT(PGMImageEncoder(dir.file("o").c_str(), 32767, 1), ::testing::ExitedWithCode(1),
                "^Image size is outside 1..32766\n$");
    EXPECT_EXIT(PGMImageEncoder(nullptr, 1, 1), ::testing::ExitedWithCode(1),
                "^tolva/ImageCodec.h \\(71\\): NULL pointer!\n$");
    EXPECT_EXIT(PGMImageDecoder(nullptr), ::testing::ExitedWithCode(1), "^tolva/ImageCodec.h \\(103\\): NULL pointer!\n$");
    // The constructor and writePixel() succeed even though the folder is missing; the failure
    // comes when end() writes the file. Should end() return, the exit with 0 makes the expected
    // status 1 fail. The pattern has no leading anchor because the temporary folder's path comes
    // first.
    EXPECT_EXIT(
        {
            PGMImageEncoder encoder(dir.file("no/dir.pgm").c_str(), 1, 1);
            encoder.begin();
            encoder.writePixel(1);
            encoder.end();
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "no/dir.pgm: No such file or directory\n$");
}

}  // namespace
