/*
 * Turns the Python-side BoosterOptions into a checked BoosterConfig. validate_booster_config fills
 * the fit mode, boosting parameters, binning, credibility floor, interaction settings, categorical
 * target-statistic settings and objective in that order, and validates each group right after
 * filling it, so the first invalid group throws before later ones are read. Choice texts go
 * through normalize_choice_text (Unicode white space trimmed at both ends, ASCII lowercased)
 * before they are matched against a fixed list of spellings; the objective is matched differently,
 * with '-' mapped to '_' and no trimming.
 */
#include "booster_config.h"

#include <array>
#include <initializer_list>

#include "cat/ts_encoder.h"
#include "loss/tweedie_loss.h"
#include "util/core_error.h"
#include "util/fmt.h"
#include "util/quote.h"

namespace tq::py {

namespace {

// One code point decoded from UTF-8 and the number of bytes it took. The
// texts come from Python str objects, so they are valid UTF-8; a stray byte
// is taken as a code point of its own.
struct Decoded {
  char32_t cp;
  std::size_t len;
};

// Needs i < s.size(). A lead byte whose continuation bytes would run past the end is returned
// alone with length 1, and continuation bytes are masked to their low six bits without being
// checked. For example, "\xC2\xA0" gives ((0xC2 & 0x1F) << 6) | (0xA0 & 0x3F) = 0x80 | 0x20 =
// U+00A0 with length 2.
Decoded decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[i + k]) & 0x3Fu; };
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0 && i + 1 < s.size()) return {((b0 & 0x1Fu) << 6) | cont(1), 2};
  if ((b0 & 0xF0) == 0xE0 && i + 2 < s.size()) return {((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2), 3};
  if ((b0 & 0xF8) == 0xF0 && i + 3 < s.size())
    return {((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
  return {b0, 1};
}

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  for (char32_t w : {0x20u, 0x85u, 0xA0u, 0x1680u, 0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u}) {
    if (c == w) return true;
  }
  return false;
}

// Only 'A' to 'Z' change, so bytes of multi-byte UTF-8 sequences pass through unchanged, and
// non-ASCII capitals stay as they are.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (s == n) return true;
  }
  return false;
}

// n_bags 0 means a single fit. Otherwise outer bagging is used, and the cell refit is attached
// only when a base for it is given.
FitMode build_fit_mode(const BoosterOptions& o) {
  if (o.n_bags == 0) return fit_mode::Single{};
  fit_mode::OuterBag bag;
  bag.n_bags = o.n_bags;
  bag.bag_subsample = o.bag_subsample;
  if (o.cell_refit_base) bag.cell_refit = CellRefitOptions{*o.cell_refit_base, o.cell_refit_gamma};
  return bag;
}

// Absent means full precision (false). The error quotes the normalized text, not what the caller
// passed.
bool parse_hist_precision(const std::optional<std::string>& text) {
  if (!text) return false;
  const std::string s = normalize_choice_text(*text);
  if (one_of(s, {"full", "f64", "fullf64"})) return false;
  if (one_of(s, {"quantized", "i32", "qhist", "quantizedi32"})) return true;
  throw_config("hist_precision must be 'full' or 'quantized', got {}", tq::quoted(s));
}

BoostParams build_boost_params(const BoosterOptions& o, FitMode mode, bool quantized) {
  BoostParams p;
  p.mode = std::move(mode);
  if (o.ridge_refit_l2) p.refit = RidgeRefit{*o.ridge_refit_l2, o.ridge_refit_max_iter, std::nullopt};
  if (o.dart_drop_rate) p.dart = DartOptions{*o.dart_drop_rate, true};
  p.random_strength = o.random_strength;
  p.reanchor = o.reanchor;
  p.acceleration = std::nullopt;
  p.max_delta_step = o.max_delta_step;
  p.validation_fraction = o.validation_fraction;
  // NaN compares false, so a NaN subsample turns sampling on (and is then
  // refused by the parameter checks).
  if (o.subsample && !(*o.subsample >= 1.0f)) {
    // An mvs_min_rows of 0 becomes 1. A subsample that is absent or at least 1.0 leaves MVS
    // sampling off.
    p.mvs = MvsOptions{*o.subsample, o.mvs_min_rows == 0 ? 1u : o.mvs_min_rows};
  }
  p.n_trees = o.n_trees;
  p.learning_rate = o.learning_rate;
  p.lambda = o.lambda;
  p.l1_leaf = o.l1_leaf;
  p.min_split_gain = o.min_split_gain;
  p.colsample_bytree = o.colsample_bytree;
  p.learning_rate_decay = o.learning_rate_decay;
  p.early_stopping_rounds = o.early_stopping_rounds;
  p.quantized = quantized;
  p.leaf_refine_steps = o.leaf_refine_steps;
  p.leaf_refine_backtracks = o.leaf_refine_backtracks;
  return p;
}

// With no text the default is k-fold with the given k. Ordered carries only n_perms, and
// leave-one-out carries neither count.
LeakageScheme parse_cat_leakage(const std::optional<std::string>& text, uint32_t k, uint32_t n_perms) {
  LeakageScheme kfold;
  kfold.tag = LeakageScheme::Tag::KFold;
  kfold.k = k;
  if (!text) return kfold;
  const std::string s = normalize_choice_text(*text);
  if (one_of(s, {"kfold", "k_fold", "crossfit", "cross_fit"})) return kfold;
  if (s == "ordered") {
    LeakageScheme ordered;
    ordered.tag = LeakageScheme::Tag::Ordered;
    ordered.n_perms = n_perms;
    return ordered;
  }
  if (one_of(s, {"loo", "leaveoneout", "leave_one_out"})) {
    LeakageScheme loo;
    loo.tag = LeakageScheme::Tag::LeaveOneOut;
    return loo;
  }
  throw_config("cat_leakage must be 'kfold', 'ordered', or 'loo', got {}", tq::quoted(s));
}

TsTarget parse_cat_target(const std::optional<std::string>& text) {
  if (!text) return TsTarget::Mean;
  const std::string s = normalize_choice_text(*text);
  if (one_of(s, {"mean", "rate"})) return TsTarget::Mean;
  if (one_of(s, {"log_mean", "logmean", "log"})) return TsTarget::LogMean;
  throw_config("cat_target must be 'mean' or 'log_mean', got {}", tq::quoted(s));
}

}  // namespace

// For example, "  Quantized" followed by U+3000 (bytes E3 80 80): begin moves past the two spaces
// to 2, last_end ends at 11 after the 'd', and the result is "quantized". A text of nothing but
// white space gives an empty string, which matches no choice.
std::string normalize_choice_text(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const Decoded d = decode_utf8(text, begin);
    if (!is_white_space(d.cp)) break;
    begin += d.len;
  }
  // Trailing white space: walk forward and remember where the last
  // non-blank code point ended.
  std::size_t last_end = begin;
  // The scan goes forward because the decoder reads only from the lead byte of a code point.
  for (std::size_t i = begin; i < end;) {
    const Decoded d = decode_utf8(text, i);
    i += d.len;
    if (!is_white_space(d.cp)) last_end = i;
  }
  end = last_end;
  return ascii_lower(std::string(text.substr(begin, end - begin)));
}

// Absent means squared_error. Only Tweedie validates rho, and it returns the validated value; the
// other kinds pass tweedie_rho through unchanged.
std::pair<LossKind, float> parse_objective(const std::optional<std::string>& objective, float tweedie_rho) {
  std::string s = objective ? *objective : std::string("squared_error");
  for (char& c : s) {
    if (c == '-') c = '_';
  }
  s = ascii_lower(std::move(s));
  if (one_of(s, {"squared_error", "squarederror", "regression", "l2"})) return {LossKind::SquaredError, tweedie_rho};
  if (one_of(s, {"logistic", "log_loss", "binary_logloss", "classifier"})) return {LossKind::Logistic, tweedie_rho};
  if (s == "poisson") return {LossKind::Poisson, tweedie_rho};
  if (s == "gamma") return {LossKind::Gamma, tweedie_rho};
  if (s == "tweedie") return {LossKind::Tweedie, validate_tweedie_rho(tweedie_rho).rho()};
  throw_config("unknown objective `{}`", s);
}

BoosterConfig validate_booster_config(BoosterOptions o) {
  FitMode mode = build_fit_mode(o);
  // This check comes after build_fit_mode but before any parameter is validated, so a nesterov
  // request is refused even when the rest of the options are valid.
  if (o.nesterov) {
    throw_config(
        "nesterov/AGBM acceleration is experimental and currently unstable (it diverges; the momentum-correction "
        "step is not yet implemented) \u2014 it is not supported in this release");
  }
  const bool quantized = parse_hist_precision(o.hist_precision);

  BoosterConfig c;
  c.params = build_boost_params(o, std::move(mode), quantized);
  validate_boost_params(c.params);

  // Binning ignores every option except max_bin: 200000 rows are sampled and borders are
  // equal-count.
  c.binning.subsample_for_binning = 200000;
  c.binning.min_data_in_bin = 0;
  c.binning.max_bin = o.max_bin;
  c.binning.border_family = BorderFamily::EqualCount;
  validate_binning_config(c.binning);

  c.credibility =
      CredibilityFloor{o.min_data_in_leaf, o.min_sum_hessian_in_leaf, o.min_weight_sum_in_leaf, o.path_smooth};
  validate_credibility_floor(c.credibility);

  // max_order is checked by the fit, not here.
  c.interaction.groups = std::nullopt;
  c.interaction.table_budget_cells = 2000000;
  c.interaction.table_budget_beta = 0.5f;
  c.interaction.max_order = o.max_interaction_order;

  c.ts_config.leakage = parse_cat_leakage(o.cat_leakage, o.cat_k, o.cat_n_perms);
  c.ts_config.target = parse_cat_target(o.cat_target);
  // A given cat_smooth fixes the smoothing strength m; without one the smoothing is Auto.
  if (o.cat_smooth) {
    c.ts_config.smooth.tag = Smooth::Tag::Fixed;
    c.ts_config.smooth.m = *o.cat_smooth;
  } else {
    c.ts_config.smooth.tag = Smooth::Tag::Auto;
  }
  c.ts_config.target_borders = 16;
  c.ts_config.one_hot_max_size = 2;
  c.ts_config.min_data_per_group = o.cat_min_data_per_group;
  validate_ts_config(c.ts_config);

  // The objective is parsed last, so an error in any group above is reported before an unknown
  // objective.
  const auto [kind, rho] = parse_objective(o.objective, o.tweedie_rho);
  c.objective = kind;
  c.tweedie_rho = rho;

  // n_jobs is refused only when set to 0. When absent it stays unset, and any other value is
  // passed on as it is.
  if (o.n_jobs && *o.n_jobs == 0) throw_config("n_jobs must be >= 1 when set");
  c.n_jobs = o.n_jobs;
  c.seed = o.seed;
  return c;
}

}  // namespace tq::py
