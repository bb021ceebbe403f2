// The suffix sort against a plain reference sort, and the block-sorting transform with its
// inverse on the block layouts that matter.
#include "compress.h"
#include "lsbwt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Suffix starts 0 .. n of `text` in increasing order; the end marker sorts below every symbol,
// so a suffix that is a prefix of another sorts first.
std::vector<int32_t> ReferenceSuffixArray(const std::vector<int32_t>& text)
{
    // One place more than the symbols, so that start n, the empty suffix standing for the end
    // marker, takes part in the sort.
    std::vector<int32_t> starts(text.size() + 1);
    std::iota(starts.begin(), starts.end(), 0);
    std::sort(starts.begin(), starts.end(), [&](int32_t a, int32_t b) {
        // An empty range compares below a non-empty one, so start n lands in row 0 without a
        // marker in `text`. Two different starts give suffixes of different length, so there are
        // no ties and the unstable std::sort still has a single possible result.
        return std::lexicographical_compare(text.begin() + a, text.end(), text.begin() + b, text.end());
    });
    return starts;
}

// The transform's output computed from the reference suffix array: header, then one byte per row.
Bytes ReferenceTransform(const Bytes& block)
{
    const std::vector<int32_t> text(block.begin(), block.end());
    const std::vector<int32_t> rows = ReferenceSuffixArray(text);
    const uint32_t n = static_cast<uint32_t>(block.size());
    // The header is two 32-bit words: the block length now, and the primary index once the loop
    // meets its row. The rows are appended behind it, so n bytes become n + 9.
    Bytes out(8);
    StoreLittleEndian(out.data(), n);
    for (size_t row = 0; row < rows.size(); ++row) {
        // The suffix at 0 is the whole block and has no byte before it. Its row, the primary
        // index, gets the block's last byte instead; row 0 holds that same byte, since the empty
        // suffix follows it. The block must not be empty here.
        if (rows[row] == 0) {
            StoreLittleEndian(out.data() + 4, static_cast<uint32_t>(row));
            out.push_back(block.back());
        } else {
            out.push_back(block[static_cast<size_t>(rows[row] - 1)]);
        }
    }
    return out;
}

// One input for the suffix sort. The bounds are handed over as they stand and need not be tight:
// "period 2, n=1" holds only symbol 1 although k is 3.
struct SortCase {
    std::string name;
    std::vector<int32_t> symbols; // values in l .. k - 1
    int32_t k;
    int32_t l;
};

std::vector<int32_t> RandomSymbols(std::mt19937& random, size_t n, int32_t l, int32_t k)
{
    // The distribution includes both ends, while k is one past the largest symbol.
    std::uniform_int_distribution<int32_t> pick(l, k - 1);
    std::vector<int32_t> symbols(n);
    for (int32_t& symbol : symbols) {
        symbol = pick(random);
    }
    return symbols;
}

std::vector<int32_t> Periodic(size_t n, const std::vector<int32_t>& period)
{
    std::vector<int32_t> symbols(n);
    for (size_t i = 0; i < n; ++i) {
        // The last period may be cut short: 17 symbols of a period of 5 end after its first two.
        symbols[i] = period[i % period.size()];
    }
    return symbols;
}

std::vector<SortCase> SortCases()
{
    // The fixed seed makes a failing case repeatable. The random cases draw from this one
    // generator in turn, so adding or moving one changes the symbols of those after it.
    std::mt19937 random(7);
    std::vector<SortCase> cases;
    for (size_t n : {1, 2, 3, 17, 100, 1000}) {
        const std::string size = std::to_string(n);
        cases.push_back({"all equal, n=" + size, std::vector<int32_t>(n, 1), 2, 1});
        cases.push_back({"period 2, n=" + size, Periodic(n, {1, 2}), 3, 1});
        cases.push_back({"period 5, n=" + size, Periodic(n, {3, 1, 2, 3, 1}), 4, 1});
        // Symbols start at 1, hence k is alphabet + 1. With 256 symbols the smaller sizes also
        // give an alphabet larger than n.
        for (int32_t alphabet : {1, 2, 4, 256}) {
            cases.push_back({"random over " + std::to_string(alphabet) + ", n=" + size,
                             RandomSymbols(random, n, 1, alphabet + 1), alphabet + 1, 1});
        }
    }
    // An alphabet larger than n skips the bucket sort: the whole array of n + 1 elements is one
    // group for the split sort, so these sizes reach the selection sort (6) and every pivot
    // rule (7: middle element, 8 and 40: median of three, 41: median of three medians).
    for (size_t elements : {6, 7, 8, 40, 41, 500}) {
        // The end marker is an element too, so a group of 6 needs 5 symbols.
        cases.push_back({"wide alphabet, group of " + std::to_string(elements),
                         RandomSymbols(random, elements - 1, 0, 100000), 100000, 0});
        // The 5 occurs twice in each full period and the other two symbols recur from period to
        // period, so the split sort meets equal keys. 99999 is the largest symbol that k allows.
        cases.push_back({"wide alphabet with repeats, group of " + std::to_string(elements),
                         Periodic(elements - 1, {99999, 5, 40000, 5}), 100000, 0});
    }
    // Long equal stretches between distinct symbols make groups of every size while doubling.
    std::vector<int32_t> stretches;
    // The list runs twice, which gives the text a period of 107 symbols over a length of 214.
    // Suffix 107 is therefore a prefix of suffix 0, and only the end of the text, after 107 equal
    // symbols, puts it first.
    for (int32_t length : {6, 7, 8, 40, 41, 6, 7, 8, 40, 41}) {
        stretches.insert(stretches.end(), static_cast<size_t>(length), 1);
        stretches.push_back(2);
    }
    cases.push_back({"equal stretches of 6, 7, 8, 40 and 41", stretches, 3, 1});
    return cases;
}

TEST(LSBWTSortSuffixes, MatchesReferenceSortAndRanks)
{
    for (const SortCase& c : SortCases()) {
        SCOPED_TRACE(c.name);
        const int32_t n = static_cast<int32_t>(c.symbols.size());
        std::vector<int32_t> symbols = c.symbols;
        // The sort works on n + 1 elements and overwrites them with ranks, so it gets a copy with
        // room for the end marker, and the reference below reads the untouched symbols.
        symbols.push_back(0);
        std::vector<int32_t> suffixes(symbols.size());
        LSBWT transform;
        transform.SortSuffixes(symbols.data(), suffixes.data(), n, c.k, c.l);

        const std::vector<int32_t> expected = ReferenceSuffixArray(c.symbols);
        // Stops at a wrong order, as the ranks checked below would then only repeat the failure
        // for each row.
        ASSERT_EQ(suffixes, expected);
        for (int32_t row = 0; row <= n; ++row) {
            // The symbols must end as the inverse of the suffix array. For 1, 2, 1 the suffix
            // array is 3, 2, 0, 1 and the symbols become 2, 3, 1, 0.
            ASSERT_EQ(symbols[static_cast<size_t>(expected[static_cast<size_t>(row)])], row)
                << "rank of suffix " << expected[static_cast<size_t>(row)];
        }
    }
}

TEST(LSBWTSortSuffixes, AllEqualSymbolsSortLongestLast)
{
    const int32_t n = 5000;
    // The element at n is 1 as well, where the test above stores 0. The expected order still has
    // suffix n first, so the sort may not rely on the caller's value in that place.
    std::vector<int32_t> symbols(n + 1, 1);
    std::vector<int32_t> suffixes(n + 1);
    LSBWT transform;
    transform.SortSuffixes(symbols.data(), suffixes.data(), n, 2, 1);
    for (int32_t row = 0; row <= n; ++row) {
        // Suffix n - row consists of `row` equal symbols, and each shorter one is a prefix of the
        // longer ones. This closed form spares the reference sort, whose comparisons would run
        // through thousands of equal symbols.
        ASSERT_EQ(suffixes[static_cast<size_t>(row)], n - row);
    }
}

TEST(BucketSortTest, GroupsByKeyWithSortedSingles)
{
    // Keys of positions 0 .. 5; key 0 belongs to the end marker alone.
    std::vector<int32_t> keys = {2, 1, 2, 3, 1, 0};
    std::vector<int32_t> suffixes(keys.size());
    // The 5 leaves out the marker's position; the 4 is one past the largest key.
    BucketSort(keys.data(), suffixes.data(), 5, 4);
    // Rows: 0 the marker (single), 1-2 key 1, 3-4 key 2, 5 key 3 (single).
    EXPECT_EQ(suffixes[0], -1);
    // A group of one is finished, so its row holds -1 and its position is found only through its
    // key: keys[3] is 5, the row itself.
    EXPECT_EQ(suffixes[5], -1);
    // A group's number is the index of its last row: 2 for key 1 in rows 1-2, and 4 for key 2 in
    // rows 3-4.
    EXPECT_EQ(std::vector<int32_t>({keys[1], keys[4]}), std::vector<int32_t>({2, 2}));
    EXPECT_EQ(std::vector<int32_t>({keys[0], keys[2]}), std::vector<int32_t>({4, 4}));
    EXPECT_EQ(keys[3], 5);
    EXPECT_EQ(keys[5], 0);
    // The order inside a group is left open here, so the members are sorted before they are
    // compared. The comparison with ReferenceBucketSort below does fix it.
    std::vector<int32_t> keyOne = {suffixes[1], suffixes[2]};
    std::vector<int32_t> keyTwo = {suffixes[3], suffixes[4]};
    std::sort(keyOne.begin(), keyOne.end());
    std::sort(keyTwo.begin(), keyTwo.end());
    EXPECT_EQ(keyOne, std::vector<int32_t>({1, 4}));
    EXPECT_EQ(keyTwo, std::vector<int32_t>({0, 2}));
}

// The layout BucketSort prescribes, built by counting: the groups in increasing key order, each
// with its members in increasing position and its top index as every member's group number, and
// -1 in place of a group of one.
void ReferenceBucketSort(std::vector<int32_t>& keys, std::vector<int32_t>& suffixes, int32_t j)
{
    std::vector<int32_t> top(static_cast<size_t>(j), 0);
    for (int32_t key : keys) {
        ++top[static_cast<size_t>(key)];
    }
    // The group sizes are saved before the running sums overwrite them. Keys 2, 1, 2, 3, 1, 0 have
    // the sizes 1, 2, 2, 1 and the sums 1, 3, 5, 6, each sum being one past its group's last row.
    std::vector<int32_t> count = top;
    std::partial_sum(top.begin(), top.end(), top.begin());
    std::vector<int32_t> next(top.begin(), top.end());
    // Groups fill from their last row down, so walking the positions backwards leaves them
    // increasing: of positions 1 and 4 with key 1, 4 goes to row 2 first and then 1 to row 1.
    for (int32_t i = static_cast<int32_t>(keys.size()) - 1; i >= 0; --i) {
        const size_t key = static_cast<size_t>(keys[static_cast<size_t>(i)]);
        suffixes[static_cast<size_t>(--next[key])] = count[key] == 1 ? -1 : i;
    }
    // Only now may the keys be replaced, because the loop above still reads them as keys. Key 2
    // with sum 5 becomes group number 4.
    for (int32_t& key : keys) {
        key = top[static_cast<size_t>(key)] - 1;
    }
}

TEST(BucketSortTest, LaysOutManyListsLikeTheReference)
{
    // Enough keys for the lists to be walked in several batches, with lists of one member, of a
    // few and of many, in every order.
    std::mt19937 random(11);
    for (int32_t j : {2, 17, 40, 300}) {
        SCOPED_TRACE(j);
        const int32_t n = 3000;
        std::vector<int32_t> keys(static_cast<size_t>(n) + 1);
        std::uniform_int_distribution<int32_t> pick(1, j - 1);
        std::geometric_distribution<int32_t> skew(0.2);
        for (int32_t i = 0; i < n; ++i) {
            // The first j - 1 positions take the keys 1 to j - 1 once each, so no key is missing.
            // After that every third position draws evenly and the others favour small keys,
            // capped at j - 1, which makes the list lengths very uneven.
            keys[static_cast<size_t>(i)] = i < j - 1 ? i + 1 : std::min(j - 1, 1 + (i % 3 == 0 ? pick(random) - 1 : skew(random)));
        }
        keys[static_cast<size_t>(n)] = 0;
        std::vector<int32_t> expectedKeys = keys;
        std::vector<int32_t> expectedSuffixes(keys.size());
        ReferenceBucketSort(expectedKeys, expectedSuffixes, j);

        std::vector<int32_t> suffixes(keys.size());
        BucketSort(keys.data(), suffixes.data(), n, j);
        EXPECT_EQ(keys, expectedKeys);
        EXPECT_EQ(suffixes, expectedSuffixes);
    }
}

// Runs the forward transform of `block` and returns its output bytes.
Bytes Forward(LSBWT& transform, Bytes& block)
{
    ByteBuffer input(static_cast<int32_t>(block.size()));
    // Room for the 8 header bytes and n + 1 rows.
    ByteBuffer output(static_cast<int32_t>(block.size()) + 9);
    std::copy(block.begin(), block.end(), input.data);
    input.length = static_cast<int32_t>(block.size());
    transform.Reset(input.length);
    // The transform keeps the addresses of these two local buffers, so a later operation that uses
    // them needs new ones set first, as Inverse below does.
    transform.input = &input;
    transform.output = &output;
    transform.Forward();
    // The reversal happens in place in the input buffer.
    std::copy(input.data, input.data + input.length, block.begin());
    return Bytes(output.data, output.data + output.length);
}

Bytes Inverse(LSBWT& transform, const Bytes& transformed, int32_t outputCapacity)
{
    // There is no Reset here: the inverse takes the block length from the header, and runs both on
    // a new transform and on one that has already done a Forward.
    ByteBuffer input(static_cast<int32_t>(transformed.size()));
    ByteBuffer output(outputCapacity);
    std::copy(transformed.begin(), transformed.end(), input.data);
    input.length = static_cast<int32_t>(transformed.size());
    transform.input = &input;
    transform.output = &output;
    transform.Inverse();
    return Bytes(output.data, output.data + output.length);
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes Le32(uint32_t value)
{
    Bytes bytes(4);
    StoreLittleEndian(bytes.data(), value);
    return bytes;
}

TEST(LSBWTTransform, Examples)
{
    Bytes allValues(300);
    for (size_t i = 0; i < allValues.size(); ++i) {
        // 7 is odd, so the first 256 products differ modulo 256 and cover all byte values; the
        // remaining 44 are repeats.
        allValues[i] = static_cast<uint8_t>(i * 7);
    }
    const Bytes allValuesReversed(allValues.rbegin(), allValues.rend());
    struct Case {
        std::string name;
        Bytes block;
        Bytes expected; // the whole forward output
    };
    // The primary index is the row of the whole block. For a single byte that is row 1, after the
    // empty suffix; for equal bytes it is the last row, as the whole block is the longest suffix.
    const std::vector<Case> cases = {
        {"single byte 0x61", {0x61}, Concat({Le32(1), Le32(1), {0x61, 0x61}})},
        {"five equal bytes give primary index n", Bytes(5, 0x20), Concat({Le32(5), Le32(5), Bytes(6, 0x20)})},
        // Rows: $, a$, ana$, anana$, banana$, na$, nana$.
        {"banana", {'b', 'a', 'n', 'a', 'n', 'a'},
         Concat({Le32(6), Le32(4), {'a', 'n', 'n', 'b', 'a', 'a', 'a'}})},
        {"all 256 values: the reversed block is transformed", allValues, ReferenceTransform(allValuesReversed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LSBWT transform;
        Bytes block = c.block;
        const Bytes transformed = Forward(transform, block);
        EXPECT_EQ(transformed, c.expected);
        // The result is compared with the block before any reversal, so the inverse must undo that
        // too. Its output has room for exactly n bytes.
        EXPECT_EQ(Inverse(transform, transformed, static_cast<int32_t>(block.size())), c.block);
    }
}

TEST(LSBWTTransform, ReversalOnlyWhenAll256ValuesOccur)
{
    Bytes values255(1000);
    for (size_t i = 0; i < values255.size(); ++i) {
        values255[i] = static_cast<uint8_t>(i % 255);
    }
    Bytes values256 = values255;
    // The overwritten value, 234, also occurs at 234, 489 and 744, so 255 is added without losing
    // another value.
    values256.back() = 255;
    struct Case {
        std::string name;
        Bytes block;
        bool reversed;
    };
    for (const Case& c : {Case{"255 distinct values", values255, false}, Case{"256 distinct values", values256, true}}) {
        SCOPED_TRACE(c.name);
        LSBWT transform;
        Bytes block = c.block;
        Forward(transform, block);
        EXPECT_EQ(block, c.reversed ? Bytes(c.block.rbegin(), c.block.rend()) : c.block);

        Bytes forced = c.block;
        // No length is passed, so this depends on what Forward left in the transform. Without the
        // flag the outcome is Forward's own: reversed only for 256 distinct values.
        transform.ReverseIfFull(forced.data(), 0x100); // only the flag's low byte counts
        EXPECT_EQ(forced, block);
        // With the flag set the bytes are reversed in both cases, which restores the full block
        // and turns the other one round.
        transform.ReverseIfFull(forced.data(), 1);
        EXPECT_EQ(forced, c.reversed ? c.block : Bytes(c.block.rbegin(), c.block.rend()));
    }
}

TEST(LSBWTTransform, RandomBlocksMatchReferenceAndRestore)
{
    std::mt19937 random(11);
    for (int32_t alphabet : {1, 2, 4, 16, 256}) {
        for (size_t n : {1, 2, 7, 64, 777, 3000}) {
            SCOPED_TRACE("alphabet " + std::to_string(alphabet) + ", n=" + std::to_string(n));
            std::uniform_int_distribution<int32_t> pick(0, alphabet - 1);
            Bytes block(n);
            for (uint8_t& byte : block) {
                // The factor 3 is odd, so distinct picks stay distinct even where the byte wraps
                // (72 gives 256, stored as 0), and the number of possible values remains
                // `alphabet`.
                byte = static_cast<uint8_t>(pick(random) * 3 + 40);
            }
            LSBWT transform;
            Bytes sorted = block;
            const Bytes transformed = Forward(transform, sorted);
            // `sorted` is the block as the transform saw it, possibly reversed, whereas the
            // inverse further down must return the original `block`.
            ASSERT_EQ(transformed, ReferenceTransform(sorted));
            const uint32_t primary = LoadLittleEndian(transformed.data() + 4);
            // Row 0 belongs to the empty suffix, so the whole block, being at least one byte long,
            // can't be there.
            EXPECT_GE(primary, 1U);
            EXPECT_LE(primary, n);
            EXPECT_EQ(transformed[8], sorted.back()) << "row 0 holds the block's last byte";
            ASSERT_EQ(Inverse(transform, transformed, static_cast<int32_t>(n)), block);
        }
    }
}

TEST(LSBWTTransform, ResetTakesCapacityOnlyWithinLimits)
{
    // Both limits are inclusive: 1024 and 10485760 are taken as they are, and one step outside
    // either falls back to the initial capacity.
    const struct {
        int32_t length;
        int32_t capacity;
    } cases[] = {{1023, LSBWT::kInitialCapacity}, {1024, 1024}, {10485760, 10485760},
                 {10485761, LSBWT::kInitialCapacity}, {0, LSBWT::kInitialCapacity}, {-5, LSBWT::kInitialCapacity}};
    for (const auto& c : cases) {
        SCOPED_TRACE("Reset(" + std::to_string(c.length) + ")");
        // A new transform for each case, so that no capacity carries over from the one before.
        LSBWT transform;
        transform.Reset(c.length);
        EXPECT_EQ(transform.Capacity(), c.capacity);
        EXPECT_EQ(transform.BlockLength(), 0);
        EXPECT_EQ(transform.AlphabetStart(), 0);
        EXPECT_EQ(transform.AlphabetEnd(), 256);
    }
}

TEST(LSBWTTransform, PrepareForwardNumbersSymbolsFromOne)
{
    Bytes block = {'z', 'a', 'm', 'a', 'z'};
    ByteBuffer input(5);
    std::copy(block.begin(), block.end(), input.data);
    input.length = 5;
    LSBWT transform;
    transform.input = &input;
    transform.PrepareForward();
    // Number 0 stays free for the end marker. The distinct bytes a, m, z become 1, 2, 3 in byte
    // order, and the end is one past the last; these are the l and k that SortSuffixes takes.
    EXPECT_EQ(transform.AlphabetStart(), 1);
    EXPECT_EQ(transform.AlphabetEnd(), 4);
    EXPECT_EQ(std::vector<int32_t>(transform.Symbols(), transform.Symbols() + 5), std::vector<int32_t>({3, 1, 2, 1, 3}));
}

TEST(LSBWTTransform, MismatchStatisticsCountsFirstDifferences)
{
    // Rows of "aab": $, aab$, ab$, b$. Compared cyclically: rows 0 and 1 agree everywhere,
    // rows 1 and 2 first differ at offset 1, rows 2 and 3 at offset 0.
    LSBWT transform;
    Bytes block = {'a', 'a', 'b'};
    ByteBuffer input(3);
    ByteBuffer output(12);
    std::copy(block.begin(), block.end(), input.data);
    input.length = 3;
    transform.input = &input;
    transform.output = &output;
    transform.Forward();
    // The statistics build on the finished Forward, so they come after it, with both buffers still
    // alive.
    transform.MismatchStatistics();
    const auto& counts = transform.MismatchCounts();
    EXPECT_EQ(counts[0], 2);
    for (size_t i = 1; i < counts.size(); ++i) {
        // Four rows make three neighbouring pairs, and the entries from 1 on stay at that total:
        // they are running sums, not separate counts for each offset.
        EXPECT_EQ(counts[i], 3) << "entry " << i;
    }
}

TEST(LSBWTInverse, RefusesCorruptHeaders)
{
    // Five bytes are exactly n + 1 for n = 4, so in the two primary index cases the index alone is
    // wrong.
    const Bytes body(5, 'x');
    struct Case {
        std::string name;
        Bytes input;
    };
    const std::vector<Case> cases = {
        {"shorter than the header", {1, 0, 0}},
        {"block length 0", Concat({Le32(0), Le32(1), body})},
        {"block length above the output", Concat({Le32(9), Le32(1), body})},
        {"block length above the capacity", Concat({Le32(0x7FFFFFFF), Le32(1), body})},
        {"primary index 0", Concat({Le32(4), Le32(0), body})},
        {"primary index above n", Concat({Le32(4), Le32(5), body})},
        {"fewer bytes than n + 1", Concat({Le32(4), Le32(2), Bytes(4, 'x')})},
        // Rows: 0 'b', 1 (primary), 2 'a', 3 'a': the walk from row 0 meets the primary row first.
        {"walk reaches the primary row early", Concat({Le32(3), Le32(1), {'a', 'a', 'a', 'a'}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LSBWT transform;
        // An output of 8 bytes makes a block length of 9 too long by just one, while the lengths 3
        // and 4 fit and reach the later checks.
        EXPECT_THROW(Inverse(transform, c.input, 8), PramoError);
    }
}

TEST(LSBWTInverse, ArbitraryBodiesStayInBounds)
{
    // Any n + 1 bytes behind a valid header either restore n bytes or are refused.
    std::mt19937 random(3);
    std::uniform_int_distribution<int32_t> byte(0, 3);
    // One transform serves all the trials, so it must also work again after a refused input.
    LSBWT transform;
    for (int32_t trial = 0; trial < 300; ++trial) {
        const uint32_t n = 1 + static_cast<uint32_t>(trial % 20);
        // The primary index stays within 1 to n: trial 45 gives n = 6 and index 1 + 45 % 6 = 4. A
        // refusal can then only come from the body.
        Bytes input = Concat({Le32(n), Le32(1 + static_cast<uint32_t>(trial) % n)});
        for (uint32_t i = 0; i <= n; ++i) {
            input.push_back(static_cast<uint8_t>(byte(random)));
        }
        try {
            // Either outcome passes, but a result must be n bytes long and a refusal must be a
            // PramoError; another exception fails the test.
            EXPECT_EQ(Inverse(transform, input, static_cast<int32_t>(n)).size(), n);
        } catch (const PramoError&) {
        }
    }
}

} // namespace
