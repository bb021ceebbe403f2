// The reversible colour transform: the worked examples, the exhaustive round trip over all
// byte triples, and the stop on a luma sample out of range.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "main.h"

namespace {

struct Triple {
  int32_t a, b, c;
};

std::string text(const Triple& t) {
  return "(" + std::to_string(t.a) + ", " + std::to_string(t.b) + ", " + std::to_string(t.c) + ")";
}

TEST(ColourTransform, ForwardExamples) {
  struct Case {
    Triple rgb;
    Triple yuv;
  };
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 0}},
      {{255, 255, 255}, {255, 0, 0}},
      {{128, 128, 128}, {128, 0, 0}},
      {{255, 0, 0}, {76, -87, 255}},
      {{0, 255, 0}, {150, -168, -255}},
      {{0, 0, 255}, {29, 255, 0}},
      // 87 R + 169 G = 21632 is exactly 84.5 x 256: rounds away from zero to 85.
      {{0, 128, 0}, {75, -85, -128}},
      {{0, 128, 200}, {98, 115, -128}},
      // 86 V + 29 U = -128 is exactly -0.5 x 256: rounds to -1, so Y is 16, not 17.
      {{0, 17, 57}, {16, 46, -17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text(c.rgb));
    BytePlane R{static_cast<uint8_t>(c.rgb.a)}, G{static_cast<uint8_t>(c.rgb.b)},
        B{static_cast<uint8_t>(c.rgb.c)};
    SamplePlane Y(1), U(1), V(1);
    rct_transform(R, G, B, Y, U, V, 1, 1);
    EXPECT_EQ(Y[0], c.yuv.a);
    EXPECT_EQ(U[0], c.yuv.b);
    EXPECT_EQ(V[0], c.yuv.c);
  }
}

// Runs one transform over every byte triple, 65,536 pixels (all G and B) at a time, and
// checks the round trip and, for the reversible transform, the sample ranges.
template <typename Transform>
void expect_exhaustive_round_trip(Transform transform, bool check_ranges) {
  constexpr int32_t kBlock = 65536;
  BytePlane R(kBlock), G(kBlock), B(kBlock), R2(kBlock), G2(kBlock), B2(kBlock);
  SamplePlane Y(kBlock), U(kBlock), V(kBlock);
  for (int32_t i = 0; i < kBlock; ++i) {
    G[i] = static_cast<uint8_t>(i >> 8);
    B[i] = static_cast<uint8_t>(i & 0xFF);
  }
  for (int32_t r = 0; r < 256; ++r) {
    std::fill(R.begin(), R.end(), static_cast<uint8_t>(r));
    transform(R, G, B, Y, U, V, kBlock, 1);
    transform(R2, G2, B2, Y, U, V, kBlock, -1);
    for (int32_t i = 0; i < kBlock; ++i) {
      if (R2[i] != R[i] || G2[i] != G[i] || B2[i] != B[i] ||
          (check_ranges && (Y[i] < 0 || Y[i] > 255 || U[i] < -255 || U[i] > 255 || V[i] < -255 || V[i] > 255))) {
        FAIL() << "triple " << text({R[i], G[i], B[i]}) << " gives " << text({Y[i], U[i], V[i]})
               << " and comes back as " << text({R2[i], G2[i], B2[i]});
      }
    }
  }
}

TEST(ColourTransform, EveryTripleRoundTripsWithinItsRanges) {
  expect_exhaustive_round_trip(rct_transform, true);
}

TEST(ColourTransform, IrrationalVariantRoundTripsEveryTriple) {
  expect_exhaustive_round_trip(rct_transform_irrational, false);
}

TEST(ColourTransformDeathTest, InverseStopsOnLumaOutOfRange) {
  for (const int16_t luma : {int16_t{256}, int16_t{-1}}) {
    SCOPED_TRACE(luma);
    BytePlane R(2), G(2), B(2);
    SamplePlane Y{0, luma}, U{0, 0}, V{0, 0};
    EXPECT_EXIT(rct_transform(R, G, B, Y, U, V, 2, -1), ::testing::ExitedWithCode(1),
                "src/main\\.cpp:[0-9]+: .*0<=Y\\[i\\] && Y\\[i\\]<=255");
  }
}

}  // namespace
