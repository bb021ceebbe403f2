// The platform layer of the fuzz build: in place of running the JPEG-2000 coder, the "coder"
// copies its input file to its output file. Decoding then reads the side files of a fuzz input
// as the planes the coder would have restored, and encoding leaves each plane as its own side
// file, so the chroma decoder is reached without the coder program.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "fatal.h"
#include "ppm.h"
#include "shell.h"

namespace {

std::string value_after(const std::vector<std::string>& arguments, const std::string& option) {
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == option) return arguments[i + 1];
  }
  return {};
}

}  // namespace

void check_coder_found() {}

void run_coder(const std::vector<std::string>& arguments) {
  const std::string input = value_after(arguments, "--input");
  const std::string output = value_after(arguments, "--output");
  del(output);
  std::ifstream in(input, std::ios::binary);
  if (!in) fatal_error("\"" + input + "\": the coder cannot open its input");
  std::ofstream out(output, std::ios::binary);
  out << in.rdbuf();
  if (!out) fatal_error("\"" + output + "\": the coder cannot write its output");
}

void del(const std::string& name) {
  if (!name.empty()) std::remove(name.c_str());
}

// The copying coder's side files are the planes themselves: their PGM headers declare the sizes.
void side_file_plane_size(const std::string& side_file, int descriptor, int32_t& height, int32_t& width) {
  static_cast<void>(side_file);
  read_pgm16_size("/proc/self/fd/" + std::to_string(descriptor), height, width);
}
