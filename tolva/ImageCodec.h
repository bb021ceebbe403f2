// The image-codec framework: a codec drives an encode or a decode run over a
// pixel source (ImageDecoder) and a pixel sink (ImageEncoder) and scans the image
// in raster order, handing each pixel to the operations of its position class.
#ifndef TOLVA_IMAGE_CODEC_H
#define TOLVA_IMAGE_CODEC_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The source path and line numbers that this header's fatal reports carry; they
// are part of the messages, not the lines of this file.
inline constexpr const char* imageCodecHeaderPath = "tolva/ImageCodec.h";
namespace ImageCodecHeaderLine {
inline constexpr int encoderWithoutFilename = 71;
inline constexpr int decoderWithoutFilename = 103;
inline constexpr int inputFilenameMissing = 149;
inline constexpr int outputFilenameMissing = 157;
}  // namespace ImageCodecHeaderLine

// A row-major plane of samples, index x + y * width.
template <typename Sample>
struct Plane {
    Plane() = default;
    Plane(int32_t planeWidth, int32_t planeHeight)
        : data(static_cast<size_t>(planeWidth) * static_cast<size_t>(planeHeight)),
          width(planeWidth),
          height(planeHeight) {}

    // A plane of planeWidth x planeHeight samples without any row yet. Nothing is reserved
    // for the rows to come: the memory follows the rows that growToRows adds.
    void startRows(int32_t planeWidth, int32_t planeHeight) {
        width = planeWidth;
        height = planeHeight;
        std::vector<Sample>().swap(data);
    }
    // Zeroed samples up to the end of row rows - 1; the storage at least doubles each time it
    // grows, so the copies it takes stay proportional to the samples.
    void growToRows(int32_t rows) { data.resize(static_cast<size_t>(rows) * static_cast<size_t>(width)); }

    Sample& at(int32_t x, int32_t y) { return data[static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(width)]; }
    Sample at(int32_t x, int32_t y) const { return data[static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(width)]; }

    std::vector<Sample> data;
    int32_t width = 0;
    int32_t height = 0;
};
using PixelPlane = Plane<uint8_t>;
using ErrorPlane = Plane<int16_t>;

// Pixel source of a run: begin, readPixel once a pixel in raster order, end.
class ImageDecoder {
public:
    // A missing file name (null) is fatal.
    explicit ImageDecoder(const char* name);
    virtual ~ImageDecoder() = default;
    ImageDecoder(const ImageDecoder&) = delete;
    ImageDecoder& operator=(const ImageDecoder&) = delete;

    virtual void begin() = 0;
    virtual void end() = 0;
    virtual int readPixel() = 0;

    int32_t width = 0;
    int32_t height = 0;
    std::string filename;
};

// Pixel sink of a run: begin, writePixel once a pixel in raster order, end.
class ImageEncoder {
public:
    // A missing file name (null) is fatal.
    ImageEncoder(const char* name, int32_t imageWidth, int32_t imageHeight);
    virtual ~ImageEncoder() = default;
    ImageEncoder(const ImageEncoder&) = delete;
    ImageEncoder& operator=(const ImageEncoder&) = delete;

    virtual void begin() = 0;
    virtual void end() = 0;
    virtual void writePixel(int value) = 0;

    int32_t width = 0;
    int32_t height = 0;
    std::string filename;
};

// The learnt statistics of a codec.
class ImageCodecModel {
public:
    virtual ~ImageCodecModel() = default;
};

// A codec owns one run at a time: its file names, its two image coders and the
// planes of the scan. Subclasses create the coders and code the pixels.
class ImageCodec {
public:
    ImageCodec() = default;
    virtual ~ImageCodec();
    ImageCodec(const ImageCodec&) = delete;
    ImageCodec& operator=(const ImageCodec&) = delete;

    // A missing name (null) is fatal; otherwise the name replaces the previous one.
    void setInputFilename(const char* name);
    void setOutputFilename(const char* name);
    // Loads referenceFilename into referenceImage; every failure is fatal.
    PixelPlane* readReferenceImage();

    virtual int encode();
    virtual int decode();
    virtual void printStatistics();
    virtual int writeImageCodecModel(const char* filename);
    virtual int readImageCodecModel(const char* filename);
    virtual void initEncoder();
    virtual void initDecoder();
    virtual void postEncode();
    virtual void postDecode();
    virtual void encodeImage();
    virtual void decodeImage();

    // Position classes, in scan order. The defaults pass the pixel on to the more
    // general class through the virtual operations, in the end to Interior.
    virtual int predictOrigin();
    virtual void encodeOrigin();
    virtual void decodeOrigin();
    virtual int predictRow0Col1();
    virtual void encodeRow0Col1();
    virtual void decodeRow0Col1();
    virtual int predictRow0(int x);
    virtual void encodeRow0(int x);
    virtual void decodeRow0(int x);
    virtual int predictRow1Col0();
    virtual void encodeRow1Col0();
    virtual void decodeRow1Col0();
    virtual int predictRow1Col1();
    virtual void encodeRow1Col1();
    virtual void decodeRow1Col1();
    virtual int predictRow1(int x);
    virtual void encodeRow1(int x);
    virtual void decodeRow1(int x);
    virtual int predictRow1NextToLast();
    virtual void encodeRow1NextToLast();
    virtual void decodeRow1NextToLast();
    virtual int predictRow1Last();
    virtual void encodeRow1Last();
    virtual void decodeRow1Last();
    virtual int predictCol0(int y);
    virtual void encodeCol0(int y);
    virtual void decodeCol0(int y);
    virtual int predictCol1(int y);
    virtual void encodeCol1(int y);
    virtual void decodeCol1(int y);
    virtual int predictInterior(int x, int y) = 0;
    virtual void encodeInterior(int x, int y) = 0;
    virtual void decodeInterior(int x, int y) = 0;
    virtual int predictNextToLastCol(int y);
    virtual void encodeNextToLastCol(int y);
    virtual void decodeNextToLastCol(int y);
    virtual int predictLastCol(int y);
    virtual void encodeLastCol(int y);
    virtual void decodeLastCol(int y);

    const std::optional<std::string>& getInputFilename() const { return inputFilename; }
    const std::optional<std::string>& getOutputFilename() const { return outputFilename; }

protected:
    std::unique_ptr<ImageEncoder> imageEncoder;
    std::unique_ptr<ImageDecoder> imageDecoder;
    std::optional<std::string> inputFilename;
    std::optional<std::string> outputFilename;
    // No operation of the program sets it; readReferenceImage reads it.
    std::optional<std::string> referenceFilename;
    std::unique_ptr<PixelPlane> pixels;
    std::unique_ptr<ErrorPlane> errors;
    std::unique_ptr<PixelPlane> referenceImage;
    int levels = 256;
    int prediction = 0;

private:
    enum class ScanKind { encoding, decoding };
    void scanImage(ScanKind kind);
    int decoderWidth() const;
};

// Command-line options of the form "-name value".
class ArgumentList {
public:
    ArgumentList(int argc, const char* const* argv);

    bool hasOption(const char* name) const;
    bool getString(const char* name, std::string& destination) const;
    bool getInt(const char* name, int& destination) const;
    bool getFloat(const char* name, float& destination) const;
    bool getDouble(const char* name, double& destination) const;

private:
    const std::string* valueOf(const char* name) const;

    int count = 0;
    std::vector<std::string> arguments;
};

// Writes each text of a list ended by a null entry to standard error, one a line.
void printStringList(const char* const* list);

#endif
