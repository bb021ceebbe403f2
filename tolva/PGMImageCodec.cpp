#include "PGMImageCodec.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>

#include "ArithmeticCoder.h"
#include "OutputFile.h"

namespace {

bool isDigit(int c) { return c >= '0' && c <= '9'; }

bool isWhitespace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// After the maxval's digits: one whitespace byte, then the samples, as Netpbm reads them. Where
// that byte is not a line feed and the next one cannot begin a sample (the first byte of every
// codable sample is 0), the maxval's line goes on, and the samples start after its line feed, as
// this reader has always taken them; so do they after a line that goes on with other characters.
void skipToSamples(std::FILE* file) {
    const int c = std::fgetc(file);
    if (c == '\n' || c == EOF) return;
    if (isWhitespace(c)) {
        const int next = std::fgetc(file);
        std::ungetc(next, file);
        if (next == 0 || next == EOF) return;
    }
    skipLine(file);
}

size_t pixelCount(int32_t width, int32_t height) { return static_cast<size_t>(width) * static_cast<size_t>(height); }

// Header of a readable image: width, height and maxval, or the reason it is not.
enum class HeaderResult { complete, warning, failure };

// Steps shared by both readers up to the first sample: magic, header numbers and
// the rest of the maxval's line. Warnings leave the record without pixels.
template <typename Image>
HeaderResult readHeader(std::FILE* file, Image& image, const char* path, bool skipCommentsAfterMagic,
                        const char* notP5Message) {
    const int first = std::fgetc(file);
    const int second = std::fgetc(file);
    if (first != 'P' || second != '5') {
        // A folder opens but gives no bytes: the reason is the read's, not the magic's.
        if (std::ferror(file))
            std::perror(path);
        else
            std::fprintf(stderr, notP5Message, path);
        return HeaderResult::failure;
    }
    if (skipCommentsAfterMagic) skipComments(file);

    const std::array<int32_t*, 3> fields = {&image.width, &image.height, &image.maxval};
    for (int32_t* field : fields) {
        const int number = readHeaderNumber(file);
        if (number < 0) {
            std::fprintf(stderr, "%s: header number too large.\n", path);
            return HeaderResult::failure;
        }
        *field = number;
        if (number == 0) {
            if (field == &image.maxval)
                std::fprintf(stderr, "%s: Warning! Largest intensity value is 0.\n", path);
            else
                std::fprintf(stderr, "%s: Warning! Image dimension is 0.\n", path);
            return HeaderResult::warning;
        }
    }
    skipToSamples(file);

    if (static_cast<int64_t>(image.width) * image.height > INT32_MAX) {
        std::fprintf(stderr, "%s: image of %d x %d pixels is too large.\n", path, image.width, image.height);
        return HeaderResult::failure;
    }
    return HeaderResult::complete;
}

// The bytes that follow the file's position, when the file is a regular one whose size is known.
// A header that claims more samples than the file holds then fails before any memory is taken
// for them.
[[nodiscard]] std::optional<uint64_t> bytesLeft(std::FILE* file) {
    struct stat status {};
    const long position = std::ftell(file);
    if (position < 0 || fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const auto size = static_cast<uint64_t>(status.st_size);
    return size > static_cast<uint64_t>(position) ? size - static_cast<uint64_t>(position) : 0;
}

// Samples are read this many at a time, so that the buffer of a read is small whatever the
// width a header declares.
constexpr size_t samplesPerRead = size_t{1} << 16;

// Reads the samples two bytes a pixel. The file must hold exactly the samples its header
// declares: one that ends early fails, and so does one with bytes after the last sample, or with a
// sample that the image cannot hold (sampleOf gives none for it). A file of known size is checked
// against the header first; from a pipe the image grows only with the samples that arrive, so a
// header alone never costs the memory of the image it declares.
template <typename Image, typename SampleOf>
int readImage(Image& image, const char* path, std::optional<FileIdentity>* opened, bool skipCommentsAfterMagic,
              const char* notP5Message, SampleOf sampleOf) {
    image.release();
    image.width = image.height = image.maxval = 0;
    const UniqueFile file(std::fopen(path, "rb"));
    if (!file) {
        std::perror(path);
        return -1;
    }
    if (opened) *opened = identityOf(fileno(file.get()));
    const HeaderResult header = readHeader(file.get(), image, path, skipCommentsAfterMagic, notP5Message);
    if (header == HeaderResult::failure) return -1;
    if (header == HeaderResult::warning) return 0;

    const size_t total = pixelCount(image.width, image.height);
    const std::optional<uint64_t> available = bytesLeft(file.get());
    if (available && *available < 2 * static_cast<uint64_t>(total)) {
        std::fprintf(stderr, "%s: file ends before its last sample.\n", path);
        return -1;
    }
    if (available) image.data.reserve(total);
    std::vector<unsigned char> bytes(2 * std::min(total, samplesPerRead));
    bool refusedSample = false;
    while (image.data.size() < total) {
        const size_t count = std::min(total - image.data.size(), samplesPerRead);
        if (std::fread(bytes.data(), 1, 2 * count, file.get()) != 2 * count) {
            std::fprintf(stderr, "%s: file ends before its last sample.\n", path);
            image.release();
            return -1;
        }
        for (size_t i = 0; i < count; ++i) {
            const auto sample = sampleOf(bytes[2 * i], bytes[2 * i + 1]);
            refusedSample = refusedSample || !sample;
            image.data.push_back(sample.value_or(0));
        }
    }
    const uint64_t after = bytesToEnd(file.get());
    if (std::ferror(file.get())) {
        std::perror(path);
    } else if (refusedSample) {
        std::fprintf(stderr, "%s: values above 255 cannot be coded.\n", path);
    } else if (after > 0) {
        std::fprintf(stderr, "%s: %s after the last sample.\n", path, describeTrailingBytes(after).c_str());
    } else {
        return 0;
    }
    image.release();
    return -1;
}

// "P5 %d %d %d\n", then two bytes a sample, into an open output; false (errno set) when a
// write fails.
template <typename Sample, typename BytesOf>
bool writeImageTo(std::FILE* file, int32_t width, int32_t height, int32_t maxval, const std::vector<Sample>& data,
                  BytesOf bytesOf) {
    if (width < 0 || height < 0 || data.size() != pixelCount(width, height)) {
        errno = EINVAL;
        return false;
    }
    bool ok = std::fprintf(file, "P5 %d %d %d\n", width, height, maxval) > 0;
    std::vector<unsigned char> row(2 * static_cast<size_t>(width));
    for (int32_t y = 0; ok && y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) bytesOf(data[pixelCount(width, y) + static_cast<size_t>(x)], &row[2 * x]);
        ok = std::fwrite(row.data(), 1, row.size(), file) == row.size();
    }
    return ok;
}

// Writes and puts the file in place; a write that fails is reported with the path and leaves
// the file at path as it was (or, where it is written in place, partial). 0, or -1.
template <typename Sample, typename BytesOf>
int writeImageFile(OutputFile& file, const char* path, int32_t width, int32_t height, int32_t maxval,
                   const std::vector<Sample>& data, BytesOf bytesOf) {
    bool ok = writeImageTo(file.get(), width, height, maxval, data, bytesOf);
    if (ok) {
        ok = file.commit();
    } else {
        const int error = errno;
        file.discard();
        errno = error;
    }
    if (!ok) {
        std::perror(path);
        return -1;
    }
    return 0;
}

template <typename Sample, typename BytesOf>
int writeImage(const char* path, int32_t width, int32_t height, int32_t maxval, const std::vector<Sample>& data,
               BytesOf bytesOf) {
    OutputFile file;
    if (!file.open(path)) {
        std::fprintf(stderr, "%s: %s\n", path, file.reason().c_str());
        return -1;
    }
    return writeImageFile(file, path, width, height, maxval, data, bytesOf);
}

// A decoded pixel in the program's PGM: a zero byte and the value.
void pixelBytes(uint8_t value, unsigned char* bytes) {
    bytes[0] = 0;
    bytes[1] = value;
}

// Clipped on the right and at the bottom only; every pixel goes through setPixel,
// whose bounds check skips positions left of column 0 or above row 0.
struct Rectangle {
    int64_t x, y, w, h;
};

template <typename Image>
Rectangle clipped(const Image& image, int32_t x, int32_t y, int32_t w, int32_t h) {
    Rectangle r{x, y, w, h};
    if (r.x + r.w > image.width) r.w = image.width - r.x;
    if (r.y + r.h > image.height) r.h = image.height - r.y;
    return r;
}

// Columns and rows of r that lie inside the image, as [begin, end).
int64_t firstInside(int64_t start) { return std::max<int64_t>(start, 0); }

template <typename Image, typename Value>
void fillRectangleOf(Image& image, int32_t x, int32_t y, int32_t w, int32_t h, Value value) {
    const Rectangle r = clipped(image, x, y, w, h);
    for (int64_t row = firstInside(r.y); row < r.y + r.h; ++row)
        for (int64_t column = firstInside(r.x); column < r.x + r.w; ++column)
            image.setPixel(static_cast<int32_t>(column), static_cast<int32_t>(row), value);
}

template <typename Image, typename Value>
void drawRectangleOf(Image& image, int32_t x, int32_t y, int32_t w, int32_t h, Value value) {
    const Rectangle r = clipped(image, x, y, w, h);
    if (r.w <= 0 || r.h <= 0) return;
    const int64_t lastRow = r.y + r.h - 1;
    const int64_t lastColumn = r.x + r.w - 1;
    auto set = [&](int64_t column, int64_t row) {
        if (column >= 0 && row >= 0) image.setPixel(static_cast<int32_t>(column), static_cast<int32_t>(row), value);
    };
    for (int64_t row = firstInside(r.y); row <= lastRow; ++row) {
        if (row == r.y || row == lastRow) {
            for (int64_t column = firstInside(r.x); column <= lastColumn; ++column) set(column, row);
        } else {
            set(r.x, row);
            set(lastColumn, row);
        }
    }
}

// A source position outside the image gives getPixel's -1, stored as setPixel stores it.
template <typename Image>
std::unique_ptr<Image> cropOf(const Image& image, int32_t x, int32_t y, int32_t w, int32_t h) {
    auto result = std::make_unique<Image>();
    result->allocate(std::max(w, 0), std::max(h, 0));
    std::fill(result->data.begin(), result->data.end(), 0);
    const Rectangle r = clipped(image, x, y, w, h);
    for (int64_t row = 0; row < r.h; ++row)
        for (int64_t column = 0; column < r.w; ++column)
            result->setPixel(static_cast<int32_t>(column), static_cast<int32_t>(row),
                             image.getPixel(static_cast<int32_t>(x + column), static_cast<int32_t>(y + row)));
    return result;
}

template <typename Image>
bool inside(const Image& image, int32_t x, int32_t y) {
    return !image.data.empty() && x >= 0 && y >= 0 && x < image.width && y < image.height;
}

template <typename Image>
size_t indexOf(const Image& image, int32_t x, int32_t y) {
    return pixelCount(image.width, y) + static_cast<size_t>(x);
}

}  // namespace

void PGMImage::allocate(int32_t imageWidth, int32_t imageHeight) {
    width = imageWidth;
    height = imageHeight;
    maxval = 65535;
    data.assign(pixelCount(width, height), 0);
}

void PGMImage::release() { std::vector<uint8_t>().swap(data); }

int PGMImage::getPixel(int32_t x, int32_t y) const { return inside(*this, x, y) ? data[indexOf(*this, x, y)] : -1; }

void PGMImage::setPixel(int32_t x, int32_t y, int value) {
    if (inside(*this, x, y)) data[indexOf(*this, x, y)] = static_cast<uint8_t>(value & 0xFF);
}

int PGMImage::readPGM(const char* path, std::optional<FileIdentity>* opened) {
    // A pixel holds the second byte only: a sample whose first byte is not 0 would lose it.
    return readImage(*this, path, opened, true, "%s: not a P5 PGM file.\n",
                     [](unsigned char high, unsigned char value) -> std::optional<uint8_t> {
                         if (high != 0) return std::nullopt;
                         return value;
                     });
}

int PGMImage::writePGM(const char* path) const { return writeImage(path, width, height, maxval, data, pixelBytes); }

void PGMImage::drawRectangle(int32_t x, int32_t y, int32_t w, int32_t h, int value) {
    drawRectangleOf(*this, x, y, w, h, value);
}

void PGMImage::fillRectangle(int32_t x, int32_t y, int32_t w, int32_t h, int value) {
    fillRectangleOf(*this, x, y, w, h, value);
}

std::unique_ptr<PGMImage> PGMImage::crop(int32_t x, int32_t y, int32_t w, int32_t h) const {
    return cropOf(*this, x, y, w, h);
}

std::unique_ptr<PGMImage> PGMImage::clone() const { return std::make_unique<PGMImage>(*this); }

// table[v] = (pixels with values 0..v) x 255 / pixel count, truncated; the
// product is formed in 64 bits so that large images do not overflow it.
void PGMImage::equalizeHistogram() {
    if (data.empty()) return;
    std::array<int64_t, 256> histogram{};
    for (const uint8_t pixel : data) histogram[pixel] += 1;
    const auto total = static_cast<int64_t>(data.size());
    std::array<uint8_t, 256> table{};
    int64_t below = 0;
    for (size_t v = 0; v < table.size(); ++v) {
        below += histogram[v];
        table[v] = static_cast<uint8_t>(below * 255 / total);
    }
    for (uint8_t& pixel : data) pixel = table[pixel];
}

void IntImage::allocate(int32_t imageWidth, int32_t imageHeight) {
    width = imageWidth;
    height = imageHeight;
    maxval = 65535;
    data.assign(pixelCount(width, height), 0);
}

void IntImage::release() { std::vector<int32_t>().swap(data); }

int32_t IntImage::getPixel(int32_t x, int32_t y) const { return inside(*this, x, y) ? data[indexOf(*this, x, y)] : -1; }

void IntImage::setPixel(int32_t x, int32_t y, int32_t value) {
    if (inside(*this, x, y)) data[indexOf(*this, x, y)] = value;
}

// Samples least significant byte first.
int IntImage::readPGM(const char* path) {
    return readImage(*this, path, nullptr, false, "%s: not a P5 PPM file.\n",
                     [](unsigned char low, unsigned char high) { return std::optional<int32_t>(low + 256 * high); });
}

int IntImage::writePGM(const char* path) const {
    return writeImage(path, width, height, maxval, data, [](int32_t value, unsigned char* bytes) {
        bytes[0] = static_cast<unsigned char>(value & 0xFF);
        bytes[1] = static_cast<unsigned char>((value >> 8) & 0xFF);
    });
}

void IntImage::drawRectangle(int32_t x, int32_t y, int32_t w, int32_t h, int32_t value) {
    drawRectangleOf(*this, x, y, w, h, value);
}

void IntImage::fillRectangle(int32_t x, int32_t y, int32_t w, int32_t h, int32_t value) {
    fillRectangleOf(*this, x, y, w, h, value);
}

std::unique_ptr<IntImage> IntImage::crop(int32_t x, int32_t y, int32_t w, int32_t h) const {
    return cropOf(*this, x, y, w, h);
}

std::unique_ptr<IntImage> IntImage::clone() const { return std::make_unique<IntImage>(*this); }

// Comments may begin anywhere, even inside a number: the digits after a comment
// line continue the number begun before it.
int readHeaderNumber(std::FILE* file) {
    int32_t value = 0;
    bool inNumber = false;
    for (;;) {
        if (std::feof(file)) return 0;
        const int c = std::fgetc(file);
        if (c == '#') {
            std::ungetc(c, file);
            skipComments(file);
        } else if (isDigit(c)) {
            const int32_t digit = c - '0';
            if (value > (INT32_MAX - digit) / 10) return -1;
            value = value * 10 + digit;
            inNumber = true;
        } else if (inNumber) {
            std::ungetc(c, file);
            return value;
        }
    }
}

void skipComments(std::FILE* file) {
    int c = std::fgetc(file);
    while (c == '#') {
        skipLine(file);
        c = std::fgetc(file);
    }
    std::ungetc(c, file);
}

void skipLine(std::FILE* file) {
    int c = std::fgetc(file);
    while (c != '\n' && c != EOF) c = std::fgetc(file);
}

// A file that loads with a warning has no pixels to give a plane: a failure here.
std::unique_ptr<PixelPlane> readPGMImage(const char* path) {
    PGMImage image;
    if (image.readPGM(path) != 0 || image.data.empty()) {
        std::fprintf(stderr, "Error: fails to read image from %s.\n", path);
        return nullptr;
    }
    auto plane = std::make_unique<PixelPlane>();
    plane->width = image.width;
    plane->height = image.height;
    plane->data.swap(image.data);
    return plane;
}

int writePGMImage(const char* path, const PixelPlane* plane) {
    if (!plane || plane->width < 0 || plane->height < 0 || plane->data.size() != pixelCount(plane->width, plane->height)) {
        std::fprintf(stderr, "writePGMImage(): image is NULL.\n");
        return -1;
    }
    const int written = writeImage(path, plane->width, plane->height, 255, plane->data, pixelBytes);
    if (written != 0) {
        std::fprintf(stderr, "Error: fails to write image to %s.\n", path);
        return -1;
    }
    return 0;
}

PGMImageDecoder::PGMImageDecoder(const char* name) : ImageDecoder(name) { PGMImageDecoder::loadImage(); }

// A file that cannot be read, loads without pixels (a header warning) or is too
// large for the compressed stream leaves the decoder without an image.
void PGMImageDecoder::loadImage() {
    image = std::make_unique<PGMImage>();
    const bool loaded = image->readPGM(filename.c_str(), &identity) == 0 && !image->data.empty();
    const bool codable = image->width <= maxCodedDimension && image->height <= maxCodedDimension;
    if (loaded && !codable)
        std::fprintf(stderr, "%s: width and height must not exceed %d to be coded.\n", filename.c_str(), maxCodedDimension);
    if (!loaded || !codable) {
        std::fprintf(stderr, "%s: fails to read pgm file.", filename.c_str());
        image.reset();
        width = height = 0;
        return;
    }
    position = 0;
    width = image->width;
    height = image->height;
}

void PGMImageDecoder::begin() { position = 0; }

void PGMImageDecoder::end() { image.reset(); }

// Past the last pixel, or without an image, there is nothing to hand out: 0.
int PGMImageDecoder::readPixel() {
    if (!image || position >= image->data.size()) return 0;
    return image->data[position++];
}

PGMImageEncoder::PGMImageEncoder(const char* name, int32_t imageWidth, int32_t imageHeight)
    : ImageEncoder(name, imageWidth, imageHeight) {
    PGMImageEncoder::createImage();
}

void PGMImageEncoder::createImage() {
    if (width == 0) fatalReport(pgmImageCodecHeaderPath, PGMImageCodecHeaderLine::widthIsZero, "Image width is 0");
    if (height == 0) fatalReport(pgmImageCodecHeaderPath, PGMImageCodecHeaderLine::heightIsZero, "Image height is 0");
    if (width < 0 || height < 0 || width > maxCodedDimension || height > maxCodedDimension)
        fatalError("Image size is outside 1.." + std::to_string(maxCodedDimension));
    // Nothing is reserved: the pixels grow as they are decoded (doubling their room), since a
    // short damaged stream may declare a large image and then fail.
    image = std::make_unique<PGMImage>();
    image->width = width;
    image->height = height;
    image->maxval = 65535;
    position = 0;
}

void PGMImageEncoder::openOutput(std::optional<FileIdentity> input) {
    if (!output.open(filename.c_str(), input)) fatalError(filename + ": " + output.reason());
}

void PGMImageEncoder::begin() { position = 0; }

// A decoded image that cannot be written ends the run with status 1. Pixels never written
// stay 0.
void PGMImageEncoder::end() {
    if (!image) return;
    if (!output) openOutput(std::nullopt);
    image->data.resize(pixelCount(width, height));
    const int written = writeImageFile(output, filename.c_str(), width, height, image->maxval, image->data, pixelBytes);
    image.reset();
    if (written != 0) exitWithFailure();
}

// The pixels grow a row at a time, so a pixel inside the rows already there costs one check.
void PGMImageEncoder::writePixel(int value) {
    if (!image) return;
    if (position >= image->data.size()) {
        const size_t total = pixelCount(width, height);
        if (position >= total) return;
        image->data.resize(std::min(total, position + static_cast<size_t>(width)));
    }
    image->data[position++] = static_cast<uint8_t>(value & 0xFF);
}
