/*
 * Exercises the categorical target-statistics encoder, from configuration to byte codes.
 * validate_ts_config and shrink_level_encoding are checked alone. fit_cat_encoder and
 * bin_categorical_column turn labels, targets, optional weights and exposure into levels sorted by
 * encoding; rare labels merge into a reserved bucket and Auto smoothing is resolved to a fixed m.
 * bin_categorical_column also returns the border grid and the training and full codes, and
 * level_lookup_map serves labels. fisher_borders is tested on hand-built encoders, and errors are
 * compared by exact text through error_text, where "no error" marks success.
 */
#include "cat/ts_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "error_capture.h"
#include "util/core_error.h"

namespace tq {
namespace {

// NaN and the infinities check that non-finite values are refused and printed as NaN, inf and
// -inf.
const float kNaN = std::nanf("");
constexpr float kInf = std::numeric_limits<float>::infinity();

// Only the leakage scheme, a fixed m and min_data_per_group are set. Other TsConfig fields keep
// their defaults, which the validation cases edit one at a time.
TsConfig fixed_config(float m, float min_data = 0.0f, LeakageScheme::Tag leakage = LeakageScheme::Tag::LeaveOneOut) {
  TsConfig c;
  c.leakage.tag = leakage;
  c.smooth = Smooth{Smooth::Tag::Fixed, m};
  c.min_data_per_group = min_data;
  return c;
}

// The span views the vector's storage, so the vector must outlive every call that receives it.
std::span<const float> col(const std::vector<float>& v) { return v; }

// Searches the levels linearly by label and returns nullptr when the label is absent, so callers
// check before dereferencing.
const CatLevel* level_named(const CatEncoder& e, const std::string& label) {
  for (const auto& l : e.levels) {
    if (l.label == label) return &l;
  }
  return nullptr;
}

TEST(TsConfig, Validation) {
  struct Case {
    TsConfig config;
    const char* message;
  };
  std::vector<Case> cases;
  auto add = [&](auto edit, const char* msg) {
    TsConfig c = fixed_config(1.0f);
    edit(c);
    cases.push_back({c, msg});
  };
  add(
      [](TsConfig& c) {
    c.leakage = {LeakageScheme::Tag::Ordered, 0, 5};
      },
      "invalid config: Ordered target statistics require n_perms > 0");
  add(
      [](TsConfig& c) {
    c.leakage = {LeakageScheme::Tag::KFold, 1, 1};
      },
      "invalid config: KFold target statistics require k >= 2, got 1");
  // Both k = 0 and target_borders = 0 are wrong, yet the leakage message is reported, so the
  // leakage scheme is validated first.
  add(
      [](TsConfig& c) {
    c.leakage = {LeakageScheme::Tag::KFold, 1, 0};
    c.target_borders = 0;
      },
      "invalid config: KFold target statistics require k >= 2, got 0");
  add([](TsConfig& c) { c.target_borders = 0; }, "invalid config: target_borders must be > 0");
  add([](TsConfig& c) { c.min_data_per_group = kNaN; },
      "invalid config: min_data_per_group must be finite and >= 0, got NaN");
  add([](TsConfig& c) { c.min_data_per_group = -1.5f; },
      "invalid config: min_data_per_group must be finite and >= 0, got -1.5");
  add([](TsConfig& c) { c.smooth.m = -kInf; }, "invalid config: Smooth::Fixed m must be finite and >= 0, got -inf");
  // LeaveOneOut is accepted with both numeric leakage fields at zero, so those fields are checked
  // only for the schemes that use them.
  add([](TsConfig& c) { c.leakage = {LeakageScheme::Tag::LeaveOneOut, 0, 0}; }, "no error");
  add(
      [](TsConfig& c) {
    // Negative zero passes the >= 0 checks because -0.0 compares equal to 0.0.
    c.min_data_per_group = -0.0f;
    c.smooth.m = -0.0f;
      },
      "no error");
  for (const Case& c : cases) EXPECT_EQ(error_text([&] { validate_ts_config(c.config); }), c.message);
}

TEST(TsEncoder, Shrinkage) {
  const Smooth m0{Smooth::Tag::Fixed, 0.0f};
  const Smooth m2{Smooth::Tag::Fixed, 2.0f};
  // These agree with (a + m · base) / (b + m): 3 / 2 = 1.5 at m = 0, and (3 + 2) / (2 + 2) = 1.25
  // at m = 2. A huge m pulls the result onto the base, 0.5.
  EXPECT_EQ(shrink_level_encoding(3.0, 2.0, 0.0f, m0), 1.5f);
  EXPECT_EQ(shrink_level_encoding(3.0, 2.0, 1.0f, m2), 1.25f);
  EXPECT_NEAR(shrink_level_encoding(3.0, 2.0, 0.5f, Smooth{Smooth::Tag::Fixed, 1e6f}), 0.5f, 1e-5f);
  struct Case {
    double a, b;
    float base;
    Smooth smooth;
    const char* message;
  };
  // Auto is refused here because only a full encoder fit can resolve it. a = b = 0 with m = 0
  // leaves a zero denominator, and 1e300 / 1 does not fit in a float.
  const Case cases[] = {
      {std::nan(""), 1, 0, m0, "invalid input: invalid categorical shrinkage inputs: sum_wy=NaN, sum_w=1, base=0"},
      {1, -1, 0, m0, "invalid input: invalid categorical shrinkage inputs: sum_wy=1, sum_w=-1, base=0"},
      {1, 1, kInf, m0, "invalid input: invalid categorical shrinkage inputs: sum_wy=1, sum_w=1, base=inf"},
      {1, 1, 0, Smooth{Smooth::Tag::Auto, 0},
       "invalid config: Smooth::Auto requires the full encoder-fit variance estimator"},
      {1, 1, 0, Smooth{Smooth::Tag::Fixed, kNaN}, "invalid config: Smooth::Fixed m must be finite and >= 0, got NaN"},
      {0, 0, 0, m0, "invalid input: categorical shrinkage denominator sum_w + m must be > 0"},
      {1e300, 1, 0, m0, "invalid input: categorical shrinkage output is not finite"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] { shrink_level_encoding(c.a, c.b, c.base, c.smooth); }), c.message);
  }
}

// A small column worked out by hand: base 3.5, m = 1, leave-one-out.
TEST(TsEncoder, HandCheckedColumn) {
  // The base is 21 / 6 = 3.5. With m = 1, b has y 1, 3, 5, giving (9 + 3.5) / 4 = 3.125; a has y
  // 2, 6, giving (8 + 3.5) / 3; and c has y 4, giving (4 + 3.5) / 2 = 3.75.
  const std::vector<std::string> labels{"b", "a", "b", "c", "a", "b"};
  const std::vector<float> y{1, 2, 3, 4, 6, 5};
  // The second and third arguments land in the encoder's raw and id fields, as the next checks
  // show.
  const CategoricalColumnCodes r =
      bin_categorical_column(labels, 3, 1, fixed_config(1.0f), y, std::nullopt, std::nullopt, 0);
  const CatEncoder& e = r.encoder;
  EXPECT_EQ(e.raw, 3u);
  EXPECT_EQ(e.id, 1);
  EXPECT_EQ(e.base, 3.5f);
  EXPECT_EQ(e.config.smooth.tag, Smooth::Tag::Fixed);
  EXPECT_EQ(e.config.smooth.m, 1.0f);
  const float enc_a = static_cast<float>(11.5 / 3.0);
  ASSERT_EQ(e.levels.size(), 3u);
  // Sorted by encoding: b (12.5/4), c (7.5/2), a (11.5/3).
  const struct {
    const char* label;
    float encoding;
    uint8_t bin;
    float weight;
  } want[] = {{"b", 3.125f, 1, 3}, {"c", 3.75f, 2, 1}, {"a", enc_a, 3, 2}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(e.levels[i].label, want[i].label);
    EXPECT_EQ(e.levels[i].members, std::vector<std::string>{want[i].label});
    EXPECT_EQ(e.levels[i].encoding, want[i].encoding);
    EXPECT_EQ(e.levels[i].bin, want[i].bin);
    EXPECT_EQ(e.levels[i].weight, want[i].weight);
  }
  // The first border is the midpoint (3.125 + 3.75) / 2 = 3.4375; the second is taken in double
  // and rounded to float. n_bins 4 counts the reserved bin 0 plus bins 1 to 3.
  const float mid2 = static_cast<float>((3.75 + static_cast<double>(enc_a)) * 0.5);
  EXPECT_EQ(r.grid.borders, (std::vector<float>{3.4375f, mid2}));
  EXPECT_EQ(r.grid.n_bins, 4);
  // Leave-one-out encodings: 11.5/3, 9.5/2, 9.5/3, base, 5.5/2, 7.5/3.
  const CatEncoderFit fit = fit_cat_encoder(labels, y, std::nullopt, std::nullopt, fixed_config(1.0f), 0, 3, 1);
  // Row 0 (b, y = 1) keeps b's other rows, 3 and 5, giving (8 + 3.5) / 3, which happens to equal
  // a's level encoding. Row 3 is c's only row, so its rest is empty and it gets the base.
  EXPECT_EQ(fit.train_encodings, (std::vector<float>{enc_a, 4.75f, static_cast<float>(9.5 / 3.0), 3.5f, 2.75f, 2.5f}));
  // Training codes bin the leave-one-out values through the grid. 3.5 lies between 3.4375 and the
  // second border, giving 2, while 2.5, 2.75 and 9.5 / 3 fall at or below 3.4375, giving 1. Full
  // codes are each row's level bin.
  EXPECT_EQ(r.train_codes, (std::vector<uint8_t>{3, 3, 1, 2, 1, 1}));
  EXPECT_EQ(r.full_codes, (std::vector<uint8_t>{1, 3, 1, 2, 3, 1}));
}

// Rare labels join one bucket whose members are in unsigned byte order; the
// bucket's encoding serves them, unseen labels get the base.
TEST(TsEncoder, RareBucketAndLabelOrder) {
  // Each of the first four labels has weight 1, below min_data_per_group 10, so they join the rare
  // bucket. b's 20 rows keep their own level.
  std::vector<std::string> labels{"z", "\xc3\xa9", "ab", "a"};
  std::vector<float> y{1, 2, 3, 4};
  for (int i = 0; i < 20; ++i) {
    labels.push_back("b");
    y.push_back(10);
  }
  const CategoricalColumnCodes r =
      bin_categorical_column(labels, 0, 0, fixed_config(0.0f, 10.0f), y, std::nullopt, std::nullopt, 0);
  const CatEncoder& e = r.encoder;
  ASSERT_EQ(e.levels.size(), 2u);
  EXPECT_EQ(e.levels[0].label, "__tal_quorn_rare__");
  // Byte order puts 0xC3, the first byte of the two-byte label, after 'z'.
  EXPECT_EQ(e.levels[0].members, (std::vector<std::string>{"a", "ab", "z", "\xc3\xa9"}));
  // With m = 0 the bucket encodes the mean of 1, 2, 3, 4, which is 2.5, with weight 4. The base is
  // (1 + 2 + 3 + 4 + 200) / 24.
  EXPECT_EQ(e.levels[0].encoding, 2.5f);
  EXPECT_EQ(e.levels[0].weight, 4.0f);
  EXPECT_EQ(e.levels[1].label, "b");
  EXPECT_EQ(e.levels[1].encoding, 10.0f);
  // The bucket's 2.5 sorts before b's 10, so row 0 (z) codes to bin 1 and row 4 (b) to bin 2.
  EXPECT_EQ(r.full_codes[0], 1);
  EXPECT_EQ(r.full_codes[4], 2);

  const LevelLookup map = level_lookup_map(e);
  const std::vector<std::string_view> served{"ab", "b", "never seen", "__tal_quorn_rare__"};
  const float base = static_cast<float>(210.0 / 24.0);
  EXPECT_EQ(e.base, base);
  // A rare member and the reserved label itself both serve the bucket's encoding; an unseen label
  // gets the base.
  EXPECT_EQ(lookup_serve_encoding(served, map, e.base), (std::vector<float>{2.5f, 10.0f, base, 2.5f}));
  EXPECT_EQ(lookup_level_encoding(labels, map, e.base)[3], 2.5f);

  // Equal encodings: label order breaks the tie (z before the two-byte
  // label), one shared bin and no border between them.
  const std::vector<std::string> tied{"\xc3\xa9", "q", "z"};
  // With m = 0, the two-byte label and z both encode 1 and q encodes 2. The tie is broken by byte
  // order, and the single border is the midpoint 1.5.
  const std::vector<float> ty{1, 2, 1};
  const CategoricalColumnCodes t =
      bin_categorical_column(tied, 0, 0, fixed_config(0.0f), ty, std::nullopt, std::nullopt, 0);
  ASSERT_EQ(t.encoder.levels.size(), 3u);
  EXPECT_EQ(t.encoder.levels[0].label, "z");
  EXPECT_EQ(t.encoder.levels[1].label, "\xc3\xa9");
  EXPECT_EQ(t.encoder.levels[0].bin, 1);
  EXPECT_EQ(t.encoder.levels[1].bin, 1);
  EXPECT_EQ(t.encoder.levels[2].bin, 2);
  EXPECT_EQ(t.grid.borders, std::vector<float>{1.5f});
}

TEST(TsEncoder, ReservedLabelAndAllRare) {
  const std::vector<std::string> labels{"__tal_quorn_rare__", "x", "x"};
  const std::vector<float> y{1, 2, 3};
  // With min_data_per_group 1 the reserved label is refused. With 0 it is accepted and kept as an
  // ordinary level next to x.
  EXPECT_EQ(
      error_text([&] { fit_cat_encoder(labels, y, std::nullopt, std::nullopt, fixed_config(0.0f, 1.0f), 0, 0, 0); }),
      "invalid input: categorical label `__tal_quorn_rare__` is reserved for rare buckets");
  const CatEncoderFit ok = fit_cat_encoder(labels, y, std::nullopt, std::nullopt, fixed_config(0.0f), 0, 0, 0);
  EXPECT_NE(level_named(ok.encoder, "__tal_quorn_rare__"), nullptr);
  EXPECT_EQ(ok.encoder.levels.size(), 2u);

  const std::vector<std::string> few{"p", "q", "p"};
  // The y from above has three values, matching the three rows. With min_data_per_group 100 every
  // label is rare, so one bucket holds them all, no borders form, and n_bins 2 is bin 0 plus bin
  // 1.
  const CategoricalColumnCodes r =
      bin_categorical_column(few, 0, 0, fixed_config(0.5f, 100.0f), y, std::nullopt, std::nullopt, 0);
  ASSERT_EQ(r.encoder.levels.size(), 1u);
  EXPECT_EQ(r.encoder.levels[0].label, "__tal_quorn_rare__");
  EXPECT_EQ(r.encoder.levels[0].members, (std::vector<std::string>{"p", "q"}));
  EXPECT_TRUE(r.grid.borders.empty());
  EXPECT_EQ(r.grid.n_bins, 2);
  EXPECT_EQ(r.train_codes, (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(r.full_codes, (std::vector<uint8_t>{1, 1, 1}));
}

TEST(TsEncoder, AutoSmoothing) {
  TsConfig cfg = fixed_config(0.0f);
  cfg.smooth = Smooth{Smooth::Tag::Auto, 0.0f};
  const std::vector<std::string> labels{"a", "a", "b", "b", "c", "c"};
  // No spread anywhere: m = 0.
  const CatEncoderFit flat =
      fit_cat_encoder(labels, std::vector<float>{1, 1, 1, 1, 1, 1}, std::nullopt, std::nullopt, cfg, 0, 0, 0);
  // Resolved Auto smoothing is stored as Fixed, so the encoder records the m it actually used.
  // With no spread at all, m is 0.
  EXPECT_EQ(flat.encoder.config.smooth.tag, Smooth::Tag::Fixed);
  EXPECT_EQ(flat.encoder.config.smooth.m, 0.0f);
  // Spread within levels only: m = 1e6.
  const CatEncoderFit within =
      fit_cat_encoder(labels, std::vector<float>{0, 2, 2, 0, 0, 2}, std::nullopt, std::nullopt, cfg, 0, 0, 0);
  // Every level averages 1, so there is no spread between levels, and m is stored as 1e6.
  EXPECT_EQ(within.encoder.config.smooth.m, 1e6f);
  // Levels at 0, 1, 2 around base 1 -> V_between 2/3; only c's rows stray
  // from their level (by 1 each) -> V_within 1/3; m = 0.5.
  const CatEncoderFit both =
      fit_cat_encoder(labels, std::vector<float>{0, 0, 1, 1, 1, 3}, std::nullopt, std::nullopt, cfg, 0, 0, 0);
  EXPECT_EQ(both.encoder.config.smooth.m, 0.5f);
}

TEST(TsEncoder, TargetsAndExposure) {
  const std::vector<std::string> labels{"a", "a", "b"};
  // Mean per unit of exposure.
  const std::vector<float> two{2, 2, 2};
  // Each level's encoding is Σy / Σe = 1, and a's weight is Σw·e = 2 + 2 = 4, so exposure enters
  // the level weight. Both levels encode 1, so levels[0] is a by label order.
  const CatEncoderFit rate = fit_cat_encoder(labels, two, std::nullopt, col(two), fixed_config(0.0f), 0, 0, 0);
  for (const auto& l : rate.encoder.levels) EXPECT_EQ(l.encoding, 1.0f);
  EXPECT_EQ(rate.encoder.levels[0].weight, 4.0f);
  // Log-mean: mean of ln y, never exponentiated; weights weigh the logs.
  const float e1 = std::exp(1.0f), e3 = std::exp(3.0f);
  TsConfig lm = fixed_config(0.0f);
  lm.target = TsTarget::LogMean;
  const std::vector<float> w{1, 3, 1};
  const CatEncoderFit logm = fit_cat_encoder(labels, std::vector<float>{e1, e3, 1}, col(w), std::nullopt, lm, 0, 0, 0);
  const double la = std::log(double(e1)), lb = std::log(double(e3));
  // Level a averages ln y with weights 1 and 3: (1 + 3 · 3) / 4 = 2.5. b's single row has ln 1 =
  // 0. The weight is Σw = 4, since no exposure is given.
  EXPECT_EQ(level_named(logm.encoder, "a")->encoding, static_cast<float>((la + 3 * lb) / 4));
  EXPECT_EQ(level_named(logm.encoder, "b")->encoding, 0.0f);
  EXPECT_EQ(level_named(logm.encoder, "a")->weight, 4.0f);
}

TEST(TsEncoder, FitErrors) {
  const std::vector<std::string> two{"a", "b"};
  const std::vector<std::string> none;
  TsConfig lm = fixed_config(0.0f);
  lm.target = TsTarget::LogMean;
  TsConfig bad_k = fixed_config(0.0f);
  bad_k.leakage = {LeakageScheme::Tag::KFold, 1, 1};
  struct Case {
    const std::vector<std::string>* labels;
    std::vector<float> y;
    std::optional<std::vector<float>> w, e;
    TsConfig config;
    const char* message;
  };
  // bad_k is reported although y has one value for two labels, so configuration is checked before
  // shapes. The exposure error at row 0 comes before the NaN target in row 1, and empty labels
  // leave the base denominator at zero.
  const Case cases[] = {
      {&two, {1}, {}, {}, bad_k, "invalid config: KFold target statistics require k >= 2, got 1"},
      {&two, {1, 2, 3}, {}, {}, fixed_config(0), "shape mismatch: categorical fit: levels=2, y=3"},
      {&two,
       {1, 2},
       std::vector<float>{1},
       std::vector<float>{1},
       fixed_config(0),
       "shape mismatch: categorical fit: y=2, weight=1"},
      {&two,
       {1, 2},
       {},
       std::vector<float>{1, 1, 1},
       fixed_config(0),
       "shape mismatch: categorical fit: y=2, exposure=3"},
      {&two,
       {1, kNaN},
       {},
       std::vector<float>{0, 1},
       fixed_config(0),
       "invalid input: categorical exposure[0] must be finite and > 0, got 0"},
      {&two, {1, kNaN}, {}, {}, fixed_config(0), "invalid input: invalid categorical row 1: y=NaN, weight=1"},
      {&two,
       {1, 2},
       std::vector<float>{-1, 1},
       {},
       fixed_config(0),
       "invalid input: invalid categorical row 0: y=1, weight=-1"},
      {&two, {1, 0}, {}, {}, lm, "invalid input: cat_target='log_mean' requires y[1] > 0, got 0"},
      {&none, {}, {}, {}, fixed_config(0), "invalid input: categorical base rate denominator Σw·e must be > 0"},
      {&two,
       {1, 2},
       std::vector<float>{0, 0},
       {},
       lm,
       "invalid input: categorical log-mean denominator Σw must be > 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] {
                const OptionalColumn w = c.w ? OptionalColumn(col(*c.w)) : std::nullopt;
                const OptionalColumn e = c.e ? OptionalColumn(col(*c.e)) : std::nullopt;
                fit_cat_encoder(*c.labels, c.y, w, e, c.config, 0, 0, 0);
              }),
              c.message);
  }
}

// A level whose rows all have weight 0 has no statistic; with nothing pulling
// it toward the base (m = 0, fixed or resolved) it takes the base.
TEST(TsEncoder, ZeroWeightLevelWithoutSmoothingTakesBase) {
  const std::vector<std::string> labels{"a", "a", "b"};
  const std::vector<float> w{1, 1, 0};
  TsConfig autom = fixed_config(0.0f);
  autom.smooth = Smooth{Smooth::Tag::Auto, 0.0f};
  struct Case {
    std::vector<float> y;
    TsConfig config;
    float base;
  };
  // In the first case, b's zero weight leaves the base at (1 + 3) / 2 = 2. In the second, a's
  // targets agree, so the resolved m is 0 and the base is 1. In both cases b takes the base
  // instead of 0 / 0.
  const Case cases[] = {{{1, 3, 5}, fixed_config(0.0f), 2.0f}, {{1, 1, 5}, autom, 1.0f}};
  for (const Case& c : cases) {
    const CategoricalColumnCodes r = bin_categorical_column(labels, 0, 0, c.config, c.y, col(w), std::nullopt, 0);
    EXPECT_EQ(r.encoder.config.smooth.m, 0.0f);
    EXPECT_EQ(r.encoder.base, c.base);
    const CatLevel* b = level_named(r.encoder, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->encoding, c.base);
    EXPECT_EQ(b->weight, 0.0f);
  }
}

// 300 distinct encodings are squeezed into bins 1..254; equal encodings
// always share a bin, and the grid codes every level at or below its bin.
TEST(TsEncoder, ManyLevelsSqueezeIntoBins) {
  // Targets 0 to 299 give 300 distinct encodings with m = 0, and dup repeats 5 so that it ties
  // with L5.
  std::vector<std::string> labels;
  std::vector<float> y;
  for (int i = 0; i < 300; ++i) {
    labels.push_back("L" + std::to_string(i));
    y.push_back(static_cast<float>(i));
  }
  labels.push_back("dup");
  y.push_back(5.0f);
  const CategoricalColumnCodes r =
      bin_categorical_column(labels, 0, 0, fixed_config(0.0f), y, std::nullopt, std::nullopt, 0);
  const auto& lv = r.encoder.levels;
  ASSERT_EQ(lv.size(), 301u);
  EXPECT_EQ(lv.front().bin, 1);
  // Bins run from 1 to 254, which takes 253 borders.
  EXPECT_EQ(lv.back().bin, 254);
  for (size_t i = 1; i < lv.size(); ++i) {
    EXPECT_GE(lv[i].bin, lv[i - 1].bin);
    if (lv[i].encoding == lv[i - 1].encoding) {
      EXPECT_EQ(lv[i].bin, lv[i - 1].bin);
    }
  }
  EXPECT_EQ(level_named(r.encoder, "dup")->bin, level_named(r.encoder, "L5")->bin);
  EXPECT_EQ(r.grid.borders.size(), 253u);
  // bin_of_value maps every level's encoding back to its own bin, so the grid agrees with the
  // stored bins.
  for (const auto& l : lv) EXPECT_EQ(bin_of_value(l.encoding, r.grid), l.bin);
}

TEST(FisherBorders, AdjacentFloatEncodingsSkipARepeatedBorder) {
  // Three successive f32 values: both midpoints round (to even) onto the
  // middle one, so the second border repeats the first and is skipped.
  const float a = std::nextafter(1.0f, 2.0f);
  const float b = std::nextafter(a, 2.0f);
  const float c = std::nextafter(b, 2.0f);
  CatEncoder e;
  e.levels = {{"a", {"a"}, a, 1, 1}, {"b", {"b"}, b, 2, 1}, {"c", {"c"}, c, 3, 1}};
  const BorderGrid g = fisher_borders(e);
  EXPECT_EQ(g.borders, std::vector<float>{b});
  EXPECT_EQ(g.n_bins, 3);
  // The value equal to border b codes to the lower bin, so a and b share bin 1 and c takes bin 2.
  // The grid yields only these two bins, although the levels carry bins 1 to 3.
  EXPECT_EQ(quantize_column(std::vector<float>{a, b, c}, g), (std::vector<uint8_t>{1, 1, 2}));
}

TEST(FisherBorders, RejectsBrokenEncoders) {
  struct Case {
    std::vector<CatLevel> levels;
    const char* message;
  };
  // Bin 0 is reserved, bins must not fall as encodings rise, equal encodings must share a bin, and
  // borders must rise strictly. The z level at 0 after 5 breaks only the last rule, since its bin
  // still rises. The final case shows that opposite extremes near the float limit are accepted.
  const Case cases[] = {
      {{{"x", {}, kNaN, 1, 1}},
       "invalid input: categorical encoder FeatureId(3)/TsEncodingId(1) has non-finite encoding for `x`"},
      {{{"x", {}, 1, 0, 1}},
       "invalid input: categorical encoder FeatureId(3)/TsEncodingId(1) assigned reserved bin 0 to `x`"},
      {{{"x", {}, 1, 2, 1}, {"y", {}, 2, 1, 1}},
       "invalid input: categorical encoder bins must be non-decreasing in encoding order"},
      {{{"x", {}, 1, 1, 1}, {"y", {}, 1, 2, 1}}, "invalid input: categorical encoder split tied encodings across bins"},
      {{{"x", {}, 1, 1, 1}, {"y", {}, 5, 2, 1}, {"z", {}, 0, 3, 1}},
       "invalid input: categorical Fisher borders must be strictly ascending"},
      // Every level is checked before the borders are formed.
      {{{"x", {}, 1, 1, 1}, {"y", {}, 5, 2, 1}, {"z", {}, 0, 3, 1}, {"w", {}, kInf, 3, 1}},
       "invalid input: categorical encoder FeatureId(3)/TsEncodingId(1) has non-finite encoding for `w`"},
      {{{"x", {}, -3e38f, 1, 1}, {"y", {}, 3e38f, 2, 1}}, "no error"},
  };
  for (const Case& c : cases) {
    CatEncoder e;
    // raw 3 and id 1 appear in the messages as FeatureId(3)/TsEncodingId(1).
    e.raw = 3;
    e.id = 1;
    e.levels = c.levels;
    EXPECT_EQ(error_text([&] { fisher_borders(e); }), c.message);
  }
}

}  // namespace
}  // namespace tq
