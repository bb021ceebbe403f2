// An output file that a failed run leaves as it was. The kernel resolves every name; where the
// bytes go is decided when the file is opened, before anything is coded:
// - /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N, and any name that leads to the file
//   open as standard output or standard error: written through a duplicate of that descriptor,
//   at its offset and in its append mode; nothing is truncated;
// - a device or a FIFO: written in place, never renamed over or removed;
// - a regular file (reached directly or through links): replaced whole by a temporary
//   `.tolva-XXXXXX` made in the folder of the file the name reaches and renamed over it on
//   commit; the new file carries the old one's group, owner, extended attributes (its ACL) and
//   mode where the user may set them, and never wider rights. A file the user may write but not
//   replace (a folder the user may not write or that keeps its entries, someone else's file in
//   a sticky folder, a file mounted over the name) is written in place, emptied only when its
//   first byte is written;
// - a name where no file is: a new file, made as a temporary in the name's folder, mode
//   0666 less the umask, put in place only under a name still free.
// Refused: a directory, a loop of links, a dangling link, a link in a shared sticky folder that
// is neither the user's nor the folder owner's, an append-only or immutable file, a new name in a
// folder that keeps its entries, and the run's own input.
#ifndef TOLVA_OUTPUT_FILE_H
#define TOLVA_OUTPUT_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>

// The device and inode of an open file: what makes two names one file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};
std::optional<FileIdentity> identityOf(int descriptor);

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // For main, before anything else: SIGXFSZ is ignored, so that a write over the file-size
    // limit fails with EFBIG and is reported like any other failed write; the umask is noted.
    static void prepareProcess();

    // Opens the output named `name` in place of any file held, refusing it when it is the file
    // `input` names. False with errno set and reason() telling why; nothing is then left.
    bool open(const char* name, std::optional<FileIdentity> input = std::nullopt);
    std::FILE* get() const { return file; }
    explicit operator bool() const { return file != nullptr; }
    // Why open failed: the system's error text, "the output file is the input file", or "the
    // output file moved while it was opened".
    const std::string& reason() const { return failure; }
    bool refusedAsInput() const { return outputIsInput; }

    // Flushes, closes and puts the file in place: true when every byte reached it. On false
    // errno tells why, a temporary is gone and an earlier file is untouched.
    bool commit();
    // Closes the file without putting it in place; nothing is left of a temporary.
    void discard();

    // Removes what every output not yet committed has made, for a process that ends without
    // unwinding. Every signal whose default action ends the process (but the faults) does the
    // same where it has that action, then ends the process as it would have.
    static void discardAllPending();

    // Where the stream's bytes go: the descriptor, and whether it is emptied before the first.
    struct Sink {
        int descriptor = -1;
        bool truncateFirst = false;
    };

private:
    bool refuse(int error, const char* reason = nullptr);
    // A folder that could not be pinned; `moved` where it no longer holds the file.
    bool refuseUnpinned(int error, bool moved);
    bool refuseAsInput();
    bool openDescriptor(int number, std::optional<FileIdentity> input);
    bool openFound(int found, const struct stat& status, std::optional<FileIdentity> input);
    bool openTemporary(int folderDescriptor, const std::string& base, const struct stat* existing);
    bool adopt(int descriptor);
    bool renameIntoPlace();
    bool remember(const std::string& name, const struct stat& status);
    bool refuseUnremembered(const std::string& name);
    void removeMadeFile();
    void release();

    std::FILE* file = nullptr;
    int folder = -1;            // the pinned folder of a temporary or a created target
    std::string madeName;       // the temporary, or the created target, within folder
    std::string finalName;      // what a temporary is renamed to; empty for an output in place
    std::optional<struct stat> replaced;  // the file a temporary replaces
    int replacedDescriptor = -1;           // that file, opened as a path
    Sink sink;
    int pendingSlot = -1;       // where a signal handler finds what was made
    std::string failure;
    bool outputIsInput = false;
};

#endif
