// The context-modelling greyscale codec: border pixels by the median predictor,
// interior pixels by a binary mode for areas of at most two grey values or else by
// a gradient-adjusted prediction with error-energy and texture contexts, bias
// cancellation by error feedback, and an escape chain over eight adaptive models.
//
// Everything computes in 32-bit signed integers; every division of a value that
// can be negative truncates toward zero, as C++ does, and that is part of the
// stream format.
#ifndef TOLVA_TOLVA_IMAGE_CODEC_H
#define TOLVA_TOLVA_IMAGE_CODEC_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "AdaptiveModel.h"
#include "ArithmeticCoder.h"
#include "ImageCodec.h"
#include "PGMImageCodec.h"

// ---------------------------------------------------------------------------
// Prediction and context formation over the causal neighbourhood of a pixel.

// The neighbours of the pixel at (x, y): W = (x-1, y), WW = (x-2, y),
// N = (x, y-1), NN = (x, y-2), NW = (x-1, y-1), NE = (x+1, y-1), NNE = (x+1, y-2).
struct Neighbourhood {
    int32_t W = 0;
    int32_t WW = 0;
    int32_t N = 0;
    int32_t NN = 0;
    int32_t NW = 0;
    int32_t NE = 0;
    int32_t NNE = 0;
};

// Reads the seven neighbours; valid for 2 <= x <= width - 2 and y >= 2.
Neighbourhood neighboursOf(const PixelPlane& plane, int32_t x, int32_t y);

// MED(W, N, NW): the median of W, N and W + N - NW; the first rule wins ties.
int32_t medianPrediction(int32_t W, int32_t N, int32_t NW);

struct GradientPrediction {
    int32_t dh = 0;          // horizontal gradient
    int32_t dv = 0;          // vertical gradient
    int32_t prediction = 0;  // not clamped: -63..318
};
GradientPrediction gradientAdjustedPrediction(const Neighbourhood& nb);

// Bit k set when the k-th of N, W, NW, NE, NN, WW, 2N-NN, 2W-WW is below p.
int32_t textureBits(const Neighbourhood& nb, int32_t prediction);

// The error energy D = dh + dv + |eW| + |eN| quantised to the levels 0..7.
int32_t energyLevel(int32_t energy);

// The binary-mode context of a neighbourhood: 0..31, or -1 when the neighbours
// N, NW, NE, WW, NN take more than one value besides W. s1 is W; s2 the other value.
struct BinaryContext {
    int32_t context = -1;
    int32_t s1 = 0;
    int32_t s2 = 0;
};
BinaryContext binaryContextOf(const Neighbourhood& nb);

// Folds a prediction error into a symbol 0..levels-1, one to one for every
// prediction: errors within reach of both ends alternate +1, -1, +2, -2, ...
// (sign reversed first when flip is set), the rest follow in order of size.
int remapError(bool flip, int levels, int error, int prediction);
int unmapError(bool flip, int levels, int symbol, int prediction);

// Sizes the scan's position classes cover without overlap, and that the stream's
// 16-bit raw values carry exactly.
bool codableImageSize(int32_t width, int32_t height);

// ---------------------------------------------------------------------------
// Bias cancellation: the running sum and count of the errors in each of the 1024
// bias contexts (1025 entries; the last is never reached by coding).
class BiasTable {
public:
    static constexpr int32_t capacity = 1025;
    static constexpr int32_t standardLimit = 128;

    BiasTable();

    void reset();
    // The mean error of context c rounded as (S + (N >> 1)) / N, 0 while empty.
    int32_t correction(int32_t c) const;
    // Adds one error; a count that reaches the limit is halved with its sum.
    void update(int32_t c, int32_t error);

    // size, limit, sums[0..size-1], counts[0..size-1] as little-endian 32-bit.
    int writeToStream(std::FILE* file) const;
    // All or nothing: a short or invalid table leaves this one unchanged; -1.
    int readFromStream(std::FILE* file);
    int writeToFile(const char* path) const;
    int readFromFile(const char* path);

    int32_t limit = standardLimit;
    int32_t size = capacity;
    std::vector<int32_t> sums;    // capacity entries, never reallocated
    std::vector<int32_t> counts;  // capacity entries, never reallocated

private:
    enum class ReadResult { complete, shortFile, invalid };
    ReadResult readContent(std::FILE* file);
};

// ---------------------------------------------------------------------------
// The model set: eight continuous-mode models linked by the escape chain, and
// 32 three-symbol binary-mode models indexed by the binary context.
class TOLVAEntropyModel : public ImageCodecModel {
public:
    static constexpr int32_t standardContinuousCount = 8;
    static constexpr int32_t standardBinaryCount = 32;
    static constexpr int32_t binarySymbols = 3;

    TOLVAEntropyModel();
    ~TOLVAEntropyModel() override;

    void resetModels();
    std::unique_ptr<TOLVAEntropyModel> clone() const;

    virtual int writeToFile(const char* path);
    virtual int readFromFile(const char* path);
    virtual int writeToStream(std::FILE* file);
    // Model by model; a model that is short, broken or of another symbol count
    // than this set's ends the read with -1 and is not taken over.
    virtual int readFromStream(std::FILE* file);

    int32_t escapeSymbol(int32_t model) const { return alphabetSizes[static_cast<size_t>(model)] - 1; }
    AdaptiveModel& continuousModel(int32_t i) { return continuousModels[static_cast<size_t>(i)]; }
    const AdaptiveModel& continuousModel(int32_t i) const { return continuousModels[static_cast<size_t>(i)]; }
    BinaryModeModel& binaryModel(int32_t i) { return binaryModels[static_cast<size_t>(i)]; }
    const BinaryModeModel& binaryModel(int32_t i) const { return binaryModels[static_cast<size_t>(i)]; }

    int32_t continuousCount = standardContinuousCount;
    std::vector<int32_t> alphabetSizes;
    int32_t binaryCount = standardBinaryCount;

private:
    std::unique_ptr<AdaptiveModel[]> continuousModels;
    std::unique_ptr<BinaryModeModel[]> binaryModels;
};

// ---------------------------------------------------------------------------
// The compressed-stream side of a run: an image coder of the framework that is at
// once the arithmetic coder, coding with the codec's model set.

class TOLVAImageEncoder : public ImageEncoder, public ArithmeticEncoder {
public:
    TOLVAImageEncoder(const char* name, int32_t imageWidth, int32_t imageHeight);

    // Opens the file (refused when it is the file `input` names) and sends width and height,
    // 16 equiprobable bits each.
    void startStream(std::optional<FileIdentity> input = std::nullopt);
    void begin() override;
    void end() override;
    // One symbol: with binary-mode model modelIndex, or by the escape chain from
    // continuous-mode model modelIndex.
    void writePixel(int symbol) override;
    // Sends symbol >= 0 from continuous-mode model startModel: below a model's
    // escape symbol it ends there, else the escape goes out, the escape's value
    // is taken off and the next model carries on; the last model's escape
    // stands for its own value.
    void encodeEscapeChain(int32_t startModel, int32_t symbol);

    int32_t modelIndex = 0;
    bool binaryMode = false;
    TOLVAEntropyModel* entropyModel = nullptr;  // borrowed
};

class TOLVAImageDecoder : public ImageDecoder, public ArithmeticDecoder {
public:
    explicit TOLVAImageDecoder(const char* name);

    // Opens the file and reads width and height, 16 bits each.
    void startStream();
    void begin() override;
    void end() override;
    int readPixel() override;
    // The inverse of encodeEscapeChain; a damaged stream can give up to 638.
    int32_t decodeEscapeChain(int32_t startModel);

    bool binaryMode = false;
    int32_t modelIndex = 0;
    TOLVAEntropyModel* entropyModel = nullptr;  // borrowed
};

// ---------------------------------------------------------------------------
class TOLVAImageCodec : public ImageCodec {
public:
    TOLVAImageCodec();
    ~TOLVAImageCodec() override;

    void printStatistics() override;
    int writeImageCodecModel(const char* filename) override;
    int readImageCodecModel(const char* filename) override;
    void initEncoder() override;
    void initDecoder() override;

    int predictOrigin() override;
    void encodeOrigin() override;
    void decodeOrigin() override;
    int predictRow0Col1() override;
    void encodeRow0Col1() override;
    void decodeRow0Col1() override;
    int predictRow0(int x) override;
    void encodeRow0(int x) override;
    void decodeRow0(int x) override;
    int predictRow1Col0() override;
    void encodeRow1Col0() override;
    void decodeRow1Col0() override;
    int predictRow1Col1() override;
    void encodeRow1Col1() override;
    void decodeRow1Col1() override;
    int predictRow1(int x) override;
    void encodeRow1(int x) override;
    void decodeRow1(int x) override;
    int predictRow1NextToLast() override;
    void encodeRow1NextToLast() override;
    void decodeRow1NextToLast() override;
    int predictRow1Last() override;
    void encodeRow1Last() override;
    void decodeRow1Last() override;
    int predictCol0(int y) override;
    void encodeCol0(int y) override;
    void decodeCol0(int y) override;
    int predictCol1(int y) override;
    void encodeCol1(int y) override;
    void decodeCol1(int y) override;
    int predictInterior(int x, int y) override;
    void encodeInterior(int x, int y) override;
    void decodeInterior(int x, int y) override;
    int predictLastCol(int y) override;
    void encodeLastCol(int y) override;
    void decodeLastCol(int y) override;

    virtual void encodeBorderPixel(int x, int y);
    virtual void decodeBorderPixel(int x, int y);
    virtual bool encodeBinaryMode(int x, int y);
    virtual bool decodeBinaryMode(int x, int y);
    virtual void encodeContinuousMode(int x, int y);
    virtual void decodeContinuousMode(int x, int y);
    virtual int binaryModeContext(const PixelPlane& plane, int x, int y, int& s1, int& s2);
    virtual void predictGAP(int x, int y, int& dh, int& dv, int& predicted);
    virtual int texturePattern(int x, int y, int predicted);
    virtual int errorEnergy(int x, int y, int dh, int dv);
    virtual int quantizeErrorEnergy(int energy);

    // MED(W, N, NW) at (x, y), x >= 1 and y >= 1; no position class uses it.
    int predictMED(int x, int y) const;

    const BiasTable& bias() const { return *biasTable; }
    const TOLVAEntropyModel& models() const { return *entropyModel; }
    bool needsModelReset() const { return modelsNeedReset; }
    int32_t binaryModePixelCount() const { return binaryModePixels; }
    int32_t continuousModePixelCount() const { return continuousModePixels; }
    int32_t escapeCount() const { return escapes; }

protected:
    PGMImageEncoder* pgmEncoder = nullptr;    // views of imageEncoder and
    PGMImageDecoder* pgmDecoder = nullptr;    // imageDecoder; only the two of
    TOLVAImageEncoder* codeEncoder = nullptr; // the latest set-up are valid
    TOLVAImageDecoder* codeDecoder = nullptr;
    std::unique_ptr<BiasTable> biasTable;
    std::unique_ptr<TOLVAEntropyModel> entropyModel;

public:
    // The command line sets it before every run.
    bool binaryModeEnabled = true;

protected:
    bool modelsNeedReset = true;
    int32_t binaryModePixels = 0;
    int32_t continuousModePixels = 0;
    int32_t escapes = 0;

private:
    // What the continuous mode knows of a pixel before its value: the start model
    // q of its escape chain, its bias context c and its corrected, clamped prediction.
    struct ContinuousContext {
        int32_t q = 0;
        int32_t c = 0;
        int32_t prediction = 0;
    };
    ContinuousContext continuousContext(int x, int y);
    void startStatistics();
    int32_t imageWidth() const;
};

#endif
