// filecopy: copies one file into another; its options have the shape of the
// command lines given to a JPEG-2000 coder ("--input X --output Y ...").
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace filecopy {

// Writes the usage text, with the program name exactly as passed, and flushes.
void ShowUsage(const std::string& program_name, std::ostream& err);

// Runs the program on its argument texts (args[0] is the program name) and
// returns the exit status. Every message goes to `err`.
int Main(const std::vector<std::string>& args, std::ostream& err);

}  // namespace filecopy
