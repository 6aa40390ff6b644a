#pragma once
// Categorical target statistics: fitting a CatEncoder on one column of label
// texts, its bin grid, and coding labels with it for training and serving.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "grid/grid.h"
#include "model/model.h"

namespace tq {

// Label of the level that collects the rare labels of a column.
inline constexpr std::string_view kRareBucketLabel = "__tal_quorn_rare__";

void validate_ts_config(const TsConfig& config);

// (sum_a + base * m) / (sum_b + m), rounded to f32. `smooth` must be Fixed.
float shrink_level_encoding(double sum_a, double sum_b, float base, const Smooth& smooth);

struct CatEncoderFit {
  CatEncoder encoder;
  std::vector<float> train_encodings;  // leakage-free, one per row
};

CatEncoderFit fit_cat_encoder(std::span<const std::string> labels, std::span<const float> y, OptionalColumn weights,
                              OptionalColumn exposure, const TsConfig& config, uint64_t seed, FeatureId raw,
                              TsEncodingId id);

// The axis grid of an encoder: one border between consecutive bins.
BorderGrid fisher_borders(const CatEncoder& encoder);

// One encoding per label in the encoder's label lookup (level_lookup_map,
// model/level_lookup.h); a label not in the map gets `base`.
std::vector<float> lookup_level_encoding(std::span<const std::string> labels, const LevelLookup& map, float base);
std::vector<float> lookup_serve_encoding(std::span<const std::string_view> labels, const LevelLookup& map, float base);

struct CategoricalColumnCodes {
  CatEncoder encoder;
  BorderGrid grid;
  std::vector<uint8_t> train_codes;  // from the leakage-free encodings
  std::vector<uint8_t> full_codes;   // from the full-data encodings
};

CategoricalColumnCodes bin_categorical_column(std::span<const std::string> labels, FeatureId raw, TsEncodingId id,
                                              const TsConfig& config, std::span<const float> y, OptionalColumn weights,
                                              OptionalColumn exposure, uint64_t seed);

}  // namespace tq
