// Writes the seed corpora of tolva's fuzz targets from a few generated images: the PGM files
// (tolva_fuzz_pgm), their compressed files (tolva_fuzz_decode) and the model files that their
// encoding leaves (tolva_fuzz_model).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "FuzzFiles.h"

namespace {

namespace fs = std::filesystem;

struct TestImage {
    const char* name;
    int32_t width;
    int32_t height;
    int32_t pattern;
};

// An interior pixel needs y >= 2 and 2 <= x <= width - 2, so "pair" and "small" hold border pixels
// only, while "strip" has a single row with interior ones.
constexpr TestImage testImages[] = {
    {"pair", 2, 1, 0}, {"small", 4, 2, 1}, {"flat", 8, 8, 2}, {"texture", 16, 12, 3}, {"strip", 40, 3, 4}};

// Sizes and patterns belong together: each formula stays within 0..255 at the sizes listed above
// (pattern 3 spans at least 36 and at most 192), so the caller's cast to a byte loses nothing.
int pixelValue(const TestImage& image, int32_t x, int32_t y, uint32_t& noise) {
    // Steps once per pixel whatever the pattern, wrapping modulo 2^32. From the start value 3 the
    // first step gives 3310558080, whose top three bits are 6 and top byte 197: "texture" opens
    // with 80 + 6 = 86, "strip" with 197.
    noise = noise * 1103515245u + 12345u;
    switch (image.pattern) {
        case 0: return 17 + 200 * x;
        case 1: return 30 * x + 60 * y;
        // Blocks three wide and two high: row 0 reads 250 250 250 3 3 3 250 250.
        case 2: return (x / 3 + y / 2) % 2 == 0 ? 250 : 3;
        case 3: return 80 + 7 * x - 4 * y + static_cast<int>(noise >> 29);
        default: return static_cast<int>(noise >> 24);
    }
}

void copyFile(const std::string& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    // Overwriting lets the program run again on a folder it has already filled.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void makeImageSeeds(const TestImage& test, const fs::path& root) {
    PixelPlane plane(test.width, test.height);
    // Restarted for each image, so its seeds don't depend on which images came before.
    uint32_t noise = 3;
    for (int32_t y = 0; y < test.height; ++y)
        for (int32_t x = 0; x < test.width; ++x) plane.at(x, y) = static_cast<uint8_t>(pixelValue(test, x, y, noise));
    // Every image reuses these three scratch names, so the copies below must be made before the
    // next call.
    const std::string image = tolvaFuzz::scratchPath("image.pgm");
    const std::string code = tolvaFuzz::scratchPath("image.tolva");
    const std::string model = tolvaFuzz::scratchPath("image.model");
    if (writePGMImage(image.c_str(), &plane) != 0) throw FatalStop{};

    TOLVAImageCodec codec;
    codec.setInputFilename(image.c_str());
    codec.setOutputFilename(code.c_str());
    codec.binaryModeEnabled = true;
    codec.encode();
    // Must follow encode(), which adapts the models being saved.
    if (codec.writeImageCodecModel(model.c_str()) != 0) throw FatalStop{};

    const std::string name = test.name;
    copyFile(image, root / "tolva_fuzz_pgm" / (name + ".pgm"));
    copyFile(code, root / "tolva_fuzz_decode" / (name + ".tolva"));
    copyFile(model, root / "tolva_fuzz_model" / (name + ".model"));
}

// The reader also skips comments and takes any white space between the header numbers, and a
// single blank after the maxval ends the header.
void writeHandMadeImages(const fs::path& root) {
    std::string samples;
    for (int i = 0; i < 8; ++i) {
        // Eight two-byte samples, high byte first, from 0 to 217. At maxval 65535 the 4 x 2 image
        // takes all sixteen bytes, at 255 only the first eight.
        samples += '\0';
        samples += static_cast<char>(i * 31);
    }
    fs::create_directories(root / "tolva_fuzz_pgm");
    std::ofstream(root / "tolva_fuzz_pgm" / "commented.pgm", std::ios::binary)
        << "P5\n# a comment line\n4 2\n# another\n255\n" + samples;
    std::ofstream(root / "tolva_fuzz_pgm" / "blank_after_maxval.pgm", std::ios::binary) << "P5 4 2 65535 " + samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SEED_FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    try {
        for (const TestImage& test : testImages) makeImageSeeds(test, root);
        writeHandMadeImages(root);
        // A codec that has coded nothing saves its starting models. The folder for them exists by
        // now because the loop above created it.
        TOLVAImageCodec fresh;
        if (fresh.writeImageCodecModel((root / "tolva_fuzz_model" / "fresh.model").c_str()) != 0) return 1;
    } catch (const FatalStop&) {
        return 1;
    }
    return 0;
}
