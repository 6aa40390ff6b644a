#pragma once
// Bin grids of numeric columns: choosing the borders of one column and
// turning values into u8 bin codes. Code 0 is the missing bin (NaN); any other
// value gets 1 + the number of borders strictly below it.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/model.h"

namespace tq {

enum class BorderFamily : uint8_t { EqualCount = 0, HessianWeighted = 1 };

struct BinningConfig {
  uint32_t subsample_for_binning = 200000;  // quantiles are taken on at most this many rows; > 0
  uint32_t min_data_in_bin = 0;             // 0: refine by splitting heavy bins
  uint8_t max_bin = 254;                    // 2..254 non-missing bins
  BorderFamily border_family = BorderFamily::EqualCount;
};

using OptionalColumn = std::optional<std::span<const float>>;

void validate_binning_config(const BinningConfig& config);

// Borders of one column. NaN and +-inf take no part in the borders. `feature`
// numbers the random stream of the subsample, so equal (seed, feature) draw
// the same rows on every run and thread. The weight of every row whose value
// takes part must be finite and >= 0, else InvalidInput "weight[{}] must be
// finite and >= 0, got {}" names the first such row that is not.
BorderGrid build_feature_grid(std::span<const float> values, OptionalColumn weights, const BinningConfig& config,
                              uint64_t seed, uint32_t feature);

uint8_t bin_of_value(float value, const BorderGrid& grid);

std::vector<uint8_t> quantize_column(std::span<const float> values, const BorderGrid& grid);
// Same, writing into `out` (values.size() entries).
void quantize_into(std::span<const float> values, const BorderGrid& grid, std::span<uint8_t> out);

}  // namespace tq
