// PGM images as this program reads and writes them, and the image coders that
// connect PGM files to the framework: a binary "P5" file with two bytes a sample,
// of which the second carries the 8-bit pixel value.
#ifndef TOLVA_PGM_IMAGE_CODEC_H
#define TOLVA_PGM_IMAGE_CODEC_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "ImageCodec.h"
#include "OutputFile.h"

// The source path and line numbers that this header's fatal reports carry.
inline constexpr const char* pgmImageCodecHeaderPath = "tolva/PGMImageCodec.h";
namespace PGMImageCodecHeaderLine {
inline constexpr int widthIsZero = 41;
inline constexpr int heightIsZero = 42;
}  // namespace PGMImageCodecHeaderLine

// Width and height that the compressed stream carries exactly (16-bit raw values
// in 32-bit arithmetic); larger images are refused when encoding.
inline constexpr int32_t maxCodedDimension = 32766;

// An 8-bit image; data is empty when there are no pixels.
class PGMImage {
public:
    void allocate(int32_t imageWidth, int32_t imageHeight);
    void release();
    int getPixel(int32_t x, int32_t y) const;
    void setPixel(int32_t x, int32_t y, int value);
    // 0 on success and after a warning (zero size or maxval, no pixels), -1 on failure. The
    // identity of the file read goes to `opened` when one is given.
    int readPGM(const char* path, std::optional<FileIdentity>* opened = nullptr);
    int writePGM(const char* path) const;
    void drawRectangle(int32_t x, int32_t y, int32_t w, int32_t h, int value);
    void fillRectangle(int32_t x, int32_t y, int32_t w, int32_t h, int value);
    std::unique_ptr<PGMImage> crop(int32_t x, int32_t y, int32_t w, int32_t h) const;
    std::unique_ptr<PGMImage> clone() const;
    void equalizeHistogram();

    std::vector<uint8_t> data;
    int32_t width = 0;
    int32_t height = 0;
    int32_t maxval = 0;
};

// The same record with 32-bit samples, stored in files least significant byte first.
class IntImage {
public:
    void allocate(int32_t imageWidth, int32_t imageHeight);
    void release();
    int32_t getPixel(int32_t x, int32_t y) const;
    void setPixel(int32_t x, int32_t y, int32_t value);
    int readPGM(const char* path);
    int writePGM(const char* path) const;
    void drawRectangle(int32_t x, int32_t y, int32_t w, int32_t h, int32_t value);
    void fillRectangle(int32_t x, int32_t y, int32_t w, int32_t h, int32_t value);
    std::unique_ptr<IntImage> crop(int32_t x, int32_t y, int32_t w, int32_t h) const;
    std::unique_ptr<IntImage> clone() const;

    std::vector<int32_t> data;
    int32_t width = 0;
    int32_t height = 0;
    int32_t maxval = 0;
};

// Header readers. readHeaderNumber gives the next decimal number, 0 at the end of
// the file, and -1 for a number too large for 32 bits.
int readHeaderNumber(std::FILE* file);
void skipComments(std::FILE* file);
void skipLine(std::FILE* file);

// Loads a PGM into a new plane; none on failure.
std::unique_ptr<PixelPlane> readPGMImage(const char* path);
// Writes the plane with maxval 255; 0, or -1.
int writePGMImage(const char* path, const PixelPlane* plane);

// Pixel source of an encode run: holds the whole input image from its creation.
class PGMImageDecoder : public ImageDecoder {
public:
    explicit PGMImageDecoder(const char* name);

    void begin() override;
    void end() override;
    int readPixel() override;
    virtual void loadImage();

    // False when the file could not be read, had no pixels or is too large to code
    // (the reason is on standard error already); the run must then stop.
    bool hasImage() const { return image != nullptr; }
    // The file the image came from, which the run's output may not replace.
    std::optional<FileIdentity> inputIdentity() const { return identity; }

private:
    std::unique_ptr<PGMImage> image;
    size_t position = 0;
    std::optional<FileIdentity> identity;
};

// Pixel sink of a decode run: collects the pixels and writes the file at the end.
class PGMImageEncoder : public ImageEncoder {
public:
    PGMImageEncoder(const char* name, int32_t imageWidth, int32_t imageHeight);

    // Opens the output file, before any pixel is decoded; a refusal (the run's input among
    // them) ends the run with the reason. end() opens it when nothing has before.
    void openOutput(std::optional<FileIdentity> input);
    void begin() override;
    void end() override;
    void writePixel(int value) override;
    virtual void createImage();

private:
    std::unique_ptr<PGMImage> image;
    size_t position = 0;
    OutputFile output;
};

#endif
