// The fuzz targets' scratch folder. vesk reads and writes its side files by fixed names in the
// working directory, so every target works inside a private folder, removed when it ends.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vesk_fuzz {

class ScratchFolder {
 public:
  ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vesk_fuzz_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("vesk fuzz scratch folder");
    path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  [[noreturn]] static void fail(const char* what) {
    std::perror(what);
    std::abort();
  }

  std::string path;
};

// Makes the scratch folder (created on first use) the working directory while it lives, and
// then the previous one again: libFuzzer itself reads its corpus by relative names.
class InScratchFolder {
 public:
  InScratchFolder() : previous_(std::filesystem::current_path()) {
    static const ScratchFolder folder;
    if (::chdir(folder.path.c_str()) != 0) ScratchFolder::fail("vesk fuzz scratch folder");
  }
  ~InScratchFolder() {
    if (::chdir(previous_.c_str()) != 0) ScratchFolder::fail("vesk fuzz working directory");
  }
  InScratchFolder(const InScratchFolder&) = delete;
  InScratchFolder& operator=(const InScratchFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

inline void write_bytes(const std::string& name, const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (file == nullptr || (size != 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0) {
    std::perror(name.c_str());
    std::abort();
  }
}

// The files of a decoding run travel in one fuzz input, in this order, each piece ended by
// piece_separator (the last may stop at the end of the input): the code file, then the side
// files of the luma plane and of the two bottom chroma planes. A missing piece is a missing file.
inline constexpr const char* piece_separator = "<<vesk>>";
inline constexpr const char* decode_files[] = {"code.bin", "coded_Y.jpc", "coded_U0.jpc", "coded_V0.jpc"};

}  // namespace vesk_fuzz
