#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>

// The output file of a run. The kernel resolves the name; the program never reads a link itself.
// - A name that reaches a regular file (directly or through links), or names none yet, is written
//   as a temporary ".pramo-XXXXXX" in the folder of the file it reaches and renamed over it only by
//   Commit; the replacement carries the old file's group, owner, extended attributes (its ACL) and
//   mode where the user may set them, never with wider rights; a new file gets 0666 & ~umask and
//   is put in place only under a name still free. A file the user may write but not replace (its
//   folder is not writable or keeps its entries, or is sticky and neither folder nor file is the
//   user's, or the file is mounted over the name) is written in place, emptied only when its
//   first byte is written.
// - /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N, and any name that leads to the file
//   open as standard output or standard error, are written through a duplicate of that
//   descriptor, keeping its offset and append mode.
// - A device or a FIFO is written in place, never renamed over or removed.
// - Refused: a dangling link, a link in a shared sticky folder that is neither the user's nor the
//   folder owner's, an append-only or immutable file, a new name in a folder that keeps its
//   entries, a folder, a loop of links.
// Until Commit, the temporary is removed by Discard, by the destructor, and by every signal whose
// default action ends the process (but the faults), after which the signal ends the process.
class OutputFile {
public:
    // The device and inode of the open input, which the output may not be.
    struct Identity {
        dev_t device;
        ino_t inode;
    };

    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Decides everything about the output and opens it. False when it is refused; Error() is then
    // the errno value (0 when the reason is none), Reason() the short reason, and nothing has been
    // created or changed.
    [[nodiscard]] bool Open(const std::string& name, const std::optional<Identity>& input);
    [[nodiscard]] std::FILE* File() const { return file; }
    [[nodiscard]] bool IsOpen() const { return file != nullptr; }
    // True when the open output is the file of the process's standard output.
    [[nodiscard]] bool GoesToStandardOutput() const { return toStandardOutput; }
    [[nodiscard]] const std::string& Name() const { return name; }
    [[nodiscard]] int Error() const { return error; }
    // The reason of the last refusal or failure: the output's name and the error's text
    // ("out.pr": Permission denied), or "the output file is the input file".
    [[nodiscard]] const std::string& Reason() const { return reason; }

    // Flushes and closes the file and puts it in place. False when anything failed, with Error()
    // and Reason() set; then the temporary is gone and an earlier file is as it was.
    [[nodiscard]] bool Commit();
    // Closes the file and removes the temporary.
    void Discard();
    // Removes every pending temporary of the process, for an end that does not unwind; safe in a
    // signal handler.
    static void DiscardAllPending();

    // Where the stream's bytes go: the descriptor, and whether it is emptied before the first.
    struct Sink {
        int descriptor = -1;
        bool truncateFirst = false;
    };

private:
    enum class Kind {
        kNone,
        kTemporary, // a new file or a replaced regular file, renamed into place by Commit
        kInPlace,   // a descriptor, a device, a FIFO, or a file that cannot be replaced
    };

    [[nodiscard]] bool Refuse(int errorNumber);
    [[nodiscard]] bool Refuse(int errorNumber, const std::string& why);
    [[nodiscard]] bool OpenDescriptor(int descriptor, const std::optional<Identity>& input);
    [[nodiscard]] bool OpenMissing();
    [[nodiscard]] bool OpenFound(int found, const std::optional<Identity>& input);
    [[nodiscard]] bool OpenTemporary();
    [[nodiscard]] bool PinFolder(const std::string& path);
    [[nodiscard]] bool Attach(int descriptor);
    [[nodiscard]] bool RenameIntoPlace();
    void Forget();

    std::FILE* file = nullptr;
    Kind kind = Kind::kNone;
    std::string name;
    int folder = -1;      // the pinned folder of a temporary or a created target
    std::string base;     // the name in that folder that the output takes
    std::string temporary;
    int slot = -1;        // the pending slot that the signal handler sees
    std::optional<struct stat> replaced; // the file a temporary replaces; none for a new file
    int replacedDescriptor = -1;         // that file, opened as a path
    Identity madeAs {};                  // the temporary
    Sink sink;
    bool toStandardOutput = false;
    int error = 0;
    std::string reason;
};
