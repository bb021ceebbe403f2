/*
 * Passes the command line to filecopy::Main and exits with its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "filecopy.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return filecopy::Main(args, std::cerr);
}
