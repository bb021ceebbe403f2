// The command line of j2kcoder:
//   j2kcoder --input FILE --output FILE --output-format jpc|pnm
// "jpc" codes a 16-bit PGM into a raw JPEG-2000 code stream without loss; "pnm" decodes
// such a code stream into a 16-bit PGM.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace j2kcoder {

// Runs the command line (args[0] is the program name). Returns the exit status: 0 when the
// output file is written, 1 after a one-line message on err. A failure leaves no temporary
// and no file of its own making behind; only an existing file that cannot be replaced, and
// is written in place, is then left partial (output_file.h).
int Main(const std::vector<std::string>& args, std::ostream& err);

}  // namespace j2kcoder
