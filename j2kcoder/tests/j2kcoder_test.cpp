// Unit tests of the PGM layout and the code stream round trip, and runs of the built
// j2kcoder executable as vesk runs it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    const Plane back = j2kcoder::decode_codestream(stream);
    EXPECT_EQ(back.width, plane.width);
    EXPECT_EQ(back.height, plane.height);
    EXPECT_EQ(back.samples, plane.samples);
  }
}

TEST(CodeStream, RefusesWhatIsNotACodeStream) {
  const std::vector<std::vector<uint8_t>> cases = {
      {},
      bytes_of("P5 2 1 65535\n\1\2\3\4"),
  };
  for (const auto& bytes : cases) {
    EXPECT_THROW(j2kcoder::decode_codestream(bytes), j2kcoder::Error);
  }
  const std::vector<uint8_t> stream = j2kcoder::encode_codestream(random_plane(32, 32, 0, 255, 7));
  const std::vector<uint8_t> cut(stream.begin(), stream.begin() + 20);
  EXPECT_THROW(j2kcoder::decode_codestream(cut), j2kcoder::Error);
}

Plane flat_plane(uint32_t width, uint32_t height, uint16_t value) {
  Plane plane;
  plane.width = width;
  plane.height = height;
  plane.samples.assign(size_t{width} * height, value);
  return plane;
}

void put_big_endian(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message[0] == '\0') {
      EXPECT_NO_THROW(j2kcoder::decode_codestream(c.stream));
      continue;
    }
    try {
      j2kcoder::decode_codestream(c.stream);
      ADD_FAILURE() << "decoded";
    } catch (const j2kcoder::Error& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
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
  write_file(file("huge.jpc"), text_of(stream_declaring(30000, 30000, 30000, 30000)));
  struct Case {
    std::vector<std::string> args;
    const char* message_part;
  };
  const Case cases[] = {
      {{}, "missing argument"},
      {{"--input", "missing.pgm", "--output", "out", "--output-format", "jpc"}, "cannot open \"missing.pgm\""},
      {{"--input", "text.txt", "--output", "out", "--output-format", "jpc"}, "not a 16-bit PGM"},
      {{"--input", "short.pgm", "--output", "out", "--output-format", "jpc"}, "ends before all its samples"},
      {{"--input", "text.txt", "--output", "out", "--output-format", "pnm"}, "not a JPEG-2000 code stream"},
      {{"--input", "huge.jpc", "--output", "out", "--output-format", "pnm"}, "declares a 30000 x 30000 plane"},
      {{"--input", "text.txt", "--output", "out", "--output-format", "png"}, "unknown output format"},
      {{"--input", "text.txt", "--output"}, "--output needs a value"},
      {{"--input", "text.txt", "--output", "out", "--quality", "9"}, "unknown argument \"--quality\""},
  };
  const std::vector<std::string> inputs{"huge.jpc", "short.pgm", "text.txt"};
  for (const bool earlier_output : {false, true}) {
    if (earlier_output) write_file(file("out"), "earlier result");
    std::vector<std::string> before = inputs;
    if (earlier_output) before.insert(before.begin() + 1, "out");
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

// 151 bytes that declare a 30000 x 30000 plane used to decode into a 1.8 GB file at a 5.2 GB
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

TEST_F(J2kcoderRun, AnOutputThatCannotBeWrittenIsReported) {
  write_pgm("Y.pgm", random_plane(4, 4, 0, 255, 1));
  const RunResult result = run({"--input", "Y.pgm", "--output", "no/such/dir/coded_Y.jpc", "--output-format", "jpc"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("cannot create \"no/such/dir/coded_Y.jpc\""), std::string::npos) << result.err;
}

// A write that fails part way (here at a file-size limit, as on a full disk) leaves no temporary
// file and the earlier output, or none, as it was.
TEST_F(J2kcoderRun, AFailedWriteLeavesTheOutputAsItWas) {
  write_pgm("Y.pgm", random_plane(64, 64, 0, 65535, 5));
  RunLimits limits;
  limits.file_size = 1000;
  for (const bool earlier_output : {false, true}) {
    SCOPED_TRACE(earlier_output ? "with an earlier output" : "without output");
    if (earlier_output) write_file(file("coded_Y.jpc"), "earlier result");
    const RunResult result = run({"--input", "Y.pgm", "--output", "coded_Y.jpc", "--output-format", "jpc"}, limits);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "j2kcoder: cannot write \"coded_Y.jpc\": File too large\n");
    if (earlier_output) {
      EXPECT_EQ(dir_.names(), (std::vector<std::string>{"Y.pgm", "coded_Y.jpc"}));
      EXPECT_EQ(read_file(file("coded_Y.jpc")), "earlier result");
    } else {
      EXPECT_EQ(dir_.names(), std::vector<std::string>{"Y.pgm"});
    }
  }
}

// Where the output goes when it is not a plain new file: a link is written through and stays a
// link, a replaced file keeps its mode.
TEST_F(J2kcoderRun, OutputsThatAreNotPlainNewFiles) {
  write_pgm("Y.pgm", random_plane(8, 8, 0, 255, 2));
  ASSERT_EQ(run({"--input", "Y.pgm", "--output", "expected.jpc", "--output-format", "jpc"}).status, 0);
  const std::string expected = read_file(file("expected.jpc"));

  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    const char* name;
    std::string output;                  // the --output argument
    std::string written;                 // the file that gets the code stream
    fs::file_type type_after;            // of the output path, not following links
    fs::perms perms_after;
  };
  const Case cases[] = {
      {"new file", "new.jpc", "new.jpc", fs::file_type::regular, static_cast<fs::perms>(0666 & ~mask)},
      {"read-only file of the user", "kept.jpc", "kept.jpc", fs::file_type::regular, static_cast<fs::perms>(0440)},
      {"link to a file", "link.jpc", "target.jpc", fs::file_type::symlink, fs::perms::all},
      {"link to nothing yet", "dangling.jpc", "later.jpc", fs::file_type::symlink, fs::perms::all},
  };
  write_file(file("kept.jpc"), "earlier result");
  fs::permissions(file("kept.jpc"), static_cast<fs::perms>(0440));
  write_file(file("target.jpc"), "earlier result");
  fs::create_symlink("target.jpc", file("link.jpc"));
  fs::create_symlink("later.jpc", file("dangling.jpc"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = run({"--input", "Y.pgm", "--output", c.output, "--output-format", "jpc"});
    // Root writes a read-only file as it could open it; others are refused and keep it.
    if (c.output == "kept.jpc" && ::geteuid() != 0) {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(read_file(file("kept.jpc")), "earlier result");
      continue;
    }
    EXPECT_EQ(result.status, 0) << result.err;
    const fs::file_status status = fs::symlink_status(file(c.output));
    EXPECT_EQ(status.type(), c.type_after);
    EXPECT_EQ(status.permissions(), c.perms_after);
    EXPECT_EQ(read_file(file(c.written)), expected);
  }
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"Y.pgm", "dangling.jpc", "expected.jpc", "kept.jpc", "later.jpc",
                                                    "link.jpc", "new.jpc", "target.jpc"}));
}

// A device is written directly and stays a device. The runs are unprivileged where the tests run
// as root (with a copy of the executable that user can reach), so that an output that went by a
// temporary file in /dev could not replace the system's device.
TEST_F(J2kcoderRun, DevicesAreWrittenDirectly) {
  struct Case {
    const char* device;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"/dev/null", 0, ""},
      {"/dev/full", 1, "j2kcoder: cannot write \"/dev/full\": No space left on device\n"},
  };
  write_pgm("Y.pgm", random_plane(8, 8, 0, 255, 2));
  RunLimits limits;
  if (::geteuid() == 0) {
    fs::permissions(dir_.path(), fs::perms::all);
    limits.executable = file("j2kcoder").string();
    fs::copy_file(J2KCODER_EXE, limits.executable);
    fs::permissions(limits.executable, static_cast<fs::perms>(0755));
    limits.as_nobody = true;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    if (!fs::exists(c.device)) continue;
    const RunResult result = run({"--input", "Y.pgm", "--output", c.device, "--output-format", "jpc"}, limits);
    if (result.status == j2kcoder_test::cannot_drop_privileges) GTEST_SKIP() << "cannot run as user 65534 here";
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(fs::symlink_status(c.device).type(), fs::file_type::character);
  }
}

// A FIFO is written into as it is, never renamed over.
// Standard output named as a file (/dev/stdout, /dev/fd/1) is the process's own descriptor,
// written as it is: a pipe takes the whole stream, and a file the shell opened keeps its inode
// (a rename over the file that the descriptor's link names would leave the descriptor behind).
TEST_F(J2kcoderRun, StandardOutputIsWrittenThroughItsDescriptor) {
  const Plane plane = random_plane(4, 4, 1, 511, 5);
  write_pgm("U0.pgm", plane);
  for (const char* name : {"/dev/stdout", "/dev/fd/1"}) {
    SCOPED_TRACE(name);
    const std::string command = std::string(J2KCODER_EXE) + " --input " + file("U0.pgm").string() + " --output " +
                                name + " --output-format jpc";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string received(65536, '\0');
    received.resize(std::fread(received.data(), 1, received.size(), pipe));
    EXPECT_EQ(::pclose(pipe), 0);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(j2kcoder::decode_codestream(std::vector<uint8_t>(received.begin(), received.end())).samples,
              plane.samples);

    write_file(file("out.jpc"), "an earlier result");
    struct stat before {};
    ASSERT_EQ(::stat(file("out.jpc").c_str(), &before), 0);
    EXPECT_EQ(std::system((command + " > " + file("out.jpc").string()).c_str()), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file("out.jpc").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(file("out.jpc")), received);
    EXPECT_EQ(dir_.names(), (std::vector<std::string>{"U0.pgm", "out.jpc"}));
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
  EXPECT_EQ(j2kcoder::decode_codestream(std::vector<uint8_t>(received.begin(), received.end())).samples,
            random_plane(4, 4, 1, 511, 4).samples);
  EXPECT_EQ(fs::symlink_status(file("pipe")).type(), fs::file_type::fifo);
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"U0.pgm", "pipe"}));
}

}  // namespace
