/*
 * Checks the option structs of a boosting run, throwing a config error that names the first bad
 * field and its value. validate_boost_params tests the core scalars, then hands off to
 * validate_extended_config for refit, fit mode, DART and random strength. validate_tree_options
 * checks the interaction options and the credibility floor. validate_fit_inputs runs all three
 * with the matrix check, then compares the y, weight and exposure lengths to the row count. Every
 * range test goes through the finite predicates, so NaN and infinities fail each one.
 */
#include "boost/boost_params.h"

#include <cmath>

#include "model/validate.h"

namespace tq {

namespace {

// The shared kinds of test. ">= 0" lets -0 through; "> 0" refuses both zeros.
template <class T>
bool finite_pos(T v) {
  return std::isfinite(v) && v > T(0);
}
template <class T>
bool finite_nonneg(T v) {
  return std::isfinite(v) && v >= T(0);
}
bool unit_incl(float v) { return finite_pos(v) && v <= 1.0f; }     // (0, 1]
bool unit_open(float v) { return finite_pos(v) && v < 1.0f; }      // (0, 1)
bool unit_from0(float v) { return finite_nonneg(v) && v < 1.0f; }  // [0, 1)

void check_outer_bag(const fit_mode::OuterBag& m) {
  if (m.n_bags == 0) throw_config("OuterBag n_bags must be > 0");
  if (!finite_pos(m.bag_subsample)) throw_config("OuterBag bag_subsample must be finite and > 0");
  if (m.cell_refit) {
    if (!finite_pos(m.cell_refit->base)) throw_config("OuterBag cell_refit base must be finite and > 0");
    if (!finite_nonneg(m.cell_refit->gamma)) throw_config("OuterBag cell_refit gamma must be finite and >= 0");
    if (m.n_bags == 1) throw_config("OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)");
  }
}

void check_selection(const fit_mode::Selection& m) {
  const GreedySelect& g = m.greedy;
  if (g.library_size == 0) throw_config("GreedySelect library_size must be > 0");
  if (g.selection_bags == 0) throw_config("GreedySelect selection_bags must be > 0");
  // library_size is already known to be > 0 here, so the range 1..=library_size is never empty;
  // e.g. library_size 5 accepts seed_top_n 1 through 5.
  if (g.seed_top_n == 0 || g.seed_top_n > g.library_size) {
    throw_config("GreedySelect seed_top_n must be in 1..=library_size");
  }
  const HpGrid& h = m.grid;
  if (h.max_bin.empty() || h.lambda.empty() || h.learning_rate.empty() || h.n_trees.empty() ||
      h.max_interaction_order.empty() || h.random_strength.empty()) {
    throw_config("HpGrid candidate lists must be non-empty");
  }
  for (const uint16_t v : h.max_bin) {
    if (v < 2 || v > 254) throw_config("HpGrid max_bin must be in 2..=254, got {}", v);
  }
  for (const float v : h.lambda) {
    if (!finite_nonneg(v)) throw_config("HpGrid lambda must be finite and >= 0, got {}", v);
  }
  for (const float v : h.learning_rate) {
    if (!finite_pos(v)) throw_config("HpGrid learning_rate must be finite and > 0, got {}", v);
  }
  for (const uint32_t v : h.n_trees) {
    if (v == 0) throw_config("HpGrid n_trees must be > 0");
  }
  for (const uint8_t v : h.max_interaction_order) {
    if (v < 1 || v > 3) throw_config("HpGrid max_interaction_order must be in 1..=3, got {}", v);
  }
  for (const float v : h.random_strength) {
    if (!finite_nonneg(v)) throw_config("HpGrid random_strength must be finite and >= 0, got {}", v);
  }
}

}  // namespace

// Checks stop at the first failure, so a core scalar error is reported before any refit, mode or
// DART error.
void validate_boost_params(const BoostParams& p) {
  if (p.n_trees == 0) throw_config("n_trees must be > 0");
  if (!finite_pos(p.learning_rate)) throw_config("learning_rate must be finite and > 0, got {}", p.learning_rate);
  if (!finite_nonneg(p.lambda)) throw_config("lambda must be finite and >= 0, got {}", p.lambda);
  if (!finite_nonneg(p.l1_leaf)) throw_config("l1_leaf must be finite and >= 0, got {}", p.l1_leaf);
  if (!finite_nonneg(p.min_split_gain)) {
    throw_config("min_split_gain must be finite and >= 0, got {}", p.min_split_gain);
  }
  // Only tested when set; when unset, the boosting run falls back to the loss's
  // default_max_delta_step, if it has one.
  if (p.max_delta_step && !finite_pos(*p.max_delta_step)) {
    throw_config("max_delta_step must be finite and > 0 when set, got {}", *p.max_delta_step);
  }
  if (p.mvs) {
    if (!unit_incl(p.mvs->rate)) throw_config("MVS rate must be finite and in (0, 1], got {}", p.mvs->rate);
    if (p.mvs->min_rows == 0) throw_config("MVS min_rows must be > 0");
  }
  if (!unit_incl(p.colsample_bytree)) {
    throw_config("colsample_bytree must be finite and in (0, 1], got {}", p.colsample_bytree);
  }
  if (!finite_nonneg(p.learning_rate_decay)) {
    throw_config("learning_rate_decay must be finite and >= 0, got {}", p.learning_rate_decay);
  }
  // early_stopping_rounds is only checked with a holdout: without validation_fraction there is no
  // early stopping, so 0 passes.
  if (p.validation_fraction) {
    if (!unit_open(*p.validation_fraction)) {
      throw_config("validation_fraction must be finite and in (0, 1), got {}", *p.validation_fraction);
    }
    if (p.early_stopping_rounds == 0) throw_config("early_stopping_rounds must be > 0 when validation_fraction is set");
  }
  // Backtracks are only required when refinement runs; 0 steps with 0 backtracks passes.
  if (p.leaf_refine_steps > 0 && p.leaf_refine_backtracks == 0) {
    throw_config("leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled");
  }
  validate_extended_config(p);
}

// Also reachable on its own. validate_boost_params calls it last.
void validate_extended_config(const BoostParams& p) {
  if (p.refit) {
    if (!finite_nonneg(p.refit->l2)) throw_config("refit l2 must be finite and >= 0, got {}", p.refit->l2);
    if (p.refit->max_iter == 0) throw_config("refit max_iter must be > 0");
    // A zero period would make the periodic refit's test, tree count modulo every_k_trees, divide
    // by zero.
    if (p.refit->every_k_trees && *p.refit->every_k_trees == 0) {
      throw_config("refit every_k_trees must be > 0 when set");
    }
  }
  // get_if runs only the active mode's checks; Single has none.
  if (const auto* bag = std::get_if<fit_mode::OuterBag>(&p.mode)) check_outer_bag(*bag);
  if (const auto* sel = std::get_if<fit_mode::Selection>(&p.mode)) check_selection(*sel);
  if (p.dart) {
    // 0 is accepted: make_round_policy then treats DART as off and runs plain rounds.
    if (!unit_from0(p.dart->drop_rate)) {
      throw_config("DART drop_rate must be finite and in [0, 1), got {}", p.dart->drop_rate);
    }
    // Without this, make_round_policy would pick acceleration first and silently ignore the DART
    // options.
    if (p.acceleration) throw_config("DART and Nesterov/AGBM cannot be combined in the v1.5 booster pipeline");
  }
  if (!finite_nonneg(p.random_strength)) {
    throw_config("random_strength must be finite and >= 0, got {}", p.random_strength);
  }
}

void validate_credibility_floor(const CredibilityFloor& c) {
  // A name/value table lets one loop and one message cover the three floors, with the field name
  // in the text.
  const std::pair<const char*, float> fields[] = {
      {"min_sum_hessian_in_leaf", c.min_sum_hessian_in_leaf},
      {"min_weight_sum_in_leaf", c.min_weight_sum_in_leaf},
      {"path_smooth", c.path_smooth},
  };
  for (const auto& [name, v] : fields) {
    if (!finite_nonneg(v)) throw_config("CredibilityFloor.{} must be finite and >= 0, got {}", name, v);
  }
}

void validate_tree_options(const FitSpec& spec) {
  const InteractionOptions& io = spec.interaction;
  if (io.max_order < 1 || io.max_order > 3) {
    throw_config("interaction.max_order must be in 1..=3, got {}", io.max_order);
  }
  if (io.groups) {
    if (io.groups->empty()) throw_config("interaction groups must be non-empty when set");
    for (const auto& g : *io.groups) {
      // Each group must hold 1 to max_order features; e.g. with max_order 2, a group of three
      // features fails.
      if (g.empty() || g.size() > io.max_order) {
        throw_config("interaction group order must be in 1..={}, got {}", io.max_order, g.size());
      }
    }
  }
  if (!finite_nonneg(io.table_budget_beta)) {
    throw_config("interaction.table_budget_beta must be finite and >= 0, got {}", io.table_budget_beta);
  }
  if (io.table_budget_cells == 0) throw_config("interaction.table_budget_cells must be > 0");
  validate_credibility_floor(spec.credibility);
}

// Repeats the entry checks of a boosting run without starting one, and also tests the exposure
// length.
void validate_fit_inputs(const BoostParams& params, const BinnedMatrix& matrix, size_t y_len, const FitSpec& spec) {
  validate_boost_params(params);
  validate_tree_options(spec);
  validate_binned_matrix(matrix);
  if (y_len != matrix.n_rows) throw_shape("y len {} != n_rows {}", y_len, matrix.n_rows);
  // y_len already equals n_rows here, so the weight length is tested against the row count too.
  if (spec.weight && spec.weight->size() != y_len)
    throw_shape("weight len {} != n_rows {}", spec.weight->size(), y_len);
  if (spec.exposure && spec.exposure->size() != y_len) {
    throw_shape("exposure len {} != n_rows {}", spec.exposure->size(), y_len);
  }
}

// Returned, not thrown: the boosting run throws it when the matrix has more axes than uint32_t can
// index.
CoreError too_many_features_error() { return CoreError::internal_bug("more than u32::MAX features"); }

}  // namespace tq
