// Failed runs of the vesk executable: what they leave in the folder, what they cost, and how
// outputs reach files that are no plain files. A copy of vesk with a scripted j2kcoder beside
// it stands for a coder that fails or writes hostile planes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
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

// The memory a failed run may take at most.
constexpr rlim_t memory_bound = rlim_t{128} << 20;

// A P6 image of random samples: its chroma costs about a byte a sample in the code file.
std::string noise_image(int height, int width) {
  std::mt19937 random(5);
  std::string bytes = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
  for (int i = 0; i < 3 * height * width; ++i) bytes += static_cast<char>(random());
  return bytes;
}

std::string pgm16_header(int width, int height) {
  return "P5 " + std::to_string(width) + " " + std::to_string(height) + " 65535\n";
}

// What one call of the scripted coder does in place of the real coder: write output_bytes
// (when given) as its output file, then end with status.
struct FakeCall {
  int call;  // 1 for the first run of the coder
  std::optional<std::string> output_bytes;
  int status;
};

class FailedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_);
    fs::create_directory(fake_);
    fs::copy_file(VESK_EXE, fake_ / "vesk");
  }

  RunResult vesk(const std::vector<std::string>& args) const { return vesk_test::run_program(args, dir_); }

  vesk_test::RunOptions fake_options() const {
    vesk_test::RunOptions options;
    options.program = (fake_ / "vesk").string();
    return options;
  }

  RunResult fake_vesk(const std::vector<std::string>& args) const {
    return vesk_test::run_program(args, dir_, fake_options());
  }

  // Puts a j2kcoder script beside the copy of vesk: it counts its calls and hands every one
  // to the real coder but the call `fake` names.
  void install_fake_coder(const FakeCall& fake) const {
    const fs::path calls = fake_ / "calls";
    fs::remove(calls);
    std::string action = "exit " + std::to_string(fake.status);
    if (fake.output_bytes) {
      write_file(fake_ / "output", *fake.output_bytes);
      action = "cat '" + (fake_ / "output").string() + "' > \"$4\"; " + action;
    }
    // The arguments are --input IN --output OUT --output-format FORMAT.
    write_file(fake_ / "j2kcoder",
               "#!/bin/sh\n"
               "n=$(($(cat '" + calls.string() + "' 2>/dev/null || echo 0) + 1))\n"
               "echo $n > '" + calls.string() + "'\n"
               "if [ $n -eq " + std::to_string(fake.call) + " ]; then " + action + "; fi\n"
               "exec '" J2KCODER_EXE "' \"$@\"\n");
    fs::permissions(fake_ / "j2kcoder", fs::perms::owner_all);
  }

  // Every entry of a folder, hidden ones included, with a digest of its bytes.
  static std::map<std::string, size_t> contents(const fs::path& folder) {
    std::map<std::string, size_t> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
      entries[entry.path().filename()] = std::hash<std::string>()(read_file(entry.path()));
    }
    return entries;
  }
  std::map<std::string, size_t> folder() const { return contents(dir_); }

  // A folder holding image.ppm and its encoding into code.bin.
  void encode_image_ppm(const std::string& image) {
    write_file(dir_ / "image.ppm", image);
    const RunResult result = vesk({"-e", "image.ppm", "code.bin"});
    ASSERT_EQ(result.status, 0) << result.err;
  }

  // The encoding in the folder still decodes to image.ppm.
  void expect_encoding_decodes() const {
    const RunResult result = vesk({"-d", "code.bin", "check.ppm"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir_ / "check.ppm"), read_file(dir_ / "image.ppm"));
    fs::remove(dir_ / "check.ppm");
  }

  vesk_test::TempDirectory temp_{"vesk_failure"};
  const fs::path dir_ = temp_.path() / "work";
  const fs::path fake_ = temp_.path() / "fake";
};

// A run that can be refused before it writes anything touches nothing: an earlier encoding in
// the folder still decodes to its image.
TEST_F(FailedRun, RefusedRunsLeaveTheFolderAsItWas) {
  encode_image_ppm(test_image(12, 16));
  write_file(dir_ / "other.ppm", test_image(8, 8));
  write_file(dir_ / "odd.ppm", test_image(5, 6));
  write_file(dir_ / "wide.ppm", flat_image(2, 10000, 9));
  const fs::path lonely = temp_.path() / "lonely";
  fs::create_directory(lonely);
  fs::copy_file(VESK_EXE, lonely / "vesk");
  struct Case {
    std::vector<std::string> args;
    bool without_coder;
    const char* message;
  };
  const Case cases[] = {
      {{"-e", "other.ppm", "/nonexistent/dir/code.bin"}, false, "cannot create \"/nonexistent/dir/code.bin\""},
      {{"-e", "other.ppm", "code.bin"}, true, "cannot find the JPEG-2000 coder \"j2kcoder\""},
      {{"-e", "odd.ppm", "code.bin"}, false, "\"odd.ppm\" is 6 by 5 pixels"},
      {{"-e", "wide.ppm", "code.bin"}, false, "Assertion `width<10000 && height<10000' failed"},
      {{"-d", "code.bin", "/nonexistent/dir/out.ppm"}, false, "cannot create \"/nonexistent/dir/out.ppm\""},
      {{"-d", "code.bin", "out.ppm"}, true, "cannot find the JPEG-2000 coder \"j2kcoder\""},
  };
  const std::map<std::string, size_t> before = folder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    vesk_test::RunOptions options;
    if (c.without_coder) {
      options.program = (lonely / "vesk").string();
      options.path_variable = "/nonexistent";
    }
    const RunResult result = vesk_test::run_program(c.args, dir_, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(folder(), before);
  }
  expect_encoding_decodes();
}

// A coder that fails, whichever of its three runs it is, leaves no temporary PGM file, no
// part of its own output, and no code file or image: neither a new one nor, in place of an
// earlier one, a partial one.
TEST_F(FailedRun, AFailingCoderLeavesNoTemporariesNorPartialOutput) {
  struct Case {
    std::vector<std::string> args;
    FakeCall fake;
    const char* failed_output;  // the file the failing call should have written
    const char* message;
  };
  const Case cases[] = {
      {{"-e", "image.ppm", "code.bin"}, {1, "partial", 3}, "coded_Y.jpc",
       "\"j2kcoder --input Y.pgm --output coded_Y.jpc --output-format jpc\" failed (exit status 3)"},
      {{"-e", "image.ppm", "code.bin"}, {2, "partial", 3}, "coded_U0.jpc",
       "\"j2kcoder --input U0.pgm --output coded_U0.jpc --output-format jpc\" failed"},
      {{"-e", "image.ppm", "new.bin"}, {2, "partial", 3}, "coded_U0.jpc", "--output coded_U0.jpc --output-format jpc\" failed"},
      {{"-e", "image.ppm", "new.bin"}, {3, "partial", 3}, "coded_V0.jpc", "--output coded_V0.jpc --output-format jpc\" failed"},
      {{"-e", "image.ppm", "code.bin"}, {2, std::nullopt, 0}, "coded_U0.jpc", "did not write \"coded_U0.jpc\""},
      {{"-d", "code.bin", "out.ppm"}, {1, "partial", 3}, "rec_Y.pgm",
       "\"j2kcoder --input coded_Y.jpc --output rec_Y.pgm --output-format pnm\" failed"},
      {{"-d", "code.bin", "new.ppm"}, {2, "partial", 3}, "rec_U0.pgm",
       "\"j2kcoder --input coded_U0.jpc --output rec_U0.pgm --output-format pnm\" failed"},
      {{"-d", "code.bin", "out.ppm"}, {3, "partial", 3}, "rec_U0.pgm",
       "\"j2kcoder --input coded_V0.jpc --output rec_U0.pgm --output-format pnm\" failed"},
      {{"-d", "code.bin", "new.ppm"}, {3, std::nullopt, 0}, "rec_U0.pgm", "did not write \"rec_U0.pgm\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " into " + c.args[2] + ", coder call " + std::to_string(c.fake.call) + " fails");
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    encode_image_ppm(test_image(10, 12));
    write_file(dir_ / "out.ppm", "an earlier image");
    install_fake_coder(c.fake);
    std::map<std::string, size_t> before = folder();
    const RunResult result = fake_vesk(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(dir_ / c.failed_output));
    // An encoding may have replaced the side files before the failing call; nothing else changes.
    std::map<std::string, size_t> after = folder();
    if (c.args[0] == "-e") {
      for (const char* side_file : {"coded_Y.jpc", "coded_U0.jpc", "coded_V0.jpc"}) {
        before.erase(side_file);
        after.erase(side_file);
      }
    }
    EXPECT_EQ(after, before);
  }
}

// The restored planes are checked against the sizes vesk can expect before their samples are
// read, so a plane whose header declares a huge size, whatever bytes follow, costs no memory:
// the run gives its own message under a memory limit, not "out of memory". (The instrumented
// build cannot run under the limit; there the messages alone are checked.)
TEST_F(FailedRun, HostileRestoredPlanesAreRefusedBeforeTheirSamples) {
  // A 64 x 48 image: its luma plane is 64 by 48, its chroma quarters 24 by 32 (transposed).
  encode_image_ppm(flat_image(48, 64, 77));
  struct Case {
    const char* name;
    int call;  // 1: rec_Y.pgm, 2: rec_U0.pgm
    std::string plane;
    const char* message;
  };
  const Case cases[] = {
      {"luma declaring 30000 x 30000", 1, pgm16_header(30000, 30000) + "\x01\x02\x03\x04",
       "\"rec_Y.pgm\": the file holds 4 bytes of samples where its header declares 30000 by 30000 samples"},
      {"luma declaring 9998 x 9998", 1, pgm16_header(9998, 9998) + std::string(100, '\0'),
       "\"rec_Y.pgm\": the file holds 100 bytes of samples where its header declares 9998 by 9998 samples"},
      {"luma one byte longer than its header", 1, pgm16_header(64, 48) + std::string(2 * 64 * 48 + 1, '\0'),
       "\"rec_Y.pgm\": the file holds 6145 bytes of samples where its header declares 64 by 48 samples"},
      {"luma of 10000 columns", 1, pgm16_header(10000, 2) + std::string(2 * 10000 * 2, '\0'),
       "the luma plane of \"coded_Y.jpc\" is 10000 by 2 pixels; vesk codes only images below 10000"},
      {"luma of odd width", 1, pgm16_header(63, 48) + std::string(2 * 63 * 48, '\0'),
       "the luma plane of \"coded_Y.jpc\" is 63 by 48 pixels; vesk codes only even"},
      {"quarter declaring 30000 x 30000", 2, pgm16_header(30000, 30000) + "\x01\x02",
       "\"rec_U0.pgm\": the file holds 2 bytes of samples where its header declares 30000 by 30000 samples"},
      {"quarter not transposed", 2, pgm16_header(32, 24) + std::string(2 * 32 * 24, '\x01'),
       "\"coded_U0.jpc\" holds a plane of 32 by 24 samples where the code file needs 24 by 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_fake_coder({c.call, c.plane, 0});
    vesk_test::RunLimits limits;
#if !defined(__SANITIZE_ADDRESS__)
    limits.address_space = memory_bound;
#endif
    const RunResult result = vesk_test::run_program_limited({"-d", "code.bin", "out.ppm"}, dir_, limits, fake_options());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(dir_ / "out.ppm"));
    EXPECT_FALSE(fs::exists(dir_ / "rec_Y.pgm"));
    EXPECT_FALSE(fs::exists(dir_ / "rec_U0.pgm"));
  }
}

// The real coder on a luma code stream whose header was changed to declare 30000 x 30000
// (the image and tile sizes of its SIZ segment, big-endian at bytes 8 to 15 and 24 to 31).
TEST_F(FailedRun, ALumaCodeStreamDeclaringAHugeImageIsRefusedWithLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the instrumented build cannot run under a memory limit";
#endif
  encode_image_ppm(flat_image(48, 64, 77));
  std::string stream = read_file(dir_ / "coded_Y.jpc");
  ASSERT_GE(stream.size(), 32u);
  const std::string huge("\x00\x00\x75\x30", 4);  // 30000
  for (size_t at : {8, 12, 24, 28}) stream.replace(at, 4, huge);
  write_file(dir_ / "coded_Y.jpc", stream);
  vesk_test::RunLimits limits;
  limits.address_space = memory_bound;
  const RunResult result = vesk_test::run_program_limited({"-d", "code.bin", "out.ppm"}, dir_, limits);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("j2kcoder --input coded_Y.jpc --output rec_Y.pgm --output-format pnm\" failed"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("out of memory"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(dir_ / "out.ppm"));
  EXPECT_FALSE(fs::exists(dir_ / "rec_Y.pgm"));
}

// ---- outputs ----

// A file system that cannot hold the output: a 64 KiB tmpfs mounted for the test (root only).
class FullDisk : public FailedRun {
 protected:
  void SetUp() override {
    FailedRun::SetUp();
    fs::create_directory(small_);
    if (::mount("tmpfs", small_.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(small_.c_str(), MNT_DETACH);
  }

  const fs::path small_ = temp_.path() / "small";
  bool mounted_ = false;
};

// A code file (about 100 KB for this image) or a decoded image (192 KB) that does not fit
// leaves no partial file, and an earlier file of that name as it was.
TEST_F(FullDisk, AnOutputThatDoesNotFitLeavesNoPartialFile) {
  encode_image_ppm(noise_image(256, 256));
  struct Case {
    const char* option;
    bool earlier_file;
  };
  const Case cases[] = {{"-e", false}, {"-e", true}, {"-d", false}, {"-d", true}};
  const std::string output = (small_ / "output").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + (c.earlier_file ? " over an earlier file" : " into a new file"));
    fs::remove(output);
    if (c.earlier_file) write_file(output, "an earlier output");
    const std::map<std::string, size_t> before = contents(small_);
    const RunResult result =
        c.option[1] == 'e' ? vesk({"-e", "image.ppm", output}) : vesk({"-d", "code.bin", output});
    EXPECT_EQ(result.status, 1);
    // The coder's stream writer or the final close meets the full disk, whichever comes first.
    EXPECT_NE(result.err.find("cannot write"), std::string::npos) << result.err;
    EXPECT_EQ(contents(small_), before);
  }
}

// The same for a decoded image past the file size limit of the process: the write fails with
// EFBIG. Needs no root.
TEST_F(FailedRun, AnImagePastTheFileSizeLimitLeavesNoPartialFile) {
  // 64 x 64: rec_Y.pgm holds 8,208 bytes, the decoded image 12,303.
  encode_image_ppm(test_image(64, 64));
  for (const bool earlier_file : {false, true}) {
    SCOPED_TRACE(earlier_file ? "over an earlier file" : "into a new file");
    fs::remove(dir_ / "out.ppm");
    if (earlier_file) write_file(dir_ / "out.ppm", "an earlier image");
    const std::map<std::string, size_t> before = folder();
    vesk_test::RunLimits limits;
    limits.file_size = 10000;
    const RunResult result = vesk_test::run_program_limited({"-d", "code.bin", "out.ppm"}, dir_, limits);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("cannot write \"out.ppm\": File too large"), std::string::npos) << result.err;
    EXPECT_EQ(folder(), before);
  }
}

// An earlier output that the user may not write stays refused, as when it was opened for
// writing, though a new file could be renamed over it. Root may write any file, so a test run
// as root runs vesk as the unprivileged user 65534.
TEST_F(FailedRun, AnOutputTheUserMayNotWriteIsRefused) {
  encode_image_ppm(test_image(6, 8));
  write_file(dir_ / "protected", "an earlier output");
  fs::permissions(dir_ / "protected", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The user needs the folders and their files.
  fs::permissions(temp_.path(), fs::perms::all);
  fs::permissions(dir_, fs::perms::all);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::add);
  }
  const std::map<std::string, size_t> before = folder();
  vesk_test::RunLimits as_user;
  as_user.user = 65534;
  for (const char* option : {"-e", "-d"}) {
    SCOPED_TRACE(option);
    const std::vector<std::string> args = option[1] == 'e' ? std::vector<std::string>{option, "image.ppm", "protected"}
                                                           : std::vector<std::string>{option, "code.bin", "protected"};
    const RunResult result = vesk_test::run_program_limited(args, dir_, as_user);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("cannot create \"protected\": Permission denied"), std::string::npos) << result.err;
    EXPECT_EQ(folder(), before);
  }
}

// Devices and pipes are written directly, never renamed over or removed; an encoding into
// /dev/null prints the same total as one into a file.
TEST_F(FailedRun, OutputsThatAreNoPlainFilesAreWrittenDirectly) {
  encode_image_ppm(test_image(6, 8));
  const std::string image = read_file(dir_ / "image.ppm");
  const std::string total_line = vesk({"-e", "image.ppm", "code.bin"}).out;
  const std::map<std::string, size_t> before = folder();

  RunResult result = vesk({"-e", "image.ppm", "/dev/null"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, total_line);
  result = vesk({"-d", "code.bin", "/dev/null"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(folder(), before);

  result = vesk({"-d", "code.bin", "/dev/stdout"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, image);
  // Standard output that the shell opened on a file is written through its descriptor: the
  // file keeps its inode, where a rename over the file that the descriptor's link names would
  // leave the descriptor behind. So is a link of the user's to /dev/stdout.
  ASSERT_EQ(::symlink("/dev/stdout", (dir_ / "to_stdout").c_str()), 0);
  for (const char* name : {"/dev/stdout", "/dev/fd/1", "to_stdout"}) {
    SCOPED_TRACE(name);
    const fs::path captured = temp_.path() / "captured";
    write_file(captured, "an earlier result");
    struct stat earlier {};
    ASSERT_EQ(::stat(captured.c_str(), &earlier), 0);
    const std::string command = "cd " + dir_.string() + " && " + VESK_EXE + " -d code.bin " + name + " > " +
                                captured.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    struct stat later {};
    ASSERT_EQ(::stat(captured.c_str(), &later), 0);
    EXPECT_EQ(later.st_ino, earlier.st_ino);
    EXPECT_EQ(read_file(captured), image);
  }
  fs::remove(dir_ / "to_stdout");

  // The image (a few hundred bytes) fits the pipe's buffer, so the reader can wait until vesk ends.
  const fs::path fifo = temp_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  result = vesk({"-d", "code.bin", fifo.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  std::string piped(image.size() + 1, '\0');
  const ssize_t got = ::read(reader, piped.data(), piped.size());
  ::close(reader);
  EXPECT_EQ(piped.substr(0, got < 0 ? 0 : static_cast<size_t>(got)), image);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// An output named by a symbolic link is written into the file the link names; a replaced file
// keeps its permissions; a new file gets the permissions of any file the user creates.
TEST_F(FailedRun, OutputsKeepLinksAndPermissions) {
  encode_image_ppm(test_image(6, 8));
  const std::string image = read_file(dir_ / "image.ppm");
  const std::string code = read_file(dir_ / "code.bin");

  fs::create_directory(dir_ / "kept");
  fs::create_symlink("kept/image.ppm", dir_ / "image_link.ppm");
  fs::create_symlink("kept/code.bin", dir_ / "code_link.bin");
  write_file(dir_ / "kept" / "code.bin", "an earlier code file");
  ASSERT_EQ(vesk({"-d", "code.bin", "image_link.ppm"}).status, 0);
  ASSERT_EQ(vesk({"-e", "image.ppm", "code_link.bin"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(dir_ / "image_link.ppm"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "code_link.bin"));
  EXPECT_EQ(read_file(dir_ / "kept" / "image.ppm"), image);
  EXPECT_EQ(read_file(dir_ / "kept" / "code.bin"), code);

  write_file(dir_ / "restricted.ppm", "an earlier image");
  fs::permissions(dir_ / "restricted.ppm", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_EQ(vesk({"-d", "code.bin", "restricted.ppm"}).status, 0);
  EXPECT_EQ(read_file(dir_ / "restricted.ppm"), image);
  EXPECT_EQ(fs::status(dir_ / "restricted.ppm").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(vesk({"-d", "code.bin", "new.ppm"}).status, 0);
  EXPECT_EQ(fs::status(dir_ / "new.ppm").permissions(), static_cast<fs::perms>(0666 & ~mask));
}

}  // namespace
