/*
 * Checks a transform that replaces a block by one 32-bit word per byte, followed by 256 occurrence
 * counts, and the inverse that restores the block. Words are grouped by byte value in ascending
 * order, and each tells how many greater bytes lie between an occurrence and the previous one of
 * the same value, or the block's start. The helpers run the forward pass, split its output into
 * words and counts, and put them together again, so tests can also feed the inverse data that no
 * block produces. The last test drives the tree of free positions on its own against a plain
 * array.
 */
#include "compress.h"
#include "inversion_frequencies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint32_t>;

struct Transformed {
    Words words;                  // the m words, grouped by value
    std::vector<uint32_t> counts; // the 256 occurrence counts
};

Transformed Forward(const Bytes& block)
{
    const int32_t m = static_cast<int32_t>(block.size());
    // Four bytes for each input byte plus 256 * 4 = 1024 for the counts, which is also the length
    // ForwardBlock has to return.
    Bytes out(4 * block.size() + 1024);
    EXPECT_EQ(InvFreq::ForwardBlock(block.data(), m, out.data()), 4 * m + 1024);
    Transformed result;
    for (int32_t i = 0; i < m + 256; ++i) {
        (i < m ? result.words : result.counts).push_back(LoadWord(out.data() + 4 * i));
    }
    return result;
}

// Rebuilds the layout that Forward takes apart. The number of words and the counts are not
// compared, which lets the refusal tests build contradictory input.
Bytes Serialise(const Words& words, const std::vector<uint32_t>& counts)
{
    Bytes bytes(4 * (words.size() + counts.size()));
    for (size_t i = 0; i < words.size(); ++i) {
        StoreWord(bytes.data() + 4 * i, words[i]);
    }
    for (size_t v = 0; v < counts.size(); ++v) {
        StoreWord(bytes.data() + 4 * (words.size() + v), counts[v]);
    }
    return bytes;
}

Bytes Inverse(Bytes coded)
{
    // Needs at least 1024 coded bytes, as the unsigned subtraction would wrap below that. Shorter
    // input is therefore tested by calling InverseBlock directly.
    Bytes out((coded.size() - 1024) / 4);
    const int32_t restored = InvFreq::InverseBlock(coded.data(), static_cast<int32_t>(coded.size()), out.data());
    EXPECT_EQ(restored, static_cast<int32_t>(out.size()));
    return out;
}

std::vector<uint32_t> Counts(std::initializer_list<std::pair<uint8_t, uint32_t>> nonZero)
{
    std::vector<uint32_t> counts(256, 0);
    for (const auto& [value, count] : nonZero) {
        counts[value] = count;
    }
    return counts;
}

TEST(InvFreq, CountsTheGreaterBytesSinceTheLastOccurrence)
{
    struct Case {
        const char* name;
        Bytes block;
        Words words;
        std::vector<uint32_t> counts;
    };
    // In FF 00 FF FF 00, value 0 comes first: one greater byte precedes its first occurrence and
    // two lie between it and the second, giving 1, 2. The three FF bytes have nothing above them
    // and add 0, 0, 0.
    const std::vector<Case> cases = {
        {"two equal bytes", {0x61, 0x61}, {0, 0}, Counts({{0x61, 2}})},
        {"b a c a", {0x62, 0x61, 0x63, 0x61}, {1, 1, 0, 0}, Counts({{0x61, 2}, {0x62, 1}, {0x63, 1}})},
        {"first word counts from the start", {0xFF, 0x00, 0xFF, 0xFF, 0x00}, {1, 2, 0, 0, 0}, Counts({{0x00, 2}, {0xFF, 3}})},
        {"byte values 0 and 255 side by side", {0x00, 0xFF}, {0, 0}, Counts({{0x00, 1}, {0xFF, 1}})},
        {"descending", {3, 2, 1, 0}, {3, 2, 1, 0}, Counts({{0, 1}, {1, 1}, {2, 1}, {3, 1}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Transformed t = Forward(c.block);
        EXPECT_EQ(t.words, c.words);
        EXPECT_EQ(t.counts, c.counts);
        EXPECT_EQ(Inverse(Serialise(t.words, t.counts)), c.block);
    }
}

TEST(InvFreq, StoresWordsBigEndianBehindTheCopiedHeader)
{
    const Bytes header = {2, 0, 0, 0, 1, 0, 0, 0};
    ByteBuffer input(16);
    ByteBuffer output(4 * 16 + 1032);
    const Bytes block = {0x62, 0x61, 0x63, 0x61};
    std::copy(header.begin(), header.end(), input.data);
    std::copy(block.begin(), block.end(), input.data + 8);
    // The bytes were copied straight into `data`, so the length, 8 header bytes plus 4 of block,
    // has to be set by hand.
    input.length = 12;
    InvFreq stage;
    stage.input = &input;
    stage.output = &output;
    stage.Forward();
    EXPECT_EQ(output.length, 8 + 4 * 4 + 1024);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), output.data));
    // The first word belongs to the smallest value, 0x61, which has one greater byte before it: 1,
    // high byte first.
    EXPECT_EQ(Bytes(output.data + 8, output.data + 12), (Bytes{0, 0, 0, 1}));

    ByteBuffer restored(64);
    // The forward result becomes the input of the inverse, whose output must again start with the
    // untouched header.
    stage.input = &output;
    stage.output = &restored;
    stage.Inverse();
    EXPECT_EQ(Bytes(restored.data, restored.data + restored.length), Bytes(input.data, input.data + 12));
}

TEST(InvFreq, RestoresBlocksAcrossWindowsOf64)
{
    // A fixed seed, and a generator whose sequence the C++ standard defines, make a failing block
    // reproducible.
    std::mt19937 random(11);
    struct Case {
        int32_t length;
        uint32_t symbols;
    };
    for (const Case& c : {Case{1, 256}, Case{63, 3}, Case{64, 2}, Case{65, 2}, Case{129, 256}, Case{1000, 1},
                          Case{1000, 4}, Case{5000, 256}, Case{20000, 20}}) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes over " + std::to_string(c.symbols) + " values");
        Bytes block(static_cast<size_t>(c.length));
        for (uint8_t& byte : block) {
            // Counts down from 255, so small alphabets sit at the top of the byte range; with one
            // symbol the block is all 255.
            byte = static_cast<uint8_t>(255 - random() % c.symbols);
        }
        const Transformed t = Forward(block);
        const uint8_t largest = *std::max_element(block.begin(), block.end());
        // Groups are in ascending order of value, so the words of the largest value are the last
        // counts[largest] ones.
        const uint32_t firstOfLargest = static_cast<uint32_t>(block.size()) - t.counts[largest];
        for (uint32_t i = firstOfLargest; i < block.size(); ++i) {
            EXPECT_EQ(t.words[i], 0U) << "the largest value has nothing greater";
        }
        EXPECT_EQ(Inverse(Serialise(t.words, t.counts)), block);
    }
}

TEST(InvFreq, InverseRefusesWordsThatCannotComeFromTheForwardPass)
{
    struct Case {
        const char* name;
        Words words;
        std::vector<uint32_t> counts;
    };
    // The wrapping case adds 0xFFFFFFFF + 2, which is 1 in 32 bits and would match its single
    // word, so the sum must be checked without overflow. The words 70 and 100 ask for more greater
    // bytes than blocks of two and three bytes can hold.
    const std::vector<Case> cases = {
        {"counts below the words", {0, 0, 0}, Counts({{1, 2}})},
        {"counts above the words", {0, 0}, Counts({{1, 3}})},
        {"count that wraps the sum", {0}, Counts({{1, 0xFFFFFFFF}, {2, 2}})},
        {"word past every free position", {0, 70}, Counts({{1, 1}, {2, 1}})},
        {"window left unfilled before the last", Words{100, 0, 0}, Counts({{1, 1}, {2, 2}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(Inverse(Serialise(c.words, c.counts)), PramoError);
    }

    // Both lengths tried, 1020 and 1022, are below the 1024 bytes of the count table, so the
    // length alone must lead to the refusal, before any count is read.
    Bytes shortInput(1020);
    Bytes out(4);
    EXPECT_THROW(InvFreq::InverseBlock(shortInput.data(), 1020, out.data()), PramoError);
    EXPECT_THROW(InvFreq::InverseBlock(shortInput.data(), 1026 - 4, out.data()), PramoError);
}

// RankTree against a plain array of 64 positions: every random order of insertions takes all
// four rotations along the way.
TEST(RankTree, PlacesEveryValueAtItsFreeSlot)
{
    std::mt19937 random(3);
    // One tree serves all rounds, so EmitAndFree must leave it empty for the next one.
    RankTree tree;
    for (int32_t round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const int32_t placed = 1 + static_cast<int32_t>(random() % RankTree::kWindow);
        std::vector<int32_t> positions(RankTree::kWindow, -1);
        for (int32_t i = 0; i < placed; ++i) {
            const uint32_t freeSlots = static_cast<uint32_t>(RankTree::kWindow - i);
            // Rounds take turns: always the first free slot, always the last, or a random one. The
            // pick stays below freeSlots, as Insert is only given slots that exist.
            const uint32_t pick = round % 3 == 0 ? 0 : round % 3 == 1 ? freeSlots - 1 : static_cast<uint32_t>(random() % freeSlots);
            tree.Insert(static_cast<uint8_t>(i), pick);
            uint32_t seen = 0;
            for (int32_t& position : positions) {
                // `seen` advances on free positions only. With slots 0 and 2 taken and pick 1,
                // position 1 is passed over and position 3 receives the value.
                if (position < 0 && seen++ == pick) {
                    position = i;
                    break;
                }
            }
        }
        Bytes expected;
        for (int32_t position : positions) {
            if (position >= 0) {
                expected.push_back(static_cast<uint8_t>(position));
            }
        }
        Bytes emitted(RankTree::kWindow);
        uint8_t* cursor = emitted.data();
        tree.EmitAndFree(cursor);
        // EmitAndFree moves the cursor past the last byte it wrote, so the comparison covers the
        // number of emitted values as well as their order.
        emitted.resize(static_cast<size_t>(cursor - emitted.data()));
        EXPECT_EQ(emitted, expected);
    }
}

} // namespace
