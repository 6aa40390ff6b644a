/*
 * Carries out one boosting round. round_grow_config derives the growing settings for round t.
 * round_step grows a tree on the sampled rows, recomputes its leaves over all training rows when
 * only a sample was used, refines them against the loss, and hands the tree to a TreeEntry.
 * AddToRaw is such an entry: it adds the tree's leaf values into the raw scores and appends the
 * tree with alpha 1. update_raw and update_raw_split perform that addition in parallel chunks,
 * either through the grow step's leaf map or by scoring rows through the tree.
 */
#include "boost/round_step.h"

#include <algorithm>
#include <array>

#include "boost/boost_params.h"
#include "boost/leaf_refine.h"
#include "model/scoring.h"
#include "split/grow.h"
#include "split/grow_config.h"
#include "split/leaf_values.h"
#include "util/core_error.h"
#include "util/parallel.h"
#include "util/profile.h"

namespace tq {

namespace {

constexpr size_t kRowBlock = 4096;  // rows scored per leaf-index batch

// Runs one step of a round, timed into `phase` when profiled (also when the
// step fails).
template <class F>
decltype(auto) timed_phase(bool profiled, const char* phase, F&& step) {
  // The span lives in an optional so nothing is timed when unprofiled; when profiled it closes as
  // the function exits.
  std::optional<ProfileSpan> span;
  if (profiled) span.emplace(phase);
  return step();
}

}  // namespace

GrowConfig round_grow_config(const BoostParams& params, const FitSpec& spec,
                             std::optional<std::span<const uint8_t>> monotone, std::optional<double> max_delta_step,
                             uint32_t t, HistScratch* hist_scratch) {
  GrowConfig c;
  c.max_delta_step = max_delta_step;
  c.budget_prior = spec.interaction.table_budget_beta > 0.0f;
  c.table_budget_beta = static_cast<double>(spec.interaction.table_budget_beta);
  c.table_budget_cells = spec.interaction.table_budget_cells;
  c.lambda = static_cast<double>(params.lambda);
  c.l1_leaf = static_cast<double>(params.l1_leaf);
  // The learning rate decays hyperbolically with the round; a rate of 0.1 with decay 0.01 gives
  // 0.1 at t = 0 and 0.05 at t = 100.
  c.learning_rate = static_cast<double>(params.learning_rate) /
                    (static_cast<double>(t) * static_cast<double>(params.learning_rate_decay) + 1.0);
  c.min_split_gain = static_cast<double>(params.min_split_gain);
  c.seed = spec.seed;
  c.random_strength = static_cast<double>(params.random_strength);
  if (spec.interaction.groups) c.groups = std::span<const std::vector<uint32_t>>(*spec.interaction.groups);
  c.monotone = monotone;
  c.credibility = spec.credibility;
  c.round = t;
  c.quantized = params.quantized;
  // Growth treats rows as unweighted exactly when the fit spec has no weight column.
  c.unweighted = !spec.weight.has_value();
  c.subtraction = true;
  c.depth = spec.interaction.max_order;
  c.hist_scratch = hist_scratch;
  return c;
}

void AddToRaw::enter(const RoundStepData& data, StepTree t, bool profiled) {
  // Rows the grow step placed are updated through its leaf map; the holdout
  // rows (or, after row sampling, all rows) are walked through the tree.
  timed_phase(profiled, "update_raw", [&] {
    const std::span<const std::vector<uint8_t>> columns = data.matrix.data;
    // The leaf map is used for training rows only when the sample covered all of them; the holdout
    // rows are then scored through the tree.
    if (data.holdout && t.sample.size() == data.train.size()) {
      update_raw_split(raw_, columns, t.tree, t.leaf_of_row, t.sample, *data.holdout);
    } else {
      // Without that split path, the leaf map indexes rows directly only when the sample spans
      // every matrix row; otherwise every row is walked through the tree.
      const bool all_rows = t.sample.size() == data.matrix.n_rows;
      update_raw(raw_, columns, t.tree,
                 all_rows ? std::optional<std::span<const uint8_t>>(t.leaf_of_row) : std::nullopt);
    }
  });
  // The tree is appended with alpha 1, only after raw has been updated from it.
  trees_.emplace_back(1.0f, std::move(t.tree));
}

bool round_step(const RoundStepData& data, const RoundStepInput& in, TreeEntry& entry) {
  std::optional<GrownTree> grown = timed_phase(
      in.profiled, "grow_tree", [&] { return grow(data.matrix, in.gh, in.sample, in.axes, in.config, data.weights); });
  // When no tree is grown, the step returns false and leaves raw and the entry untouched.
  if (!grown) return false;
  ObliviousTree& tree = grown->tree;
  const bool full_sample = in.sample.size() == data.train.size();
  // A tree grown on a row sample gets its leaf values recomputed from the gradients of all
  // training rows before refinement.
  if (!full_sample) refit_leaves(data.matrix, in.gh, data.train, tree, in.config);
  timed_phase(in.profiled, "leaf_refine", [&] {
    refine_leaves(data.refine_steps, data.refine_backtracks, data.loss, data.y, data.weights, in.base_raw, data.matrix,
                  data.train, data.monotone, tree, in.config,
                  full_sample ? std::optional<std::span<const uint8_t>>(grown->leaf_of_row) : std::nullopt);
  });
  entry.enter(data, StepTree{tree, grown->leaf_of_row, in.sample}, in.profiled);
  return true;
}

void update_raw(std::span<float> raw, std::span<const std::vector<uint8_t>> columns, const ObliviousTree& tree,
                std::optional<std::span<const uint8_t>> leaf_map) {
  // Rows are independent; chunks run in parallel and the lowest failing
  // chunk (holding the first failing row) reports.
  if (leaf_map) {
    const std::span<const uint8_t> map = *leaf_map;
    parallel_chunks(
        raw.size(), kRawUpdateChunk,
        [&](ChunkRange c) {
      for (size_t r = c.begin; r < c.end; ++r) {
        // The map must cover every row of raw; a shorter map or a leaf above 7 is an internal
        // error.
        if (r >= map.size()) throw_internal("update_raw precomputed membership row escaped");
        const uint8_t leaf = map[r];
        if (leaf > 7) throw_internal("update_raw precomputed leaf escaped");
        raw[r] = tree.leaves[leaf] + raw[r];
      }
        },
        kRawUpdateChunk);
    return;
  }
  const TreeScorer scorer = tree_scorer_columns(tree, columns);
  parallel_chunks(
      raw.size(), kRawUpdateChunk,
      [&](ChunkRange c) {
    // Each chunk scores its rows in 4096-row batches into a stack buffer, then adds the leaf
    // values.
    std::array<uint8_t, kRowBlock> block{};
    for (size_t begin = c.begin; begin < c.end; begin += kRowBlock) {
      const size_t len = std::min(kRowBlock, c.end - begin);
      tree_leaf_indices(tree, scorer, begin, std::span<uint8_t>(block.data(), len));
      for (size_t k = 0; k < len; ++k) {
        const uint8_t leaf = block[k];
        if (leaf > 7) throw_internal("tree scorer: leaf index escaped 0..8");
        raw[begin + k] = tree.leaves[leaf] + raw[begin + k];
      }
    }
      },
      kRawUpdateChunk);
}

void update_raw_split(std::span<float> raw, std::span<const std::vector<uint8_t>> columns, const ObliviousTree& tree,
                      std::span<const uint8_t> leaf_map, std::span<const uint32_t> covered,
                      std::span<const size_t> walked) {
  parallel_chunks(
      covered.size(), kRawUpdateChunk,
      [&](ChunkRange ch) {
    for (size_t i = ch.begin; i < ch.end; ++i) {
      const uint32_t c = covered[i];
      // A covered entry is an absolute row id that indexes both the leaf map and raw, not a
      // position in covered.
      if (c >= leaf_map.size()) throw_internal("update_raw_split covered row escaped membership map");
      if (c >= raw.size()) throw_internal("update_raw_split covered row escaped raw");
      const uint8_t leaf = leaf_map[c];
      if (leaf > 7) throw_internal("update_raw_split leaf escaped");
      raw[c] += tree.leaves[leaf];
    }
      },
      kRawUpdateChunk);
  // When no rows need walking, the tree scorer is never built.
  if (walked.empty()) return;
  const TreeScorer scorer = tree_scorer_columns(tree, columns);
  parallel_chunks(
      walked.size(), kRawUpdateChunk,
      [&](ChunkRange ch) {
    for (size_t i = ch.begin; i < ch.end; ++i) {
      const size_t w = walked[i];
      const uint32_t leaf = tree_leaf_index(tree, scorer, w);
      if (leaf > 7) throw_internal("tree scorer: leaf index escaped 0..8");
      if (w >= raw.size()) throw_internal("update_raw_split walk row escaped raw");
      raw[w] += tree.leaves[leaf];
    }
      },
      kRawUpdateChunk);
}

}  // namespace tq
