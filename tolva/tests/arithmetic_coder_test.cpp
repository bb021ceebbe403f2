// The 16-bit arithmetic coder: its exact bytes, round trips, pending bits and
// the end of the stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ArithmeticCoder.h"
#include "test_files.h"

namespace {

using testfiles::TempDir;

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The bits of a stream in coding order (each byte least significant bit first).
std::string bitsOf(const std::string& bytes) {
    std::string out;
    for (const unsigned char b : bytes)
        for (int i = 0; i < 8; ++i) out += ((b >> i) & 1) ? '1' : '0';
    return out;
}

TEST(ArithmeticEncoder, WritesTheExactBytesOfRawValues) {
    struct Case {
        std::vector<int32_t> rawValues;  // 16 bits each
        const char* bytes;
    };
    const Case cases[] = {
        {{}, "02"},
        {{3, 5}, "00 C0 00 A0 02"},
        {{32766}, "FE 7F 02"},
        // Beyond the reach of 32-bit products; the stream is still the value's bits.
        {{32767}, "FE FF 02"},
        {{65535, 0}, "FF FF 00 00 02"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.rawValues));
        ArithmeticEncoder encoder;
        encoder.startEncoding(dir.file("s").c_str());
        for (const int32_t v : c.rawValues) encoder.encodeBits(16, v);
        EXPECT_EQ(encoder.doneEncoding(), static_cast<int32_t>(2 * c.rawValues.size() + 1));
        EXPECT_EQ(hex(testfiles::readFile(dir.file("s"))), c.bytes);
    }
}

TEST(ArithmeticCoder, RawValuesOfEveryWidthRoundTrip) {
    TempDir dir;
    const std::vector<int32_t> sixteen = {0, 1, 3, 5, 255, 32766, 32767, 40000, 65534, 65535};
    {
        ArithmeticEncoder encoder;
        encoder.startEncoding(dir.file("s").c_str());
        for (const int32_t v : sixteen) encoder.encodeBits(16, v);
        for (int32_t n = 1; n <= 16; ++n) encoder.encodeBits(n, 0x5A5A);  // only the low n bits
        encoder.doneEncoding();
    }
    ArithmeticDecoder decoder;
    decoder.startDecoding(dir.file("s").c_str());
    for (const int32_t v : sixteen) EXPECT_EQ(decoder.decodeBits(16), v);
    for (int32_t n = 1; n <= 16; ++n) EXPECT_EQ(decoder.decodeBits(n), 0x5A5A & ((1 << n) - 1)) << "n = " << n;
    decoder.checkStreamEnd();
    decoder.doneDecoding();
}

// Symbols of several models mixed with raw values at whatever interval the
// symbols leave (wider than a quarter, so up to 14 bits always fit): the
// decoder's models end in the encoder's states.
TEST(ArithmeticCoder, SymbolsAndRawValuesRoundTripWithIdenticalModels) {
    struct Step {
        int32_t kind;  // 0..2: a model, 3: raw 8 bits, 4: raw 14 bits
        int32_t value;
    };
    std::mt19937 random(11);
    std::vector<Step> steps;
    const int32_t sizes[] = {3, 18, 257};
    for (int i = 0; i < 20000; ++i) {
        const int32_t kind = static_cast<int32_t>(random() % 20 == 0 ? 3 + random() % 2 : random() % 3);
        const int32_t limit = kind < 3 ? sizes[kind] : kind == 3 ? 256 : 16384;
        // Skewed values, so that the models learn and rescale.
        const int32_t value = static_cast<int32_t>(random() % 3 == 0 ? random() % limit : random() % 2);
        steps.push_back({kind, value});
    }

    TempDir dir;
    AdaptiveModel encoderModels[3], decoderModels[3];
    for (int k = 0; k < 3; ++k) {
        encoderModels[k].init(sizes[k]);
        decoderModels[k].init(sizes[k]);
    }
    ArithmeticEncoder encoder;
    encoder.startEncoding(dir.file("s").c_str());
    for (const Step& s : steps) {
        if (s.kind < 3) encoder.encodeSymbol(encoderModels[s.kind], s.value);
        else encoder.encodeBits(s.kind == 3 ? 8 : 14, s.value);
    }
    encoder.doneEncoding();

    ArithmeticDecoder decoder;
    decoder.startDecoding(dir.file("s").c_str());
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        const int32_t got = s.kind < 3 ? decoder.decodeSymbol(decoderModels[s.kind]) : decoder.decodeBits(s.kind == 3 ? 8 : 14);
        ASSERT_EQ(got, s.value) << "step " << i;
    }
    decoder.checkStreamEnd();
    decoder.doneDecoding();
    for (int k = 0; k < 3; ++k) {
        for (int32_t i = 0; i <= sizes[k]; ++i) {
            ASSERT_EQ(decoderModels[k].freq(i), encoderModels[k].freq(i));
            ASSERT_EQ(decoderModels[k].cumFreq(i), encoderModels[k].cumFreq(i));
        }
        for (int32_t s = 0; s < sizes[k]; ++s) ASSERT_EQ(decoderModels[k].charToIndex(s), encoderModels[k].charToIndex(s));
    }
}

// The middle symbol of a fresh three-symbol model keeps the interval around the
// middle, so no bit is decided while the pending bits pile up: fifteen of them,
// which follow the first decided bit across the first byte boundary.
TEST(ArithmeticCoder, LongRunOfPendingBitsIsEmittedAcrossBytes) {
    TempDir dir;
    const int symbols = 30;
    ArithmeticEncoder encoder;
    encoder.startEncoding(dir.file("s").c_str());
    for (int i = 0; i < symbols; ++i) {
        AdaptiveModel fresh;
        fresh.init(3);
        encoder.encodeSymbol(fresh, 1);
    }
    encoder.doneEncoding();
    EXPECT_EQ(bitsOf(testfiles::readFile(dir.file("s"))).substr(0, 17), "0" + std::string(15, '1') + "0");

    ArithmeticDecoder decoder;
    decoder.startDecoding(dir.file("s").c_str());
    for (int i = 0; i < symbols; ++i) {
        AdaptiveModel fresh;
        fresh.init(3);
        ASSERT_EQ(decoder.decodeSymbol(fresh), 1) << "symbol " << i;
    }
}

// A one-byte file: its byte and one read past the end fill the window; eight more bits take the
// second read past the end, and the next bit a third.
TEST(ArithmeticDecoderDeathTest, TakesOnesForAtMostTwoBytesPastTheEnd) {
    TempDir dir;
    testfiles::writeFile(dir.file("one"), "\x02");
    ArithmeticDecoder decoder;
    decoder.startDecoding(dir.file("one").c_str());
    EXPECT_EQ(decoder.decodeBits(8), 0x40);
    EXPECT_EXIT(decoder.decodeBits(1), ::testing::ExitedWithCode(1),
                "^< Decoder > attempted to read past end of file\n$");
}

// What a stream ends with. Each kind of content is coded, then changed, decoded as far as the
// encoder coded it and its end checked.
enum class Content { oneBitValues, sixteenBitValues, middleSymbols };
struct StreamEnd {
    const char* what;
    Content content;
    int32_t count;  // raw values or middle symbols of a fresh three-symbol model
    // The change: bytes cut, bytes appended, or bits flipped in one byte, counted from the end.
    size_t cut;
    std::string appended;
    int flipped;
    size_t flippedByteFromEnd;
    const char* message;  // empty: the end is accepted
};

void codeContent(ArithmeticEncoder& encoder, Content content, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (content == Content::oneBitValues) {
            encoder.encodeBits(1, i % 3);
        } else if (content == Content::sixteenBitValues) {
            encoder.encodeBits(16, 1000 * i + 7);
        } else {
            AdaptiveModel fresh;
            fresh.init(3);
            encoder.encodeSymbol(fresh, 1);
        }
    }
}

void decodeContent(ArithmeticDecoder& decoder, Content content, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (content == Content::oneBitValues) {
            EXPECT_EQ(decoder.decodeBits(1), i % 3 & 1);
        } else if (content == Content::sixteenBitValues) {
            EXPECT_EQ(decoder.decodeBits(16), 1000 * i + 7);
        } else {
            AdaptiveModel fresh;
            fresh.init(3);
            decoder.decodeSymbol(fresh);
        }
    }
}

TEST(ArithmeticDecoderDeathTest, AStreamMustEndWhereItsEncoderEndedIt) {
    const char* cutShort = "^< Decoder > attempted to read past end of file\n$";
    const char* notClosing = "^< Decoder > corrupt stream: it does not end with the encoder's closing bits\n$";
    std::vector<StreamEnd> cases;
    // 8 to 15 one-bit values put the last code bit at each position of the last byte.
    for (int32_t n = 8; n <= 15; ++n) {
        cases.push_back({"as written", Content::oneBitValues, n, 0, "", 0, 1, ""});
        cases.push_back({"cut by one byte", Content::oneBitValues, n, 1, "", 0, 1, cutShort});
        cases.push_back({"one byte appended", Content::oneBitValues, n, 0, std::string(1, '\0'), 0, 1,
                         "^.*/s: 1 byte after the end of the stream\n$"});
        // The top bit of the last byte is always padding, which decoding never needs.
        cases.push_back({"padding bit set", Content::oneBitValues, n, 0, "", 0x80, 1, notClosing});
    }
    const StreamEnd more[] = {
        {"nothing coded", Content::oneBitValues, 0, 0, "", 0, 1, ""},
        {"16-bit values, cut by two bytes", Content::sixteenBitValues, 5, 2, "", 0, 1, cutShort},
        {"16-bit values, cut by three bytes", Content::sixteenBitValues, 5, 3, "", 0, 1, cutShort},
        {"16-bit values, 300 bytes appended", Content::sixteenBitValues, 5, 0, std::string(300, '\xff'), 0, 1,
         "^.*/s: 300 bytes after the end of the stream\n$"},
        {"16-bit values, an empty stream appended", Content::sixteenBitValues, 5, 0, "\x02", 0, 1,
         "^.*/s: 1 byte after the end of the stream\n$"},
        // Ten middle symbols leave fifteen pending bits, which the closing bits resolve: the
        // stream is a zero, sixteen ones and a byte of padding.
        {"ends in a run of pending bits", Content::middleSymbols, 10, 0, "", 0, 1, ""},
        {"run of pending bits, cut by one byte", Content::middleSymbols, 10, 1, "", 0, 1, cutShort},
        {"run of pending bits, its last bit cleared", Content::middleSymbols, 10, 0, "", 0x80, 2, notClosing},
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));

    TempDir dir;
    for (const StreamEnd& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", count " + std::to_string(c.count));
        ArithmeticEncoder encoder;
        encoder.startEncoding(dir.file("s").c_str());
        codeContent(encoder, c.content, c.count);
        encoder.doneEncoding();
        std::string bytes = testfiles::readFile(dir.file("s"));
        ASSERT_GT(bytes.size(), c.cut);
        bytes.resize(bytes.size() - c.cut);
        bytes += c.appended;
        char& flippedByte = bytes[bytes.size() - c.flippedByteFromEnd];
        flippedByte = static_cast<char>(flippedByte ^ c.flipped);
        testfiles::writeFile(dir.file("s"), bytes);

        const auto decodeAndCheck = [&] {
            ArithmeticDecoder decoder;
            decoder.startDecoding(dir.file("s").c_str());
            decodeContent(decoder, c.content, c.count);
            decoder.checkStreamEnd();
        };
        if (*c.message == '\0') {
            decodeAndCheck();
        } else {
            EXPECT_EXIT({
                decodeAndCheck();
                std::exit(0);
            }, ::testing::ExitedWithCode(1), c.message);
        }
    }
}

TEST(ArithmeticCoderDeathTest, FilesThatCannotBeOpenedOrWrittenAreFatal) {
    TempDir dir;
    EXPECT_EXIT(ArithmeticEncoder().startEncoding(dir.file("no/dir").c_str()), ::testing::ExitedWithCode(1),
                "^< Encoder > cannot write to file .*/no/dir: No such file or directory\n$");
    EXPECT_EXIT(ArithmeticDecoder().startDecoding(dir.file("missing").c_str()), ::testing::ExitedWithCode(1),
                "^< Decoder > cannot read file .*/missing: No such file or directory\n$");
    // Sixteen raw bits need the full interval that a symbol has narrowed.
    EXPECT_EXIT(
        {
            ArithmeticEncoder encoder;
            encoder.startEncoding(dir.file("s").c_str());
            AdaptiveModel model;
            model.init(3);
            encoder.encodeSymbol(model, 1);
            encoder.encodeBits(16, 0);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^< Encoder > raw value does not fit the interval\n$");
    const std::string full = testfiles::fullDevice(dir);
    if (full.empty()) return;  // a full device needs root
    // The final byte and the close of a short stream.
    EXPECT_EXIT(
        {
            ArithmeticEncoder encoder;
            encoder.startEncoding(full.c_str());
            encoder.encodeBits(16, 7);
            encoder.doneEncoding();
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^< Encoder > cannot write to file .*/full: No space left on device\n$");
    // A byte lost while coding stops the coding there.
    EXPECT_EXIT(
        {
            ArithmeticEncoder encoder;
            encoder.startEncoding(full.c_str());
            for (int32_t i = 0; i < 100000; ++i) encoder.encodeBits(16, i);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^< Encoder > cannot write to file .*/full: No space left on device\n$");
}

}  // namespace
