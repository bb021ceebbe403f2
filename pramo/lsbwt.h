#pragma once

#include <array>
#include <cstdint>
#include <memory>

struct ByteBuffer;

// First stage of the block pipeline: the block-sorting transform of one block, computed by
// sorting its suffixes, and its inverse. Forward writes the 8-byte block header (n and the
// primary index, 32-bit little-endian) and the n + 1 transformed bytes; row 0 is always the end
// marker. Blocks that use all 256 byte values are reversed before the transform and restored
// after the inverse.
class LSBWT {
public:
    static constexpr int32_t kInitialCapacity = 1048576;
    static constexpr int32_t kMinCapacity = 1024;
    static constexpr int32_t kMaxCapacity = 10485760;
    static constexpr int32_t kMismatchDepth = 24;

    LSBWT();

    // Takes `length` as the capacity when it lies in 1,024 .. 10,485,760 (else keeps the old one)
    // and allocates both arrays anew with capacity + 1 elements.
    void Reset(int32_t length);
    void Reset();

    void Forward();
    void Inverse();

    // The first half of Forward alone: the reversal test and the numbering of the symbols.
    void PrepareForward();
    // After Forward: entry i counts (from 1) the neighbouring rows that differ within i + 1 bytes.
    void MismatchStatistics();

    // Reverses the first `blockLength` bytes when all 256 values occur among them or `force` is set.
    void ReverseIfFull(uint8_t* bytes, int32_t force) const;

    // Suffix sorting of `symbols` (values l .. k - 1 at positions 0 .. n - 1) into `suffixes`;
    // both hold n + 1 elements. Afterwards suffixes[j] is the start of row j and symbols[i] the
    // row of suffix i.
    void SortSuffixes(int32_t* symbolArray, int32_t* suffixes, int32_t n, int32_t k, int32_t l);

    [[nodiscard]] int32_t Capacity() const { return capacity; }
    [[nodiscard]] int32_t BlockLength() const { return blockLength; }
    [[nodiscard]] int32_t AlphabetStart() const { return alphabetStart; }
    [[nodiscard]] int32_t AlphabetEnd() const { return alphabetEnd; }
    [[nodiscard]] const int32_t* Symbols() const { return symbols.get(); }
    [[nodiscard]] const int32_t* SuffixArray() const { return suffixArray.get(); }
    [[nodiscard]] const std::array<int32_t, kMismatchDepth>& MismatchCounts() const { return mismatchCounts; }

    ByteBuffer* input = nullptr;
    ByteBuffer* output = nullptr;

private:
    void Allocate();
    void NumberSymbols(const uint8_t* bytes);
    void WriteTransform();

    int32_t PackSymbols(int32_t* symbolArray, int32_t* suffixes, int32_t n, int32_t k, int32_t l, int32_t q);
    void SplitSort(int32_t* group, int32_t count);
    void SelectSplit(int32_t* group, int32_t count);
    [[nodiscard]] int32_t ChoosePivot(const int32_t* group, int32_t count) const;
    void UpdateGroup(int32_t* first, int32_t* last);
    [[nodiscard]] int32_t Key(const int32_t* element) const { return rankArray[*element + sortedDepth]; }
    [[nodiscard]] int32_t PrefetchUpTo(int32_t cursor, int32_t limit, int32_t n) const;
    [[nodiscard]] const int32_t* MedianOfThree(const int32_t* a, const int32_t* b, const int32_t* c) const;

    int32_t* sortArray = nullptr;
    int32_t* rankArray = nullptr;
    int32_t keySymbols = 0;
    int32_t sortedDepth = 0;
    std::unique_ptr<int32_t[]> symbols;
    std::unique_ptr<int32_t[]> suffixArray;
    int32_t blockLength = 0;
    int32_t alphabetEnd = 256;
    int32_t alphabetStart = 0;
    std::array<uint8_t, 256> symbolMap{};
    int32_t capacity = kInitialCapacity;
    std::array<int32_t, kMismatchDepth> mismatchCounts{};
};

// Sorts positions 0 .. n by their keys 0 .. j - 1 (every key occurring) with lists kept inside
// the two arrays: keys[i] becomes the group number of i, suffixes the positions in key order with
// -1 in place of every group of one.
void BucketSort(int32_t* keys, int32_t* suffixes, int32_t n, int32_t j);
