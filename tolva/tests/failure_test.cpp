// What a run does to the user's files: where each kind of output name leads, what a failed or
// interrupted run leaves (every file as it was, no temporary), what a replaced file keeps, what
// another user may and may not do, that a run never writes over its own input, and that a
// header or stream declaring a huge image costs memory only for the data actually present.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using testfiles::ProgramRun;
using testfiles::readFile;
using testfiles::runTolva;
using testfiles::TempDir;
using testfiles::writeFile;

// Noise codes to about a byte a pixel, so both the stream and the decoded PGM of this image
// are far larger than the file-size limit below.
const std::string noiseImage = testfiles::pgmOf(128, 128, [](int x, int y) { return testfiles::noiseAt(x, y, 7); });
constexpr rlim_t fileSizeLimit = 8 * 1024;
const std::string earlier = "an earlier result";

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

bool holdsTemporary(const fs::path& folder) {
    for (const std::string& name : namesIn(folder))
        if (name.rfind(".tolva-", 0) == 0) return true;
    return false;
}

ino_t inodeOf(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The stream and the decoded image of noiseImage, as plain runs write them.
struct CodedNoise {
    std::string stream;
    std::string decoded;
};

const CodedNoise& codedNoise() {
    static const CodedNoise coded = [] {
        TempDir dir;
        writeFile(dir.file("in.pgm"), noiseImage);
        EXPECT_EQ(runTolva(dir, {"e", dir.file("in.pgm"), dir.file("code")}).status, 0);
        EXPECT_EQ(runTolva(dir, {"d", dir.file("code"), dir.file("out.pgm")}).status, 0);
        return CodedNoise{readFile(dir.file("code")), readFile(dir.file("out.pgm"))};
    }();
    return coded;
}

// One operation on noiseImage or its stream: the input file it reads and what it writes.
struct Operation {
    const char* option;
    const char* inputName;
    bool encodes() const { return option[0] == 'e'; }
    std::string input() const { return encodes() ? noiseImage : codedNoise().stream; }
    std::string output() const { return encodes() ? codedNoise().stream : codedNoise().decoded; }
    // Writes the input into the folder; its path.
    std::string placeInput(const fs::path& folder) const {
        writeFile((folder / inputName).string(), input());
        return (folder / inputName).string();
    }
    // The message of an output that cannot be opened or written, for the reason given.
    std::string refusal(const std::string& output, const std::string& reason) const {
        return (encodes() ? "< Encoder > cannot write to file " : "") + output + ": " + reason + "\n";
    }
};
const Operation operations[] = {{"e", "in.pgm"}, {"d", "in.tolva"}};

// While it lives, the programs started get a small limit on the size of the files they write
// (the runner starts them with SIGXFSZ at its default) and no core files.
class SmallFileLimit {
public:
    SmallFileLimit() {
        getrlimit(RLIMIT_FSIZE, &savedSize_);
        getrlimit(RLIMIT_CORE, &savedCore_);
        const rlimit small{fileSizeLimit, savedSize_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &small);
        const rlimit noCore{0, savedCore_.rlim_max};
        setrlimit(RLIMIT_CORE, &noCore);
    }
    ~SmallFileLimit() {
        setrlimit(RLIMIT_FSIZE, &savedSize_);
        setrlimit(RLIMIT_CORE, &savedCore_);
    }
    SmallFileLimit(const SmallFileLimit&) = delete;
    SmallFileLimit& operator=(const SmallFileLimit&) = delete;

private:
    rlimit savedSize_{};
    rlimit savedCore_{};
};

// ---------------------------------------------------------------------------
// Failed and interrupted runs

// The program ignores SIGXFSZ, so the write over the limit fails with EFBIG and is reported.
// What the run made is removed before the message: where standard error is a pipe nobody
// reads, the message ends the run by SIGPIPE, and nothing is left either.
TEST(FailedRun, AWriteOverTheFileSizeLimitIsReportedAndLeavesTheOutputAsItWas) {
    using testfiles::ErrorSink;
    for (const Operation& op : operations) {
        for (const bool outputExisted : {false, true}) {
            for (const ErrorSink errorSink : {ErrorSink::file, ErrorSink::closedPipe}) {
                SCOPED_TRACE(std::string(op.option) + (outputExisted ? ", over an earlier output" : ", new output") +
                             (errorSink == ErrorSink::closedPipe ? ", standard error a pipe nobody reads" : ""));
                TempDir dir;
                const std::string input = op.placeInput(dir.path());
                if (outputExisted) writeFile(dir.file("out"), earlier);
                const std::set<std::string> before = namesIn(dir.path());
                ProgramRun run;
                {
                    const SmallFileLimit limit;
                    run = runTolva(dir, {op.option, input, dir.file("out")}, 0, errorSink);
                }
                if (errorSink == ErrorSink::file) {
                    EXPECT_EQ(run.status, 1) << "signal " << run.signal;
                    EXPECT_EQ(run.err, op.refusal(dir.file("out"), "File too large"));
                } else {
                    EXPECT_EQ(run.signal, SIGPIPE) << "status " << run.status;
                }
                EXPECT_EQ(namesIn(dir.path()), before);
                if (outputExisted) {
                    EXPECT_EQ(readFile(dir.file("out")), earlier);
                }
            }
        }
    }
}

// A decode that waits for the rest of its stream on a FIFO has its output open; every signal that
// ends a process by default then removes what the run made and ends the process as it would have.
TEST(FailedRun, ASignalDuringTheRunRemovesWhatItMade) {
    struct Output {
        const char* what;
        void (*prepare)(const fs::path& folder);
        const char* name;
    };
    const Output outputs[] = {
        {"new name", [](const fs::path&) {}, "out"},
        {"earlier file", [](const fs::path& folder) { writeFile((folder / "out").string(), earlier); }, "out"},
    };
    const std::string& stream = codedNoise().stream;
    // SIGQUIT's core would be a file of the folder.
    const rlimit noCore{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2}) {
        for (const Output& output : outputs) {
            SCOPED_TRACE(std::string(strsignal(signalNumber)) + ", " + output.what);
            TempDir dir;
            ASSERT_EQ(mkfifo(dir.file("in.fifo").c_str(), 0600), 0);
            // Both ends held here: nothing waits for the program to open its end.
            const int fifo = open(dir.file("in.fifo").c_str(), O_RDWR);
            ASSERT_GE(fifo, 0);
            output.prepare(dir.path());
            const std::set<std::string> before = namesIn(dir.path());

            std::string in = dir.file("in.fifo");
            std::string out = dir.file(output.name);
            std::vector<char*> argv = {const_cast<char*>("tolva"), const_cast<char*>("d"), in.data(), out.data(), nullptr};
            posix_spawnattr_t attributes;
            posix_spawnattr_init(&attributes);
            testfiles::defaultSignalsFor(attributes);
            pid_t pid = 0;
            ASSERT_EQ(posix_spawn(&pid, TOLVA_EXE, nullptr, &attributes, argv.data(), environ), 0);
            posix_spawnattr_destroy(&attributes);
            ASSERT_EQ(write(fifo, stream.data(), stream.size() / 2), static_cast<ssize_t>(stream.size() / 2));

            const auto made = [&] { return holdsTemporary(dir.path()); };
            int waitStatus = 0;
            bool ended = false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!made() && !ended && std::chrono::steady_clock::now() < deadline) {
                ended = waitpid(pid, &waitStatus, WNOHANG) == pid;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_FALSE(ended) << "the program ended before the stream did";
            EXPECT_TRUE(made()) << "no output was opened";
            if (!ended) {
                kill(pid, signalNumber);
                ASSERT_EQ(waitpid(pid, &waitStatus, 0), pid);
            }
            close(fifo);
            EXPECT_TRUE(WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == signalNumber) << "wait status " << waitStatus;
            EXPECT_EQ(namesIn(dir.path()), before);
            if (std::string(output.what) == "earlier file") {
                EXPECT_EQ(readFile(out), earlier);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Devices, FIFOs and the process's own descriptors: written in place

TEST(InPlaceOutputs, DevicesMadeInTheFolderAreWrittenAndStayDevices) {
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.option);
        TempDir dir;
        const std::string null = testfiles::nullDevice(dir);
        const std::string full = testfiles::fullDevice(dir);
        if (null.empty() || full.empty()) GTEST_SKIP() << "needs root, and devices in " << dir.path();
        const std::string input = op.placeInput(dir.path());
        EXPECT_EQ(runTolva(dir, {op.option, input, null}).status, 0);
        const ProgramRun run = runTolva(dir, {op.option, input, full});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, op.refusal(full, "No space left on device"));
        for (const std::string& device : {null, full}) {
            struct stat status {};
            ASSERT_EQ(lstat(device.c_str(), &status), 0);
            EXPECT_TRUE(S_ISCHR(status.st_mode)) << device;
        }
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{op.inputName, "null", "full"}));
    }
}

// The read end of a new FIFO, opened before any writer so that the program's open never waits,
// with room for a whole output, so that the program never waits on a write either.
class FifoReader {
public:
    explicit FifoReader(const std::string& fifoPath) : path(fifoPath) {
        if (mkfifo(path.c_str(), 0600) != 0) return;
        descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (descriptor >= 0) fcntl(descriptor, F_SETPIPE_SZ, 1 << 20);
    }
    ~FifoReader() {
        if (descriptor >= 0) close(descriptor);
    }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    bool ready() const { return descriptor >= 0; }
    // What the writers left in the pipe.
    std::string received() const {
        std::string bytes;
        char chunk[4096];
        ssize_t count = 0;
        while ((count = read(descriptor, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(count));
        return bytes;
    }

    const std::string path;

private:
    int descriptor = -1;
};

TEST(InPlaceOutputs, AFifoReceivesTheWholeOutputAndStaysAFifo) {
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.option);
        TempDir dir;
        const std::string input = op.placeInput(dir.path());
        const FifoReader fifo(dir.file("out.fifo"));
        ASSERT_TRUE(fifo.ready());
        const ProgramRun run = runTolva(dir, {op.option, input, fifo.path});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string received = fifo.received();
        EXPECT_TRUE(received == op.output()) << received.size() << " bytes where " << op.output().size()
                                             << " are expected, or other bytes";
        struct stat status {};
        ASSERT_EQ(lstat(fifo.path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISFIFO(status.st_mode));
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{op.inputName, "out.fifo"}));
    }
}

// Runs a shell command line; its status, and its standard error from a file of the folder.
ProgramRun runShell(const TempDir& dir, const std::string& command) {
    const std::string errPath = dir.file(".stderr");
    const int waitStatus = std::system((command + " 2>" + errPath).c_str());
    ProgramRun run;
    run.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    run.err = readFile(errPath);
    fs::remove(errPath);
    return run;
}

// A descriptor name is written through a duplicate of the descriptor the shell opened: its
// offset and append mode hold, nothing is truncated, and the file keeps its inode.
TEST(InPlaceOutputs, DescriptorNamesWriteThroughTheDescriptorTheShellOpened) {
    const std::string longer(40000, 'x');
    struct Case {
        const char* name;
        const char* redirection;
        std::string before;
        std::string (*expected)(const std::string& before, const std::string& output);
    };
    const auto replaced = [](const std::string&, const std::string& output) { return output; };
    const auto appended = [](const std::string& before, const std::string& output) { return before + output; };
    const auto overwritten = [](const std::string& before, const std::string& output) {
        return output + before.substr(std::min(output.size(), before.size()));
    };
    const Case cases[] = {
        {"/dev/stdout", ">", earlier, replaced},
        {"/dev/stdout", ">>", earlier, appended},
        {"/dev/stdout", "1<>", longer, overwritten},
        {"/dev/fd/1", ">>", earlier, appended},
        {"/dev/stderr", "2>>", earlier, appended},
        {"/dev/fd/3", "3>>", earlier, appended},
        {"/proc/self/fd/3", "3>>", earlier, appended},
    };
    for (const Operation& op : operations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op.option) + " " + c.name + " " + c.redirection + " out");
            TempDir dir;
            const std::string input = op.placeInput(dir.path());
            writeFile(dir.file("out"), c.before);
            const ino_t inode = inodeOf(dir.file("out"));
            const std::string command =
                std::string(TOLVA_EXE) + " " + op.option + " " + input + " " + c.name + " " + c.redirection + dir.file("out");
            EXPECT_EQ(std::system(command.c_str()), 0);
            EXPECT_TRUE(readFile(dir.file("out")) == c.expected(c.before, op.output()));
            EXPECT_EQ(inodeOf(dir.file("out")), inode);
            EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{op.inputName, "out"}));
        }

        // Into a pipe, the whole output arrives.
        SCOPED_TRACE(std::string(op.option) + " /dev/stdout | reader");
        TempDir dir;
        const std::string command = std::string(TOLVA_EXE) + " " + op.option + " " + op.placeInput(dir.path()) + " /dev/stdout";
        std::FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string received;
        char block[4096];
        for (size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;) received.append(block, got);
        EXPECT_EQ(pclose(pipe), 0);
        EXPECT_TRUE(received == op.output()) << received.size() << " bytes received";

        // A descriptor the process does not hold: one that this process does not hold either,
        // since the program inherits this process's descriptors.
        int closed = 10;
        while (fcntl(closed, F_GETFD) != -1) ++closed;
        for (const std::string& name : {"/dev/fd/" + std::to_string(closed), "/proc/self/fd/" + std::to_string(closed)}) {
            const ProgramRun run = runTolva(dir, {op.option, dir.file(op.inputName), name});
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, op.refusal(name, "Bad file descriptor"));
        }

        // A descriptor held open but not for writing takes no bytes: refused alike, the file
        // it leads to untouched. The program inherits these descriptors of this process.
        struct Mode {
            const char* what;
            int flags;
        };
        for (const Mode& mode : {Mode{"read-only", O_RDONLY}, Mode{"path only", O_PATH}}) {
            SCOPED_TRACE(std::string(op.option) + ", a descriptor open " + mode.what);
            writeFile(dir.file("out"), earlier);
            const int held = open(dir.file("out").c_str(), mode.flags);
            ASSERT_GE(held, 0);
            for (const std::string& name : {"/dev/fd/" + std::to_string(held), "/proc/self/fd/" + std::to_string(held)}) {
                const ProgramRun run = runTolva(dir, {op.option, dir.file(op.inputName), name});
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(run.err, op.refusal(name, "Bad file descriptor"));
            }
            close(held);
            EXPECT_EQ(readFile(dir.file("out")), earlier);
            EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{op.inputName, "out"}));
        }
    }
}

// ---------------------------------------------------------------------------
// Names: the kernel resolves them

TEST(OutputNames, NamesThatLeadToAFileTakeTheOutput) {
    struct Case {
        const char* what;
        // Prepares the folder; the output name, and the file that must receive the output.
        std::pair<std::string, std::string> (*prepare)(const TempDir& dir);
        // The names that must still be links.
        std::vector<std::string> links;
    };
    const Case cases[] = {
        {"a link to a file in another folder",
         [](const TempDir& dir) {
             fs::create_directory(dir.file("elsewhere"));
             writeFile(dir.file("elsewhere/target"), earlier);
             fs::create_symlink("elsewhere/target", dir.file("link"));
             return std::make_pair(dir.file("link"), dir.file("elsewhere/target"));
         },
         {"link"}},
        {"a chain of links",
         [](const TempDir& dir) {
             fs::create_directory(dir.file("elsewhere"));
             writeFile(dir.file("elsewhere/target"), earlier);
             fs::create_symlink("elsewhere/target", dir.file("second"));
             fs::create_symlink(dir.file("second"), dir.file("first"));
             return std::make_pair(dir.file("first"), dir.file("elsewhere/target"));
         },
         {"first", "second"}},
        {"a name of 250 characters",
         [](const TempDir& dir) {
             const std::string name = dir.file(std::string(250, 'n'));
             return std::make_pair(name, name);
         },
         {}},
    };
    for (const Operation& op : operations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op.option) + ", " + c.what);
            TempDir dir;
            const std::string input = op.placeInput(dir.path());
            const auto [name, target] = c.prepare(dir);
            const ProgramRun run = runTolva(dir, {op.option, input, name});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(readFile(target) == op.output());
            for (const std::string& link : c.links) EXPECT_TRUE(fs::is_symlink(dir.file(link))) << link;
            EXPECT_FALSE(holdsTemporary(dir.path()));
            if (fs::is_directory(dir.file("elsewhere"))) {
                EXPECT_EQ(namesIn(dir.file("elsewhere")), std::set<std::string>{"target"});
            }
        }
    }
}

// The file a name reaches is replaced whole: another hard link to it keeps the earlier bytes.
TEST(OutputNames, AHardLinkedFileIsReplacedUnderItsNameAlone) {
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.option);
        TempDir dir;
        const std::string input = op.placeInput(dir.path());
        writeFile(dir.file("out"), earlier);
        fs::create_hard_link(dir.file("out"), dir.file("other"));
        EXPECT_EQ(runTolva(dir, {op.option, input, dir.file("out")}).status, 0);
        EXPECT_TRUE(readFile(dir.file("out")) == op.output());
        EXPECT_EQ(readFile(dir.file("other")), earlier);
    }
}

TEST(OutputNames, NamesThatLeadToNoWritableFileAreRefusedAndLeaveEverythingAsItWas) {
    struct Case {
        const char* what;
        std::string (*prepare)(const TempDir& dir);
        const char* reason;
    };
    const Case cases[] = {
        {"a loop of links", [](const TempDir& dir) {
             fs::create_symlink("loop", dir.file("loop"));
             return dir.file("loop");
         }, "Too many levels of symbolic links"},
        {"a folder", [](const TempDir& dir) {
             fs::create_directory(dir.file("folder"));
             return dir.file("folder");
         }, "Is a directory"},
        {"a new name ending in a slash", [](const TempDir& dir) { return dir.file("new/"); }, "No such file or directory"},
        {"a dangling link", [](const TempDir& dir) {
             fs::create_directory(dir.file("elsewhere"));
             fs::create_symlink("elsewhere/target", dir.file("link"));
             return dir.file("link");
         }, "the name is a dangling symbolic link"},
        {"a plain file with a trailing slash", [](const TempDir& dir) {
             writeFile(dir.file("out"), earlier);
             return dir.file("out/");
         }, "Not a directory"},
        {"a name in a missing folder", [](const TempDir& dir) { return dir.file("missing/out"); },
         "No such file or directory"},
        {"an empty name", [](const TempDir&) { return std::string(); }, "No such file or directory"},
    };
    for (const Operation& op : operations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op.option) + ", " + c.what);
            TempDir dir;
            const std::string input = op.placeInput(dir.path());
            const std::string name = c.prepare(dir);
            const std::set<std::string> before = namesIn(dir.path());
            const ProgramRun run = runTolva(dir, {op.option, input, name});
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, op.refusal(name, c.reason));
            EXPECT_EQ(namesIn(dir.path()), before);
            if (fs::exists(dir.file("out"))) {
                EXPECT_EQ(readFile(dir.file("out")), earlier);
            }
            if (std::string(c.what) == "a loop of links") {
                EXPECT_TRUE(fs::is_symlink(dir.file("loop")));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Owner and permissions

// A replaced file keeps its mode (setuid and setgid included), owner and group; a new one gets
// the mode of any file the user creates.
TEST(OutputPermissions, AReplacedFileKeepsModeOwnerAndGroupANewOneTheUsual) {
    struct Case {
        mode_t mode;
        uid_t owner;  // changed only when the test runs as root
        gid_t group;
    };
    const bool root = geteuid() == 0;
    const Case cases[] = {{0640, 0, 0}, {02755, 0, 0}, {04755, 0, 0}, {0604, 1234, 5678}};
    for (const Operation& op : operations) {
        for (const Case& c : cases) {
            if (c.owner != 0 && !root) continue;
            SCOPED_TRACE(std::string(op.option) + ", mode " + std::to_string(c.mode) + ", owner " + std::to_string(c.owner));
            TempDir dir;
            const std::string input = op.placeInput(dir.path());
            writeFile(dir.file("kept"), earlier);
            if (root) {
                ASSERT_EQ(chown(dir.file("kept").c_str(), c.owner, c.group), 0);
            }
            ASSERT_EQ(chmod(dir.file("kept").c_str(), c.mode), 0);
            struct stat before {};
            ASSERT_EQ(stat(dir.file("kept").c_str(), &before), 0);
            EXPECT_EQ(runTolva(dir, {op.option, input, dir.file("kept")}).status, 0);
            EXPECT_TRUE(readFile(dir.file("kept")) == op.output());
            struct stat after {};
            ASSERT_EQ(stat(dir.file("kept").c_str(), &after), 0);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
        }
        SCOPED_TRACE(std::string(op.option) + ", new file");
        TempDir dir;
        const std::string input = op.placeInput(dir.path());
        const int usual = open(dir.file("usual").c_str(), O_WRONLY | O_CREAT, 0666);
        ASSERT_GE(usual, 0);
        close(usual);
        EXPECT_EQ(runTolva(dir, {op.option, input, dir.file("new")}).status, 0);
        EXPECT_EQ(fs::status(dir.file("new")).permissions(), fs::status(dir.file("usual")).permissions());
    }
}

// The user 65534, with its own group and one more (supplementaryGroup), on files that root
// prepares. The child runs a copy of the program in the test's folder, never the build tree's
// program, whose folders the user may not be allowed to reach.
constexpr uid_t nobody = 65534;
constexpr gid_t supplementaryGroup = 4242;

// Exit status, or -1 after a signal; standard error in errPath.
int runCopyAsNobody(const std::string& program, const std::vector<std::string>& args, const std::string& errPath) {
    std::vector<std::string> text{"tolva"};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const gid_t groups[] = {supplementaryGroup};
        if (err < 0 || dup2(err, 2) < 0) _exit(127);
        if (setgroups(1, groups) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(127);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int waitStatus = 0;
    if (waitpid(pid, &waitStatus, 0) != pid || !WIFEXITED(waitStatus)) return -1;
    return WEXITSTATUS(waitStatus);
}

// What another user may do with an earlier output: replace what it may replace; write in place
// a file that it may write but not replace (a folder it may not write, or a sticky folder and
// someone else's file), as cp does; refuse at once what it may not write.
TEST(OutputPermissions, AnotherUserReplacesWritesInPlaceOrIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    enum class Outcome { replaced, writtenInPlace, refused };
    struct Case {
        const char* what;
        uid_t folderOwner;
        mode_t folderMode;
        bool fileThere;
        uid_t fileOwner;
        gid_t fileGroup;
        mode_t fileMode;
        Outcome outcome;
    };
    const Case cases[] = {
        {"a read-only file in the user's folder", nobody, 0755, true, 0, 0, 0444, Outcome::refused},
        {"a new name in a folder the user may not write", 0, 0755, false, 0, 0, 0, Outcome::refused},
        {"the user's file in a folder the user may not write", 0, 0755, true, nobody, nobody, 0644, Outcome::writtenInPlace},
        {"someone else's writable file in a sticky folder", 0, 01777, true, 0, 0, 0666, Outcome::writtenInPlace},
        {"the user's file in a sticky folder", 0, 01777, true, nobody, nobody, 0644, Outcome::replaced},
        {"someone else's file of the user's group in the user's folder", nobody, 0755, true, 0, supplementaryGroup, 0664,
         Outcome::replaced},
    };
    for (const Operation& op : operations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op.option) + ", " + c.what);
            TempDir dir;
            ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
            const std::string program = dir.file("tolva");
            fs::copy_file(TOLVA_EXE, program);
            ASSERT_EQ(chmod(program.c_str(), 0755), 0);
            const std::string input = op.placeInput(dir.path());
            const fs::path work = dir.path() / "work";
            fs::create_directory(work);
            const std::string output = (work / "out").string();
            if (c.fileThere) {
                writeFile(output, earlier);
                ASSERT_EQ(chown(output.c_str(), c.fileOwner, c.fileGroup), 0);
                ASSERT_EQ(chmod(output.c_str(), c.fileMode), 0);
            }
            ASSERT_EQ(chown(work.c_str(), c.folderOwner, c.folderOwner), 0);
            ASSERT_EQ(chmod(work.c_str(), c.folderMode), 0);
            const ino_t inode = inodeOf(output);

            const std::string errPath = dir.file("err");
            const int status = runCopyAsNobody(program, {op.option, input, output}, errPath);
            const std::string err = readFile(errPath);
            if (c.outcome == Outcome::refused) {
                EXPECT_EQ(status, 1);
                EXPECT_EQ(err, op.refusal(output, "Permission denied"));
                EXPECT_EQ(namesIn(work), c.fileThere ? std::set<std::string>{"out"} : std::set<std::string>{});
                if (c.fileThere) {
                    EXPECT_EQ(readFile(output), earlier);
                }
                continue;
            }
            EXPECT_EQ(status, 0) << err;
            EXPECT_TRUE(readFile(output) == op.output());
            EXPECT_EQ(namesIn(work), std::set<std::string>{"out"});
            struct stat after {};
            ASSERT_EQ(stat(output.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode & 07777, c.fileMode);
            EXPECT_EQ(after.st_gid, c.fileGroup);
            if (c.outcome == Outcome::writtenInPlace) {
                EXPECT_EQ(after.st_ino, inode);
                EXPECT_EQ(after.st_uid, c.fileOwner);
            } else {
                EXPECT_EQ(after.st_uid, nobody);  // the user may not give the file away
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Output over input

// By file identity: the same name, another path to it, a hard link, a symbolic link, or a
// descriptor open on it.
TEST(OutputOverInput, IsRefusedBeforeAnyFileIsCreated) {
    struct Naming {
        const char* what;
        std::string (*outputFor)(const TempDir& dir, const std::string& input);
    };
    const Naming namings[] = {
        {"the same name", [](const TempDir&, const std::string& input) { return input; }},
        {"another path", [](const TempDir& dir, const std::string& input) {
             return (dir.path() / "." / fs::path(input).filename()).string();
         }},
        {"a hard link", [](const TempDir& dir, const std::string& input) {
             fs::create_hard_link(input, dir.file("hard"));
             return dir.file("hard");
         }},
        {"a symbolic link", [](const TempDir& dir, const std::string& input) {
             fs::create_symlink(input, dir.file("soft"));
             return dir.file("soft");
         }},
    };
    for (const Operation& op : operations) {
        for (const Naming& naming : namings) {
            SCOPED_TRACE(std::string(op.option) + ", " + naming.what);
            TempDir dir;
            const std::string input = op.placeInput(dir.path());
            const std::string output = naming.outputFor(dir, input);
            const std::set<std::string> before = namesIn(dir.path());
            const ProgramRun run = runTolva(dir, {op.option, input, output});
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, output + ": the output file is the input file\n");
            EXPECT_EQ(readFile(input), op.input());
            EXPECT_EQ(namesIn(dir.path()), before);
        }
        SCOPED_TRACE(std::string(op.option) + ", a descriptor open on it");
        TempDir dir;
        const std::string input = op.placeInput(dir.path());
        const ProgramRun run =
            runShell(dir, std::string(TOLVA_EXE) + " " + op.option + " " + input + " /dev/fd/3 3<>" + input);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "/dev/fd/3: the output file is the input file\n");
        EXPECT_EQ(readFile(input), op.input());
    }
}

// ---------------------------------------------------------------------------
// Memory of hostile inputs

// Far below the gigabytes that the declared 32766 x 32766 images would take.
constexpr long memoryBoundKiB = 128 * 1024;

void expectSmallFailure(const ProgramRun& run, const TempDir& dir) {
    EXPECT_EQ(run.status, 1) << "signal " << run.signal << ", stderr: " << run.err;
    EXPECT_FALSE(run.err.empty());
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(run.peakKiB, memoryBoundKiB);
#endif
    EXPECT_FALSE(fs::exists(dir.file("out")));
    EXPECT_FALSE(holdsTemporary(dir.path()));
}

// Opens the other end of a FIFO without waiting and closes it again, so that a thread still
// waiting to open its end goes on even when the program never opened the FIFO.
void releaseFifo(const std::string& fifo, int otherEnd) {
    const int descriptor = open(fifo.c_str(), otherEnd | O_NONBLOCK);
    if (descriptor >= 0) close(descriptor);
}

// Through a pipe the file's size cannot be checked against the header; the image grows only
// with the samples that arrive.
TEST(HostileInputMemory, AHeaderThroughAPipeCostsOnlyTheSamplesSent) {
    TempDir dir;
    const std::string fifo = dir.file("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A program that stops reading early must not end the test by SIGPIPE.
    const sighandler_t savedHandler = signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] { writeFile(fifo, "P5 32766 32766 255\n" + std::string(1000, '\x01')); });
    const ProgramRun run = runTolva(dir, {"e", fifo, dir.file("out")});
    releaseFifo(fifo, O_RDONLY);
    writer.join();
    signal(SIGPIPE, savedHandler);
    expectSmallFailure(run, dir);
}

// Five bytes declare 32766 x 32766 pixels; the decoder reads a bounded number of bytes past
// the end and stops, and the memory it touches is that of the pixels decoded until then.
TEST(HostileInputMemory, AFiveByteStreamDeclaringAHugeImageEndsSmall) {
    TempDir dir;
    writeFile(dir.file("in.tolva"), std::string("\xfe\x7f\xfe\x7f\x00", 5));
    const ProgramRun run = runTolva(dir, {"d", dir.file("in.tolva"), dir.file("out")});
    expectSmallFailure(run, dir);
    EXPECT_EQ(run.err, "< Decoder > attempted to read past end of file\n");
}

}  // namespace
