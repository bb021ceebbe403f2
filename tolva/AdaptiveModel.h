// Adaptive frequency models of 2 to 257 symbols for the 16-bit arithmetic coder.
//
// A model keeps its symbols in order of decreasing count: index 1 holds the most
// frequent symbol, index 0 is a sentinel with count 0. All counts are halved
// (rounding up) when the total has reached 16383, so that every product the coder
// forms stays below 2^30.
#ifndef TOLVA_ADAPTIVE_MODEL_H
#define TOLVA_ADAPTIVE_MODEL_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

class AdaptiveModel {
public:
    static constexpr int32_t minSymbols = 2;
    static constexpr int32_t maxSymbols = 257;
    static constexpr int32_t maxTotal = 16383;

    AdaptiveModel() = default;
    virtual ~AdaptiveModel() = default;
    AdaptiveModel(const AdaptiveModel&) = delete;
    AdaptiveModel& operator=(const AdaptiveModel&) = delete;

    // Uniform counts over n symbols in identity order; n outside 2..257 is fatal.
    virtual void init(int32_t n);
    // init with the current symbol count, through the virtual table.
    virtual void reset();
    // Adapts after the symbol standing at `index` (1..n) was coded.
    virtual void update(int32_t index);

    // Narrows [low, high] to the symbol's share of it, then adapts.
    void symbolToRange(int32_t symbol, int32_t& low, int32_t& high);
    // Finds the symbol whose share of [low, high] holds value, narrows, adapts.
    int32_t rangeToSymbol(int32_t value, int32_t& low, int32_t& high);

    // n, then the block freq, cumFreq, charToIndex, indexToChar as little-endian
    // 32-bit integers. The stream is borrowed; the file operations open and close it.
    int writeToStream(std::FILE* file) const;
    int readFromStream(std::FILE* file);
    int writeToFile(const char* path) const;
    int readFromFile(const char* path);

    std::unique_ptr<AdaptiveModel> clone() const;
    void copyFrom(const AdaptiveModel* other);

    int32_t symbolCount() const { return n; }
    int32_t totalCount() const { return n == 0 ? 0 : cumFreq(0); }
    // Read access to the four arrays (index 0..n, symbol 0..n-1).
    int32_t freq(int32_t index) const { return block[static_cast<size_t>(index)]; }
    int32_t cumFreq(int32_t index) const { return block[stride() + static_cast<size_t>(index)]; }
    int32_t charToIndex(int32_t symbol) const { return block[2 * stride() + static_cast<size_t>(symbol)]; }
    int32_t indexToChar(int32_t index) const { return block[3 * stride() + static_cast<size_t>(index)]; }

protected:
    int32_t& freqAt(int32_t index) { return block[static_cast<size_t>(index)]; }
    int32_t& cumFreqAt(int32_t index) { return block[stride() + static_cast<size_t>(index)]; }
    int32_t& charToIndexAt(int32_t symbol) { return block[2 * stride() + static_cast<size_t>(symbol)]; }
    int32_t& indexToCharAt(int32_t index) { return block[3 * stride() + static_cast<size_t>(index)]; }
    // cumFreq[i] := freq[i+1] + ... + freq[n], for i = n down to 0.
    void rebuildCumulativeCounts();

private:
    size_t stride() const { return static_cast<size_t>(n) + 1; }
    void halveCounts();
    bool holdsInvariants() const;

    int32_t n = 0;
    // One block of 4 x (n+1) integers in file order: freq, cumFreq, charToIndex, indexToChar.
    std::vector<int32_t> block;
};

// The models of the binary mode: a type of their own with the uniform start.
class BinaryModeModel : public AdaptiveModel {};

// A model whose start is geometric: count of index i+1 proportional to 15^(-0.4 (i+1)).
class ContinuousModeModel : public AdaptiveModel {
public:
    void init(int32_t n) override;
};

#endif
