// The output file of both operations: a run that fails (here: a write past the file-size limit,
// as on a full disk) leaves it as it was and no temporary behind; a run that succeeds replaces a
// plain file whole, keeping its permissions, writes through symbolic links and writes devices and
// pipes directly.
#include "pramo_run.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace pramo_test;

// Bytes that hardly compress, so that container and restored file both pass a small limit.
std::string Noise(size_t length)
{
    std::mt19937 random(11);
    std::string bytes(length, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

std::set<std::string> Entries(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

fs::perms Permissions(const fs::path& path)
{
    return fs::status(path).permissions();
}

class PramoOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = scratch.path;
        ASSERT_FALSE(dir.empty());
        WriteFile(dir / "in.bin", input);
        const RunResult encoded = RunPramo(dir, {"e", "in.bin", "coded.pr"});
        ASSERT_EQ(encoded.status, 0) << encoded.err;
        container = ReadFile(dir / "coded.pr");
    }

    const std::string input = Noise(200000);
    ScratchFolder scratch;
    fs::path dir;
    std::string container;
};

TEST_F(PramoOutput, AFailedWriteLeavesTheOutputAsItWas)
{
    const rlim_t limit = 64 * 1024;
    ASSERT_GT(container.size(), limit);
    struct Case {
        const char* name;
        const char* option;
        const char* source;
        bool outputExisted;
    };
    const Case cases[] = {
        {"encoding, no output before", "e", "in.bin", false},
        {"encoding over an earlier output", "e", "in.bin", true},
        {"decoding, no output before", "d", "coded.pr", false},
        {"decoding over an earlier output", "d", "coded.pr", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "out");
        if (c.outputExisted) {
            WriteFile(dir / "out", "earlier result");
            fs::permissions(dir / "out", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        }
        const std::set<std::string> before = Entries(dir);
        const RunResult r = RunPramo(dir, {c.option, c.source, "out"}, Limits{0, limit});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.signal, 0) << "a write past the limit must not end the program";
        EXPECT_EQ(r.err, "TCompress: Can't write the output file\n");
        EXPECT_EQ(Entries(dir), before) << "no temporary left, no output created";
        if (c.outputExisted) {
            EXPECT_EQ(ReadFile(dir / "out"), "earlier result");
            EXPECT_EQ(Permissions(dir / "out"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        }
    }
}

TEST_F(PramoOutput, ReplacesPlainFilesWholeThroughTheirLinks)
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const fs::perms created = static_cast<fs::perms>(0666 & ~mask);
    const fs::perms kept = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read;
    fs::create_directory(dir / "sub");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links; // link, its text (relative to its folder)
        bool targetExisted;
        const char* output;    // the name given on the command line
        const char* written;   // the file that must hold the result
        fs::perms permissions; // of that file afterwards
    };
    const std::vector<Case> cases = {
        {"a new file", {}, false, "new.bin", "new.bin", created},
        {"an earlier file keeps its permissions", {}, true, "old.bin", "old.bin", kept},
        {"a link to an earlier file", {{"link.bin", "sub/real.bin"}}, true, "link.bin", "sub/real.bin", kept},
        {"a link to a file not yet there", {{"dangling.bin", "sub/fresh.bin"}}, false, "dangling.bin", "sub/fresh.bin",
         created},
        {"a chain of links, the last one relative to its folder",
         {{"first.bin", "sub/second.bin"}, {"sub/second.bin", "chained.bin"}}, true, "first.bin", "sub/chained.bin", kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [link, named] : c.links) {
            fs::create_symlink(named, dir / link);
        }
        if (c.targetExisted) {
            WriteFile(dir / c.written, "earlier result");
            fs::permissions(dir / c.written, kept);
        }
        const RunResult r = RunPramo(dir, {"d", "coded.pr", c.output});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / c.written), input);
        EXPECT_EQ(Permissions(dir / c.written), c.permissions);
        for (const auto& link : c.links) {
            EXPECT_TRUE(fs::is_symlink(dir / link.first)) << link.first << " is no longer a link";
        }
        for (const std::string& name : Entries(dir / "sub")) {
            EXPECT_EQ(name.rfind(".pramo-", 0), std::string::npos) << "temporary left: " << name;
        }
    }
    for (const std::string& name : Entries(dir)) {
        EXPECT_EQ(name.rfind(".pramo-", 0), std::string::npos) << "temporary left: " << name;
    }
}

TEST_F(PramoOutput, WritesDevicesAndPipesDirectly)
{
    for (const char* option : {"e", "d"}) {
        SCOPED_TRACE(option);
        const RunResult r = RunPramo(dir, {option, option[0] == 'e' ? "in.bin" : "coded.pr", "/dev/null"});
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat status {};
        ASSERT_EQ(::stat("/dev/null", &status), 0);
        EXPECT_TRUE(S_ISCHR(status.st_mode)) << "/dev/null was replaced";
    }

    // Standard output is a file of the runner's: written through its descriptor, the timing
    // message lands in the same file; replacing the file would leave the restored bytes alone.
    const RunResult toStdout = RunPramo(dir, {"d", "coded.pr", "/dev/stdout"});
    EXPECT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out.rfind("Deompression finished in ", 0), 0U) << "standard output's file was replaced";

    // A pipe opened for reading and writing here holds the small result without blocking.
    const std::string small = "through a pipe, through a pipe";
    WriteFile(dir / "small.bin", small);
    ASSERT_EQ(RunPramo(dir, {"e", "small.bin", "small.pr"}).status, 0);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    const int pipe = ::open((dir / "pipe").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(pipe, 0);
    const RunResult r = RunPramo(dir, {"d", "small.pr", "pipe"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string received(4096, '\0');
    const ssize_t length = ::read(pipe, received.data(), received.size());
    ::close(pipe);
    EXPECT_EQ(received.substr(0, static_cast<size_t>(std::max<ssize_t>(length, 0))), small);
    EXPECT_EQ(fs::status(dir / "pipe").type(), fs::file_type::fifo);
}

} // namespace
