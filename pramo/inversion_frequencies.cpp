/*
 * Turns a block of bytes into words that tell, for every occurrence of a value, how many bytes of
 * at least that value lie between it and the previous occurrence, and turns such words back into
 * bytes. The forward pass counts the values, then sends each byte through a SymbolTree that finds
 * its word and stores it in the value's group. The inverse pass rebuilds the output in windows of
 * 64 positions, using a RankTree to put values into numbered free positions. Both passes copy the
 * header and check the buffer sizes first, and `input` and `output` must be set before either
 * runs.
 */
#include "inversion_frequencies.h"

#include "compress.h"

#include <string>

namespace {

constexpr int32_t kHeaderBytes = 8;
constexpr int32_t kCountBytes = 256 * 4;

[[noreturn]] void Corrupt(const char* where, const char* what)
{
    throw PramoError(std::string(where) + ": " + what);
}

} // namespace

SymbolTree::SymbolTree(const std::array<uint32_t, 256>& starts)
{
    root = Build(&pool[used++], 0, 255);
    // Build has used all 256 pool entries by now, one per value, so each node knows its symbol.
    // The write position is a byte offset, hence the factor 4.
    for (Node& node : pool) {
        node.writePos = 4 * starts[node.symbol];
    }
}

SymbolTree::Node* SymbolTree::Build(Node* node, uint32_t lo, uint32_t hi)
{
    const uint32_t mid = (lo + hi) / 2;
    *node = Node{mid, 0, 0, 0, nullptr, nullptr};
    // The test also keeps mid - 1 from wrapping when lo and mid are both 0.
    if (lo < mid) {
        node->left = Build(&pool[used++], lo, mid - 1);
    }
    if (mid < hi) {
        node->right = Build(&pool[used++], mid + 1, hi);
    }
    return node;
}

// The walk always ends, as every byte value has a node. In the block "bacb" the second b finds two
// earlier bytes >= b; the first b had left lastTotal at 1, so the word is 1. The groups become a:
// 1, b: 0 1, c: 0.
void SymbolTree::Code(uint8_t symbol, uint8_t* words)
{
    // total gathers the earlier bytes with a value >= symbol: the counts of the nodes above
    // symbol where the walk turns left, and symbol's own node.
    uint32_t total = 0;
    Node* node = root;
    for (;;) {
        if (node->symbol > symbol) {
            total += node->count;
            node = node->left;
        } else if (node->symbol < symbol) {
            ++node->count;
            node = node->right;
        } else {
            total += node->count;
            ++node->count;
            StoreWord(words + node->writePos, total - node->lastTotal);
            node->writePos += 4;
            // The extra 1 counts this occurrence itself, so that the next word holds only the
            // bytes in between.
            node->lastTotal = total + 1;
            return;
        }
    }
}

RankTree::Node* RankTree::NewNode(uint8_t value, uint32_t slot)
{
    // InverseBlock stops a window once its 64 positions are taken, so the pool lasts for one
    // window.
    if (used == kWindow) {
        throw PramoError("RankTree::Insert(): Window already full");
    }
    Node* node = &pool[used++];
    *node = Node{value, slot, 0, nullptr, nullptr, nullptr};
    return node;
}

void RankTree::Insert(uint8_t value, uint32_t slot)
{
    Node* inserted = NewNode(value, slot);
    if (root == nullptr) {
        root = inserted;
        return;
    }
    // A node whose slotsBefore exceeds the slot gives one of its free positions to the new value;
    // ties go right, past the node.
    Node* node = root;
    for (;;) {
        Node* child = nullptr;
        if (node->slotsBefore > slot) {
            --node->slotsBefore;
            child = node->left;
            if (child == nullptr) {
                node->left = inserted;
                break;
            }
        } else {
            slot -= node->slotsBefore;
            child = node->right;
            if (child == nullptr) {
                node->right = inserted;
                break;
            }
        }
        // An earlier rotation may have given the child another parent without updating this link.
        // Rebalance climbs by it, so it is renewed on the way down.
        child->parent = node;
        node = child;
    }
    inserted->slotsBefore = slot;
    inserted->parent = node;
    Rebalance(inserted);
}

// The balance is the left height minus the right height. The climb stops at 0, where the subtree
// has kept its height, or after one rotation, which restores the height from before the insertion.
// A balance of 2 or -2 cannot arise at the new node's own parent, so `grandchild` is set by then.
void RankTree::Rebalance(Node* inserted)
{
    // Rotations leave the parent links alone; the walk only follows links of the descent just made.
    Node* grandchild = nullptr;
    Node* child = inserted;
    Node* node = inserted->parent;
    for (;;) {
        const int32_t balance = node->balance + ((child == node->left) ? 1 : -1);
        node->balance = balance;
        if (balance == 0) {
            return;
        }
        if (balance == 2 || balance == -2) {
            Node* up = nullptr;
            if (balance == 2) {
                up = (grandchild == child->left) ? RotateRight(node, child) : RotateLeftRight(node, child, grandchild);
            } else {
                up = (grandchild == child->right) ? RotateLeft(node, child) : RotateRightLeft(node, child, grandchild);
            }
            if (node == root) {
                root = up;
            } else if (node->parent->left == node) {
                node->parent->left = up;
            } else {
                node->parent->right = up;
            }
            return;
        }
        if (node == root) {
            return;
        }
        grandchild = child;
        child = node;
        node = node->parent;
    }
}

RankTree::Node* RankTree::RotateRight(Node* n, Node* k)
{
    n->left = k->right;
    k->right = n;
    // The span of n now starts after k, so the free positions up to k no longer count: with 3 for
    // k and 10 for n, n keeps 7.
    n->slotsBefore -= k->slotsBefore;
    n->balance = 0;
    k->balance = 0;
    return k;
}

RankTree::Node* RankTree::RotateLeft(Node* n, Node* k)
{
    n->right = k->left;
    k->left = n;
    // The span of k now starts where that of n did: with 3 for n and 4 for k, k gets 7.
    k->slotsBefore += n->slotsBefore;
    n->balance = 0;
    k->balance = 0;
    return k;
}

RankTree::Node* RankTree::RotateLeftRight(Node* n, Node* k, Node* g)
{
    k->right = g->left;
    n->left = g->right;
    g->left = k;
    g->right = n;
    // The order matters, as n subtracts the updated count of g. With k = 2, g = 3 and n = 9, g
    // becomes 5 and n becomes 4.
    g->slotsBefore += k->slotsBefore;
    n->slotsBefore -= g->slotsBefore;
    // The node that receives the shorter subtree of g ends up leaning the other way; if g was
    // balanced, all three are.
    n->balance = (g->balance == 1) ? -1 : 0;
    k->balance = (g->balance == -1) ? 1 : 0;
    g->balance = 0;
    return g;
}

RankTree::Node* RankTree::RotateRightLeft(Node* n, Node* k, Node* g)
{
    k->left = g->right;
    n->right = g->left;
    g->right = k;
    g->left = n;
    // Here k must subtract the old count of g, before n is added to it. With n = 2, g = 3 and k =
    // 7, k becomes 4 and g becomes 5.
    k->slotsBefore -= g->slotsBefore;
    g->slotsBefore += n->slotsBefore;
    n->balance = (g->balance == -1) ? 1 : 0;
    k->balance = (g->balance == 1) ? -1 : 0;
    g->balance = 0;
    return g;
}

void RankTree::Emit(const Node* node, uint8_t*& cursor) const
{
    if (node == nullptr) {
        return;
    }
    Emit(node->left, cursor);
    *cursor++ = static_cast<uint8_t>(node->symbol);
    Emit(node->right, cursor);
}

// Nodes need no clearing, because NewNode overwrites every field when it hands one out again.
void RankTree::EmitAndFree(uint8_t*& cursor)
{
    Emit(root, cursor);
    root = nullptr;
    used = 0;
}

int32_t InvFreq::ForwardBlock(const uint8_t* in, int32_t m, uint8_t* out)
{
    std::array<uint32_t, 256> counts{};
    for (int32_t i = 0; i < m; ++i) {
        ++counts[in[i]];
    }
    std::array<uint32_t, 256> starts{};
    for (int32_t v = 1; v < 256; ++v) {
        starts[v] = starts[v - 1] + counts[v - 1];
    }
    SymbolTree tree(starts);
    for (int32_t i = 0; i < m; ++i) {
        tree.Code(in[i], out);
    }
    // The counts follow the m words directly; an empty block yields just 1024 zero bytes.
    uint8_t* countWords = out + 4 * int64_t{m};
    for (int32_t v = 0; v < 256; ++v) {
        StoreWord(countWords + 4 * v, counts[v]);
    }
    return 4 * m + kCountBytes;
}

int32_t InvFreq::InverseBlock(uint8_t* in, int32_t len, uint8_t* out)
{
    static const char* const where = "InvFreq::Inverse()";
    if (len < kCountBytes || (len - kCountBytes) % 4 != 0) {
        Corrupt(where, "Inversion frequencies of a wrong length");
    }
    const int32_t total = (len - kCountBytes) / 4;

    // Value v owns the word indices start[v] .. end[v] - 1.
    std::array<uint32_t, 256> start{};
    std::array<uint32_t, 256> end{};
    // 64 bits wide, so that large counts read from the input cannot wrap around to a sum that
    // seems to fit.
    uint64_t wordSum = 0;
    for (int32_t v = 0; v < 256; ++v) {
        start[v] = static_cast<uint32_t>(wordSum);
        wordSum += LoadWord(in + 4 * int64_t{total} + 4 * v);
        if (wordSum > static_cast<uint64_t>(total)) {
            Corrupt(where, "Occurrence counts exceed the block");
        }
        end[v] = static_cast<uint32_t>(wordSum);
    }
    if (wordSum != static_cast<uint64_t>(total)) {
        Corrupt(where, "Occurrence counts do not add up to the block");
    }

    // Values are placed in increasing order, so the free positions of a window are exactly those
    // that the values still to come will take. A word at least as large as the free positions
    // carries over to the next window, reduced by them; the next word of a value placed at free
    // position g counts from the window's first free position again, hence the g added to it.
    RankTree tree;
    uint8_t* cursor = out;
    int32_t remaining = total;
    while (remaining != 0) {
        uint32_t slots = RankTree::kWindow;
        // A value keeps its turn until its group is used up or its next word points beyond this
        // window.
        for (int32_t v = 0; v <= 255 && slots > 0;) {
            if (start[v] == end[v]) {
                ++v;
                continue;
            }
            uint8_t* word = in + 4 * int64_t{start[v]};
            const uint32_t slot = LoadWord(word);
            if (slot < slots) {
                tree.Insert(static_cast<uint8_t>(v), slot);
                --slots;
                ++start[v];
                // Without this test the slot would be added to the first word of another value's
                // group, or to the count table.
                if (start[v] < end[v]) {
                    StoreWord(word + 4, LoadWord(word + 4) + slot);
                }
            } else {
                // A word of 70 with 60 positions free becomes 10 for the next window.
                StoreWord(word, slot - slots);
                ++v;
            }
        }
        const int32_t placed = RankTree::kWindow - static_cast<int32_t>(slots);
        // Only the last window may stay partly filled: 100 bytes need one of 64 and one of 36. The
        // check also ends the loop when a window places nothing.
        if (placed > remaining || (slots > 0 && placed != remaining)) {
            Corrupt(where, "Inversion frequencies that leave a window unfilled");
        }
        tree.EmitAndFree(cursor);
        remaining -= placed;
    }
    return total;
}

void InvFreq::CopyHeader()
{
    if (input->length < kHeaderBytes || input->length > input->capacity || output->capacity < kHeaderBytes) {
        Corrupt("InvFreq", "Block without its header");
    }
    for (int32_t i = 0; i < kHeaderBytes; ++i) {
        output->data[i] = input->data[i];
    }
}

void InvFreq::Forward()
{
    CopyHeader();
    const int32_t m = input->length - kHeaderBytes;
    // Computed in 64 bits, as 4 * m can exceed 32; a block of 100 bytes needs 8 + 400 + 1024 =
    // 1432.
    if (int64_t{kHeaderBytes} + 4 * int64_t{m} + kCountBytes > output->capacity) {
        Corrupt("InvFreq::Forward()", "Output exceeds the buffer");
    }
    output->length = ForwardBlock(input->data + kHeaderBytes, m, output->data + kHeaderBytes) + kHeaderBytes;
}

void InvFreq::Inverse()
{
    CopyHeader();
    const int32_t len = input->length - kHeaderBytes;
    // A length below the count table passes here and is refused by InverseBlock, before it writes
    // any output.
    if (len >= kCountBytes && (len - kCountBytes) / 4 > output->capacity - kHeaderBytes) {
        Corrupt("InvFreq::Inverse()", "Output exceeds the buffer");
    }
    output->length = InverseBlock(input->data + kHeaderBytes, len, output->data + kHeaderBytes) + kHeaderBytes;
}
