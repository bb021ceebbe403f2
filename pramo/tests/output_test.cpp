// The output file of both operations, one table of situations. Each row is run for "e" and "d"
// and checked for the exit status and message, the exact data where it lands (encoding is
// deterministic, so "e" must write the very container that the fixture decoded back), the mode,
// owner and inode of the file that holds it, the entries that must keep their state, and that no
// temporary is left. A refused run or a failed write leaves every entry of the folder as it was.
// Below the table: a write past the file-size limit, a FIFO with a reader, and the ending signals,
// which remove the pending temporary and end the process.
#include "output_file.h"
#include "pramo_run.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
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

const std::string kEarlier = "earlier result\n";

struct EntryState {
    mode_t mode = 0; // type and permissions
    uid_t uid = 0;
    gid_t gid = 0;
    ino_t inode = 0;
    std::string content; // of a regular file; the text of a link

    bool operator==(const EntryState& other) const
    {
        return std::tie(mode, uid, gid, inode, content) == std::tie(other.mode, other.uid, other.gid, other.inode, other.content);
    }
};

std::optional<EntryState> StateOf(const fs::path& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    EntryState state{status.st_mode, status.st_uid, status.st_gid, status.st_ino, {}};
    if (S_ISREG(status.st_mode)) {
        state.content = ReadFile(path);
    } else if (S_ISLNK(status.st_mode)) {
        state.content = fs::read_symlink(path).string();
    }
    return state;
}

// Every entry under `folder` (links not followed), by its path relative to the folder.
std::map<std::string, EntryState> Snapshot(const fs::path& folder)
{
    std::map<std::string, EntryState> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        entries[entry.path().lexically_relative(folder).string()] = *StateOf(entry.path());
    }
    return entries;
}

std::vector<std::string> Temporaries(const std::map<std::string, EntryState>& entries)
{
    std::vector<std::string> found;
    for (const auto& entry : entries) {
        if (IsTemporaryName(entry.first)) {
            found.push_back(entry.first);
        }
    }
    return found;
}

void Earlier(const fs::path& path, mode_t mode)
{
    WriteFile(path, kEarlier);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void Chown(const fs::path& path, uid_t user, gid_t group)
{
    ASSERT_EQ(::lchown(path.c_str(), user, group), 0);
}

// What a row's arrangement knows: its folder, and whether the child runs as user 65534 (the test
// runs as root) or as the test's own user.
struct Scene {
    fs::path w;
    bool nobody;
};

enum class Outcome {
    kWritten,    // status 0, the data where `holder` says
    kRefused,    // status 1, "Can't open files (<reason>)", nothing changed
    kWriteFails, // status 1, "Can't write the output file (<reason>)", nothing changed
};

enum class Who {
    kAnyone,     // the test's own user
    kRoot,       // needs root (device nodes, files of other owners); skipped otherwise
    kNobody,     // user 65534 when the test is root, else the test's own user
    kOnlyNobody, // user 65534; needs root to arrange it
};

constexpr const char* kStdout = "<standard output>";
constexpr const char* kFd3 = "<descriptor 3>";

using Arrange = std::function<void(const Scene&)>;

// One situation; the setters add what a written row checks besides the data.
struct Row {
    std::string name;
    Who who = Who::kAnyone;
    Arrange arrange;
    std::string output;
    Outcome outcome = Outcome::kWritten;
    std::string holder;          // kWritten: the entry, kStdout, kFd3, or "" (a device)
    std::string reason;          // kRefused, kWriteFails: the text in parentheses
    std::optional<mode_t> mode;  // of the holder afterwards (permission bits)
    bool ownerKept = false;      // the holder keeps its owner and group
    bool inodeKept = false;      // the holder is written in place
    std::vector<std::string> untouched; // entries that keep their state
    OutputStream stream = OutputStream::kNewFile;
    bool sourceOnStandardInput = false; // the child's standard input reads the input file

    Row& SourceOnStandardInput()
    {
        sourceOnStandardInput = true;
        return *this;
    }

    Row& Mode(mode_t bits)
    {
        mode = bits;
        return *this;
    }
    Row& KeepsOwner()
    {
        ownerKept = true;
        return *this;
    }
    Row& InPlace()
    {
        inodeKept = true;
        return *this;
    }
    Row& Untouched(std::vector<std::string> names)
    {
        untouched = std::move(names);
        return *this;
    }
    Row& Stream(OutputStream kind)
    {
        stream = kind;
        return *this;
    }
};

Row Written(std::string name, Who who, Arrange arrange, std::string output, std::string holder)
{
    Row row;
    row.name = std::move(name);
    row.who = who;
    row.arrange = std::move(arrange);
    row.output = std::move(output);
    row.holder = std::move(holder);
    return row;
}

Row Refused(std::string name, Who who, Arrange arrange, std::string output, std::string reason,
            Outcome outcome = Outcome::kRefused)
{
    Row row;
    row.name = std::move(name);
    row.who = who;
    row.arrange = std::move(arrange);
    row.output = std::move(output);
    row.outcome = outcome;
    row.reason = std::move(reason);
    return row;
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
        const RunResult decoded = RunPramo(dir, {"d", "coded.pr", "back.bin"});
        ASSERT_EQ(decoded.status, 0) << decoded.err;
        ASSERT_TRUE(ReadFile(dir / "back.bin") == input);
        const mode_t mask = ::umask(0);
        ::umask(mask);
        created = 0666 & ~mask;
        if (::geteuid() == 0) {
            // User 65534 runs a copy of the program in the test's own folder, never the build
            // tree's, which may lie under a folder that user cannot enter.
            fs::copy_file(PRAMO_EXE, dir / "pramo");
            fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                     | fs::perms::others_read | fs::perms::others_exec);
            fs::permissions(dir / "pramo", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                               | fs::perms::others_read | fs::perms::others_exec);
        }
    }

    void TearDown() override { OpenUp(dir / "w"); }

    // Gives the owner full access again to the row's folder, so that it can be removed.
    static void OpenUp(const fs::path& w)
    {
        std::error_code ignored;
        if (fs::is_directory(w, ignored)) {
            fs::permissions(w, fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }

    void RunRow(const Row& row, const char* option);

    const std::string input = Noise(200000);
    ScratchFolder scratch;
    fs::path dir;
    std::string container;
    mode_t created = 0;
};

void PramoOutput::RunRow(const Row& row, const char* option)
{
    const bool encoding = option[0] == 'e';
    const fs::path w = dir / "w";
    OpenUp(w);
    fs::remove_all(w);
    ASSERT_TRUE(fs::create_directory(w));
    fs::permissions(w, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                           | fs::perms::others_exec);
    const std::string data = encoding ? container : input;
    WriteFile(w / "source", encoding ? input : container);
    fs::permissions(w / "source", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
                                      | fs::perms::others_read);
    const bool nobody = ::geteuid() == 0 && (row.who == Who::kNobody || row.who == Who::kOnlyNobody);
    row.arrange(Scene{w, nobody});
    if (::testing::Test::HasFatalFailure()) {
        return;
    }

    const std::map<std::string, EntryState> before = Snapshot(w);
    const std::optional<EntryState> holderBefore = StateOf(w / row.holder);
    RunOptions options;
    options.output = row.stream;
    options.earlierOutput = std::string(300000, 'x');
    options.descriptor3 = row.holder == kFd3;
    if (row.sourceOnStandardInput) {
        options.standardInput = w / "source";
    }
    options.captureFolder = dir;
    if (nobody) {
        options.user = kNobody;
        options.program = dir / "pramo";
    }
    const RunResult r = RunPramo(w, {option, "source", row.output}, options);
    const std::map<std::string, EntryState> after = Snapshot(w);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(Temporaries(after), std::vector<std::string>{}) << "temporary left";

    const std::string timing = encoding ? "Compression finished in " : "Deompression finished in ";
    if (row.outcome != Outcome::kWritten) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string message = row.outcome == Outcome::kRefused ? "TCompress::Encode(): Can't open files ("
                                                                     : "TCompress: Can't write the output file (";
        EXPECT_EQ(r.err, message + row.reason + ")\n");
        EXPECT_TRUE(after == before) << "the folder changed";
        return;
    }

    EXPECT_EQ(r.status, 0) << r.err;
    if (row.holder == kStdout) {
        std::string expected = data;
        if (row.stream == OutputStream::kAppend) {
            expected = options.earlierOutput + data;
        } else if (row.stream == OutputStream::kReadWrite) {
            expected = options.earlierOutput.substr(0, 4) + data + options.earlierOutput.substr(4 + data.size());
        }
        EXPECT_TRUE(r.out == expected) << "standard output holds " << r.out.size() << " bytes, not the "
                                       << expected.size() << " expected";
        EXPECT_EQ(r.err.rfind(timing, 0), 0U) << "the timing message goes to standard error: " << r.err;
    } else {
        EXPECT_EQ(r.out.rfind(timing, 0), 0U) << r.out;
        EXPECT_EQ(r.err, "");
    }
    if (row.holder == kFd3) {
        EXPECT_TRUE(r.fd3 == data) << "descriptor 3 holds " << r.fd3.size() << " bytes";
    }
    if (row.holder != kStdout && row.holder != kFd3 && !row.holder.empty()) {
        const std::optional<EntryState> holder = StateOf(w / row.holder);
        ASSERT_TRUE(holder.has_value()) << row.holder << " missing";
        EXPECT_TRUE(S_ISREG(holder->mode));
        EXPECT_TRUE(holder->content == data) << row.holder << " holds " << holder->content.size() << " bytes";
        if (row.mode) {
            EXPECT_EQ(holder->mode & 07777, *row.mode)
                << "in octal: " << std::oct << (holder->mode & 07777) << " for " << *row.mode;
        }
        if (row.ownerKept) {
            ASSERT_TRUE(holderBefore.has_value());
            EXPECT_EQ(holder->uid, holderBefore->uid);
            EXPECT_EQ(holder->gid, holderBefore->gid);
        }
        if (row.inodeKept) {
            ASSERT_TRUE(holderBefore.has_value());
            EXPECT_EQ(holder->inode, holderBefore->inode) << "written in place";
        }
    }
    for (const std::string& name : row.untouched) {
        EXPECT_TRUE(before.count(name) == 1 && after.count(name) == 1 && before.at(name) == after.at(name))
            << name << " changed";
    }
}

TEST_F(PramoOutput, EverySituationOfTheOutputRule)
{
    const auto nothing = [](const Scene&) {};
    const auto link = [](const char* name, const char* text) {
        return [=](const Scene& s) { fs::create_symlink(text, s.w / name); };
    };
    const auto earlier = [](const char* name, mode_t mode) {
        return [=](const Scene& s) { Earlier(s.w / name, mode); };
    };
    const std::string longName(250, 'n');
    const std::vector<Row> rows = {
        // Written, replaced whole or in place.
        Written("a new name", Who::kAnyone, nothing, "out", "out").Mode(created),
        Written("an earlier file of mode 0600", Who::kAnyone, earlier("out", 0600), "out", "out").Mode(0600).KeepsOwner(),
        Written("an earlier file of mode 2755", Who::kAnyone, earlier("out", 02755), "out", "out").Mode(02755).KeepsOwner(),
        Written("an earlier file of mode 4755", Who::kAnyone, earlier("out", 04755), "out", "out").Mode(04755).KeepsOwner(),
        Written("a file of another user and group", Who::kRoot,
                [](const Scene& s) {
                    Earlier(s.w / "out", 0640);
                    Chown(s.w / "out", kNobody, kNobody);
                },
                "out", "out")
            .Mode(0640)
            .KeepsOwner(),
        Written("a link to a file in another folder", Who::kAnyone,
                [](const Scene& s) {
                    fs::create_directory(s.w / "other");
                    Earlier(s.w / "other" / "real", 0640);
                    fs::create_symlink("other/real", s.w / "out");
                },
                "out", "other/real")
            .Mode(0640)
            .KeepsOwner()
            .Untouched({"out"}),
        Written("a chain of links, the last one relative to its own folder", Who::kAnyone,
                [](const Scene& s) {
                    fs::create_directory(s.w / "other");
                    Earlier(s.w / "other" / "real", 0640);
                    fs::create_symlink("other/second", s.w / "out");
                    fs::create_symlink("real", s.w / "other" / "second");
                },
                "out", "other/real")
            .Mode(0640)
            .KeepsOwner()
            .Untouched({"out", "other/second"}),
        Written("a hard link: the other name keeps the earlier file", Who::kAnyone,
                [](const Scene& s) {
                    Earlier(s.w / "out", 0644);
                    fs::create_hard_link(s.w / "out", s.w / "twin");
                },
                "out", "out")
            .Mode(0644)
            .KeepsOwner()
            .Untouched({"twin"}),
        Written("a 250-character name", Who::kAnyone, nothing, longName, longName).Mode(created),
        Written("/dev/stdout into a file (>)", Who::kAnyone, nothing, "/dev/stdout", kStdout),
        Written("/dev/stdout appended to a file (>>)", Who::kAnyone, nothing, "/dev/stdout", kStdout)
            .Stream(OutputStream::kAppend),
        Written("/dev/stdout at the shell's offset (1<>)", Who::kAnyone, nothing, "/dev/stdout", kStdout)
            .Stream(OutputStream::kReadWrite),
        Written("/dev/stdout into a pipe", Who::kAnyone, nothing, "/dev/stdout", kStdout).Stream(OutputStream::kPipe),
        Written("/dev/fd/3", Who::kAnyone, nothing, "/dev/fd/3", kFd3),
        Written("/proc/self/fd/3", Who::kAnyone, nothing, "/proc/self/fd/3", kFd3),
        Written("a null device", Who::kRoot, [](const Scene& s) { ASSERT_TRUE(MakeDevice(s.w / "null", 1, 3)); }, "null",
                "")
            .Untouched({"null"}),
        Written("a writable file in a folder the user may not write is written in place", Who::kNobody,
                [](const Scene& s) {
                    Earlier(s.w / "out", 0644);
                    if (s.nobody) {
                        Chown(s.w / "out", kNobody, kNobody);
                    } else {
                        fs::permissions(s.w, fs::perms::owner_read | fs::perms::owner_exec);
                    }
                },
                "out", "out")
            .Mode(0644)
            .KeepsOwner()
            .InPlace(),
        Written("someone else's writable file in a sticky folder is written in place", Who::kOnlyNobody,
                [](const Scene& s) {
                    ASSERT_EQ(::chmod(s.w.c_str(), 01777), 0);
                    Earlier(s.w / "out", 0666);
                },
                "out", "out")
            .Mode(0666)
            .KeepsOwner()
            .InPlace(),
        Written("the user's own file in a sticky folder is replaced", Who::kOnlyNobody,
                [](const Scene& s) {
                    ASSERT_EQ(::chmod(s.w.c_str(), 01777), 0);
                    Earlier(s.w / "out", 0640);
                    Chown(s.w / "out", kNobody, kNobody);
                },
                "out", "out")
            .Mode(0640)
            .KeepsOwner(),

        // Refused before anything is coded.
        Refused("a link loop", Who::kAnyone, link("out", "out"), "out", "\"out\": Too many levels of symbolic links"),
        Refused("a directory", Who::kAnyone, [](const Scene& s) { fs::create_directory(s.w / "out"); }, "out",
                "\"out\": Is a directory"),
        Refused("an empty name", Who::kAnyone, nothing, "", "\"\": No such file or directory"),
        Refused("a new name ending in a slash", Who::kAnyone, nothing, "new/", "\"new/\": No such file or directory"),
        Refused("a dangling link: nothing is made through it", Who::kAnyone,
                [](const Scene& s) {
                    fs::create_directory(s.w / "other");
                    fs::create_symlink("other/fresh", s.w / "out");
                },
                "out", "\"out\": the name is a dangling symbolic link"),
        Refused("a folder that is not there", Who::kAnyone, nothing, "absent/out",
                "\"absent/out\": No such file or directory"),
        Refused("the input by its own name", Who::kAnyone, nothing, "source", "the output file is the input file"),
        Refused("the input by another path", Who::kAnyone, [](const Scene& s) { fs::create_directory(s.w / "other"); },
                "other/../source", "the output file is the input file"),
        Refused("the input through a hard link", Who::kAnyone,
                [](const Scene& s) { fs::create_hard_link(s.w / "source", s.w / "alias"); }, "alias",
                "the output file is the input file"),
        Refused("the input through a symbolic link", Who::kAnyone, link("alias", "source"), "alias",
                "the output file is the input file"),
        Refused("a file the user may not write", Who::kNobody,
                [](const Scene& s) { Earlier(s.w / "out", s.nobody ? 0644 : 0444); }, "out",
                "\"out\": Permission denied"),
        Refused("a new name in a folder the user may not write", Who::kNobody,
                [](const Scene& s) {
                    if (!s.nobody) {
                        fs::permissions(s.w, fs::perms::owner_read | fs::perms::owner_exec);
                    }
                },
                "out", "\"out\": Permission denied"),
        Refused("a descriptor that is not open", Who::kAnyone, nothing, "/dev/fd/9", "\"/dev/fd/9\": Bad file descriptor"),
        Refused("a descriptor open for reading only", Who::kAnyone, nothing, "/proc/self/fd/0",
                "\"/proc/self/fd/0\": Bad file descriptor"),
        // The input is recognised before the descriptor's mode is looked at.
        Refused("the input through a descriptor open for reading", Who::kAnyone, nothing, "/dev/fd/0",
                "the output file is the input file")
            .SourceOnStandardInput(),
        Refused("the input through /proc/self/fd/0 open for reading", Who::kAnyone, nothing, "/proc/self/fd/0",
                "the output file is the input file")
            .SourceOnStandardInput(),

        // A write that fails.
        Refused("a full device", Who::kRoot, [](const Scene& s) { ASSERT_TRUE(MakeDevice(s.w / "full", 1, 7)); }, "full",
                "\"full\": No space left on device", Outcome::kWriteFails),
    };
    std::vector<std::string> skipped;
    for (const Row& row : rows) {
        if (::geteuid() != 0 && (row.who == Who::kRoot || row.who == Who::kOnlyNobody)) {
            skipped.push_back(row.name);
            continue;
        }
        for (const char* option : {"e", "d"}) {
            SCOPED_TRACE(std::string(option) + ": " + row.name);
            RunRow(row, option);
        }
    }
    for (const std::string& name : skipped) {
        std::cout << "skipped, needs root: " << name << "\n";
    }
}

TEST_F(PramoOutput, AFailedWriteLeavesTheOutputAsItWas)
{
    const rlim_t limit = 64 * 1024;
    ASSERT_GT(container.size(), limit);
    enum class Before { kNothing, kEarlierFile };
    struct Case {
        const char* name;
        const char* option;
        const char* source;
        Before before;
    };
    const Case cases[] = {
        {"encoding, no output before", "e", "in.bin", Before::kNothing},
        {"encoding over an earlier output", "e", "in.bin", Before::kEarlierFile},
        {"decoding, no output before", "d", "coded.pr", Before::kNothing},
        {"decoding over an earlier output", "d", "coded.pr", Before::kEarlierFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "out");
        if (c.before == Before::kEarlierFile) {
            Earlier(dir / "out", 0640);
        }
        const std::map<std::string, EntryState> before = Snapshot(dir);
        const RunResult r = RunPramo(dir, {c.option, c.source, "out"}, Limits{0, limit});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.signal, 0) << "a write past the limit must not end the program";
        EXPECT_EQ(r.err, "TCompress: Can't write the output file (\"out\": File too large)\n");
        EXPECT_TRUE(Snapshot(dir) == before) << "no temporary left, no output created, the earlier one kept";
    }
}

// A file written in place is emptied only when the first byte comes; an empty restored file
// brings none, and must empty it all the same.
TEST_F(PramoOutput, AnEmptyRestoredFileEmptiesAFileWrittenInPlace)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a folder that user 65534 may not write";
    }
    WriteFile(dir / "empty.bin", "");
    ASSERT_EQ(RunPramo(dir, {"e", "empty.bin", "empty.pr"}).status, 0);
    const fs::path w = dir / "w";
    ASSERT_TRUE(fs::create_directory(w));
    fs::permissions(w, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                           | fs::perms::others_exec);
    fs::copy_file(dir / "empty.pr", w / "source");
    fs::permissions(w / "source", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
                                      | fs::perms::others_read);
    Earlier(w / "out", 0644);
    Chown(w / "out", kNobody, kNobody);
    const std::optional<EntryState> before = StateOf(w / "out");
    ASSERT_TRUE(before.has_value());
    RunOptions options;
    options.captureFolder = dir;
    options.user = kNobody;
    options.program = dir / "pramo";
    const RunResult r = RunPramo(w, {"d", "source", "out"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::optional<EntryState> after = StateOf(w / "out");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->content, "");
    EXPECT_EQ(after->inode, before->inode) << "written in place";
    EXPECT_EQ(Temporaries(Snapshot(w)), std::vector<std::string>{});
}

TEST_F(PramoOutput, WritesAFifoInPlace)
{
    // A FIFO opened for reading and writing here holds the small result without blocking.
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

// A child process opens an output, writes part of it and receives an ending signal: the pending
// file goes, an earlier file and a link stay as they were, and the signal ends the child.
TEST(PramoOutputSignals, AnEndingSignalRemovesThePendingFileAndEndsTheProcess)
{
    ScratchFolder scratch;
    ASSERT_FALSE(scratch.path.empty());
    const fs::path dir = scratch.path;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* output;
    };
    const std::vector<Case> cases = {
        {"a new name", [] {}, "out"},
        {"an earlier file", [&] { Earlier(dir / "out", 0640); }, "out"},
    };
    for (const int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(signalNumber));
            for (const auto& entry : fs::directory_iterator(dir)) {
                fs::remove_all(entry.path());
            }
            c.arrange();
            const std::map<std::string, EntryState> before = Snapshot(dir);
            const std::string output = (dir / c.output).string();
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                const rlimit noCore{0, 0};
                ::setrlimit(RLIMIT_CORE, &noCore);
                OutputFile file;
                if (!file.Open(output, std::nullopt) || std::fputs("partial data", file.File()) < 0
                    || std::fflush(file.File()) != 0) {
                    ::_exit(2);
                }
                ::raise(signalNumber);
                ::_exit(3);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber)
                << "ended with status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            EXPECT_TRUE(Snapshot(dir) == before) << "the folder changed";
        }
    }
}

} // namespace
