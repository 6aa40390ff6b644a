/*
 * Carries out the per-round mechanics of DART and accelerated boosting on a list of (alpha, tree)
 * pairs. A round under DART first draws a drop mask by hashing the seed, round and tree index.
 * dart_dropout_raw then takes the dropped trees' contributions out of the raw scores, and
 * dart_normalize_alphas shrinks the dropped alphas and returns the new tree's alpha. Under
 * acceleration, collect_agbm_alphas takes a snapshot of the alphas, agbm_combine_alphas blends the
 * current snapshot with the previous one, and check_agbm_alphas writes the result back.
 */
#include "boost/dart.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "model/scoring.h"
#include "util/alloc.h"
#include "util/core_error.h"
#include "util/parallel.h"
#include "util/rng.h"
#include "util/stop_blocks.h"

namespace tq {

namespace {

// The largest finite f32; a per-row sum above it would turn infinite when narrowed, so such sums
// are rejected.
constexpr double kMaxF32 = static_cast<double>(std::numeric_limits<float>::max());
// Each count weighs rows times dropped trees, e.g. 1024 rows with 3 dropped trees count 3072.
constexpr size_t kDropRun = 1024;  // rows between two counts towards the stop request

}  // namespace

std::vector<uint8_t> dart_tree_mask(std::optional<float> drop_rate, uint64_t seed, uint32_t t, size_t n_trees) {
  if (!drop_rate) return {};
  std::vector<uint8_t> mask;
  try {
    mask.assign(n_trees, 0);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("DART mask");
  }
  // A tree is dropped when the rate exceeds its hashed draw u, e.g. rate 0.1 with u 0.05 drops it
  // and u 0.3 keeps it.
  const double rate = static_cast<double>(*drop_rate);
  for (size_t i = 0; i < n_trees; ++i) {
    if (i > std::numeric_limits<uint32_t>::max()) throw_invalid_input("DART supports at most u32::MAX trees");
    const double u = unit_open0(item_hash(seed, kPurposeDart, t, i));
    mask[i] = rate > u ? 1 : 0;
  }
  return mask;
}

std::vector<float> dart_dropout_raw(std::span<const float> raw, const BinnedMatrix& matrix, const TreeList& trees,
                                    std::span<const uint8_t> mask) {
  if (trees.size() != mask.size()) throw_shape("DART drop mask length does not match tree count");
  std::vector<float> out;
  try {
    // The copy means rows keep their scores unchanged when the mask drops nothing.
    out.assign(raw.begin(), raw.end());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("DART raw");
  }
  // dropped[k] and scorers[k] are paired by position; each scorer is built once and read by every
  // chunk, so trees must stay unchanged while the chunks run.
  std::vector<const std::pair<float, ObliviousTree>*> dropped;
  std::vector<TreeScorer> scorers;
  for (size_t i = 0; i < trees.size(); ++i) {
    if (mask[i] == 0) continue;
    dropped.push_back(&trees[i]);
    scorers.push_back(tree_scorer_columns(trees[i].second, matrix.data));
  }
  // Rows are independent: chunks run in parallel, the lowest failing chunk
  // (holding the first failing row) reports. A chunk of many dropped trees
  // is long work: it looks at the stop request per block of leaves, between
  // runs of rows.
  parallel_chunks(raw.size(), 65536, [&](ChunkRange c) {
    StopCounter stop;
    for (size_t run = c.begin; run < c.end; run += kDropRun) {
      const size_t run_end = std::min(c.end, run + kDropRun);
      stop.count((run_end - run) * dropped.size());
      for (size_t r = run; r < run_end; ++r) {
        // The subtraction runs in f64 and is narrowed once per row, e.g. raw 1.0 minus alpha 0.5
        // times leaf 0.2 gives 0.9.
        double s = static_cast<double>(raw[r]);
        for (size_t k = 0; k < dropped.size(); ++k) {
          const auto& [alpha, tree] = *dropped[k];
          const uint32_t leaf = tree_leaf_index(tree, scorers[k], r);
          // A tree's leaves array has eight slots, so any index above 7 is rejected before it is
          // read.
          if (leaf > 7) throw_internal("tree scorer: leaf index escaped 0..8");
          s -= static_cast<double>(tree.leaves[leaf]) * static_cast<double>(alpha);
        }
        if (!std::isfinite(s) || std::fabs(s) > kMaxF32) {
          throw_invalid_input("DART dropout raw is not finite/representable as f32");
        }
        out[r] = static_cast<float>(s);
      }
    }
  });
  return out;
}

float dart_normalize_alphas(TreeList& trees, std::span<const uint8_t> mask, bool normalize) {
  if (trees.size() != mask.size()) throw_shape("DART normalization mask length does not match tree count");
  // Without normalisation or without trees the new tree keeps the plain alpha 1. The length check
  // above runs even in those cases.
  if (!normalize || trees.empty()) return 1.0f;
  size_t k = 0;
  for (const uint8_t m : mask) k += m != 0 ? 1 : 0;
  if (k == 0) return 1.0f;
  const float kf = static_cast<float>(k);
  // Example: 3 dropped trees give factor 3/4 for each dropped alpha, and the function returns 1/4
  // for the new tree.
  const float factor = kf / static_cast<float>(k + 1);
  for (size_t i = 0; i < trees.size(); ++i) {
    if (mask[i] == 0) continue;
    const float a = trees[i].first * factor;
    if (!std::isfinite(a)) throw_invalid_input("DART normalized alpha is not finite");
    trees[i].first = a;
  }
  return 1.0f / static_cast<float>(k + 1);
}

std::vector<float> collect_agbm_alphas(const TreeList& trees) {
  std::vector<float> out;
  try {
    out.reserve(trees.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("AGBM alpha");
  }
  for (const auto& [alpha, tree] : trees) {
    if (!std::isfinite(alpha)) throw_invalid_input("AGBM tree alpha must be finite");
    out.push_back(alpha);
  }
  return out;
}

// Example: theta 0.5, cur 2, prev 1 gives 2 * 1.5 - 1 * 0.5 = 2.5; a tree that is missing from
// prev counts prev as 0 and gets cur * 1.5.
std::vector<float> agbm_combine_alphas(std::span<const float> cur, std::span<const float> prev, float theta) {
  if (prev.size() > cur.size()) throw_internal("AGBM previous alpha vector longer than current");
  std::vector<float> out = alloc_buffer<float>(cur.size(), "AGBM combined alpha");
  const float a = 1.0f + theta;
  for (size_t i = 0; i < cur.size(); ++i) {
    const float p = i < prev.size() ? prev[i] : 0.0f;
    const float lhs = cur[i] * a;
    const float rhs = p * theta;
    const float c = lhs - rhs;
    if (!std::isfinite(c)) throw_invalid_input("AGBM combined alpha is not finite");
    out[i] = c;
  }
  return out;
}

// Alphas are written as they are checked, so a non-finite entry throws after the earlier trees
// already hold their new alphas.
void check_agbm_alphas(TreeList& trees, std::span<const float> alphas) {
  if (trees.size() != alphas.size()) throw_shape("AGBM alpha vector length does not match tree count");
  for (size_t i = 0; i < trees.size(); ++i) {
    if (!std::isfinite(alphas[i])) throw_invalid_input("AGBM alpha must be finite");
    trees[i].first = alphas[i];
  }
}

}  // namespace tq
