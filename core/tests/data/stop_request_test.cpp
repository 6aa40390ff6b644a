// Long serial loops of binning, serving and categorical encoding look at the
// stop request (util/call_stop.h) between blocks of rows: with the request
// on, a call over more than one block ends with the exit error; with it off
// the same call runs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cat/ts_encoder.h"
#include "data/dataset.h"
#include "error_capture.h"
#include "grid/grid.h"
#include "util/call_stop.h"
#include "util/radix_sort.h"
#include "util/stop_blocks.h"

namespace tq {
namespace {

// Rows over two blocks and a part of a third.
constexpr size_t kRows = 2 * kStopBlock + 5;

std::vector<float> spread_values(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>((i * 7919) % 1000) - 500.0f;
  return v;
}

struct RequestOn {
  RequestOn() { stop_running_calls(true); }
  ~RequestOn() { stop_running_calls(false); }
};

struct Case {
  const char* name;
  std::function<void()> call;
};

std::vector<Case> cases() {
  static const std::vector<float> values = spread_values(kRows);
  static const BorderGrid grid = build_feature_grid(values, std::nullopt, BinningConfig{}, 1, 0);
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> out(kRows);
    for (size_t i = 0; i < kRows; ++i) out[i] = "level" + std::to_string(i % 37);
    return out;
  }();
  static const std::vector<float> y(kRows, 1.0f);
  return {
      {"quantize_column", [] { (void)quantize_column(values, grid); }},
      {"build_feature_grid", [] { (void)build_feature_grid(values, std::nullopt, BinningConfig{}, 1, 0); }},
      {"radix_sort",
       [] {
         std::vector<uint32_t> keys(kRows);
         for (size_t i = 0; i < kRows; ++i) keys[i] = static_cast<uint32_t>((i * 2654435761u) >> 7);
         radix_sort(keys);
       }},
      {"build_serve_matrix_row_major",
       [] {
         const std::vector<AxisProvenance> provenance = {{0, AxisKind::numeric()}};
         (void)build_serve_matrix_row_major(values.data(), kRows, 1, {}, {grid}, provenance, CatEncoderStore{});
       }},
      {"bin_categorical_column",
       [] { (void)bin_categorical_column(labels, 0, 0, TsConfig{}, y, std::nullopt, std::nullopt, 3); }},
  };
}

TEST(StopRequest, LongSerialLoopsEndWithTheExitError) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    {
      const RequestOn on;
      const CoreError e = error_of(c.call);
      EXPECT_EQ(e.kind(), ErrorKind::InternalBug);
      EXPECT_EQ(e.display(), calls_stopped_error().display());
    }
    EXPECT_NO_THROW(c.call());
  }
}

// The codes of a column over several blocks are those of its values one by one.
TEST(StopRequest, BlocksCodeEveryValueAsOne) {
  std::vector<float> values = spread_values(kRows);
  values[kStopBlock - 1] = std::nanf("");
  values[kStopBlock] = 1e30f;
  for (const uint8_t max_bin : {uint8_t{254}, uint8_t{7}}) {
    BinningConfig config;
    config.max_bin = max_bin;
    const BorderGrid grid = build_feature_grid(values, std::nullopt, config, 1, 0);
    const std::vector<uint8_t> codes = quantize_column(values, grid);
    for (size_t i = 0; i < kRows; ++i) ASSERT_EQ(codes[i], bin_of_value(values[i], grid)) << i;
  }
}

}  // namespace
}  // namespace tq
