/*
 * Fits a target-statistic encoder for one categorical column and turns it into bins. fit_impl
 * makes a RowTerm per row, maps labels to level ids in first-appearance order (labels short of
 * min_data_per_group weight merge into one rare bucket), forms the base and per-level sums,
 * resolves an Auto smoothing strength, shrinks each level toward the base and numbers the levels
 * into bins 1..254 by encoding; the configured leakage scheme then gives the training encodings.
 * fit_cat_encoder returns the encoder with those encodings; bin_categorical_column also derives
 * borders from the bins and codes both the training encodings and each row's full-data level
 * encoding.
 */
#include "cat/ts_encoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <utility>

#include "cat/leakage.h"
#include "util/core_error.h"
#include "util/label_map.h"
#include "util/radix_sort.h"
#include "util/stop_blocks.h"

namespace tq {
namespace {

// Marks an unassigned level slot and, in level_raw, the rare bucket; capping label and level
// counts below it keeps every real id distinct from it.
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// Label order: bytes compared as unsigned, a proper prefix first.
bool label_less(std::string_view a, std::string_view b) {
  // Example: "ab" < "abc" because a proper prefix comes first, and "abc" < "b"; with an empty side
  // only the sizes decide.
  const size_t k = std::min(a.size(), b.size());
  const int c = k == 0 ? 0 : std::memcmp(a.data(), b.data(), k);
  return c != 0 ? c < 0 : a.size() < b.size();
}

Smooth fixed(float m) { return Smooth{Smooth::Tag::Fixed, m}; }

// Everything a fit knows about its rows, kept so the column's codes can be
// made without looking the labels up again.
struct FitResult {
  CatEncoder encoder;
  std::vector<float> train_encodings;
  std::vector<uint32_t> row_level;    // mapped level id of every row
  std::vector<float> level_encoding;  // full-data encoding per level id
};

std::vector<RowTerm> row_terms(std::span<const float> y, OptionalColumn weights, OptionalColumn exposure,
                               TsTarget target) {
  const size_t n = y.size();
  std::vector<RowTerm> terms(n);
  for (size_t i = 0; i < n; ++i) {
    stop_at_block(i);
    const float yi = y[i];
    const float wi = weights ? (*weights)[i] : 1.0f;
    if (!std::isfinite(yi) || !std::isfinite(wi) || !(wi >= 0.0f)) {
      throw_invalid_input("invalid categorical row {}: y={}, weight={}", i, yi, wi);
    }
    double e = 1.0;
    if (exposure) {
      const float ei = (*exposure)[i];
      if (!std::isfinite(ei) || !(ei > 0.0f))
        throw_invalid_input("categorical exposure[{}] must be finite and > 0, got {}", i, ei);
      e = ei;
    }
    const double w = wi;
    // Mean gives a = w·y and b = w·e, so a level's a/b is its exposure-weighted rate: y = 2, w =
    // 3, e = 0.5 give (6, 1.5), ratio 4. LogMean gives a = w·ln y and b = w; exposure is validated
    // there but does not enter b.
    if (target == TsTarget::LogMean) {
      if (!(yi > 0.0f)) throw_invalid_input("cat_target='log_mean' requires y[{}] > 0, got {}", i, yi);
      terms[i] = RowTerm{w * std::log(static_cast<double>(yi)), w};
    } else {
      terms[i] = RowTerm{w * static_cast<double>(yi), w * e};
    }
  }
  return terms;
}

// Shrinkage strength estimated from the spread of the level statistics
// (between) against the spread of the rows around their level (within).
// `label_order` lists the level ids in label order.
Smooth auto_smooth_strength(std::span<const uint32_t> row_level, std::span<const uint32_t> label_order,
                            std::span<const RowTerm> terms, const std::vector<double>& A, const std::vector<double>& B,
                            float base, const Smooth& configured) {
  // A Fixed setting is returned unchanged; only Auto is estimated.
  if (configured.tag == Smooth::Tag::Fixed) return configured;
  const double b0 = base;
  double between = 0.0, total = 0.0;
  // Levels are visited in label order, so this sum does not depend on which label appeared first
  // in the rows.
  for (uint32_t l : label_order) {
    if (l >= B.size()) throw_internal("auto-smooth level missing from aggregate");
    if (!(B[l] > 0.0)) continue;
    const double d = A[l] / B[l] - b0;
    between += B[l] * (d * d);
    total += B[l];
  }
  if (label_order.empty() || !(total > 0.0)) throw_invalid_input("Smooth::Auto requires positive categorical weight");
  double within = 0.0;
  for (size_t i = 0; i < terms.size(); ++i) {
    const RowTerm t = terms[i];
    // A row with positive weight lies in a level whose B is at least that weight, so A[l]/B[l] is
    // defined here.
    if (!(t.b > 0.0)) continue;
    const uint32_t l = row_level[i];
    const double d = t.a / t.b - A[l] / B[l];
    within += t.b * (d * d);
  }
  const double v_between = between / total;
  const double v_within = within / total;
  float m;
  // m = within / between, capped at 1e6: between 0.5 and within 2 give m = 4. With no spread
  // between levels, m is 0 when the rows are uniform too, otherwise the 1e6 cap pulls every level
  // to the base.
  if (v_between <= 1e-12) {
    m = v_within <= 1e-12 ? 0.0f : 1e6f;
  } else {
    m = static_cast<float>(std::min(v_within / v_between, 1e6));
  }
  if (!std::isfinite(m) || m < 0.0f) throw_invalid_input("Smooth::Auto produced a non-finite shrinkage strength");
  return fixed(m);
}

FitResult fit_impl(std::span<const std::string> labels, std::span<const float> y, OptionalColumn weights,
                   OptionalColumn exposure, const TsConfig& config, uint64_t seed, FeatureId raw, TsEncodingId id) {
  validate_ts_config(config);
  const size_t n = labels.size();
  if (y.size() != n) throw_shape("categorical fit: levels={}, y={}", n, y.size());
  if (weights && weights->size() != n) throw_shape("categorical fit: y={}, weight={}", n, weights->size());
  if (exposure && exposure->size() != n) throw_shape("categorical fit: y={}, exposure={}", n, exposure->size());

  const std::vector<RowTerm> terms = row_terms(y, weights, exposure, config.target);

  // Distinct labels in order of first appearance, and each row's label id.
  LabelMap<uint32_t> index;
  std::vector<std::string_view> raw_labels;
  std::vector<uint32_t> row_raw(n);
  for (size_t i = 0; i < n; ++i) {
    stop_at_block(i);
    // The proposed id is the next unused one and is kept only for a new label, so a repeated label
    // reuses its first id.
    const auto [rid, inserted] = index.try_emplace(labels[i], static_cast<uint32_t>(raw_labels.size()));
    if (inserted) {
      if (raw_labels.size() >= kNone) throw_invalid_input("categorical fit supports at most u32::MAX distinct levels");
      raw_labels.push_back(labels[i]);
    }
    row_raw[i] = rid;
  }
  const size_t n_raw = raw_labels.size();
  std::vector<uint32_t> raw_order(n_raw);
  std::iota(raw_order.begin(), raw_order.end(), 0u);
  std::sort(raw_order.begin(), raw_order.end(),
            [&](uint32_t a, uint32_t b) { return label_less(raw_labels[a], raw_labels[b]); });

  // Rare bucket.
  std::vector<char> is_rare(n_raw, 0);
  std::vector<std::string> rare_members;
  if (config.min_data_per_group > 0.0f) {
    // The bucket's label must not also occur as a real label, or two levels would carry the same
    // label.
    if (index.find(kRareBucketLabel) != nullptr) {
      throw_invalid_input("categorical label `{}` is reserved for rare buckets", kRareBucketLabel);
    }
    std::vector<double> label_b(n_raw, 0.0);
    for (size_t i = 0; i < n; ++i) {
      stop_at_block(i);
      label_b[row_raw[i]] += terms[i].b;
    }
    const double min_group = config.min_data_per_group;
    // A label is rare when its summed b (weight, times exposure for Mean) is below
    // min_data_per_group; walking raw_order lists the rare members in label order.
    for (uint32_t r : raw_order) {
      if (label_b[r] < min_group) {
        is_rare[r] = 1;
        rare_members.emplace_back(raw_labels[r]);
      }
    }
  }

  // Level ids: mapped labels in order of first appearance.
  std::vector<uint32_t> raw_to_level(n_raw, kNone);
  std::vector<uint32_t> level_raw;  // raw label id of the level, kNone for the bucket
  uint32_t rare_level = kNone;
  std::vector<uint32_t> row_level(n);
  // All rare labels share the one rare_level slot, which gets its id where the first rare row
  // appears. Example: min 2 and rows c, a, c, b of weight 1: a and b are rare, c becomes level 0
  // and the bucket level 1.
  for (size_t i = 0; i < n; ++i) {
    stop_at_block(i);
    const uint32_t r = row_raw[i];
    uint32_t& slot = is_rare[r] ? rare_level : raw_to_level[r];
    if (slot == kNone) {
      if (level_raw.size() >= kNone) throw_invalid_input("categorical fit supports at most u32::MAX distinct levels");
      slot = static_cast<uint32_t>(level_raw.size());
      level_raw.push_back(is_rare[r] ? kNone : r);
    }
    row_level[i] = slot;
  }
  const size_t n_levels = level_raw.size();
  const auto level_label = [&](uint32_t l) -> std::string_view {
    return level_raw[l] == kNone ? kRareBucketLabel : raw_labels[level_raw[l]];
  };

  // Base statistic over all rows.
  double s_a = 0.0, s_b = 0.0;
  for (const RowTerm& t : terms) {
    s_a += t.a;
    s_b += t.b;
  }
  if (!(s_b > 0.0)) {
    throw_invalid_input("{} must be > 0", config.target == TsTarget::Mean ? "categorical base rate denominator Σw·e"
                                                                          : "categorical log-mean denominator Σw");
  }
  // The base is the pooled a/b over all rows, e.g. total a 10 over total b 4 gives 2.5.
  const double base_q = s_a / s_b;
  const float base = static_cast<float>(base_q);
  if (!std::isfinite(base))
    throw_invalid_input("categorical base target statistic is not representable as f32: {}", base_q);

  // Level sums, rows in order.
  std::vector<double> A(n_levels, 0.0), B(n_levels, 0.0);
  for (size_t i = 0; i < n; ++i) {
    stop_at_block(i);
    A[row_level[i]] += terms[i].a;
    B[row_level[i]] += terms[i].b;
  }
  std::vector<uint32_t> level_order(n_levels);
  std::iota(level_order.begin(), level_order.end(), 0u);
  std::sort(level_order.begin(), level_order.end(),
            [&](uint32_t a, uint32_t b) { return label_less(level_label(a), level_label(b)); });

  const Smooth smooth = auto_smooth_strength(row_level, level_order, terms, A, B, base, config.smooth);
  const float m = smooth.m;

  // Full-data encodings. A level without weight has no statistic of its own;
  // when nothing pulls it toward the base either (m = 0) it takes the base.
  std::vector<float> level_encoding(n_levels);
  std::vector<CatLevel> levels(n_levels);
  for (uint32_t l = 0; l < n_levels; ++l) {
    // B + m ≤ 0 only for a weightless level with m = 0; it takes the base instead of reaching a
    // zero denominator.
    const float enc = B[l] + static_cast<double>(m) <= 0.0 ? base : shrink_level_encoding(A[l], B[l], base, smooth);
    level_encoding[l] = enc;
    CatLevel& lv = levels[l];
    lv.label = std::string(level_label(l));
    if (level_raw[l] == kNone) {
      lv.members = rare_members;
    } else {
      lv.members = {lv.label};
    }
    lv.encoding = enc;
    lv.weight = static_cast<float>(B[l]);
  }
  // Levels are ordered by encoding through the f32 total-order key, ties broken by label, so bins
  // and borders come out in one fixed order.
  std::sort(levels.begin(), levels.end(), [](const CatLevel& a, const CatLevel& b) {
    const uint32_t ka = f32_total_order_key(std::bit_cast<uint32_t>(a.encoding));
    const uint32_t kb = f32_total_order_key(std::bit_cast<uint32_t>(b.encoding));
    if (ka != kb) return ka < kb;
    return label_less(a.label, b.label);
  });
  for (const CatLevel& lv : levels) {
    if (!std::isfinite(lv.encoding)) throw_invalid_input("categorical level `{}` has non-finite encoding", lv.label);
  }
  uint64_t distinct = 0;
  // Equal encodings share a rank; ranks 0..distinct-1 scale into bins 1..min(distinct, 254), bin 0
  // staying reserved. Example: 508 distinct encodings put ranks 0–1 in bin 1, ranks 2–3 in bin 2,
  // and rank 507 in bin 254; with 10 distinct, bin = rank + 1.
  for (size_t i = 0; i < levels.size(); ++i) distinct += (i == 0 || levels[i].encoding != levels[i - 1].encoding);
  const uint64_t squeezed = std::min<uint64_t>(distinct, 254);
  uint64_t rank = 0;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (i > 0 && levels[i].encoding != levels[i - 1].encoding) ++rank;
    const uint64_t bin = 1 + rank * squeezed / distinct;
    if (bin > 254) throw_internal("categorical Fisher bin exceeded u8");
    levels[i].bin = static_cast<uint8_t>(bin);
  }

  FitResult out;
  out.encoder.raw = raw;
  out.encoder.id = id;
  out.encoder.levels = std::move(levels);
  out.encoder.base = base;
  out.encoder.config = config;
  // The stored config carries the resolved Fixed strength, which shrink_level_encoding accepts
  // where it rejects Auto.
  out.encoder.config.smooth = smooth;

  // The training encodings use the same base and resolved m as the full-data levels.
  switch (config.leakage.tag) {
    case LeakageScheme::Tag::LeaveOneOut:
      out.train_encodings = leave_one_out_encodings(row_level, n_levels, terms, base, m);
      break;
    case LeakageScheme::Tag::KFold:
      out.train_encodings = kfold_encodings(row_level, n_levels, terms, base, m, seed, config.leakage.k);
      break;
    case LeakageScheme::Tag::Ordered:
      out.train_encodings = ordered_encodings(row_level, n_levels, terms, base, m, seed, config.leakage.n_perms);
      break;
  }
  out.row_level = std::move(row_level);
  out.level_encoding = std::move(level_encoding);
  return out;
}

template <class Label>
std::vector<float> lookup_all(std::span<const Label> labels, const LevelLookup& map, float base) {
  std::vector<float> out(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    stop_at_block(i);
    const float* e = map.find(std::string_view(labels[i]));
    // A label the fit never saw encodes as the base.
    out[i] = e ? *e : base;
  }
  return out;
}

}  // namespace

void validate_ts_config(const TsConfig& config) {
  if (config.leakage.tag == LeakageScheme::Tag::Ordered && config.leakage.n_perms == 0) {
    throw_config("Ordered target statistics require n_perms > 0");
  }
  if (config.leakage.tag == LeakageScheme::Tag::KFold && config.leakage.k < 2) {
    throw_config("KFold target statistics require k >= 2, got {}", config.leakage.k);
  }
  if (config.target_borders == 0) throw_config("target_borders must be > 0");
  if (!std::isfinite(config.min_data_per_group) || config.min_data_per_group < 0.0f) {
    throw_config("min_data_per_group must be finite and >= 0, got {}", config.min_data_per_group);
  }
  if (config.smooth.tag == Smooth::Tag::Fixed && (!std::isfinite(config.smooth.m) || config.smooth.m < 0.0f)) {
    throw_config("Smooth::Fixed m must be finite and >= 0, got {}", config.smooth.m);
  }
}

// Result is (sum_a + base·m) / (sum_b + m): sum_a 6, sum_b 2, base 1 and m 2 give 8 / 4 = 2; a
// larger m pulls harder toward the base.
float shrink_level_encoding(double sum_a, double sum_b, float base, const Smooth& smooth) {
  if (!std::isfinite(sum_a) || !std::isfinite(sum_b) || sum_b < 0.0 || !std::isfinite(base)) {
    throw_invalid_input("invalid categorical shrinkage inputs: sum_wy={}, sum_w={}, base={}", sum_a, sum_b, base);
  }
  if (smooth.tag == Smooth::Tag::Auto) throw_config("Smooth::Auto requires the full encoder-fit variance estimator");
  const float m = smooth.m;
  if (!std::isfinite(m) || m < 0.0f) throw_config("Smooth::Fixed m must be finite and >= 0, got {}", m);
  const double md = m;
  const double d = sum_b + md;
  if (!(d > 0.0)) throw_invalid_input("categorical shrinkage denominator sum_w + m must be > 0");
  const float v = static_cast<float>((sum_a + static_cast<double>(base) * md) / d);
  if (!std::isfinite(v)) throw_invalid_input("categorical shrinkage output is not finite");
  return v;
}

CatEncoderFit fit_cat_encoder(std::span<const std::string> labels, std::span<const float> y, OptionalColumn weights,
                              OptionalColumn exposure, const TsConfig& config, uint64_t seed, FeatureId raw,
                              TsEncodingId id) {
  try {
    FitResult r = fit_impl(labels, y, weights, exposure, config, seed, raw, id);
    return CatEncoderFit{std::move(r.encoder), std::move(r.train_encodings)};
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("categorical encoder");
  }
}

BorderGrid fisher_borders(const CatEncoder& encoder) {
  // Every level is checked before any border is formed, so a broken level
  // is reported ahead of the borders it would disturb.
  const CatLevel* prev = nullptr;
  for (const CatLevel& lv : encoder.levels) {
    if (!std::isfinite(lv.encoding)) {
      throw_invalid_input("categorical encoder {}/{} has non-finite encoding for `{}`", FeatureIdText{encoder.raw},
                          TsEncodingIdText{encoder.id}, lv.label);
    }
    if (lv.bin == 0) {
      throw_invalid_input("categorical encoder {}/{} assigned reserved bin 0 to `{}`", FeatureIdText{encoder.raw},
                          TsEncodingIdText{encoder.id}, lv.label);
    }
    if (prev != nullptr) {
      if (lv.bin < prev->bin) throw_invalid_input("categorical encoder bins must be non-decreasing in encoding order");
      if (lv.bin > prev->bin && lv.encoding == prev->encoding) {
        throw_invalid_input("categorical encoder split tied encodings across bins");
      }
    }
    prev = &lv;
  }

  std::vector<float> borders;
  prev = nullptr;
  for (const CatLevel& lv : encoder.levels) {
    if (prev != nullptr) {
      // A border sits at the midpoint, taken in double, between the last level of one bin and the
      // first level of the next; e.g. encodings 1.0 and 2.0 give 1.5.
      if (lv.bin > prev->bin) {
        const float b =
            static_cast<float>((static_cast<double>(prev->encoding) + static_cast<double>(lv.encoding)) * 0.5);
        if (!std::isfinite(b)) throw_invalid_input("categorical Fisher border is not finite");
        // Neighbouring encodings one f32 step apart can round two midpoints
        // onto the same value; the second border adds nothing and is dropped
        // (its level then codes one bin lower).
        if (!borders.empty() && b == borders.back()) {
          prev = &lv;
          continue;
        }
        if (!borders.empty() && !(b > borders.back())) {
          throw_invalid_input("categorical Fisher borders must be strictly ascending");
        }
        borders.push_back(b);
      }
    }
    prev = &lv;
  }
  // n_bins is the border count plus two, one interval more than the borders plus the reserved bin
  // 0, so at most 65533 borders keep it within u16.
  if (borders.size() > 65533) throw_internal("categorical n_bins exceeded u16");
  const auto n_bins = static_cast<uint16_t>(borders.size() + 2);
  return BorderGrid{std::move(borders), n_bins, 0};
}

std::vector<float> lookup_level_encoding(std::span<const std::string> labels, const LevelLookup& map, float base) {
  return lookup_all(labels, map, base);
}

std::vector<float> lookup_serve_encoding(std::span<const std::string_view> labels, const LevelLookup& map, float base) {
  return lookup_all(labels, map, base);
}

CategoricalColumnCodes bin_categorical_column(std::span<const std::string> labels, FeatureId raw, TsEncodingId id,
                                              const TsConfig& config, std::span<const float> y, OptionalColumn weights,
                                              OptionalColumn exposure, uint64_t seed) {
  try {
    // One fit serves both codings: train_codes come from the leakage-free encodings, full_codes
    // from each row's level encoding.
    FitResult fit = fit_impl(labels, y, weights, exposure, config, seed, raw, id);
    CategoricalColumnCodes out;
    out.grid = fisher_borders(fit.encoder);
    out.train_codes = quantize_column(fit.train_encodings, out.grid);
    // A row's full-data encoding is its own label's entry in the lookup map,
    // which is the encoding of the level the fit mapped it to (a rare label
    // finds the bucket through the bucket's members). Code each level once.
    std::vector<uint8_t> level_code(fit.level_encoding.size());
    for (size_t l = 0; l < level_code.size(); ++l) level_code[l] = bin_of_value(fit.level_encoding[l], out.grid);
    out.full_codes.resize(fit.row_level.size());
    for (size_t i = 0; i < fit.row_level.size(); ++i) {
      stop_at_block(i);
      const uint32_t l = fit.row_level[i];
      if (l >= level_code.size()) throw_internal("full-data encoder level id escaped");
      out.full_codes[i] = level_code[l];
    }
    out.encoder = std::move(fit.encoder);
    return out;
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("categorical column");
  }
}

}  // namespace tq
