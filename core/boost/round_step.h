#pragma once
// One tree of a boosting round: grow it on the round's gradients, recompute
// its leaves over all training rows when it was grown on a sample, refine
// them, then let it join the ensemble and the raw scores. The single-output
// loop runs this once a round (twice with the correcting tree of AGBM); a
// loop over classes runs it once per class. Also the in-place raw-score
// updates a joining tree uses.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "loss/grad_hess.h"
#include "model/model.h"

namespace tq {

// Rows per parallel task of the raw-score updates.
inline constexpr size_t kRawUpdateChunk = 2048;

class Loss;
struct BoostParams;
struct FitSpec;
struct GrowConfig;
class HistScratch;

// What every round step of a run reads besides its gradients; borrowed and
// fixed for the run.
struct RoundStepData {
  const BinnedMatrix& matrix;
  std::span<const float> y;
  std::span<const float> weights;  // one per matrix row
  const Loss& loss;
  std::span<const uint32_t> train;                 // all training rows, ascending
  std::optional<std::span<const size_t>> holdout;  // the other rows, ascending; absent without a holdout
  std::optional<std::span<const uint8_t>> monotone;
  uint8_t refine_steps = 0;
  uint8_t refine_backtracks = 0;
};

// The inputs of one tree.
struct RoundStepInput {
  const GradHess& gh;                // gradients and hessians at base_raw
  std::span<const uint32_t> sample;  // rows the tree is grown on: train or a subset, ascending
  std::span<const uint32_t> axes;    // axes offered to the tree, ascending
  const GrowConfig& config;
  std::span<const float> base_raw;  // raw score of every matrix row before the tree
  bool profiled = true;             // time the steps into the round's profile phases
};

// A refined tree with the per-row leaves of its growth: `leaf_of_row` holds
// the leaf of every `sample` row (one entry per matrix row).
struct StepTree {
  ObliviousTree& tree;
  std::span<const uint8_t> leaf_of_row;
  std::span<const uint32_t> sample;
};

// How a refined tree joins the ensemble and the raw scores.
class TreeEntry {
 public:
  virtual ~TreeEntry() = default;
  // Takes the tree (moving it out of `t.tree`); times its raw-score update
  // into "update_raw" when `profiled`.
  virtual void enter(const RoundStepData& data, StepTree t, bool profiled) = 0;
};

// The plain entry: the tree, alpha 1, is added in place to `raw` (which held
// base_raw) and appended to `trees`.
class AddToRaw final : public TreeEntry {
 public:
  AddToRaw(std::span<float> raw, std::vector<std::pair<float, ObliviousTree>>& trees) : raw_(raw), trees_(trees) {}
  void enter(const RoundStepData& data, StepTree t, bool profiled) override;

 private:
  std::span<float> raw_;
  std::vector<std::pair<float, ObliviousTree>>& trees_;
};

// The tree settings of round t: the learning rate decayed to
// learning_rate / (t * learning_rate_decay + 1), the step bound and monotone
// directions as resolved by the loop (absent: none), the rest from the
// options and the fit spec; the level builds keep their working cells in
// `hist_scratch`. `monotone` and `hist_scratch` must outlive the config.
GrowConfig round_grow_config(const BoostParams& params, const FitSpec& spec,
                             std::optional<std::span<const uint8_t>> monotone, std::optional<double> max_delta_step,
                             uint32_t t, HistScratch* hist_scratch);

// Grows one tree, refits its leaves over data.train when the sample is
// shorter, refines them against base_raw, then hands it to `entry`. False,
// with nothing changed, when no split is admissible. Profiled phases:
// "grow_tree", "leaf_refine", and whatever the entry times.
bool round_step(const RoundStepData& data, const RoundStepInput& in, TreeEntry& entry);

// Adds the tree's leaf value (its alpha is not applied) to every row's raw
// score: through `leaf_map` (one leaf per row) when given, else by walking
// the tree.
void update_raw(std::span<float> raw, std::span<const std::vector<uint8_t>> columns, const ObliviousTree& tree,
                std::optional<std::span<const uint8_t>> leaf_map);

// Adds the tree to the `covered` rows through the leaf map and to the
// `walked` rows by walking the tree.
void update_raw_split(std::span<float> raw, std::span<const std::vector<uint8_t>> columns, const ObliviousTree& tree,
                      std::span<const uint8_t> leaf_map, std::span<const uint32_t> covered,
                      std::span<const size_t> walked);

}  // namespace tq
