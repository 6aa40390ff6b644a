#pragma once
// The two records that steer a training run and their validation:
// BoostParams (rounds, step sizes, regularisation, sampling, early stopping,
// DART, acceleration, refits, fit mode) and FitSpec (the per-fit inputs
// besides the data). Validation is pure: it reads the records and throws the
// first broken rule as a CoreError (InvalidConfig for options, ShapeMismatch
// for lengths).
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "model/model.h"
#include "split/grow_config.h"
#include "util/core_error.h"

namespace tq {

class Loss;

// Minimal-variance row sampling per round.
struct MvsOptions {
  float rate = 1.0f;      // share of training rows kept; in (0, 1]
  uint32_t min_rows = 1;  // fewest rows kept; > 0
};

// Ridge refit of all leaf values.
struct RidgeRefit {
  float l2 = 0.0f;                        // ridge penalty; finite and >= 0
  uint8_t max_iter = 5;                   // Newton iterations; > 0
  std::optional<uint32_t> every_k_trees;  // refit after every k-th tree too; > 0 when set
};

// Dropout of earlier trees.
struct DartOptions {
  float drop_rate = 0.0f;  // chance of dropping each existing tree; in [0, 1)
  bool normalize = true;   // rescale dropped trees and the new tree
};

// Momentum on the trees' alphas; Agbm also grows a correcting second tree.
enum class Acceleration : uint8_t { Nesterov = 0, Agbm = 1 };

struct CellRefitOptions {
  double base = 1.0;   // finite and > 0
  double gamma = 2.0;  // finite and >= 0
};

// Candidate lists of the hyper-parameter grid, in this order.
struct HpGrid {
  std::vector<uint16_t> max_bin;               // each 2..=254
  std::vector<float> lambda;                   // each finite and >= 0
  std::vector<float> learning_rate;            // each finite and > 0
  std::vector<uint32_t> n_trees;               // each > 0
  std::vector<uint8_t> max_interaction_order;  // each 1..=3
  std::vector<float> random_strength;          // each finite and >= 0
};

struct GreedySelect {
  uint16_t library_size = 1;
  uint16_t selection_bags = 1;
  uint8_t seed_top_n = 1;  // 1..=library_size
};

namespace fit_mode {

// One plain boosting run.
struct Single {};

// Outer bagging merged by model soup, with optional cell refit.
struct OuterBag {
  uint16_t n_bags = 1;                         // > 0
  float bag_subsample = 1.0f;                  // finite and > 0; above 1 is allowed
  std::optional<CellRefitOptions> cell_refit;  // needs n_bags >= 2
};

// Greedy selection over a hyper-parameter grid.
struct Selection {
  HpGrid grid;
  GreedySelect greedy;
};

}  // namespace fit_mode

// The variant index is the mode's number: 0 Single, 1 OuterBag, 2 Selection.
using FitMode = std::variant<fit_mode::Single, fit_mode::OuterBag, fit_mode::Selection>;

// Fields in the order they are checked.
struct BoostParams {
  uint32_t n_trees = 1000;
  float learning_rate = 0.05f;
  float lambda = 1.0f;
  float l1_leaf = 0.0f;
  float min_split_gain = 0.0f;
  std::optional<float> max_delta_step;  // absent: the loss's default
  std::optional<MvsOptions> mvs;        // absent: every training row is used
  float colsample_bytree = 1.0f;
  float learning_rate_decay = 0.0f;          // round t uses learning_rate / (t * decay + 1)
  std::optional<float> validation_fraction;  // absent: no holdout, no early stopping
  uint32_t early_stopping_rounds = 50;       // patience, counted in trees
  uint8_t leaf_refine_steps = 0;
  uint8_t leaf_refine_backtracks = 4;
  bool quantized = false;
  std::optional<RidgeRefit> refit;
  FitMode mode = fit_mode::Single{};
  std::optional<DartOptions> dart;
  std::optional<Acceleration> acceleration;  // never together with dart
  float random_strength = 0.0f;
  bool reanchor = false;
};

// Limits on the trees' feature use.
struct InteractionOptions {
  // A tree may only combine raw features that one group holds.
  std::optional<std::vector<std::vector<uint32_t>>> groups;
  uint64_t table_budget_cells = 2000000;  // > 0
  float table_budget_beta = 0.5f;         // 0 switches the budget penalty off
  uint8_t max_order = 3;                  // tree depth, 1..=3
};

// Monotone constraints keyed by default feature name ("f0", "f1", ...):
// false = increasing, true = decreasing, absent = unconstrained. Walked in
// ascending byte order of the keys.
using MonotoneMap = std::map<std::string, std::optional<bool>>;

// Per-fit inputs besides the data; borrowed by a run and never changed.
struct FitSpec {
  InteractionOptions interaction;
  const Loss* loss = nullptr;
  std::optional<std::span<const float>> weight;    // absent: every weight is 1
  std::optional<std::span<const float>> exposure;  // its log is a per-row offset
  MonotoneMap monotone;
  CredibilityFloor credibility;
  uint64_t seed = 0;
};

// The boosting checks proper, then validate_extended_config.
void validate_boost_params(const BoostParams& params);
// Refit, fit mode, DART, acceleration and random_strength checks.
void validate_extended_config(const BoostParams& params);
// The three f32 fields of the floor: finite and >= 0.
void validate_credibility_floor(const CredibilityFloor& floor);
// Interaction options, then the credibility floor.
void validate_tree_options(const FitSpec& spec);
// Everything a run checks before it splits the rows: both option records,
// the matrix, then the y, weight and exposure lengths.
void validate_fit_inputs(const BoostParams& params, const BinnedMatrix& matrix, size_t y_len, const FitSpec& spec);

// InternalBug "more than u32::MAX features".
CoreError too_many_features_error();

}  // namespace tq
