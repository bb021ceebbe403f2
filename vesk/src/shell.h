// The platform layer: runs the JPEG-2000 coder and removes temporary files, in place of
// the command interpreter that the coding runs were written for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Name of the coder program, looked up beside the running executable, then on PATH.
inline constexpr const char* kCoderProgram = "j2kcoder";

// Ends the program with a message when there is no coder to run, so that a run can refuse
// before it writes anything. The coder is looked up once, at the first call of this or of
// run_coder (in the user's folder, before any work folder is entered), and that coder runs
// for every call.
void check_coder_found();

// Runs the coder in the current directory (a coding run's work folder) with the arguments
// of a coder command line ("--input", IN, "--output", OUT, "--output-format", FORMAT) as an
// argument vector, without a shell, and waits for it. A stale OUT is removed first; a missing
// coder, a failing run (one that exits with another status than 0, or that a signal ends: the
// message names it) or a missing OUT end the program with a message, and a failing run's OUT is
// removed.
void run_coder(const std::vector<std::string>& arguments);

// Width and height of the plane that a side file (open as descriptor), a code stream as the coder
// writes it, declares in its header; only the header's first bytes are read, from the start of
// the file. A file that is not such a stream ends the program with a message naming it.
void side_file_plane_size(const std::string& side_file, int descriptor, int32_t& height, int32_t& width);

// "del NAME": removes the file; a file that is not there is no error.
void del(const std::string& name);
