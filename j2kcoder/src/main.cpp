#include <iostream>
#include <string>
#include <vector>

#include "j2kcoder.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return j2kcoder::Main(args, std::cerr);
}
