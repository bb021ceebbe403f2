// Where an input ends, run as a user runs the program: a compressed file must end exactly where
// its encoder ended it (a cut, joined or extended one is refused, naming what is wrong), and a
// PGM file must end with its last sample, its header read the way Netpbm reads it or the way
// this program always read it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using testfiles::noiseAt;
using testfiles::pgmOf;
using testfiles::PixelRule;
using testfiles::ProgramRun;
using testfiles::readFile;
using testfiles::runTolva;
using testfiles::TempDir;
using testfiles::writeFile;

const char* const cutShort = "< Decoder > attempted to read past end of file\n";

// The samples of a PGM as this program writes them, without the header.
std::string samplesOf(const std::string& pgm) { return pgm.substr(pgm.find('\n') + 1); }

// An image with a flat part (binary mode), a ramp and noise, so that its stream ends in no
// particular state.
const PixelRule mixed = [](int x, int y) { return x < 8 ? 40 : x < 16 ? 9 * x + 2 * y : noiseAt(x, y, 4); };
const int mixedWidth = 24;
const int mixedHeight = 16;

// The stream of an image, as "tolva e" writes it.
std::string encoded(const TempDir& dir, const std::string& pgm) {
    writeFile(dir.file("fixture.pgm"), pgm);
    const ProgramRun run = runTolva(dir, {"e", dir.file("fixture.pgm"), dir.file("fixture.tolva")});
    EXPECT_EQ(run.status, 0) << run.err;
    return readFile(dir.file("fixture.tolva"));
}

// Writes bytes into a FIFO from a thread while the program reads it, so that the program learns
// the input's length only by reading to its end.
class PipedInput {
public:
    PipedInput(const std::string& fifoPath, std::string content) : path(fifoPath) {
        if (mkfifo(path.c_str(), 0600) != 0) return;
        savedHandler = signal(SIGPIPE, SIG_IGN);  // a program that stops reading early
        writer = std::thread([this, content] { writeFile(path, content); });
    }
    ~PipedInput() {
        if (!writer.joinable()) return;
        // Lets a writer still waiting for a reader go on when the program never opened the FIFO
        // (what it writes then fits the pipe's buffer: the inputs here are small).
        const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        writer.join();
        if (descriptor >= 0) close(descriptor);
        signal(SIGPIPE, savedHandler);
    }
    PipedInput(const PipedInput&) = delete;
    PipedInput& operator=(const PipedInput&) = delete;

private:
    std::string path;
    std::thread writer;
    sighandler_t savedHandler = SIG_DFL;
};

struct InputCase {
    const char* what;
    char operation;  // 'e': the bytes are a PGM to encode; 'd': a compressed file to decode
    std::string bytes;
    int status;
    std::string err;       // the whole of standard error; {in} stands for the input's path
    std::string output;    // with status 0: the whole output file
    bool piped = false;    // the input comes through a FIFO
};

std::string withInput(std::string text, const std::string& input) {
    const std::string placeholder = "{in}";
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + input.size()))
        text.replace(at, placeholder.size(), input);
    return text;
}

void expectOutcome(const TempDir& dir, const InputCase& c) {
    SCOPED_TRACE(std::string(c.what) + (c.piped ? ", through a pipe" : ""));
    const std::string input = dir.file(c.piped ? "input.fifo" : "input");
    const std::string output = dir.file("output");
    fs::remove(input);
    fs::remove(output);
    ProgramRun run;
    if (c.piped) {
        const PipedInput pipe(input, c.bytes);
        run = runTolva(dir, {std::string(1, c.operation), input, output});
    } else {
        writeFile(input, c.bytes);
        run = runTolva(dir, {std::string(1, c.operation), input, output});
    }
    EXPECT_EQ(run.status, c.status) << "signal " << run.signal << ", stderr: " << run.err;
    EXPECT_EQ(run.err, withInput(c.err, input));
    if (c.status == 0) {
        EXPECT_EQ(readFile(output), c.output);
    } else {
        EXPECT_FALSE(fs::exists(output)) << "a refused input left an output";
    }
}

std::string cut(const std::string& bytes, size_t count) { return bytes.substr(0, bytes.size() - count); }

std::string bytesAfter(size_t count, const char* where) {
    return "{in}: " + std::to_string(count) + (count == 1 ? " byte" : " bytes") + " after the " + where;
}

TEST(InputEnds, EachInputEndsAsItsEntrySays) {
    TempDir dir;
    const std::string image = pgmOf(mixedWidth, mixedHeight, mixed);
    const std::string other = pgmOf(5, 3, [](int x, int y) { return 30 * x + y; });
    const std::string stream = encoded(dir, image);
    const std::string otherStream = encoded(dir, other);
    const std::string samples = samplesOf(image);
    const std::string header = "P5 " + std::to_string(mixedWidth) + " " + std::to_string(mixedHeight) + " 65535";
    std::string paddingSet = stream;
    paddingSet.back() = static_cast<char>(paddingSet.back() | 0x80);  // the last byte's top bit is padding
    std::string highByte = image;
    highByte[image.size() - 2] = '\x01';  // the last sample becomes 256 + its value

    const std::string afterStream = "end of the stream\n";
    const std::string afterSamples = "last sample.\n";
    const std::string notRead = "{in}: fails to read pgm file.";
    const std::vector<InputCase> cases = {
        // Compressed files.
        {"the stream as written", 'd', stream, 0, "", image},
        {"the stream as written", 'd', stream, 0, "", image, true},
        {"cut by one byte", 'd', cut(stream, 1), 1, cutShort, ""},
        {"cut by two bytes", 'd', cut(stream, 2), 1, cutShort, ""},
        {"cut by three bytes", 'd', cut(stream, 3), 1, cutShort, ""},
        {"cut by seventeen bytes", 'd', cut(stream, 17), 1, cutShort, ""},
        {"cut by one byte", 'd', cut(stream, 1), 1, cutShort, "", true},
        {"one zero byte appended", 'd', stream + '\0', 1, bytesAfter(1, afterStream.c_str()), ""},
        {"a thousand bytes appended", 'd', stream + std::string(1000, '\xff'), 1, bytesAfter(1000, afterStream.c_str()),
         ""},
        {"another stream appended", 'd', stream + otherStream, 1,
         bytesAfter(otherStream.size(), afterStream.c_str()), ""},
        {"the same stream twice", 'd', stream + stream, 1, bytesAfter(stream.size(), afterStream.c_str()), ""},
        {"another stream appended", 'd', stream + otherStream, 1,
         bytesAfter(otherStream.size(), afterStream.c_str()), "", true},
        // A tail past the counting limit ends the count, so an endless pipe ends the run.
        {"three MiB appended", 'd', stream + std::string(3 << 20, '\0'), 1,
         "{in}: more than 1048576 bytes after the " + afterStream, ""},
        {"three MiB appended", 'd', stream + std::string(3 << 20, '\0'), 1,
         "{in}: more than 1048576 bytes after the " + afterStream, "", true},
        {"a padding bit of the last byte set", 'd', paddingSet, 1,
         "< Decoder > corrupt stream: it does not end with the encoder's closing bits\n", ""},
        // PGM files whose header ends in one whitespace byte, or in a line that goes on to a line
        // feed: all code to the stream of the image.
        {"the image as written", 'e', image, 0, "", stream},
        {"maxval and a blank", 'e', header + " " + samples, 0, "", stream},
        {"maxval and a blank", 'e', header + " " + samples, 0, "", stream, true},
        {"maxval and a tab", 'e', header + "\t" + samples, 0, "", stream},
        {"maxval and a carriage return", 'e', header + "\r" + samples, 0, "", stream},
        {"maxval, carriage return and line feed", 'e', header + "\r\n" + samples, 0, "", stream},
        {"maxval, a blank and a line feed", 'e', header + " \n" + samples, 0, "", stream},
        {"maxval, a blank and a line feed", 'e', header + " \n" + samples, 0, "", stream, true},
        {"maxval and a comment", 'e', header + " # by hand\n" + samples, 0, "", stream},
        // PGM files that hold more or less than their samples, or samples above 255.
        {"another image appended", 'e', image + other, 1,
         bytesAfter(other.size(), afterSamples.c_str()) + notRead, ""},
        {"another image appended", 'e', image + other, 1,
         bytesAfter(other.size(), afterSamples.c_str()) + notRead, "", true},
        {"three MiB appended", 'e', image + std::string(3 << 20, '\0'), 1,
         "{in}: more than 1048576 bytes after the " + afterSamples + notRead, "", true},
        {"one line feed appended", 'e', image + "\n", 1, bytesAfter(1, afterSamples.c_str()) + notRead, ""},
        // The line feed after the blank is the first byte of a sample: one byte is left over.
        {"maxval, a blank, the samples and a line feed", 'e', header + " " + samples + "\n", 1,
         bytesAfter(1, afterSamples.c_str()) + notRead, ""},
        {"cut by one byte", 'e', cut(image, 1), 1, "{in}: file ends before its last sample.\n" + notRead, ""},
        {"cut by one byte", 'e', cut(image, 1), 1, "{in}: file ends before its last sample.\n" + notRead, "", true},
        {"a sample above 255", 'e', highByte, 1, "{in}: values above 255 cannot be coded.\n" + notRead, ""},
        {"a sample above 255", 'e', highByte, 1, "{in}: values above 255 cannot be coded.\n" + notRead, "", true},
    };
    for (const InputCase& c : cases) expectOutcome(dir, c);
}

}  // namespace
