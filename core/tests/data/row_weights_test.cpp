/*
 * Tests check_row_weights through error_text, which returns a thrown CoreError's display text or
 * "no error". The first test places each weight at row 1 among ones, so any message names
 * weight[1]. The second plants several bad values and expects only the first to be reported, at
 * rows on both sides of a kStopBlock border.
 */
#include "data/row_weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "error_capture.h"
#include "util/fmt.h"
#include "util/stop_blocks.h"

namespace tq {
namespace {

constexpr float kMax = std::numeric_limits<float>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kTiny = std::numeric_limits<float>::denorm_min();

std::string text_of(const std::vector<float>& w) {
  return error_text([&] { check_row_weights(w); });
}

// One weight at row 1 among ones.
TEST(RowWeights, WhichWeightsPass) {
  struct Case {
    float w;
    std::string got;  // "" when the weight passes
  };
  const Case cases[] = {
      {0.0f, ""},
      {-0.0f, ""},
      {kTiny, ""},
      {kMax, ""},
      {-1.0f, "-1"},
      {-kTiny, fmt("{}", -kTiny)},
      {std::nanf(""), "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const Case& c : cases) {
    const std::string expected =
        c.got.empty() ? "no error" : fmt("invalid input: weight[1] must be finite and >= 0, got {}", c.got);
    EXPECT_EQ(text_of({1.0f, c.w, 1.0f}), expected) << c.w;
  }
  // An empty vector has no rows to check and passes.
  EXPECT_EQ(text_of({}), "no error");
}

// The first bad row is named, on either side of a block's border.
TEST(RowWeights, TheFirstBadRowIsNamed) {
  const size_t n = 3 * kStopBlock;
  // The first bad row is chosen at the start, on each side of the first block border, and inside
  // the third block.
  for (size_t first : {size_t{0}, kStopBlock - 1, kStopBlock, 2 * kStopBlock + 7}) {
    std::vector<float> w(n, 1.0f);
    w[first] = -2.0f;
    // A NaN right after it and a negative at the last row come later, so the message must name
    // first with -2, never these.
    w[first + 1] = std::nanf("");
    w[n - 1] = -3.0f;
    EXPECT_EQ(text_of(w), fmt("invalid input: weight[{}] must be finite and >= 0, got -2", first));
  }
}

}  // namespace
}  // namespace tq
