#include "lsbwt.h"

#include "compress.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <utility>

namespace {

constexpr int32_t kHeaderBytes = 8;
// The groups that SplitSort hands to the selection sort instead of partitioning them.
constexpr int32_t kSelectionLimit = 7;
// How far ahead of the scan of the groups their ranks and keys are fetched.
constexpr int32_t kScanAhead = 64;

[[noreturn]] void Fail(const char* message)
{
    throw PramoError(message);
}

// The sort and the inverse visit the arrays in an order unrelated to their layout. With 2 MB
// pages, the part of the address translation that each such visit needs stays cached; with 4 KB
// pages it would miss almost every time as well. Only a hint: where the system gives no large
// pages, the arrays work as before.
void PreferLargePages(void* data, size_t bytes)
{
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kLargePage = uintptr_t{1} << 21;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(data) + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kLargePage - 1);
    if (first < end) {
        static_cast<void>(madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE));
    }
#else
    static_cast<void>(data);
    static_cast<void>(bytes);
#endif
}

// Number of binary digits of a non-negative value (0 for 0).
[[nodiscard]] constexpr int32_t BitLength(uint32_t value)
{
    int32_t bits = 0;
    for (; value != 0; value >>= 1) {
        ++bits;
    }
    return bits;
}

[[nodiscard]] constexpr int32_t MedianOf(int32_t a, int32_t b, int32_t c)
{
    if (a < b) {
        return b < c ? b : (a < c ? c : a);
    }
    return b > c ? b : (a > c ? c : a);
}

} // namespace

LSBWT::LSBWT()
{
    Allocate();
}

void LSBWT::Allocate()
{
    symbols.reset();
    suffixArray.reset();
    // Left uninitialised: every pass writes the elements it reads.
    const size_t elements = static_cast<size_t>(capacity) + 1;
    symbols.reset(new (std::nothrow) int32_t[elements]);
    suffixArray.reset(new (std::nothrow) int32_t[elements]);
    if (!symbols || !suffixArray) {
        symbols.reset();
        suffixArray.reset();
        Fail("LSBWT::Reset(): Can't allocate memory");
    }
    PreferLargePages(symbols.get(), elements * sizeof(int32_t));
    PreferLargePages(suffixArray.get(), elements * sizeof(int32_t));
    blockLength = 0;
    alphabetStart = 0;
    alphabetEnd = 256;
}

void LSBWT::Reset(int32_t length)
{
    if (length >= kMinCapacity && length <= kMaxCapacity) {
        capacity = length;
    }
    Allocate();
}

void LSBWT::Reset()
{
    Allocate();
}

void LSBWT::ReverseIfFull(uint8_t* bytes, int32_t force) const
{
    std::array<bool, 256> seen{};
    int32_t distinct = 0;
    for (int32_t i = 0; i < blockLength && distinct < 256; ++i) {
        if (!seen[bytes[i]]) {
            seen[bytes[i]] = true;
            ++distinct;
        }
    }
    // Only the flag's low byte counts.
    if (distinct == 256 || (force & 0xFF) != 0) {
        std::reverse(bytes, bytes + blockLength);
    }
}

void LSBWT::PrepareForward()
{
    const int32_t n = input->length;
    if (n < 1 || n > capacity || n > input->capacity) {
        Fail("LSBWT::Forward(): Block length out of range");
    }
    blockLength = n;
    ReverseIfFull(input->data, 0);
    NumberSymbols(input->data);
}

// Numbers the byte values in use 1 .. d in increasing order, leaving 0 for the end marker.
void LSBWT::NumberSymbols(const uint8_t* bytes)
{
    symbolMap.fill(0);
    for (int32_t i = 0; i < blockLength; ++i) {
        symbolMap[bytes[i]] = 1;
    }
    int32_t distinct = 0;
    for (uint8_t& entry : symbolMap) {
        if (entry != 0) {
            entry = static_cast<uint8_t>(distinct);
            ++distinct;
        }
    }
    for (int32_t i = 0; i < blockLength; ++i) {
        symbols[i] = symbolMap[bytes[i]] + 1;
    }
    alphabetStart = 1;
    alphabetEnd = distinct + 1;
}

void LSBWT::Forward()
{
    PrepareForward();
    if (output->capacity - kHeaderBytes - 1 < blockLength) {
        Fail("LSBWT::Forward(): Output buffer too small");
    }
    SortSuffixes(symbols.get(), suffixArray.get(), blockLength, alphabetEnd, alphabetStart);
    WriteTransform();
}

void LSBWT::WriteTransform()
{
    const int32_t n = blockLength;
    const uint8_t* block = input->data;
    uint8_t* out = output->data;
    StoreLittleEndian(out, static_cast<uint32_t>(n));
    int32_t primaryIndex = 0;
    output->position = kHeaderBytes;
    for (int32_t row = 0; row <= n; ++row) {
        const int32_t start = suffixArray[row];
        if (start != 0) {
            out[output->position++] = block[start - 1];
        } else {
            // The row of the whole block: its byte is a placeholder.
            out[output->position++] = block[n - 1];
            primaryIndex = row;
        }
    }
    StoreLittleEndian(out + 4, static_cast<uint32_t>(primaryIndex));
    output->length = output->position;
}

void LSBWT::Inverse()
{
    if (input->length < kHeaderBytes || input->length > input->capacity) {
        Fail("LSBWT::Inverse(): Corrupt block header");
    }
    const uint32_t storedLength = LoadLittleEndian(input->data);
    const uint32_t storedPrimary = LoadLittleEndian(input->data + 4);
    if (storedLength < 1 || storedLength > static_cast<uint32_t>(capacity)
        || storedLength > static_cast<uint32_t>(output->capacity)) {
        Fail("LSBWT::Inverse(): Block length out of range");
    }
    const int32_t n = static_cast<int32_t>(storedLength);
    if (storedPrimary < 1 || storedPrimary > storedLength) {
        Fail("LSBWT::Inverse(): Primary index out of range");
    }
    if (input->length - kHeaderBytes - 1 < n) {
        Fail("LSBWT::Inverse(): Block shorter than its header says");
    }
    const int32_t primary = static_cast<int32_t>(storedPrimary);
    blockLength = n;
    input->position += kHeaderBytes;
    const uint8_t* last = input->data + kHeaderBytes;

    // Bucket 0 holds the primary row alone (its byte stands for the end marker), bucket b + 1 the
    // other rows whose byte is b; firstRow[b] becomes the number of rows in the buckets below b.
    std::array<int32_t, 258> firstRow{};
    for (int32_t row = 0; row <= n; ++row) {
        ++firstRow[(row == primary ? 0 : last[row] + 1) + 1];
    }
    for (int32_t bucket = 1; bucket < 258; ++bucket) {
        firstRow[bucket] += firstRow[bucket - 1];
    }

    // The row that follows a row in the walk is its bucket's first row plus the number of earlier
    // rows in that bucket. It is stored above the row's byte in one 32-bit entry (rows stay below
    // 2^24, as the capacity does), so that a step of the walk costs one memory access, not two.
    static_assert(kMaxCapacity < (1 << 24), "a row and a byte share one 32-bit entry");
    for (int32_t row = 0; row <= n; ++row) {
        const int32_t bucket = row == primary ? 0 : last[row] + 1;
        const uint32_t next = static_cast<uint32_t>(firstRow[bucket]++);
        suffixArray[row] = static_cast<int32_t>((next << 8) | last[row]);
    }

    // Walk from the end marker's row through the rows of the suffixes n - 1, ..., 1. A valid
    // block never meets the primary row before its last byte and always ends on it.
    uint8_t* out = output->data;
    int32_t row = 0;
    for (int32_t q = n - 1; q >= 0; --q) {
        if (row == primary) {
            Fail("LSBWT::Inverse(): Corrupt block");
        }
        const uint32_t entry = static_cast<uint32_t>(suffixArray[row]);
        out[q] = static_cast<uint8_t>(entry);
        row = static_cast<int32_t>(entry >> 8);
    }
    if (row != primary) {
        Fail("LSBWT::Inverse(): Corrupt block");
    }
    input->position += n;
    output->position += n;
    output->length = n;
    ReverseIfFull(out, 0);
}

void LSBWT::MismatchStatistics()
{
    mismatchCounts.fill(1);
    const int32_t n = blockLength;
    const uint8_t* block = input->data;
    for (int32_t row = 0; row < n; ++row) {
        const int64_t a = suffixArray[row];
        const int64_t b = suffixArray[row + 1];
        for (int32_t i = 0; i < kMismatchDepth; ++i) {
            if (block[(a + i) % n] != block[(b + i) % n]) {
                for (int32_t j = i; j < kMismatchDepth; ++j) {
                    ++mismatchCounts[j];
                }
                break;
            }
        }
    }
}

// The scan meets the groups in the order of their sorted prefixes, which has nothing to do with
// where their members' ranks and keys lie. A second cursor runs a little ahead of it over the same
// layout (stepping through unsorted groups, jumping over sorted ones and runs as the scan does)
// and fetches the rank and the key of every element it passes early, up to `limit` and never past
// the last element n. Returns where it stopped.
int32_t LSBWT::PrefetchUpTo(int32_t cursor, int32_t limit, int32_t n) const
{
    const int32_t end = std::min(limit, n);
    while (cursor <= end) {
        const int32_t element = sortArray[cursor];
        if (element < 0) {
            cursor -= element;
        } else {
            __builtin_prefetch(rankArray + element);
            __builtin_prefetch(rankArray + element + sortedDepth);
            ++cursor;
        }
    }
    return cursor;
}

void LSBWT::SortSuffixes(int32_t* symbolArray, int32_t* suffixes, int32_t n, int32_t k, int32_t l)
{
    rankArray = symbolArray;
    sortArray = suffixes;
    if (n < 1) {
        sortArray[0] = 0;
        rankArray[0] = 0;
        return;
    }
    if (k - l > n) {
        // Too many symbols to bucket: pack without limit and sort the raw keys by splitting.
        PackSymbols(symbolArray, suffixes, n, k, l, INT32_MAX);
        for (int32_t i = 0; i <= n; ++i) {
            sortArray[i] = i;
        }
        sortedDepth = 0;
        SplitSort(sortArray, n + 1);
    } else {
        const int32_t keys = PackSymbols(symbolArray, suffixes, n, k, l, n);
        BucketSort(symbolArray, suffixes, n, keys);
    }
    sortedDepth = keySymbols;

    // Prefix doubling: refine every unsorted group by the group of the suffix sortedDepth
    // further on, until one sorted run covers all n + 1 elements. Sorted runs are stored as
    // minus their length in their first entry and skipped in one step.
    while (sortArray[0] >= -n) {
        int32_t i = 0;
        int32_t run = 0;
        int32_t ahead = 0;
        while (i <= n) {
            const int32_t entry = sortArray[i];
            if (entry < 0) {
                i -= entry;
                run += entry;
            } else {
                if (run != 0) {
                    sortArray[i + run] = run;
                    run = 0;
                }
                ahead = PrefetchUpTo(std::max(ahead, i), i + kScanAhead, n);
                const int32_t groupEnd = rankArray[entry];
                SplitSort(sortArray + i, groupEnd - i + 1);
                i = groupEnd + 1;
            }
        }
        if (run != 0) {
            sortArray[i + run] = run;
        }
        sortedDepth *= 2;
    }
    for (int32_t i = 0; i <= n; ++i) {
        sortArray[rankArray[i]] = i;
    }
}

// Packs as many symbols into one key as keep the largest key within q, then, when the keys can
// be bucketed (largest key at most n), renumbers the keys in use 1, 2, ... in increasing order;
// the end marker gets key 0. Returns the new alphabet size.
int32_t LSBWT::PackSymbols(int32_t* symbolArray, int32_t* suffixes, int32_t n, int32_t k, int32_t l, int32_t q)
{
    const int32_t shift = BitLength(static_cast<uint32_t>(k - l));
    const uint32_t limit = static_cast<uint32_t>(INT32_MAX) >> shift;
    // first: the key of position 0; largest: the largest key of keySymbols packed symbols.
    uint32_t first = 0;
    uint32_t largest = 0;
    keySymbols = 0;
    while (keySymbols < n && largest <= limit) {
        const uint32_t candidate = (largest << shift) | static_cast<uint32_t>(k - l);
        if (candidate > static_cast<uint32_t>(q)) {
            break;
        }
        first = (first << shift) | static_cast<uint32_t>(symbolArray[keySymbols] - l + 1);
        largest = candidate;
        ++keySymbols;
    }
    // Drops a key's oldest symbol before the next one is shifted in.
    const uint32_t mask = (uint32_t{1} << ((keySymbols - 1) * shift)) - 1;
    symbolArray[n] = l - 1;
    const auto next = [&](uint32_t key, int32_t i) {
        return ((key & mask) << shift) | static_cast<uint32_t>(symbolArray[i] - l + 1);
    };
    const auto nextPastEnd = [&](uint32_t key) { return (key & mask) << shift; };

    int32_t alphabet = 0;
    if (largest <= static_cast<uint32_t>(n)) {
        std::fill(suffixes, suffixes + largest + 1, 0);
        uint32_t key = first;
        for (int32_t i = keySymbols; i <= n; ++i) {
            suffixes[key] = 1;
            key = next(key, i);
        }
        for (int32_t i = 1; i < keySymbols; ++i) {
            suffixes[key] = 1;
            key = nextPastEnd(key);
        }
        alphabet = 1;
        for (uint32_t entry = 0; entry <= largest; ++entry) {
            if (suffixes[entry] != 0) {
                suffixes[entry] = alphabet++;
            }
        }
        key = first;
        int32_t i = 0;
        for (; i + keySymbols <= n; ++i) {
            const uint32_t number = static_cast<uint32_t>(suffixes[key]);
            key = next(key, i + keySymbols);
            symbolArray[i] = static_cast<int32_t>(number);
        }
        for (; i < n; ++i) {
            symbolArray[i] = suffixes[key];
            key = nextPastEnd(key);
        }
    } else {
        uint32_t key = first;
        int32_t i = 0;
        for (; i + keySymbols <= n; ++i) {
            const uint32_t raw = key;
            key = next(key, i + keySymbols);
            symbolArray[i] = static_cast<int32_t>(raw);
        }
        for (; i < n; ++i) {
            symbolArray[i] = static_cast<int32_t>(key);
            key = nextPastEnd(key);
        }
        alphabet = static_cast<int32_t>(largest) + 1;
    }
    symbolArray[n] = 0;
    return alphabet;
}

namespace {

// The lists of BucketSort link positions all over the block: following one costs a cache miss per
// member, and a single list leaves the processor nothing to overlap with that miss. The groups are
// therefore laid out a batch of keys at a time, walking the batch's lists side by side: a first walk
// counts the members of every list, which gives each group its place, and a second one stores them.
constexpr int32_t kListsAtOnce = 16;

struct ListBatch {
    int32_t lists = 0;
    std::array<int32_t, kListsAtOnce> member{};
    std::array<int32_t, kListsAtOnce> length{};
    std::array<int32_t, kListsAtOnce> top{};
};

// Follows the lists whose current members are in `cursor` side by side, calling step(t, member)
// for every member of list t, until all of them end; a list that ends leaves the round.
template <typename Step>
void WalkSideBySide(const int32_t* links, std::array<int32_t, kListsAtOnce> cursor, int32_t lists, Step step)
{
    std::array<int32_t, kListsAtOnce> list{};
    int32_t walking = 0;
    for (int32_t t = 0; t < lists; ++t) {
        if (cursor[t] >= 0) {
            list[walking++] = t;
        }
    }
    while (walking > 0) {
        for (int32_t w = 0; w < walking;) {
            const int32_t t = list[w];
            const int32_t member = cursor[t];
            cursor[t] = links[member];
            step(t, member);
            if (cursor[t] >= 0) {
                ++w;
            } else {
                list[w] = list[--walking];
            }
        }
    }
}

void CountMembers(const int32_t* links, ListBatch& batch)
{
    WalkSideBySide(links, batch.member, batch.lists, [&batch](int32_t t, int32_t) { ++batch.length[t]; });
}

// Every member's key becomes its group number, the index of the group's top slot; the members go
// to the slots from the top down; a group of one is sorted and stores -1 instead.
void PlaceMembers(int32_t* keys, int32_t* suffixes, ListBatch& batch)
{
    for (int32_t t = 0; t < batch.lists; ++t) {
        if (batch.length[t] == 1) {
            keys[batch.member[t]] = batch.top[t];
            suffixes[batch.top[t]] = -1;
            batch.member[t] = -1;
        }
    }
    std::array<int32_t, kListsAtOnce> slot = batch.top;
    WalkSideBySide(keys, batch.member, batch.lists, [&](int32_t t, int32_t member) {
        keys[member] = batch.top[t];
        suffixes[slot[t]--] = member;
    });
}

} // namespace

void BucketSort(int32_t* keys, int32_t* suffixes, int32_t n, int32_t j)
{
    // suffixes[key] heads the list of the key; keys[i] links i to the next member.
    std::fill(suffixes, suffixes + j, -1);
    for (int32_t i = 0; i <= n; ++i) {
        const int32_t key = keys[i];
        keys[i] = suffixes[key];
        suffixes[key] = i;
    }
    // Lay the groups out from the top. Every key occurs, so the groups of the keys below a batch
    // hold at least as many slots as there are such keys: the batch's heads are all read before
    // its slots are written, and no slot it writes holds the head of a key still to come.
    int32_t i = n;
    for (int32_t key = j - 1; key >= 0; key -= kListsAtOnce) {
        ListBatch batch;
        batch.lists = std::min(kListsAtOnce, key + 1);
        for (int32_t t = 0; t < batch.lists; ++t) {
            batch.member[t] = suffixes[key - t];
        }
        CountMembers(keys, batch);
        for (int32_t t = 0; t < batch.lists; ++t) {
            batch.top[t] = i;
            i -= batch.length[t];
        }
        PlaceMembers(keys, suffixes, batch);
    }
}

void LSBWT::UpdateGroup(int32_t* first, int32_t* last)
{
    const int32_t group = static_cast<int32_t>(last - sortArray);
    for (int32_t* element = first; element <= last; ++element) {
        rankArray[*element] = group;
    }
    if (first == last) {
        *first = -1;
    }
}

int32_t LSBWT::ChoosePivot(const int32_t* group, int32_t count) const
{
    const int32_t* middle = group + count / 2;
    if (count <= 7) {
        return Key(middle);
    }
    const int32_t* lastElement = group + count - 1;
    if (count <= 40) {
        return MedianOf(Key(group), Key(middle), Key(lastElement));
    }
    const int32_t step = count / 8;
    return MedianOf(MedianOf(Key(group), Key(group + step), Key(group + 2 * step)),
                    MedianOf(Key(middle - step), Key(middle), Key(middle + step)),
                    MedianOf(Key(lastElement - 2 * step), Key(lastElement - step), Key(lastElement)));
}

void LSBWT::SelectSplit(int32_t* group, int32_t count)
{
    int32_t* front = group;
    int32_t* const lastElement = group + count - 1;
    while (front < lastElement) {
        // [front, equalEnd) holds the elements with the smallest key seen in this scan.
        int32_t* equalEnd = front + 1;
        int32_t smallest = Key(front);
        for (int32_t* element = front + 1; element <= lastElement; ++element) {
            const int32_t key = Key(element);
            if (key < smallest) {
                smallest = key;
                std::swap(*element, *front);
                equalEnd = front + 1;
            } else if (key == smallest) {
                std::swap(*element, *equalEnd);
                ++equalEnd;
            }
        }
        UpdateGroup(front, equalEnd - 1);
        front = equalEnd;
    }
    if (front == lastElement) {
        rankArray[*front] = static_cast<int32_t>(front - sortArray);
        *front = -1;
    }
}

void LSBWT::SplitSort(int32_t* group, int32_t count)
{
    while (count >= kSelectionLimit) {
        const int32_t pivot = ChoosePivot(group, count);
        // Split-end partition: keys equal to the pivot gather at both ends while the cursors
        // part the smaller from the larger ones.
        int32_t leftEqual = 0;
        int32_t left = 0;
        int32_t right = count - 1;
        int32_t rightEqual = count - 1;
        for (;;) {
            for (int32_t key = 0; left <= right && (key = Key(group + left)) <= pivot; ++left) {
                if (key == pivot) {
                    std::swap(group[leftEqual++], group[left]);
                }
            }
            for (int32_t key = 0; right >= left && (key = Key(group + right)) >= pivot; --right) {
                if (key == pivot) {
                    std::swap(group[right], group[rightEqual--]);
                }
            }
            if (left > right) {
                break;
            }
            std::swap(group[left++], group[right--]);
        }
        // Move both blocks of equal keys into the middle: smaller, equal, larger.
        const int32_t smaller = left - leftEqual;
        const int32_t larger = rightEqual - right;
        std::swap_ranges(group, group + std::min(leftEqual, smaller), group + left - std::min(leftEqual, smaller));
        const int32_t rightBlock = count - 1 - rightEqual;
        std::swap_ranges(group + left, group + left + std::min(larger, rightBlock),
                         group + count - std::min(larger, rightBlock));
        if (smaller > 0) {
            SplitSort(group, smaller);
        }
        UpdateGroup(group + smaller, group + count - larger - 1);
        if (larger == 0) {
            return;
        }
        group += count - larger;
        count = larger;
    }
    SelectSplit(group, count);
}
