// What a run does to the user's files, and what hostile bytes cost: a failed run leaves every
// file as it was and no temporary behind, a run never writes over its own input, outputs that
// are not plain files are written directly, and a header or stream that declares a huge image
// costs memory only for the data actually present.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// The names in the folder, the runner's own capture files aside.
std::set<std::string> namesIn(const TempDir& dir) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename());
    return names;
}

void expectFailureWithMessage(const ProgramRun& run) {
    EXPECT_EQ(run.status, 1) << "signal " << run.signal << ", stderr: " << run.err;
    EXPECT_FALSE(run.err.empty());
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
    std::string input() const { return option[0] == 'e' ? noiseImage : codedNoise().stream; }
    std::string output() const { return option[0] == 'e' ? codedNoise().stream : codedNoise().decoded; }
    // Writes the input into the folder; its path.
    std::string placeInput(const TempDir& dir) const {
        writeFile(dir.file(inputName), input());
        return dir.file(inputName);
    }
};
const Operation operations[] = {{"e", "in.pgm"}, {"d", "in.tolva"}};

// While it lives, the programs started get a small limit on the size of the files they write.
// Writing past it raises SIGXFSZ: ignored, the write fails with EFBIG as on a full disk; at its
// default the signal ends the writer. The limit, the signal's disposition and a core size of 0
// pass to a started program.
class SmallFileLimit {
public:
    explicit SmallFileLimit(sighandler_t onExcess) {
        getrlimit(RLIMIT_FSIZE, &savedSize_);
        getrlimit(RLIMIT_CORE, &savedCore_);
        const rlimit small{fileSizeLimit, savedSize_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &small);
        const rlimit noCore{0, savedCore_.rlim_max};
        setrlimit(RLIMIT_CORE, &noCore);
        savedHandler_ = signal(SIGXFSZ, onExcess);
    }
    ~SmallFileLimit() {
        setrlimit(RLIMIT_FSIZE, &savedSize_);
        setrlimit(RLIMIT_CORE, &savedCore_);
        signal(SIGXFSZ, savedHandler_);
    }
    SmallFileLimit(const SmallFileLimit&) = delete;
    SmallFileLimit& operator=(const SmallFileLimit&) = delete;

private:
    rlimit savedSize_{};
    rlimit savedCore_{};
    sighandler_t savedHandler_ = SIG_DFL;
};

// A write that fails ends the run with a message; a signal that ends the run in the middle of a
// write is met by removing the temporary before the process goes.
TEST(FullDisk, AFailedOrKilledWriteLeavesTheOutputAsItWasAndNoTemporary) {
    for (const Operation& op : operations) {
        for (const bool outputExisted : {false, true}) {
            for (const bool killed : {false, true}) {
                SCOPED_TRACE(std::string(op.option) + (outputExisted ? ", over an earlier output" : ", new output") +
                             (killed ? ", ended by SIGXFSZ" : ", write fails"));
                TempDir dir;
                const std::string input = op.placeInput(dir);
                const std::string earlier = "an earlier result";
                if (outputExisted) writeFile(dir.file("out"), earlier);
                const std::set<std::string> before = namesIn(dir);
                ProgramRun run;
                {
                    const SmallFileLimit limit(killed ? SIG_DFL : SIG_IGN);
                    run = runTolva(dir, {op.option, input, dir.file("out")});
                }
                if (killed) {
                    EXPECT_EQ(run.signal, SIGXFSZ) << "status " << run.status << ", stderr: " << run.err;
                } else {
                    expectFailureWithMessage(run);
                }
                EXPECT_EQ(namesIn(dir), before);
                if (outputExisted) {
                    EXPECT_EQ(readFile(dir.file("out")), earlier);
                }
            }
        }
    }
}

// Opens the other end of a FIFO without waiting and closes it again, so that a thread still
// waiting to open its end goes on even when the program never opened the FIFO.
void releaseFifo(const std::string& fifo, int otherEnd) {
    const int descriptor = open(fifo.c_str(), otherEnd | O_NONBLOCK);
    if (descriptor >= 0) close(descriptor);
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

// A device or a pipe takes the bytes as they come and stays what it is.
TEST(OutputsThatAreNotPlainFiles, DevNullIsWrittenAndKept) {
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.option);
        TempDir dir;
        const std::string input = op.placeInput(dir);
        EXPECT_EQ(runTolva(dir, {op.option, input, "/dev/null"}).status, 0);
        struct stat status {};
        ASSERT_EQ(stat("/dev/null", &status), 0);
        EXPECT_TRUE(S_ISCHR(status.st_mode));
    }
}

TEST(OutputsThatAreNotPlainFiles, AFifoReceivesTheWholeOutputAndStaysAFifo) {
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.option);
        TempDir dir;
        const std::string input = op.placeInput(dir);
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
        EXPECT_EQ(namesIn(dir), (std::set<std::string>{op.inputName, "out.fifo"}));
    }
}

// Standard output named as a file (/dev/stdout, /dev/fd/1) is the process's own descriptor,
// written as it is: a pipe takes the whole output, and a file the shell opened keeps its inode
// (a rename over the file that the descriptor's link names would leave the descriptor behind).
TEST(OutputsThatAreNotPlainFiles, StandardOutputIsWrittenThroughItsDescriptor) {
    for (const Operation& op : operations) {
        for (const char* name : {"/dev/stdout", "/dev/fd/1"}) {
            SCOPED_TRACE(std::string(op.option) + " " + name);
            TempDir dir;
            const std::string command = std::string(TOLVA_EXE) + " " + op.option + " " + op.placeInput(dir) + " " + name;
            std::FILE* pipe = popen(command.c_str(), "r");
            ASSERT_NE(pipe, nullptr);
            std::string received;
            char block[4096];
            for (size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;) received.append(block, got);
            EXPECT_EQ(pclose(pipe), 0);
            EXPECT_TRUE(received == op.output()) << received.size() << " bytes received";

            writeFile(dir.file("out"), "an earlier result");
            struct stat before {};
            ASSERT_EQ(stat(dir.file("out").c_str(), &before), 0);
            EXPECT_EQ(std::system((command + " > " + dir.file("out")).c_str()), 0);
            struct stat after {};
            ASSERT_EQ(stat(dir.file("out").c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_TRUE(readFile(dir.file("out")) == op.output());
            EXPECT_EQ(namesIn(dir), (std::set<std::string>{op.inputName, "out"}));
        }
    }
}

// The file a link names is replaced; the link stays a link, also when it names no file yet.
TEST(OutputThroughALink, TheLinkStaysAndItsFileTakesTheOutput) {
    for (const Operation& op : operations) {
        for (const bool targetExisted : {false, true}) {
            SCOPED_TRACE(std::string(op.option) + (targetExisted ? ", file there" : ", dangling link"));
            TempDir dir;
            const std::string input = op.placeInput(dir);
            fs::create_directory(dir.file("elsewhere"));
            if (targetExisted) writeFile(dir.file("elsewhere/target"), "old");
            fs::create_symlink("elsewhere/target", dir.file("link"));
            EXPECT_EQ(runTolva(dir, {op.option, input, dir.file("link")}).status, 0);
            EXPECT_TRUE(fs::is_symlink(dir.file("link")));
            EXPECT_EQ(readFile(dir.file("elsewhere/target")), op.output());
            EXPECT_EQ(namesIn(dir), (std::set<std::string>{op.inputName, "elsewhere", "link"}));
        }
    }
}

// A replaced file keeps its permissions; a new one gets those of any file the user creates.
TEST(OutputPermissions, AReplacedFileKeepsItsModeANewOneTheUsual) {
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.option);
        TempDir dir;
        const std::string input = op.placeInput(dir);
        writeFile(dir.file("kept"), "old");
        ASSERT_EQ(chmod(dir.file("kept").c_str(), 0640), 0);
        writeFile(dir.file("usual"), "");
        EXPECT_EQ(runTolva(dir, {op.option, input, dir.file("kept")}).status, 0);
        EXPECT_EQ(runTolva(dir, {op.option, input, dir.file("new")}).status, 0);
        EXPECT_EQ(readFile(dir.file("kept")), op.output());
        EXPECT_EQ(fs::status(dir.file("kept")).permissions(), static_cast<fs::perms>(0640));
        EXPECT_EQ(fs::status(dir.file("new")).permissions(), fs::status(dir.file("usual")).permissions());
    }
}

// Runs the program as the given user and group, which a spawned child cannot be made: exit
// status, or -1 after a signal; standard error in errPath.
int runTolvaAs(uid_t user, const std::vector<std::string>& args, const std::string& errPath) {
    std::vector<std::string> text{"tolva"};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || dup2(err, 2) < 0) _exit(127);
        if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(127);
        execv(TOLVA_EXE, argv.data());
        _exit(127);
    }
    int waitStatus = 0;
    if (waitpid(pid, &waitStatus, 0) != pid || !WIFEXITED(waitStatus)) return -1;
    return WEXITSTATUS(waitStatus);
}

// An earlier output is replaced only by a complete one: a file the user may not write is not
// replaced though its folder is the user's, and a file the user may write in a folder the user
// may not (where no temporary can be made beside it) is refused rather than written in place.
TEST(OutputPermissions, AnOutputThatCannotBeReplacedWholeIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    constexpr uid_t nobody = 65534;
    struct Case {
        const char* what;
        bool folderIsTheUsers;
        bool fileIsTheUsers;
    };
    const Case cases[] = {
        {"read-only file in the user's folder", true, false},
        {"the user's file in a read-only folder", false, true},
    };
    for (const Operation& op : operations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op.option) + ", " + c.what);
            TempDir dir;
            const std::string input = op.placeInput(dir);
            const std::string output = dir.file("out");
            writeFile(output, "an earlier result");
            ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
            ASSERT_EQ(chmod(output.c_str(), c.fileIsTheUsers ? 0644 : 0444), 0);
            const uid_t folderOwner = c.folderIsTheUsers ? nobody : 0;
            const uid_t fileOwner = c.fileIsTheUsers ? nobody : 0;
            ASSERT_EQ(chown(dir.path().c_str(), folderOwner, folderOwner), 0);
            ASSERT_EQ(chown(input.c_str(), nobody, nobody), 0);
            ASSERT_EQ(chown(output.c_str(), fileOwner, fileOwner), 0);
            const std::string errPath = (fs::temp_directory_path() / ("tolva_err_" + std::to_string(getpid()))).string();
            EXPECT_EQ(runTolvaAs(nobody, {op.option, input, output}, errPath), 1);
            EXPECT_FALSE(readFile(errPath).empty());
            fs::remove(errPath);
            EXPECT_EQ(readFile(output), "an earlier result");
            EXPECT_EQ(namesIn(dir), (std::set<std::string>{op.inputName, "out"}));
        }
    }
}

// By file identity: the same name, another path to it, a hard link or a symbolic link.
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
            const std::string input = op.placeInput(dir);
            const std::string output = naming.outputFor(dir, input);
            const std::set<std::string> before = namesIn(dir);
            const ProgramRun run = runTolva(dir, {op.option, input, output});
            expectFailureWithMessage(run);
            EXPECT_EQ(run.err, output + ": the output file is the input file\n");
            EXPECT_EQ(readFile(input), op.input());
            EXPECT_EQ(namesIn(dir), before);
        }
    }
}

// Far below the gigabytes that the declared 32766 x 32766 images would take.
constexpr long memoryBoundKiB = 128 * 1024;

void expectSmallFailure(const ProgramRun& run, const TempDir& dir) {
    expectFailureWithMessage(run);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow of the reserved planes is resident memory of its own.
#else
    EXPECT_LE(run.peakKiB, memoryBoundKiB);
#endif
    EXPECT_FALSE(fs::exists(dir.file("out")));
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
