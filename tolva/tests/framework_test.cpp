// The image-codec framework: run order, raster scan by position class, the
// forwarding of the position-class defaults, fatal reports and ArgumentList.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ImageCodec.h"
#include "test_files.h"

namespace {

using testfiles::TempDir;
using Log = std::vector<std::string>;

// Expected logs are compared as whole strings, so this exact form, such as "(2,1)" with no space
// after the comma, has to match the literals written out in the test tables.
std::string at(int x, int y) { return "(" + std::to_string(x) + "," + std::to_string(y) + ")"; }

// Stands in for a real image reader: it supplies a size and logs begin and end, while each pixel
// reads as 0. The codec under test takes its scan dimensions from this object, so the size given
// here decides how many pixels are visited.
class LoggingDecoder : public ImageDecoder {
public:
    LoggingDecoder(Log& log, int32_t w, int32_t h) : ImageDecoder("in"), log_(log) {
        // The base constructor receives just the name, so the size has to be assigned here before
        // the codec asks for it.
        width = w;
        height = h;
    }
    void begin() override { log_.push_back("decoder begin"); }
    void end() override { log_.push_back("decoder end"); }
    int readPixel() override { return 0; }

private:
    // Refers to the log member of the InteriorCodec that owns this decoder through its base class.
    // Derived members are destroyed before base members, so the log is already gone when the
    // decoder is destroyed; a destructor added here must not write to it.
    Log& log_;
};

// Counterpart of LoggingDecoder for output. It passes its size to the base constructor and
// discards the pixels, so a run leaves only the begin and end lines.
class LoggingEncoder : public ImageEncoder {
public:
    LoggingEncoder(Log& log, int32_t w, int32_t h) : ImageEncoder("out", w, h), log_(log) {}
    void begin() override { log_.push_back("encoder begin"); }
    void end() override { log_.push_back("encoder end"); }
    void writePixel(int) override {}

private:
    Log& log_;
};

// Supplies only what ImageCodec leaves to subclasses and logs what reaches it.
class InteriorCodec : public ImageCodec {
public:
    // The default width matters to tests that construct the codec without arguments: the last
    // column is then 3, which the row override test expects in "row1 3".
    InteriorCodec(int32_t w = 4, int32_t h = 3) : width_(w), height_(h) {}

    // Logs first, then asks the optional predictor. The check is needed because calling an empty
    // std::function throws; without a predictor the prediction is 0, which is why most expected
    // lines end in "p0".
    int predictInterior(int x, int y) override {
        log.push_back("predict " + at(x, y));
        return predictor ? predictor(x, y) : 0;
    }
    // Prints the inherited prediction field, not the value predictInterior returned. The log
    // therefore shows what the scan stored after clamping: a predictor result of 300 appears as
    // "p255".
    void encodeInterior(int x, int y) override { log.push_back("encode " + at(x, y) + " p" + std::to_string(prediction)); }
    void decodeInterior(int x, int y) override { log.push_back("decode " + at(x, y) + " p" + std::to_string(prediction)); }

    // Encoding and decoding each need both a source and a sink, so both init hooks build the same
    // pair of coders and differ only in the line they log.
    void initEncoder() override {
        log.push_back("initEncoder");
        makeCoders();
    }
    void initDecoder() override {
        log.push_back("initDecoder");
        makeCoders();
    }
    void postEncode() override { log.push_back("postEncode"); }
    void postDecode() override { log.push_back("postDecode"); }

    // Public so that tests can prepare the coders without a full run, and therefore without file
    // names. Clearing one of the flags on a fresh codec leaves that coder null, which is how the
    // death tests reach the NULL reports.
    void makeCoders() {
        if (makesEncoder) imageEncoder = std::make_unique<LoggingEncoder>(log, width_, height_);
        if (makesDecoder) imageDecoder = std::make_unique<LoggingDecoder>(log, width_, height_);
    }
    void setReference(const std::string& name) { referenceFilename = name; }
    const PixelPlane* pixelPlane() const { return pixels.get(); }
    const ErrorPlane* errorPlane() const { return errors.get(); }

    // The coders hold references to this object. Tests reuse it through clear(), which keeps those
    // references valid.
    Log log;
    std::function<int(int, int)> predictor;
    bool makesEncoder = true;
    bool makesDecoder = true;

private:
    int32_t width_, height_;
};

// Builds the expected scan with y in the outer loop, so x runs fastest. The fixed "p0" holds only
// for codecs with no predictor set. For 2 x 1 the result is "encode (0,0) p0", "encode (1,0) p0".
Log rasterEncodes(int width, int height) {
    Log out;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) out.push_back("encode " + at(x, y) + " p0");
    return out;
}

// Calling rfind with position 0 can match only at the start of the line, which makes it a prefix
// test. The trailing space in the prefix matters: without it "encoder begin" and "encoder end"
// would be picked up too.
Log encodesOf(const Log& log) {
    Log out;
    for (const std::string& line : log)
        if (line.rfind("encode ", 0) == 0) out.push_back(line);
    return out;
}

// Pins the full order of a run: init hook, encoder opened before decoder, predict directly before
// coding each pixel, then the two closed in reverse order and the post hook last. The second half
// shows that the same codec can be run again, with decode building a new pair of coders.
TEST(ImageCodecRun, EncodeAndDecodeBracketTheScanBetweenBeginAndEnd) {
    InteriorCodec codec(2, 1);
    codec.setInputFilename("in");
    codec.setOutputFilename("out");
    EXPECT_EQ(codec.encode(), 0);
    EXPECT_EQ(codec.log, (Log{"initEncoder", "encoder begin", "decoder begin", "predict (0,0)", "encode (0,0) p0",
                              "predict (1,0)", "encode (1,0) p0", "decoder end", "encoder end", "postEncode"}));
    codec.log.clear();
    EXPECT_EQ(codec.decode(), 0);
    EXPECT_EQ(codec.log, (Log{"initDecoder", "encoder begin", "decoder begin", "predict (0,0)", "decode (0,0) p0",
                              "predict (1,0)", "decode (1,0) p0", "decoder end", "encoder end", "postDecode"}));
}

// For images at least four columns wide the position classes cover every pixel
// once, in raster order; the scan makes fresh planes of the decoder's size.
TEST(ImageCodecScan, VisitsEveryPixelInRasterOrder) {
    // Width 4 is the smallest at which columns 0, 1, width - 2 and width - 1 are all different.
    // The heights cover images with row 0 only, with rows 0 and 1, and with later rows.
    const std::pair<int, int> sizes[] = {{4, 1}, {7, 1}, {4, 2}, {5, 2}, {4, 3}, {5, 5}, {9, 6}};
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        InteriorCodec codec(width, height);
        codec.setInputFilename("in");
        codec.setOutputFilename("out");
        codec.encode();
        EXPECT_EQ(encodesOf(codec.log), rasterEncodes(width, height));
        // ASSERT rather than EXPECT, because the next lines dereference the pointer.
        ASSERT_NE(codec.pixelPlane(), nullptr);
        EXPECT_EQ(codec.pixelPlane()->width, width);
        EXPECT_EQ(codec.pixelPlane()->data.size(), static_cast<size_t>(width * height));
        EXPECT_EQ(codec.errorPlane()->data.size(), static_cast<size_t>(width * height));
    }
}

// The indices follow from the run order: entries 0 to 2 are the init and begin lines, then each
// pixel adds a predict and a decode line. The decode line of column x is therefore entry 4 + 2x,
// for example 10 for column 3.
TEST(ImageCodecScan, PredictionIsClampedToTheGreyLevels) {
    InteriorCodec codec(4, 1);
    // One value below the range, one above it, the upper bound itself and one inside: -5 becomes
    // 0, 300 becomes 255, while 255 and 17 stay as they are.
    codec.predictor = [](int x, int) { return x == 0 ? -5 : x == 1 ? 300 : x == 2 ? 255 : 17; };
    codec.setInputFilename("in");
    codec.setOutputFilename("out");
    codec.decode();
    EXPECT_EQ(codec.log[4], "decode (0,0) p0");
    EXPECT_EQ(codec.log[6], "decode (1,0) p255");
    EXPECT_EQ(codec.log[8], "decode (2,0) p255");
    EXPECT_EQ(codec.log[10], "decode (3,0) p17");
}

// Logs the encode operation of each position class by name.
class ClassCodec : public InteriorCodec {
public:
    using InteriorCodec::InteriorCodec;
    // These overrides log and stop instead of forwarding to a more general operation, so each
    // pixel yields one line naming the operation the scan chose.
    void encodeOrigin() override { log.push_back("Origin"); }
    void encodeRow0Col1() override { log.push_back("Row0Col1"); }
    void encodeRow0(int x) override { log.push_back("Row0 " + std::to_string(x)); }
    void encodeRow1Col0() override { log.push_back("Row1Col0"); }
    void encodeRow1Col1() override { log.push_back("Row1Col1"); }
    void encodeRow1(int x) override { log.push_back("Row1 " + std::to_string(x)); }
    void encodeRow1NextToLast() override { log.push_back("Row1NextToLast"); }
    void encodeRow1Last() override { log.push_back("Row1Last"); }
    void encodeCol0(int y) override { log.push_back("Col0 " + std::to_string(y)); }
    void encodeCol1(int y) override { log.push_back("Col1 " + std::to_string(y)); }
    void encodeInterior(int x, int y) override { log.push_back("Interior " + at(x, y)); }
    void encodeLastCol(int y) override { log.push_back("LastCol " + std::to_string(y)); }
    // NextToLastCol is inherited: it codes column width - 2 like the interior.
};

TEST(ImageCodecScan, PositionClassesInScanOrder) {
    struct Case {
        int width, height;
        Log classes;
    };
    // Row 1 puts its last two columns in classes of their own, so the general Row1 operation
    // appears only from width 5 on. At width 6 it covers columns 2 and 3, column 4 is
    // Row1NextToLast and column 5 is Row1Last. In row 2 the same column 4 shows up as "Interior
    // (4,2)" through the inherited forwarding.
    const Case cases[] = {
        {3, 1, {"Origin", "Row0Col1", "Row0 2"}},
        {4, 2, {"Origin", "Row0Col1", "Row0 2", "Row0 3", "Row1Col0", "Row1Col1", "Row1NextToLast", "Row1Last"}},
        {4, 3,
         {"Origin", "Row0Col1", "Row0 2", "Row0 3", "Row1Col0", "Row1Col1", "Row1NextToLast", "Row1Last", "Col0 2",
          "Col1 2", "Interior (2,2)", "LastCol 2"}},
        {6, 3,
         {"Origin", "Row0Col1", "Row0 2", "Row0 3", "Row0 4", "Row0 5", "Row1Col0", "Row1Col1", "Row1 2", "Row1 3",
          "Row1NextToLast", "Row1Last", "Col0 2", "Col1 2", "Interior (2,2)", "Interior (3,2)", "Interior (4,2)",
          "LastCol 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        ClassCodec codec(c.width, c.height);
        // encodeImage is called directly, without encode(), so the init hook does not run and the
        // coders must be made here first.
        codec.makeCoders();
        codec.log.clear();
        codec.encodeImage();
        Log classes;
        // The predict operations are not overridden in ClassCodec and still log through
        // predictInterior; their lines are dropped to leave the encode classes alone.
        for (const std::string& line : codec.log)
            if (line.rfind("predict", 0) != 0) classes.push_back(line);
        EXPECT_EQ(classes, c.classes);
    }
}

// Each default passes its pixel on to the more general class through the
// virtual operations; the width is that of the image decoder.
TEST(ImageCodecForwarding, SinglePixelDefaultsReachTheInteriorAtTheirPosition) {
    // Width and height differ, so swapped coordinates would show up. With width 7 the next to last
    // column is 5 and the last is 6.
    InteriorCodec codec(7, 5);
    codec.makeCoders();
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string expected;
    };
    // The lambdas capture the codec by reference and ignore the returned predictions, which lets
    // predict, encode and decode calls share one signature.
    const Case cases[] = {
        {"predictOrigin", [&] { codec.predictOrigin(); }, "predict (0,0)"},
        {"encodeOrigin", [&] { codec.encodeOrigin(); }, "encode (0,0) p0"},
        {"decodeOrigin", [&] { codec.decodeOrigin(); }, "decode (0,0) p0"},
        {"predictRow0Col1", [&] { codec.predictRow0Col1(); }, "predict (1,0)"},
        {"encodeRow0", [&] { codec.encodeRow0(4); }, "encode (4,0) p0"},
        {"predictRow1Col0", [&] { codec.predictRow1Col0(); }, "predict (0,1)"},
        {"decodeRow1Col1", [&] { codec.decodeRow1Col1(); }, "decode (1,1) p0"},
        {"encodeRow1", [&] { codec.encodeRow1(3); }, "encode (3,1) p0"},
        {"predictRow1NextToLast", [&] { codec.predictRow1NextToLast(); }, "predict (5,1)"},
        {"decodeRow1Last", [&] { codec.decodeRow1Last(); }, "decode (6,1) p0"},
        {"encodeCol0", [&] { codec.encodeCol0(3); }, "encode (0,3) p0"},
        {"predictCol1", [&] { codec.predictCol1(4); }, "predict (1,4)"},
        {"decodeNextToLastCol", [&] { codec.decodeNextToLastCol(2); }, "decode (5,2) p0"},
        {"encodeLastCol", [&] { codec.encodeLastCol(4); }, "encode (6,4) p0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from an empty log, the comparison with a single entry also proves that the call
        // reached the interior once and logged nothing else.
        codec.log.clear();
        c.call();
        EXPECT_EQ(codec.log, Log{c.expected});
    }
}

// Shows that the defaults go through the row operation rather than straight to the interior:
// origin and column 1 arrive at the overridden encodeRow0 as x = 0 and x = 1, and predictRow1Last
// arrives at predictRow1 as width - 1 = 3.
TEST(ImageCodecForwarding, OverridingARowOperationChangesItsSinglePixelDefaults) {
    class Row0Codec : public InteriorCodec {
    public:
        void encodeRow0(int x) override { log.push_back("row0 " + std::to_string(x)); }
        int predictRow1(int x) override {
            log.push_back("row1 " + std::to_string(x));
            return 0;
        }
    };
    Row0Codec codec;
    codec.makeCoders();
    codec.log.clear();
    codec.encodeOrigin();
    codec.encodeRow0Col1();
    codec.predictRow1Last();
    EXPECT_EQ(codec.log, (Log{"row0 0", "row0 1", "row1 3"}));
}

TEST(ImageCodecDeathTest, FatalReportsNameTheSourceAndLine) {
    struct Case {
        const char* name;
        std::function<void(InteriorCodec&)> call;
        const char* report;
    };
    // The reports contain line numbers of ImageCodec.h and ImageCodec.cpp, so moving the checks in
    // those files means updating this table. The entries are regular expressions, hence the
    // escaped parentheses.
    const Case cases[] = {
        {"setInputFilename", [](InteriorCodec& c) { c.setInputFilename(nullptr); }, "tolva/ImageCodec.h \\(149\\): NULL pointer!"},
        {"setOutputFilename", [](InteriorCodec& c) { c.setOutputFilename(nullptr); }, "tolva/ImageCodec.h \\(157\\): NULL pointer!"},
        {"encode without input", [](InteriorCodec& c) { c.encode(); },
         "tolva/ImageCodec.cpp \\(73\\): Input filename has not been specified."},
        {"encode without output",
         [](InteriorCodec& c) {
             // The input name is checked before the output name, so it must be set for the run to
             // get as far as the output check.
             c.setInputFilename("in");
             c.encode();
         },
         "tolva/ImageCodec.cpp \\(74\\): Output filename has not been specified."},
        {"encode without image encoder",
         [](InteriorCodec& c) {
             c.makesEncoder = false;
             c.encode();
         },
         "tolva/ImageCodec.cpp \\(78\\): ImageEncoder is NULL"},
        {"encode without image decoder",
         [](InteriorCodec& c) {
             c.makesDecoder = false;
             c.encode();
         },
         "tolva/ImageCodec.cpp \\(79\\): ImageDecoder is NULL"},
        {"decode without input", [](InteriorCodec& c) { c.decode(); },
         "tolva/ImageCodec.cpp \\(113\\): Input filename has not been specified."},
        {"decode without output",
         [](InteriorCodec& c) {
             c.setInputFilename("in");
             c.decode();
         },
         "tolva/ImageCodec.cpp \\(114\\): Output filename has not been specified."},
        {"decode without image encoder",
         [](InteriorCodec& c) {
             c.makesEncoder = false;
             c.decode();
         },
         "tolva/ImageCodec.cpp \\(118\\): ImageEncoder is NULL"},
        {"decode without image decoder",
         [](InteriorCodec& c) {
             c.makesDecoder = false;
             c.decode();
         },
         "tolva/ImageCodec.cpp \\(119\\): ImageDecoder is NULL"},
        {"reference without name", [](InteriorCodec& c) { c.readReferenceImage(); },
         "tolva/ImageCodec.cpp \\(46\\): Reference image filename has not been specified."},
        {"reference without decoder",
         [](InteriorCodec& c) {
             // The name check comes first; with a name set and no coders made, the call gets as
             // far as the decoder check.
             c.setReference("ref.pgm");
             c.readReferenceImage();
         },
         "tolva/ImageCodec.cpp \\(47\\): Image decoder has not yet been initialize."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The setup is chosen from the case name: those containing "image", such as "encode
        // without image encoder", must get past the file name checks and so receive both names. A
        // new case has to be worded with this in mind.
        const bool needsNames = std::string(c.name).find("image") != std::string::npos;
        // The statement runs in a child process. If the call returns instead of exiting, exit code
        // 0 makes the case fail. The anchors at both ends require the report to be the whole of
        // the error output.
        EXPECT_EXIT(
            {
                InteriorCodec codec;
                if (needsNames) {
                    codec.setInputFilename("in");
                    codec.setOutputFilename("out");
                }
                c.call(codec);
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), std::string("^") + c.report + "\n$");
    }
}

TEST(ImageCodecReference, LoadsAReferenceOfTheDecodersSize) {
    TempDir dir;
    const auto five = [](int, int) { return 5; };
    testfiles::writeFile(dir.file("ref.pgm"), testfiles::pgmOf(4, 3, five));
    testfiles::writeFile(dir.file("small.pgm"), testfiles::pgmOf(2, 2, five));
    InteriorCodec codec(4, 3);
    // The reference is compared with the decoder's size, so the decoder must exist before
    // readReferenceImage is called.
    codec.makeCoders();
    codec.setReference(dir.file("ref.pgm"));
    const PixelPlane* reference = codec.readReferenceImage();
    ASSERT_NE(reference, nullptr);
    // A 4 x 3 image filled with 5 gives 12 equal samples.
    EXPECT_EQ(reference->data, std::vector<uint8_t>(12, 5));

    // The new reference name is set inside the child process, so the codec in the test process
    // keeps its own.
    EXPECT_EXIT(
        {
            codec.setReference(dir.file("small.pgm"));
            codec.readReferenceImage();
        },
        ::testing::ExitedWithCode(1), "^tolva/ImageCodec.cpp \\(54\\): Input image and reference image have difference dimension.\n$");
    // The path is placed unescaped in the pattern below. Three messages are expected in order,
    // from the failed open up to the codec's own report.
    const std::string missing = dir.file("missing.pgm");
    EXPECT_EXIT(
        {
            codec.setReference(missing);
            codec.readReferenceImage();
        },
        ::testing::ExitedWithCode(1),
        "^" + missing + ": No such file or directory\nError: fails to read image from " + missing +
            ".\ntolva/ImageCodec.cpp \\(52\\): Fail to read reference image.\n$");
}

TEST(ImageCodecDefaults, ModelFileOperationsAskForASubclass) {
    InteriorCodec codec;
    ::testing::internal::CaptureStderr();
    // Unlike the fatal checks, these defaults print a message and return -1, so the process goes
    // on and both calls can be captured together.
    EXPECT_EQ(codec.writeImageCodecModel("m"), -1);
    EXPECT_EQ(codec.readImageCodecModel("m"), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Subclass needs to implement writeImageCodecModel(char *)\n"
              "Subclass needs to implement readImageCodecModel(char *)\n");
}

TEST(ImageCodecNames, SettersReplaceTheirCopies) {
    InteriorCodec codec;
    std::string name = "first";
    codec.setInputFilename(name.c_str());
    // Overwriting the caller's string after the call shows that the setter copied the characters
    // instead of keeping the pointer.
    name = "changed";
    EXPECT_EQ(codec.getInputFilename(), std::optional<std::string>("first"));
    codec.setInputFilename("second");
    codec.setOutputFilename("out");
    EXPECT_EQ(codec.getInputFilename(), std::optional<std::string>("second"));
    EXPECT_EQ(codec.getOutputFilename(), std::optional<std::string>("out"));
}

TEST(ArgumentList, FindsOptionsAndTheirValues) {
    // The list covers a repeated option, an option with no value at the end, and a value with a
    // leading space and trailing text. The space keeps " -2.5x" from starting with a minus sign.
    const char* argv[] = {"prog", "-size", "3", "-rate", " -2.5x", "-size", "9", "plain", "-flag"};
    const ArgumentList args(9, argv);
    EXPECT_TRUE(args.hasOption("size"));
    EXPECT_TRUE(args.hasOption("flag"));
    EXPECT_FALSE(args.hasOption("plain"));  // no leading minus sign
    EXPECT_FALSE(args.hasOption("siz"));
    EXPECT_FALSE(args.hasOption("prog"));

    int size = 0;
    EXPECT_TRUE(args.getInt("size", size));
    EXPECT_EQ(size, 3);  // the first occurrence
    float rateFloat = 0;
    double rate = 0;
    EXPECT_TRUE(args.getFloat("rate", rateFloat));
    EXPECT_TRUE(args.getDouble("rate", rate));
    EXPECT_FLOAT_EQ(rateFloat, -2.5f);
    EXPECT_DOUBLE_EQ(rate, -2.5);
    std::string text;
    EXPECT_TRUE(args.getString("rate", text));
    EXPECT_EQ(text, " -2.5x");
    int rateInt = 7;
    EXPECT_TRUE(args.getInt("rate", rateInt));
    // Integer conversion stops at the decimal point, so " -2.5x" yields -2.
    EXPECT_EQ(rateInt, -2);
    int flag = 7;
    EXPECT_FALSE(args.getInt("flag", flag));  // the last argument has no value
    // A failed lookup leaves the caller's variable untouched, so a default set beforehand
    // survives.
    EXPECT_EQ(flag, 7);

    const char* shortArgv[] = {"prog", "-size"};
    const ArgumentList shortArgs(2, shortArgv);
    EXPECT_TRUE(shortArgs.hasOption("size"));
    EXPECT_FALSE(shortArgs.getInt("size", size));
    // The count limits the search: with 1, only "prog" is looked at, although "-size" follows in
    // the array.
    EXPECT_FALSE(ArgumentList(1, shortArgv).hasOption("size"));
}

TEST(PrintStringList, WritesEachLineUntilTheNullEntry) {
    // The entry after the null would appear in the output if printing ran past the terminator. The
    // second list checks the same when the null comes first, where nothing is to be printed.
    const char* lines[] = {"first", "second", nullptr, "never"};
    const char* empty[] = {nullptr, "never"};
    ::testing::internal::CaptureStderr();
    printStringList(lines);
    printStringList(empty);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "first\nsecond\n");
}

}  // namespace
