#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>

// The output file of a run. The kernel resolves the name; the program never reads a link itself,
// so the kernel's protections for links apply and a loop is refused.
// - A name that reaches a regular file (directly or through links), or names none yet, is written
//   as a temporary ".pramo-XXXXXX" in the folder of the file it reaches and renamed over it only by
//   Commit; the replacement keeps the old file's group, owner and mode, a new file gets
//   0666 & ~umask. A file the user may write but not replace (its folder is not writable, or is
//   sticky and neither folder nor file is the user's) is written in place.
// - /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N are written through a duplicate of the
//   descriptor the process holds, keeping its offset and append mode.
// - A device, a FIFO or a socket is written in place, never renamed over or removed.
// - A dangling link creates its target through the kernel; a failed run removes that file again.
// Until Commit, the temporary (or the created target) is removed by Discard, by the destructor,
// and by SIGHUP, SIGINT, SIGTERM or SIGXCPU, after which the signal ends the process.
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
    // and Reason() set; then the temporary (or created target) is gone and an earlier file is as
    // it was.
    [[nodiscard]] bool Commit();
    // Closes the file and removes the temporary or the created target.
    void Discard();
    // Removes every pending temporary and created target of the process, for an end that does not
    // unwind; safe in a signal handler.
    static void DiscardAllPending();

private:
    enum class Kind {
        kNone,
        kTemporary, // a new file or a replaced regular file, renamed into place by Commit
        kCreated,   // the target of a dangling link, written in place and removed on failure
        kInPlace,   // a descriptor, a device, a FIFO, or a file that cannot be replaced
    };

    [[nodiscard]] bool Refuse(int errorNumber);
    [[nodiscard]] bool Refuse(int errorNumber, const std::string& why);
    [[nodiscard]] bool OpenDescriptor(int descriptor, const std::optional<Identity>& input);
    [[nodiscard]] bool OpenMissing();
    [[nodiscard]] bool OpenLinkTarget();
    [[nodiscard]] bool OpenFound(int found, const std::optional<Identity>& input);
    [[nodiscard]] bool OpenTemporary();
    [[nodiscard]] bool PinFolder(const std::string& path);
    [[nodiscard]] bool Attach(int descriptor);
    void Forget();

    std::FILE* file = nullptr;
    Kind kind = Kind::kNone;
    std::string name;
    int folder = -1;      // the pinned folder of a temporary or a created target
    std::string base;     // the name in that folder that the output takes
    std::string temporary;
    int slot = -1;        // the pending slot that the signal handler sees
    std::optional<struct stat> replaced; // the file a temporary replaces; none for a new file
    Identity createdAs {};   // the target a dangling link led to, created by this run
    bool toStandardOutput = false;
    int error = 0;
    std::string reason;
};
