// What tolva's fuzz targets share: a private scratch folder for the files of a run (removed when
// the process ends), the coding runs as the command line starts them, and the lossless check.
#ifndef TOLVA_FUZZ_FUZZ_FILES_H
#define TOLVA_FUZZ_FUZZ_FILES_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ArithmeticCoder.h"
#include "PGMImageCodec.h"
#include "TOLVAImageCodec.h"

namespace tolvaFuzz {

class ScratchFolder {
public:
    ScratchFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tolva_fuzz_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) fail("tolva fuzz scratch folder");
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

// A file name inside the folder, which is made on the first call.
inline std::string scratchPath(const std::string& name) {
    static const ScratchFolder folder;
    return folder.path + "/" + name;
}

inline void writeBytes(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || (size != 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0)
        ScratchFolder::fail(path.c_str());
}

// "tolva e" or "tolva d" on the two files, with the models of modelFile when one is named;
// false when the run ends in a fatal stop (or the model file is refused).
inline bool codeFile(bool encode, const std::string& in, const std::string& out, const std::string& modelFile = "") {
    try {
        TOLVAImageCodec codec;
        codec.setInputFilename(in.c_str());
        codec.setOutputFilename(out.c_str());
        codec.binaryModeEnabled = true;
        if (!modelFile.empty() && codec.readImageCodecModel(modelFile.c_str()) != 0) return false;
        if (encode)
            codec.encode();
        else
            codec.decode();
        return true;
    } catch (const FatalStop&) {
        // The program ends here with its message and status 1.
        return false;
    }
}

// The codec is lossless: a code file that the encoder wrote must decode (with the same model
// file) to its original image; anything else is a finding.
inline void requireLosslessDecode(const std::string& original, const std::string& code, const std::string& decoded,
                                  const std::string& modelFile = "") {
    std::remove(decoded.c_str());
    const bool decodedOk = codeFile(false, code, decoded, modelFile);
    const std::unique_ptr<PixelPlane> a = readPGMImage(original.c_str());
    const std::unique_ptr<PixelPlane> b = decodedOk ? readPGMImage(decoded.c_str()) : nullptr;
    if (!a || !b || a->width != b->width || a->height != b->height || a->data != b->data) {
        std::fprintf(stderr, "tolva fuzz: %s does not decode to %s\n", code.c_str(), original.c_str());
        std::abort();
    }
}

}  // namespace tolvaFuzz

#endif
