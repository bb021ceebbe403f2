/*
 * Runs a whole encoding or decoding pass and leaves the work on single pixels to hooks. encode and
 * decode check the file names, call an init hook, require both an imageEncoder and an
 * imageDecoder, and put the scan between their begin and end calls. scanImage serves both
 * directions, so pixels are visited and predictions clamped in the same way in each. For every
 * pixel it stores the prediction first and then calls the encode or decode hook for that position;
 * the default border hooks fall back on more general ones. The last part looks up command-line
 * options and their values.
 */
#include "ImageCodec.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "ArithmeticCoder.h"
#include "PGMImageCodec.h"

namespace {

// The source path and line numbers that this file's fatal reports carry.
constexpr const char* imageCodecSourcePath = "tolva/ImageCodec.cpp";
namespace line {
// These numbers are printed as part of the messages. They do not follow the position of the
// checks, so moving code here leaves the reports unchanged.
constexpr int referenceFilenameMissing = 46;
constexpr int referenceWithoutDecoder = 47;
constexpr int referenceUnreadable = 52;
constexpr int referenceSizeDiffers = 54;
constexpr int encodeInputMissing = 73;
constexpr int encodeOutputMissing = 74;
constexpr int encodeWithoutEncoder = 78;
constexpr int encodeWithoutDecoder = 79;
constexpr int decodeInputMissing = 113;
constexpr int decodeOutputMissing = 114;
constexpr int decodeWithoutEncoder = 118;
constexpr int decodeWithoutDecoder = 119;
}  // namespace line

// The null test has to come before the conversion, as a std::string cannot be built from a null
// pointer. headerLine lets the report name the caller's place instead of this one.
std::string copyOfName(const char* name, int headerLine) {
    if (!name) fatalReport(imageCodecHeaderPath, headerLine, "NULL pointer!");
    return name;
}

// A minus sign followed by exactly the option name.
bool isOption(const std::string& argument, const char* name) { return argument == std::string("-") + name; }

// Brings a value into 0..levels - 1: with 256 levels, -3 becomes 0 and 300 becomes 255.
int clampToLevels(int value, int levels) {
    if (value < 0) return 0;
    if (value >= levels) return levels - 1;
    return value;
}

}  // namespace

ImageDecoder::ImageDecoder(const char* name)
    : filename(copyOfName(name, ImageCodecHeaderLine::decoderWithoutFilename)) {}

ImageEncoder::ImageEncoder(const char* name, int32_t imageWidth, int32_t imageHeight)
    : width(imageWidth), height(imageHeight), filename(copyOfName(name, ImageCodecHeaderLine::encoderWithoutFilename)) {}

// The explicit resets release the encoder before the decoder, whatever the order in which the
// members are declared.
ImageCodec::~ImageCodec() {
    imageEncoder.reset();
    imageDecoder.reset();
}

void ImageCodec::setInputFilename(const char* name) {
    inputFilename = copyOfName(name, ImageCodecHeaderLine::inputFilenameMissing);
}

void ImageCodec::setOutputFilename(const char* name) {
    outputFilename = copyOfName(name, ImageCodecHeaderLine::outputFilenameMissing);
}

// Needs an imageDecoder whose width and height are already known, since the reference is compared
// with them. The plane stays owned by referenceImage, so the returned pointer is good only until
// the next call replaces it.
PixelPlane* ImageCodec::readReferenceImage() {
    if (!referenceFilename)
        fatalReport(imageCodecSourcePath, line::referenceFilenameMissing, "Reference image filename has not been specified.");
    if (!imageDecoder)
        fatalReport(imageCodecSourcePath, line::referenceWithoutDecoder, "Image decoder has not yet been initialize.");
    // Dropping the old plane before the read avoids holding two reference images in memory at
    // once.
    referenceImage.reset();
    referenceImage = readPGMImage(referenceFilename->c_str());
    if (!referenceImage) fatalReport(imageCodecSourcePath, line::referenceUnreadable, "Fail to read reference image.");
    if (referenceImage->width != imageDecoder->width || referenceImage->height != imageDecoder->height)
        fatalReport(imageCodecSourcePath, line::referenceSizeDiffers,
                    "Input image and reference image have difference dimension.");
    return referenceImage.get();
}

int ImageCodec::encode() {
    if (!inputFilename) fatalReport(imageCodecSourcePath, line::encodeInputMissing, "Input filename has not been specified.");
    if (!outputFilename)
        fatalReport(imageCodecSourcePath, line::encodeOutputMissing, "Output filename has not been specified.");
    // The hook must leave both objects in place. Encoding needs imageDecoder too, because
    // scanImage takes the image size from it.
    initEncoder();
    if (!imageEncoder) fatalReport(imageCodecSourcePath, line::encodeWithoutEncoder, "ImageEncoder is NULL");
    if (!imageDecoder) fatalReport(imageCodecSourcePath, line::encodeWithoutDecoder, "ImageDecoder is NULL");
    imageEncoder->begin();
    imageDecoder->begin();
    encodeImage();
    // The end calls run in the reverse order of the begin calls, and postEncode comes after both.
    // The checks above do not return on failure, so a return from here means 0.
    imageDecoder->end();
    imageEncoder->end();
    postEncode();
    return 0;
}

int ImageCodec::decode() {
    if (!inputFilename) fatalReport(imageCodecSourcePath, line::decodeInputMissing, "Input filename has not been specified.");
    if (!outputFilename)
        fatalReport(imageCodecSourcePath, line::decodeOutputMissing, "Output filename has not been specified.");
    initDecoder();
    if (!imageEncoder) fatalReport(imageCodecSourcePath, line::decodeWithoutEncoder, "ImageEncoder is NULL");
    if (!imageDecoder) fatalReport(imageCodecSourcePath, line::decodeWithoutDecoder, "ImageDecoder is NULL");
    imageEncoder->begin();
    // scanImage reads width and height only after this call, so a begin that sets them is still in
    // time.
    imageDecoder->begin();
    decodeImage();
    // The compressed file is closed first; the PGM file is written after it.
    imageDecoder->end();
    imageEncoder->end();
    postDecode();
    return 0;
}

void ImageCodec::printStatistics() {}

// This default and the one for reading report on standard error and return -1 instead of stopping
// the program, so the caller decides how to go on.
int ImageCodec::writeImageCodecModel(const char*) {
    std::fprintf(stderr, "Subclass needs to implement writeImageCodecModel(char *)\n");
    return -1;
}

int ImageCodec::readImageCodecModel(const char*) {
    std::fprintf(stderr, "Subclass needs to implement readImageCodecModel(char *)\n");
    return -1;
}

// The empty versions create nothing: encode and decode then go on only if both objects were set
// before.
void ImageCodec::initEncoder() {}
void ImageCodec::initDecoder() {}
void ImageCodec::postEncode() {}
void ImageCodec::postDecode() {}

void ImageCodec::encodeImage() { scanImage(ScanKind::encoding); }
void ImageCodec::decodeImage() { scanImage(ScanKind::decoding); }

// Raster order, each pixel by its position class: row 0, then row 1 (when there
// is one), then the rows below with the border columns 0, 1 and width - 1.
void ImageCodec::scanImage(ScanKind kind) {
    // Without a decoder there is no image size; the planes of an earlier scan stay as they were.
    if (!imageDecoder) return;
    const int width = imageDecoder->width;
    const int height = imageDecoder->height;
    // The planes gain each row as the scan reaches it: a damaged stream that declares a large
    // image and ends early costs only the rows decoded.
    pixels = std::make_unique<PixelPlane>();
    errors = std::make_unique<ErrorPlane>();
    pixels->startRows(width, height);
    errors->startRows(width, height);
    // Must run before the first pixel of a row is predicted or coded. growToRows gets a number of
    // rows, not an index, so reaching row 0 asks for 1.
    auto reachRow = [&](int y) {
        pixels->growToRows(y + 1);
        errors->growToRows(y + 1);
    };

    const bool encoding = kind == ScanKind::encoding;
    // The predict hook runs while the arguments are evaluated, so prediction is set before either
    // operation starts. Of the two operations passed in, just one is called. Clamping here, for
    // both directions alike, lets the decoder arrive at the encoder's prediction.
    auto code = [&](int predicted, auto encodeOperation, auto decodeOperation) {
        prediction = clampToLevels(predicted, levels);
        if (encoding)
            encodeOperation();
        else
            decodeOperation();
    };

    reachRow(0);
    code(predictOrigin(), [&] { encodeOrigin(); }, [&] { decodeOrigin(); });
    code(predictRow0Col1(), [&] { encodeRow0Col1(); }, [&] { decodeRow0Col1(); });
    // Row 0 has no hooks for its right border, so this loop runs through to the last column.
    for (int x = 2; x < width; ++x) code(predictRow0(x), [&] { encodeRow0(x); }, [&] { decodeRow0(x); });

    if (height > 1) {
        reachRow(1);
        code(predictRow1Col0(), [&] { encodeRow1Col0(); }, [&] { decodeRow1Col0(); });
        code(predictRow1Col1(), [&] { encodeRow1Col1(); }, [&] { decodeRow1Col1(); });
        // Stops before the two right border columns, which have hooks of their own. With width 6
        // it covers columns 2 and 3, between 0, 1 and 4, 5; with width 4 it is empty.
        for (int x = 2; x < width - 2; ++x) code(predictRow1(x), [&] { encodeRow1(x); }, [&] { decodeRow1(x); });
        code(predictRow1NextToLast(), [&] { encodeRow1NextToLast(); }, [&] { decodeRow1NextToLast(); });
        code(predictRow1Last(), [&] { encodeRow1Last(); }, [&] { decodeRow1Last(); });
    }

    // Pixels within a row are coded strictly from left to right, so a predict hook may use the
    // rows above and the columns already passed, but nothing later.
    for (int y = 2; y < height; ++y) {
        reachRow(y);
        code(predictCol0(y), [&] { encodeCol0(y); }, [&] { decodeCol0(y); });
        code(predictCol1(y), [&] { encodeCol1(y); }, [&] { decodeCol1(y); });
        for (int x = 2; x < width - 2; ++x)
            code(predictInterior(x, y), [&] { encodeInterior(x, y); }, [&] { decodeInterior(x, y); });
        code(predictNextToLastCol(y), [&] { encodeNextToLastCol(y); }, [&] { decodeNextToLastCol(y); });
        code(predictLastCol(y), [&] { encodeLastCol(y); }, [&] { decodeLastCol(y); });
    }
}

// scanImage calls no hook when there is no decoder, so the 0 can reach only callers outside the
// scan.
int ImageCodec::decoderWidth() const { return imageDecoder ? imageDecoder->width : 0; }

// Defaults pass a position on to the next more general hook: the origin goes to predictRow0(0) and
// from there to predictInterior(0, 0). Replacing the row 0 hook therefore also covers columns 0
// and 1, unless those are replaced too. The encode and decode hooks follow the same path
// separately, so replacing one of the three leaves the other two on the general version.
int ImageCodec::predictOrigin() { return predictRow0(0); }
void ImageCodec::encodeOrigin() { encodeRow0(0); }
void ImageCodec::decodeOrigin() { decodeRow0(0); }
int ImageCodec::predictRow0Col1() { return predictRow0(1); }
void ImageCodec::encodeRow0Col1() { encodeRow0(1); }
void ImageCodec::decodeRow0Col1() { decodeRow0(1); }
int ImageCodec::predictRow0(int x) { return predictInterior(x, 0); }
void ImageCodec::encodeRow0(int x) { encodeInterior(x, 0); }
void ImageCodec::decodeRow0(int x) { decodeInterior(x, 0); }
int ImageCodec::predictRow1Col0() { return predictRow1(0); }
void ImageCodec::encodeRow1Col0() { encodeRow1(0); }
void ImageCodec::decodeRow1Col0() { decodeRow1(0); }
int ImageCodec::predictRow1Col1() { return predictRow1(1); }
void ImageCodec::encodeRow1Col1() { encodeRow1(1); }
void ImageCodec::decodeRow1Col1() { decodeRow1(1); }
// Here the row 1 hooks join the interior ones. Interior hooks that serve as the fallback must cope
// with positions that lack neighbours above, to the left or to the right.
int ImageCodec::predictRow1(int x) { return predictInterior(x, 1); }
void ImageCodec::encodeRow1(int x) { encodeInterior(x, 1); }
void ImageCodec::decodeRow1(int x) { decodeInterior(x, 1); }
// Counted from the right edge: with width 10 this is column 8, and the last column is 9.
int ImageCodec::predictRow1NextToLast() { return predictRow1(decoderWidth() - 2); }
void ImageCodec::encodeRow1NextToLast() { encodeRow1(decoderWidth() - 2); }
void ImageCodec::decodeRow1NextToLast() { decodeRow1(decoderWidth() - 2); }
int ImageCodec::predictRow1Last() { return predictRow1(decoderWidth() - 1); }
void ImageCodec::encodeRow1Last() { encodeRow1(decoderWidth() - 1); }
void ImageCodec::decodeRow1Last() { decodeRow1(decoderWidth() - 1); }
// The column hooks go straight to the interior ones with their row, with no shared hook between as
// in rows 0 and 1.
int ImageCodec::predictCol0(int y) { return predictInterior(0, y); }
void ImageCodec::encodeCol0(int y) { encodeInterior(0, y); }
void ImageCodec::decodeCol0(int y) { decodeInterior(0, y); }
int ImageCodec::predictCol1(int y) { return predictInterior(1, y); }
void ImageCodec::encodeCol1(int y) { encodeInterior(1, y); }
void ImageCodec::decodeCol1(int y) { decodeInterior(1, y); }
int ImageCodec::predictNextToLastCol(int y) { return predictInterior(decoderWidth() - 2, y); }
void ImageCodec::encodeNextToLastCol(int y) { encodeInterior(decoderWidth() - 2, y); }
void ImageCodec::decodeNextToLastCol(int y) { decodeInterior(decoderWidth() - 2, y); }
int ImageCodec::predictLastCol(int y) { return predictInterior(decoderWidth() - 1, y); }
void ImageCodec::encodeLastCol(int y) { encodeInterior(decoderWidth() - 1, y); }
void ImageCodec::decodeLastCol(int y) { decodeInterior(decoderWidth() - 1, y); }

// A null entry still takes a place, so positions match argv and count equals the number of stored
// strings.
ArgumentList::ArgumentList(int argc, const char* const* argv) : count(argc) {
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
}

// Starts at 1 to skip the program name and, unlike valueOf, also looks at the last argument.
bool ArgumentList::hasOption(const char* name) const {
    for (int i = 1; i < count; ++i) {
        if (isOption(arguments[i], name))
            return true;
    }
    return false;
}

// The argument after the first "-name" among all but the last argument.
const std::string* ArgumentList::valueOf(const char* name) const {
    // Stopping one early guarantees that arguments[i + 1] exists. For "prog in -q 5" the name q
    // yields "5"; for "prog in -q" it yields null although hasOption finds it. The value is not
    // examined, so it may itself look like an option. The pointer refers to an element of this
    // list.
    for (int i = 1; i < count - 1; ++i) {
        if (isOption(arguments[i], name))
            return &arguments[i + 1];
    }
    return nullptr;
}

// The getters leave destination alone when the option is absent, so a caller can preset a default.
bool ArgumentList::getString(const char* name, std::string& destination) const {
    const std::string* value = valueOf(name);
    if (!value) return false;
    destination = *value;
    return true;
}

// strtol rather than atoi: the same prefix rule, without undefined overflow.
bool ArgumentList::getInt(const char* name, int& destination) const {
    const std::string* value = valueOf(name);
    if (!value) return false;
    const long parsed = std::strtol(value->c_str(), nullptr, 10);
    // Where long is wider than int, the limits matter: 3000000000 becomes INT_MAX instead of
    // wrapping. Text without leading digits gives 0 and still counts as found.
    destination = parsed > INT_MAX ? INT_MAX : parsed < INT_MIN ? INT_MIN : static_cast<int>(parsed);
    return true;
}

bool ArgumentList::getFloat(const char* name, float& destination) const {
    const std::string* value = valueOf(name);
    if (!value) return false;
    // Takes the longest numeric prefix, so "0.5x" gives 0.5 and plain text gives 0, again with
    // true as the result.
    destination = std::strtof(value->c_str(), nullptr);
    return true;
}

bool ArgumentList::getDouble(const char* name, double& destination) const {
    const std::string* value = valueOf(name);
    if (!value) return false;
    destination = std::strtod(value->c_str(), nullptr);
    return true;
}

// The list has no length and must end with a null pointer; a null list prints nothing.
void printStringList(const char* const* list) {
    if (!list) return;
    for (; *list; ++list) std::fprintf(stderr, "%s\n", *list);
}
