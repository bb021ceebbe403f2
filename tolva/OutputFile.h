// An output file that shows up under its name only once it is complete, so that a run that
// fails leaves the user's files as they were.
#ifndef TOLVA_OUTPUT_FILE_H
#define TOLVA_OUTPUT_FILE_H

#include <cstdio>
#include <string>

// A regular file, or a name where no file is yet, is written as a temporary in the same folder
// and renamed over the name on commit; a replaced file keeps its permissions. A symbolic link is
// followed, so the file it names is replaced and the link stays a link. Anything else (a device
// such as /dev/null, a pipe) is written directly and never renamed over or removed.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens path for binary writing in place of any file held; false with errno set when it cannot.
    bool open(const char* path);
    std::FILE* get() const { return file; }
    explicit operator bool() const { return file != nullptr; }

    // Closes the file and puts it in place: true when every byte reached it. On false errno
    // tells why, and a temporary is gone again.
    bool commit();
    // Closes the file without putting it in place; nothing is left of a temporary.
    void discard();

    // Removes the temporaries of every output not yet committed, for a process that ends
    // without unwinding its stack. A signal that ends the process (SIGINT, SIGTERM, SIGHUP,
    // SIGXCPU, SIGXFSZ, where it has its default action) removes them as well.
    static void discardAllPending();

private:
    std::FILE* file = nullptr;
    std::string temporaryPath;  // empty when written directly
    std::string targetPath;
    int pendingSlot = -1;  // where a signal handler finds the temporary
};

#endif
