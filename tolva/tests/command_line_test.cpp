// Runs the built tolva program as a user would: its usage line, exit statuses,
// messages and the files it leaves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_files.h"

namespace {

using testfiles::TempDir;
namespace fs = testfiles::fs;

// Compared with standard output as a whole, so a change to the wording, the spacing or the final
// newline of the program's usage line has to be made here too.
const std::string usage = "Usage: tolva.exe <option: e/d (encode/decode)> <in_file(pgm)> <out_file>\n";

using RunResult = testfiles::ProgramRun;

// GoogleTest builds a new fixture object for each test, so no two tests share a TempDir object.
// Within one test every run uses the same dir, so files from one run or loop pass are there for
// the next.
class TolvaCommandLine : public ::testing::Test {
protected:
    RunResult run(const std::vector<std::string>& args) { return testfiles::runTolva(dir, args); }

    // A small image with edges and flat parts, in the program's PGM form.
    std::string writeImage(const std::string& name, int width, int height) {
        // A maxval above 255 means two bytes a sample in PGM, high byte first, which is why the
        // loop appends a zero byte before each value.
        std::string bytes = "P5 " + std::to_string(width) + " " + std::to_string(height) + " 65535\n";
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                bytes += '\0';
                // The left half is a slope and the right half has flat bands three rows high. With
                // width 8, x = 1, y = 2 gives 7 + 6 = 13; x = 5 gives 30 in rows 0 to 2 and 200 in
                // rows 3 to 5.
                bytes += static_cast<char>(x < width / 2 ? (x * 7 + y * 3) & 0xFF : (y / 3) % 2 ? 200 : 30);
            }
        }
        testfiles::writeFile(dir.file(name), bytes);
        return dir.file(name);
    }

    TempDir dir;
};

TEST_F(TolvaCommandLine, WrongOptionsPrintTheUsageLine) {
    // Two ways to be wrong: fewer than two arguments, or a first character other than a lower-case
    // e or d. An option with an input but no output is not among them; the next test covers it.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"e"}, {"d"}, {"E", "in", "out"}, {"D", "in", "out"}, {"x", "in", "out"}, {"", "in", "out"}, {"-e", "in", "out"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(fs::exists(dir.file("out")));
}

TEST_F(TolvaCommandLine, MissingOutputNameIsTheSettersReportBeforeAnyFileIsOpened) {
    const std::string input = writeImage("in.pgm", 8, 8);
    for (const char* option : {"e", "d"}) {
        SCOPED_TRACE(option);
        const RunResult r = run({option, input});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The expected text holds a source line number, so an edit that moves the check within
        // ImageCodec.h changes this string as well.
        EXPECT_EQ(r.err, "tolva/ImageCodec.h (157): NULL pointer!\n");
    }
}

// Only the first character of the option counts; further arguments are ignored.
TEST_F(TolvaCommandLine, EncodesAndDecodesSilently) {
    const std::string input = writeImage("in.pgm", 17, 11);
    ::chmod(input.c_str(), 0444);  // a read-only image is encoded all the same
    const RunResult encoded = run({"encode", input, dir.file("code"), "ignored", "too"});
    EXPECT_EQ(encoded.status, 0);
    EXPECT_EQ(encoded.out, "");
    EXPECT_EQ(encoded.err, "");
    const RunResult decoded = run({"dx", dir.file("code"), dir.file("back.pgm")});
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.out, "");
    EXPECT_EQ(decoded.err, "");
    // Equality covers the header too, so writeImage must keep to the exact form the decoder
    // writes: single spaces, maxval 65535 and two-byte samples.
    EXPECT_EQ(testfiles::readFile(dir.file("back.pgm")), testfiles::readFile(input));
}

TEST_F(TolvaCommandLine, InputsThatGiveNoImageEndWithStatusOneAndNoOutput) {
    struct Case {
        const char* name;
        std::string bytes;  // none: the file is missing
        std::string firstMessage;
    };
    const std::string header16x16 = "P5 16 16 255\n";
    // The short image has 100 bytes for 256 samples, too few even at one byte each. The zero
    // maxval and too tall images carry two bytes for each sample, 16 * 16 * 2 = 512 in the first,
    // so that they do not fail for missing data.
    const Case cases[] = {
        {"missing", "", ": No such file or directory\n"},
        {"not a PGM", "P6 16 16 255\n", ": not a P5 PGM file.\n"},
        {"ends early", header16x16 + std::string(100, '\x01'), ": file ends before its last sample.\n"},
        {"zero height", "P5 16 0 255\n", ": Warning! Image dimension is 0.\n"},
        {"zero maxval", "P5 16 16 0\n" + std::string(512, '\0'), ": Warning! Largest intensity value is 0.\n"},
        {"taller than 32766", "P5 1 32767 255\n" + std::string(2 * 32767, '\0'),
         ": width and height must not exceed 32766 to be coded.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir.file("in.pgm");
        // The cases share one input name; without this the "missing" case would depend on its
        // place in the list.
        fs::remove(input);
        if (std::string(c.name) != "missing") testfiles::writeFile(input, c.bytes);
        const RunResult r = run({"e", input, dir.file("code")});
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 can match only at the start, so this asks whether the input path
        // and reason come first. The general message may follow anywhere after.
        EXPECT_EQ(r.err.rfind(input + c.firstMessage, 0), 0u) << r.err;
        EXPECT_NE(r.err.find(input + ": fails to read pgm file."), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir.file("code")));
    }
}

// Each message names the file and the reason.
TEST_F(TolvaCommandLine, CoderFilesThatCannotBeOpenedOrWritten) {
    const std::string input = writeImage("in.pgm", 9, 9);
    const std::string code = dir.file("code");
    // The later case that reads this path with a slash added needs a regular file here; without
    // one the reason would be a missing file, not "Not a directory".
    ASSERT_EQ(run({"e", input, code}).status, 0);
    fs::create_directory(dir.file("folder"));
    testfiles::writeFile(dir.file("empty"), "");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    std::vector<Case> cases = {
        {{"e", input, dir.file("no/dir/code")},
         "< Encoder > cannot write to file " + dir.file("no/dir/code") + ": No such file or directory\n"},
        {{"d", dir.file("missing"), dir.file("out.pgm")},
         "< Decoder > cannot read file " + dir.file("missing") + ": No such file or directory\n"},
        {{"d", dir.file("folder"), dir.file("out.pgm")}, "< Decoder > cannot read file " + dir.file("folder") + ": Is a directory\n"},
        {{"d", code + "/", dir.file("out.pgm")}, "< Decoder > cannot read file " + code + "/: Not a directory\n"},
        {{"d", dir.file("empty"), dir.file("out.pgm")}, dir.file("empty") + ": the compressed file is empty\n"},
        {{"e", dir.file("folder"), dir.file("out")},
         dir.file("folder") + ": Is a directory\n" + dir.file("folder") + ": fails to read pgm file."},
    };
    const std::string full = testfiles::fullDevice(dir);
    // This case is added only where fullDevice gives a path; elsewhere the other cases still run.
    if (!full.empty()) cases.push_back({{"e", input, full}, "< Encoder > cannot write to file " + full + ": No space left on device\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(fs::exists(dir.file("out.pgm")));
    EXPECT_FALSE(fs::exists(dir.file("out")));
}

TEST_F(TolvaCommandLine, DecodedImageThatCannotBeWrittenEndsWithStatusOne) {
    const std::string input = writeImage("in.pgm", 9, 9);
    ASSERT_EQ(run({"e", input, dir.file("code")}).status, 0);
    const RunResult r = run({"d", dir.file("code"), dir.file("no/dir/out.pgm")});
    EXPECT_EQ(r.status, 1);
    // Unlike a failed encoder output, this message starts with the path, with no "< Encoder >"
    // style prefix.
    EXPECT_EQ(r.err, dir.file("no/dir/out.pgm") + ": No such file or directory\n");
}

// A compressed file cut short ends the run at the third byte it lacks, and no PGM file is
// written.
TEST_F(TolvaCommandLine, CompressedFileCutShortEndsPastItsEnd) {
    const std::string input = writeImage("in.pgm", 40, 40);
    ASSERT_EQ(run({"e", input, dir.file("code")}).status, 0);
    const std::string code = testfiles::readFile(dir.file("code"));
    // Guards the subtraction below: with fewer than 30 bytes the unsigned size would wrap to a
    // huge count, and substr would return the stream uncut.
    ASSERT_GT(code.size(), 40u);
    testfiles::writeFile(dir.file("cut"), code.substr(0, code.size() - 30));
    const RunResult r = run({"d", dir.file("cut"), dir.file("out.pgm")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("< Decoder > attempted to read past end of file\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("out.pgm")));

    // The explicit length keeps the five zero bytes; built from the literal alone, the string
    // would stop at the first one and be empty, which is a different failure.
    testfiles::writeFile(dir.file("zero"), std::string("\x00\x00\x00\x00\x00", 5));
    const RunResult zero = run({"d", dir.file("zero"), dir.file("out.pgm")});
    EXPECT_EQ(zero.status, 1);
    EXPECT_EQ(zero.err, "tolva/PGMImageCodec.h (41): Image width is 0\n");
    EXPECT_FALSE(fs::exists(dir.file("out.pgm")));
}

}  // namespace
