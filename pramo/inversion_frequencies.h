#pragma once

#include <array>
#include <cstdint>

struct ByteBuffer;

// The words exchanged by the inversion-frequencies and zero-run stages are 32-bit big-endian.
[[nodiscard]] inline uint32_t LoadWord(const uint8_t* bytes)
{
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

inline void StoreWord(uint8_t* bytes, uint32_t word)
{
    bytes[0] = static_cast<uint8_t>(word >> 24);
    bytes[1] = static_cast<uint8_t>(word >> 16);
    bytes[2] = static_cast<uint8_t>(word >> 8);
    bytes[3] = static_cast<uint8_t>(word);
}

// Fixed balanced search tree over the byte values 0..255 of the forward pass. The node of the
// range lo..hi holds mid = (lo + hi) / 2; `count` counts the bytes seen so far whose value lies
// between `symbol` and the top of the node's range.
class SymbolTree {
public:
    struct Node {
        uint32_t symbol;
        uint32_t count;
        uint32_t lastTotal;
        uint32_t writePos;
        Node* left;
        Node* right;
    };

    // `starts[v]` is the number of bytes of the block with a value below v.
    explicit SymbolTree(const std::array<uint32_t, 256>& starts);
    SymbolTree(const SymbolTree&) = delete;
    SymbolTree& operator=(const SymbolTree&) = delete;

    // Writes the word of one occurrence of `symbol` into its value's group in `words`.
    void Code(uint8_t symbol, uint8_t* words);

private:
    Node* Build(Node* node, uint32_t lo, uint32_t hi);

    std::array<Node, 256> pool{};
    uint32_t used = 0;
    Node* root = nullptr;
};

// Order-statistic AVL tree of the values placed in one window of 64 output positions, kept in
// positional order. `slotsBefore` is the number of free positions between the start of a node's
// subtree span and the node itself.
class RankTree {
public:
    static constexpr int32_t kWindow = 64;

    struct Node {
        uint32_t symbol;
        uint32_t slotsBefore;
        int32_t balance;
        Node* left;
        Node* right;
        Node* parent;
    };

    RankTree() = default;
    RankTree(const RankTree&) = delete;
    RankTree& operator=(const RankTree&) = delete;

    // Places `value` at the free position with index `slot`, counted from 0.
    void Insert(uint8_t value, uint32_t slot);
    // Writes the values in positional order at `cursor` (advancing it) and empties the tree.
    void EmitAndFree(uint8_t*& cursor);

    Node* RotateRight(Node* n, Node* k);
    Node* RotateLeft(Node* n, Node* k);
    Node* RotateLeftRight(Node* n, Node* k, Node* g);
    Node* RotateRightLeft(Node* n, Node* k, Node* g);

private:
    Node* NewNode(uint8_t value, uint32_t slot);
    Node* Descend(Node* node, uint32_t slot);
    void Rebalance(Node* inserted);
    void Emit(const Node* node, uint8_t*& cursor) const;

    std::array<Node, kWindow> pool{};
    int32_t used = 0;
    Node* root = nullptr;
};

// Second stage of the block pipeline: inversion frequencies of the transformed bytes, one word per
// occurrence grouped by value, followed by the 256 occurrence counts; the 8-byte block header is
// copied unchanged.
class InvFreq {
public:
    InvFreq() = default;

    void Forward();
    void Inverse();

    // Writes 4m + 1024 bytes at `out` and returns that length.
    static int32_t ForwardBlock(const uint8_t* in, int32_t m, uint8_t* out);
    // Restores N = (len - 1024) / 4 bytes at `out`, which must hold them; changes the words in place.
    static int32_t InverseBlock(uint8_t* in, int32_t len, uint8_t* out);

    ByteBuffer* input = nullptr;
    ByteBuffer* output = nullptr;

private:
    void CopyHeader();
};
