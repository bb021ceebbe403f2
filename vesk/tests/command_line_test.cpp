// Runs the built vesk executable as a user does, in a temporary working directory (the
// side files have fixed names), with j2kcoder found beside it in the build's bin folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace {

namespace fs = std::filesystem;

using vesk_test::flat_image;
using vesk_test::read_file;
using vesk_test::RunResult;
using vesk_test::test_image;
using vesk_test::write_file;

// format must hold exactly one conversion for a double. snprintf cuts the text at 63 characters
// instead of overrunning the array, and the return copies the array into a string before it goes
// out of scope.
std::string format_bpp(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// "kodak07.ppm" and the like.
std::string kodak_name(int n, const char* extension) {
  // %02d pads to two digits, so 7 gives "kodak07.ppm" and 24 gives "kodak24.ppm".
  char text[32];
  std::snprintf(text, sizeof text, "kodak%02d.%s", n, extension);
  return text;
}

// googletest builds a new fixture object for each test, so each one starts with its own temporary
// folder and an empty working directory. Side files left by one test can't be picked up by
// another.
class VeskRun : public ::testing::Test {
 protected:
  // create_directory makes one level only, so it relies on the root folder already being there
  // when SetUp runs.
  void SetUp() override { fs::create_directory(dir_); }

  // Runs program (default: the built vesk) with argv[0] "vesk" in the working directory;
  // path_variable, when given, replaces PATH.
  RunResult run(const std::vector<std::string>& args, const std::string& program = VESK_EXE,
                const char* path_variable = nullptr) {
    vesk_test::RunOptions options;
    options.program = program;
    options.path_variable = path_variable;
    return vesk_test::run_program(args, dir_, options);
  }

  // Names only, without contents. A directory iterator gives no particular order, so the names are
  // sorted by byte value; lists compared with the result must be written in that order too, for
  // instance "code.bin" before "coded_U0.jpc" and that before "coded_Y.jpc".
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // file_size throws when the file does not exist, so an absent output fails the test instead of
  // counting as 0 bytes.
  uintmax_t size_of(const char* name) const { return fs::file_size(dir_ / name); }

  // The order of these three members matters: members are initialised in the order of declaration,
  // and root_ is built from temp_, then dir_ from root_.
  vesk_test::TempDirectory temp_{"vesk_test"};
  const fs::path root_ = temp_.path();
  const fs::path dir_ = root_ / "work";  // so that ../data lies inside the temporary folder
};

TEST_F(VeskRun, OtherOptionsPrintTheUsage) {
  const std::string usage =
      "Usage : vesk -e input.ppm code.bin\n"
      "        vesk -d code.bin output.ppm\n"
      "        vesk -c intput.ppm output.ppm\n";
  // Near misses of the accepted options (no dash, two dashes, a capital letter) and the two
  // shortest strings, which have no letter to look at. All command lines here have three
  // arguments, so the option alone decides the outcome.
  const char* const options[] = {"-x", "e", "-", "", "--e", "-E", "d"};
  for (const char* option : options) {
    SCOPED_TRACE(std::string("option \"") + option + "\"");
    const RunResult result = run({option, "a.ppm", "b.bin"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, usage);
    EXPECT_EQ(result.err, "");
  }
  // The named files do not exist, yet no run complained about opening them or left anything
  // behind: an unknown option ends the run before its files matter.
  EXPECT_TRUE(files().empty());
}

// Started without arguments, vesk runs the built-in test series; any other count but three is a
// mistyped command: it prints the usage lines and ends with status 1, leaving every file as it
// was, though ../data/kodak holds a test image the series would encode and the folder holds an
// encoding whose side files the series would replace.
TEST_F(VeskRun, OnlyABareCommandRunsTheTestSeries) {
  const std::string usage =
      "Usage : vesk -e input.ppm code.bin\n"
      "        vesk -d code.bin output.ppm\n"
      "        vesk -c intput.ppm output.ppm\n";
  const fs::path kodak = root_ / "data" / "kodak";
  fs::create_directories(kodak);
  write_file(kodak / "kodak01.ppm", test_image(8, 10));
  write_file(dir_ / "photo.ppm", test_image(6, 8));
  ASSERT_EQ(run({"-e", "photo.ppm", "code.bin"}).status, 0);
  const auto snapshot = [&] {
    std::vector<std::string> state;
    for (const fs::path& folder : {dir_, kodak}) {
      for (const auto& entry : fs::directory_iterator(folder)) state.push_back(entry.path().string() + " " + read_file(entry.path()));
    }
    std::sort(state.begin(), state.end());
    return state;
  };
  const std::vector<std::string> before = snapshot();
  const std::vector<std::vector<std::string>> typos = {
      {"-d", "code.bin"}, {"-e", "photo.ppm"}, {"-e"}, {"-e", "photo.ppm", "code.bin", "c"}, {"-c", "a", "b", "c", "d"}};
  for (const auto& args : typos) {
    SCOPED_TRACE(std::to_string(args.size()) + " arguments, the first " + args[0]);
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, usage);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(snapshot(), before);
  }
  // The bare command encodes kodak01 and then stops at the missing kodak02.
  const RunResult series = run({});
  EXPECT_EQ(series.status, 1);
  EXPECT_EQ(series.out.rfind("Total bpp = ", 0), 0u) << series.out;
  EXPECT_EQ(series.err, "vesk: cannot open \"../data/kodak/kodak02.ppm\": No such file or directory\n");
  EXPECT_TRUE(fs::exists(kodak / "kodak01.bin"));
}

// PSNR is 10 log10(255^2 / mean squared error). Equal images have error 0 and give inf; a
// difference of 1 in all samples gives 10 log10(65025), about 48.1308; black against white has
// error 255^2, so the ratio is 1 and the result 0.
TEST_F(VeskRun, ComparePrintsTheSecondNameAndThePsnr) {
  write_file(dir_ / "a.ppm", flat_image(2, 4, 100));
  write_file(dir_ / "same.ppm", flat_image(2, 4, 100));
  write_file(dir_ / "plus1.ppm", flat_image(2, 4, 101));
  write_file(dir_ / "zero.ppm", flat_image(2, 4, 0));
  write_file(dir_ / "full.ppm", flat_image(2, 4, static_cast<char>(255)));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"-c", "a.ppm", "same.ppm"}, "same.ppm, PSNR = inf\n"},
      {{"-compare", "a.ppm", "plus1.ppm"}, "plus1.ppm, PSNR = 48.130802\n"},
      {{"-c", "zero.ppm", "full.ppm"}, "full.ppm, PSNR = 0.000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
  }
}

TEST_F(VeskRun, BadInputEndsWithAMessageAndNoFiles) {
  write_file(dir_ / "odd.ppm", test_image(2, 3));
  write_file(dir_ / "tall.ppm", test_image(3, 2));
  write_file(dir_ / "line.ppm", test_image(1, 4));
  write_file(dir_ / "column.ppm", test_image(4, 1));
  write_file(dir_ / "cut.ppm", test_image(4, 4).substr(0, 30));
  write_file(dir_ / "small.ppm", test_image(2, 2));
  write_file(dir_ / "code.bin", std::string(10, '\x01'));
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"-e", "small.ppm", "./small.ppm"}, "cannot create \"./small.ppm\": the output file is the input file"},
      {{"-e", "small.ppm", "./coded_V0.jpc"}, "\"./coded_V0.jpc\" is also the side file \"coded_V0.jpc\""},
      {{"-e", "missing.ppm", "code.bin"}, "cannot open \"missing.ppm\""},
      {{"-e", "odd.ppm", "code.bin"}, "\"odd.ppm\" is 3 by 2 pixels; vesk codes only even"},
      {{"-e", "tall.ppm", "code.bin"}, "\"tall.ppm\" is 2 by 3 pixels"},
      {{"-e", "line.ppm", "code.bin"}, "\"line.ppm\" is 4 by 1 pixels"},
      {{"-e", "column.ppm", "code.bin"}, "\"column.ppm\" is 1 by 4 pixels"},
      {{"-e", "cut.ppm", "code.bin"}, "\"cut.ppm\": the file ends before all its samples"},
      {{"-c", "small.ppm", "odd.ppm"}, "differ in size"},
      {{"-c", "small.ppm", "missing.ppm"}, "cannot open \"missing.ppm\""},
      // No side files beside the code file.
      {{"-d", "code.bin", "out.ppm"}, "vesk: cannot open \"coded_Y.jpc\": No such file or directory\n"},
  };
  const std::vector<std::string> inputs = files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(files(), inputs);
  }
}

// Files in the user's folder under the names of the coder's own files are neither read nor
// removed: the coder writes and reads its files in the run's work folder.
TEST_F(VeskRun, FilesNamedLikeTheCodersAreLeftAlone) {
  write_file(dir_ / "in.ppm", test_image(4, 6));
  const std::string stale = "P5 2 2 65535\n" + std::string(8, '\0');
  for (const char* name : {"Y.pgm", "U0.pgm", "rec_Y.pgm", "rec_U0.pgm"}) write_file(dir_ / name, stale);
  ASSERT_EQ(run({"-e", "in.ppm", "code.bin"}).status, 0);
  ASSERT_EQ(run({"-d", "code.bin", "out.ppm"}).status, 0);
  EXPECT_EQ(read_file(dir_ / "out.ppm"), test_image(4, 6));
  for (const char* name : {"Y.pgm", "U0.pgm", "rec_Y.pgm", "rec_U0.pgm"}) EXPECT_EQ(read_file(dir_ / name), stale) << name;
}

TEST_F(VeskRun, AMissingCoderIsReported) {
  // A copy of vesk with no coder beside it and none on PATH.
  const fs::path lonely = root_ / "lonely";
  fs::create_directory(lonely);
  fs::copy_file(VESK_EXE, lonely / "vesk");
  write_file(dir_ / "small.ppm", test_image(2, 2));
  const RunResult result = run({"-e", "small.ppm", "code.bin"}, (lonely / "vesk").string(), "/nonexistent");
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("cannot find the JPEG-2000 coder \"j2kcoder\""), std::string::npos) << result.err;
  EXPECT_EQ(files(), (std::vector<std::string>{"small.ppm"}));
}

// ---- coding runs (they need the chroma levels) ----

// Checks the "Total bpp" line of an encoding against the sizes of the four files.
void expect_total_line(const RunResult& result, uintmax_t total, int height, int width) {
  // The cast comes before the division, which would otherwise drop the fraction. 49,152 bytes for
  // 512 x 768 pixels give 49152 / 512 / 768 * 8 = 1, printed as "1.0000". The comparison covers
  // the whole output, so any further text fails too.
  EXPECT_EQ(result.out, format_bpp("Total bpp = %2.4f\n", static_cast<double>(total) / height / width * 8.0));
}

TEST_F(VeskRun, EncodingAndDecodingRestoreTheImage) {
  struct Case {
    int height;
    int width;
  };
  // The smallest image, the smallest side in each direction, and larger ones that are not square,
  // so that swapped height and width would show. Halving 34 and 50 gives the odd sides 17 and 25
  // for a chroma quarter.
  const Case cases[] = {{2, 2}, {2, 6}, {6, 2}, {16, 10}, {34, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const std::string image = test_image(c.height, c.width);
    write_file(dir_ / "in.ppm", image);
    RunResult result = run({"-encode", "in.ppm", "code.bin"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The exact list also shows that the uncompressed planes handed to the coder were deleted
    // after use.
    EXPECT_EQ(files(), (std::vector<std::string>{"code.bin", "coded_U0.jpc", "coded_V0.jpc", "coded_Y.jpc", "in.ppm"}));
    expect_total_line(result,
                      size_of("code.bin") + size_of("coded_Y.jpc") + size_of("coded_U0.jpc") + size_of("coded_V0.jpc"),
                      c.height, c.width);

    result = run({"-d", "code.bin", "out.ppm"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    // The comparison is byte for byte and includes the header, so coding is lossless and the
    // written header has the same form as the one from test_image.
    EXPECT_EQ(read_file(dir_ / "out.ppm"), image);
    EXPECT_FALSE(fs::exists(dir_ / "rec_Y.pgm"));
    EXPECT_FALSE(fs::exists(dir_ / "rec_U0.pgm"));

    result = run({"-c", "in.ppm", "out.ppm"});
    EXPECT_EQ(result.out, "out.ppm, PSNR = inf\n");
    // The next round expects an exact list of files without out.ppm. The other files are simply
    // overwritten by the next encoding.
    fs::remove(dir_ / "out.ppm");
  }
}

TEST_F(VeskRun, ACodeFileThatCannotBeCreatedOrOpenedIsNamed) {
  write_file(dir_ / "in.ppm", test_image(4, 4));
  RunResult result = run({"-e", "in.ppm", "no/such/code.bin"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("cannot create \"no/such/code.bin\""), std::string::npos) << result.err;

  // A complete encoding supplies valid side files, so the name of the code file is the only thing
  // wrong with the decoding that follows.
  ASSERT_EQ(run({"-e", "in.ppm", "code.bin"}).status, 0);
  result = run({"-d", "missing.bin", "out.ppm"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("cannot open \"missing.bin\""), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(dir_ / "out.ppm"));
  EXPECT_FALSE(fs::exists(dir_ / "rec_Y.pgm"));
}

TEST_F(VeskRun, TheCoderIsAlsoFoundOnPath) {
  const fs::path lonely = root_ / "lonely";
  fs::create_directory(lonely);
  fs::copy_file(VESK_EXE, lonely / "vesk");
  // Kept in a named variable because run takes the c_str() pointer; the string must live until
  // both runs are over.
  const std::string coder_directory = fs::path(J2KCODER_EXE).parent_path().string();
  write_file(dir_ / "in.ppm", test_image(4, 4));
  // The copy has no coder beside it and PATH holds only the coder's folder, so success proves the
  // search through PATH. The decoding below looks the coder up anew.
  RunResult result = run({"-e", "in.ppm", "code.bin"}, (lonely / "vesk").string(), coder_directory.c_str());
  ASSERT_EQ(result.status, 0) << result.err;
  result = run({"-d", "code.bin", "out.ppm"}, (lonely / "vesk").string(), coder_directory.c_str());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir_ / "out.ppm"), test_image(4, 4));
}

// A luma side file of another image (a sample of 256) stops the inverse colour transform,
// and the output image is not written.
TEST_F(VeskRun, DecodingStopsOnALumaSampleOutOfRange) {
  write_file(dir_ / "in.ppm", test_image(2, 2));
  ASSERT_EQ(run({"-e", "in.ppm", "code.bin"}).status, 0);
  // The length is given because the samples contain zero bytes, at which the string would
  // otherwise end: 13 header bytes + 4 samples of 2 bytes = 21. Samples are stored high byte
  // first, so 01 00 is 256, one above the largest luma value.
  write_file(dir_ / "Y256.pgm", std::string("P5 2 2 65535\n\x01\x00\x00\x00\x00\x00\x00\x00", 21));
  // Runs the coder itself to replace only coded_Y.jpc; code.bin and the two chroma side files
  // still belong to in.ppm.
  const RunResult coder = run({"--input", "Y256.pgm", "--output", "coded_Y.jpc", "--output-format", "jpc"}, J2KCODER_EXE);
  ASSERT_EQ(coder.status, 0) << coder.err;
  const RunResult result = run({"-d", "code.bin", "out.ppm"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("src/main.cpp:"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("0<=Y[i] && Y[i]<=255"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(dir_ / "out.ppm"));
}

// A failed check names the source file by its path inside the repository, not by where the
// build machine keeps it: "vesk: vesk/src/ppm.cpp:<line>: Assertion `<condition>' failed."
TEST_F(VeskRun, FailedChecksNameTheSourceFileByItsRepositoryPath) {
  // Each image breaks one condition. Here the second character is 7 instead of 6; "254" below
  // fails at its third digit; a width of 10000 is the first one that the limit refuses.
  write_file(dir_ / "p7.ppm", "P7 2 2 255\n" + std::string(12, '\0'));
  write_file(dir_ / "max254.ppm", "P6 2 2 254\n" + std::string(12, '\0'));
  write_file(dir_ / "wide.ppm", flat_image(2, 10000, 1));
  struct Case {
    const char* image;
    const char* source;
    const char* condition;
  };
  const Case cases[] = {
      {"p7.ppm", "vesk/src/ppm.cpp", "fgetc(fp)=='P' && fgetc(fp)=='6'"},
      {"max254.ppm", "vesk/src/ppm.cpp",
       "fgetc(fp)=='2' && fgetc(fp)=='5' && fgetc(fp)=='5' && fgetc(fp)==0x0A"},
      {"wide.ppm", "vesk/src/main.cpp", "width<10000 && height<10000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const RunResult result = run({"-e", c.image, "code.bin"});
    EXPECT_EQ(result.status, 1);
    const std::string prefix = std::string("vesk: ") + c.source + ":";
    const std::string suffix = std::string(": Assertion `") + c.condition + "' failed.\n";
    // Stops before the substr calls and the unsigned subtraction below could go wrong on a short
    // message. Strictly greater leaves room for at least one digit of the line number.
    ASSERT_GT(result.err.size(), prefix.size() + suffix.size()) << result.err;
    EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - suffix.size()), suffix) << result.err;
    // What lies between prefix and suffix must be the line number. Only its being digits is
    // checked, so edits that move the condition within its source file don't break the test.
    const std::string line = result.err.substr(prefix.size(), result.err.size() - prefix.size() - suffix.size());
    EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << result.err;
  }
}

TEST_F(VeskRun, AFlat768By512ImageGivesItsByteTotalInBitsPerPixel) {
  write_file(dir_ / "flat.ppm", flat_image(512, 768, 90));
  const RunResult result = run({"-e", "flat.ppm", "code.bin"});
  ASSERT_EQ(result.status, 0) << result.err;
  // U0.pgm of a 768 x 512 image is the quarter stored transposed: 384 x 256.
  const uintmax_t total = size_of("code.bin") + size_of("coded_Y.jpc") + size_of("coded_U0.jpc") + size_of("coded_V0.jpc");
  expect_total_line(result, total, 512, 768);
  const RunResult decoded = run({"--input", "coded_U0.jpc", "--output", "u.pgm", "--output-format", "pnm"}, J2KCODER_EXE);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  // The header names width before height, so 256 384 is the transposed quarter. It is 17 bytes
  // long, and the samples after it are not compared.
  EXPECT_EQ(read_file(dir_ / "u.pgm").substr(0, 17), "P5 256 384 65535\n");
}

// The built-in series over ../data/kodak/kodak01..24.ppm, here links to the shared images
// in a temporary ../data/kodak, where it also writes its code files.
TEST_F(VeskRun, TheTestSeriesEncodesTheKodakImages) {
  const fs::path source = fs::path(BENCH_DATA_DIR) / "kodak";
  // The last image stands for the whole set; without it the test is skipped and not failed.
  if (!fs::exists(source / "kodak24.ppm")) GTEST_SKIP() << "no test images in " << source;
  const fs::path kodak = root_ / "data" / "kodak";
  fs::create_directories(kodak);
  for (int n = 1; n <= 24; ++n) {
    const std::string name = kodak_name(n, "ppm");
    fs::create_symlink(source / name, kodak / name);
  }
  // No arguments start the series. It runs in root_/work, so its ../data/kodak is the folder of
  // links made above.
  const RunResult result = run({});
  ASSERT_EQ(result.status, 0) << result.err;

  std::vector<std::string> lines;
  size_t start = 0;
  // Cuts the output into lines that keep their line feed. Text after the last line feed is not
  // collected.
  for (size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(result.out.substr(start, end - start + 1));
  }
  ASSERT_EQ(lines.size(), 25u) << result.out;
  // All the images have 393,216 pixels, so the average is the mean of the 24 rates.
  double sum = 0;
  for (int n = 0; n < 24; ++n) {
    SCOPED_TRACE(lines[n]);
    double bpp = 0;
    ASSERT_EQ(std::sscanf(lines[n].c_str(), "Total bpp = %lf", &bpp), 1);
    sum += bpp;
    // Lines count from 0 but images from 1, hence n + 1. Each code file lies beside its image's
    // link.
    EXPECT_TRUE(fs::exists(kodak / kodak_name(n + 1, "bin")));
  }
  double average = 0;
  // The literal text must match the program's output letter for letter, "bbp" included, or sscanf
  // converts nothing and returns 0.
  ASSERT_EQ(std::sscanf(lines[24].c_str(), "average bbp = %lf", &average), 1) << lines[24];
  // Each printed rate and the printed average are rounded to four decimals.
  EXPECT_NEAR(average, sum / 24, 1e-4);
  EXPECT_FALSE(fs::exists(dir_ / "Y.pgm"));
  EXPECT_FALSE(fs::exists(dir_ / "U0.pgm"));
}

}  // namespace
