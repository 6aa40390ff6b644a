/*
 * Verifies at every check point that the effect tables add back up to the ensemble less f0.
 * check_raw_accumulation enumerates the points over the union of tree features and table ids. When
 * a CheckPointBlock can be built and fits, whole blocks run on the worker pool, each worker with
 * its own Scratch; a block whose sweep throws is redone point by point. It can also record the
 * ensemble's value per point in `keep`. check_intercept and check_reconstruction repeat the check
 * for a purified bank, testing the intercept before any point.
 */
#include "explain/reconstruction_check.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <set>

#include "explain/bank_score.h"
#include "explain/block_tables.h"
#include "explain/check_point_block.h"
#include "explain/check_points.h"
#include "explain/check_sweep.h"
#include "explain/ensemble_at_cells.h"
#include "explain/factored_table.h"
#include "util/core_error.h"

namespace tq {

namespace {

// Builds the row-major flat index with the first axis most significant, flat = flat * shape[k] +
// cell; for shape {4, 3} and cells (2, 1) this gives 2 * 3 + 1 = 7. Each step is overflow-checked.
double accumulated_value_at(const AccumulatedTable& table, std::span<const uint32_t> x_cells) {
  const EffectTensor& t = table.values;
  for (const TableAxis& axis : table.axes) {
    if (axis.raw >= x_cells.size()) throw_internal("raw checkpoint x_cells missing raw");
  }
  if (table.axes.size() != t.shape.size()) throw_internal("raw checkpoint coord out of range");
  uint64_t flat = 0;
  for (size_t k = 0; k < table.axes.size(); ++k) {
    const uint32_t c = x_cells[table.axes[k].raw];
    if (c >= t.shape[k] || __builtin_mul_overflow(flat, uint64_t{t.shape[k]}, &flat) ||
        __builtin_add_overflow(flat, uint64_t{c}, &flat)) {
      throw_internal("raw checkpoint coord out of range");
    }
  }
  if (!t.is_sparse()) {
    if (flat >= t.dense.size()) throw_internal("raw checkpoint coord out of range");
    return t.dense[flat];
  }
  // lower_bound relies on the pairs being in ascending index order; an index with no pair is a
  // zero cell.
  const auto it = std::lower_bound(t.pairs.begin(), t.pairs.end(), flat,
                                   [](const SparseEntry& e, uint64_t k) { return e.index < k; });
  return it != t.pairs.end() && it->index == flat ? it->value : 0.0;
}

}  // namespace

void check_raw_accumulation(const Model& model, const AccumulatedTables& accumulated,
                            const std::vector<FactoredTable>& factored, const std::vector<MergedGrid>& grids,
                            EnsembleAtPoints* keep) {
  const double tolerance = check_limit(model);
  const std::vector<FeatureId> trees = tree_raw_features(model);
  // The std::set deduplicates and sorts, so feats is ascending with each id once.
  std::set<FeatureId> ids(trees.begin(), trees.end());
  for (const auto& entry : accumulated.raw_tables) ids.insert(entry.first.begin(), entry.first.end());
  for (const FactoredTable& t : factored) ids.insert(t.feature_set.begin(), t.feature_set.end());
  const std::vector<FeatureId> feats(ids.begin(), ids.end());
  const std::vector<uint64_t> extents = check_extents(feats, grids);

  const EnsembleAtCells ensemble(model, grids);
  // The ensemble's values kept for a later check, one per point in visiting
  // order; without the memory for them nothing is kept.
  double* kept = nullptr;
  uint64_t n_kept = 0;
  if (keep != nullptr) {
    keep->complete = false;
    // Values are kept for at most kCheckPointLimit points; when there are more points, complete is
    // never set.
    const uint64_t count = std::min(saturating_point_count(extents), kCheckPointLimit);
    try {
      keep->feats = feats;
      keep->extents = extents;
      keep->values.resize(count);
      kept = keep->values.data();
      n_kept = count;
    } catch (const std::bad_alloc&) {
      keep->values = {};
      keep = nullptr;
    }
  }
  // One point as the check alone values it; its errors are the check's.
  // `index` is the point's place in the enumeration.
  auto check_point = [&](std::span<const uint64_t> point, uint64_t index, PreparedPoint& p) {
    prepare_check_point(point, feats, grids, p);
    const double f = ensemble.value(p);
    // With nothing kept, n_kept is 0, so this never writes.
    if (index < n_kept) kept[index] = f;
    double a = 0.0;
    for (const auto& entry : accumulated.raw_tables) a += accumulated_value_at(entry.second, p.x_cells);
    for (const FactoredTable& t : factored) a += factored_table_value_at(t, p.x_cells);
    if (check_values_differ(f, a, tolerance)) throw_internal("raw accumulation does not reconstruct the ensemble");
  };
  std::optional<CheckPointBlock> probe;
  // A CoreError while building the probe sends the check down the serial path, the same as a probe
  // that does not fit.
  try {
    probe.emplace(feats, extents, grids.size());
  } catch (const CoreError&) {
    probe.reset();
  }
  if (!probe || !probe->fits()) {
    PreparedPoint p;
    uint64_t index = 0;
    for_each_check_point(extents, [&](std::span<const uint64_t> point) { check_point(point, index++, p); });
    // complete only when the visited count equals the kept count, which means every point was
    // recorded.
    if (keep != nullptr && index == n_kept) keep->complete = true;
    return;
  }
  // A factored table of at most three boxes is 0.0 plus the selected octant
  // of each box in order: every value it can take is found once, from the
  // octant codes, instead of once per point. The same additions, the same
  // bits. Without the memory for them every table is read box by box.
  std::vector<size_t> whole_at;
  std::vector<double> wholes;
  bool by_codes = true;
  try {
    whole_at.reserve(factored.size());
    for (const FactoredTable& t : factored) {
      // An entry is pushed even for a table of more than three boxes, which adds no values, so
      // whole_at[i] always belongs to factored[i].
      whole_at.push_back(wholes.size());
      const size_t n_boxes = t.boxes.size();
      if (n_boxes > 3) continue;
      // Worked: two boxes give 1 << 6 = 64 codes; code c takes box 0's octant c & 7 and box 1's
      // octant (c >> 3) & 7, summed from 0.0 in box order as a per-point read would.
      const size_t n_codes = size_t{1} << (3 * n_boxes);
      for (size_t c = 0; c < n_codes; ++c) {
        double x = 0.0;
        for (size_t i = 0; i < n_boxes; ++i) x += t.boxes[i].octants[(c >> (3 * i)) & 7u];
        wholes.push_back(x);
      }
    }
  } catch (const std::bad_alloc&) {
    // Once by_codes is false, the partly filled wholes is never read and every table goes through
    // `larger`.
    by_codes = false;
  }
  std::vector<FactoredAtBlock> larger;  // per factored table
  try {
    larger.reserve(factored.size());
    // Built for every table, small ones included, because they are the fallback when by_codes is
    // false.
    for (const FactoredTable& t : factored) larger.emplace_back(t);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("accumulation check block");
  }
  // A block at a time on the worker pool, every tree and table streamed over
  // it with one running sum per point; a block that cannot be read in one
  // sweep goes point by point.
  struct Scratch {
    CheckPointBlock block;
    EnsembleAtCells::Scratch ensemble;
    FactoredAtBlock::Scratch factored;
    TensorBlockRows rows;
    std::vector<double> f, a, v;
    std::vector<uint16_t> codes;
    std::vector<uint64_t> point;
    PreparedPoint p;
  };
  // Called once per worker; an allocation failure surfaces as a CoreError rather than bad_alloc.
  auto make_scratch = [&] {
    try {
      constexpr size_t kCap = CheckPointBlock::kCapacity;
      return Scratch{CheckPointBlock(feats, extents, grids.size()),
                     ensemble.scratch(),
                     FactoredAtBlock::scratch(),
                     tensor_block_rows(),
                     std::vector<double>(kCap),
                     std::vector<double>(kCap),
                     std::vector<double>(kCap),
                     std::vector<uint16_t>(kCap),
                     {},
                     {}};
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("accumulation check block");
    }
  };
  for_each_check_block(probe->block_count(), make_scratch, [&](Scratch& s, size_t b) {
    CheckPointBlock& block = s.block;
    block.fill(b);
    const size_t n = block.size();
    // Block b starts at point b * kCapacity in enumeration order, the same index the serial path
    // gives, so kept slots line up.
    const uint64_t first = uint64_t{b} * CheckPointBlock::kCapacity;
    double* f = s.f.data();
    double* a = s.a.data();
    bool swept = true;
    try {
      ensemble.values(block, f, s.ensemble);
      for (size_t k = 0; k < n; ++k) a[k] = 0.0;
      for (const auto& entry : accumulated.raw_tables) {
        const double* v = tensor_block_read(entry.second.values, entry.second.axes, block, s.rows);
        for (size_t k = 0; k < n; ++k) a[k] += v[k];
      }
      for (size_t i = 0; i < factored.size(); ++i) {
        const FactoredTable& t = factored[i];
        if (by_codes && t.boxes.size() <= 3) {
          factored_block_codes(t, block, s.codes.data());
          const double* whole = wholes.data() + whole_at[i];
          for (size_t k = 0; k < n; ++k) a[k] += whole[s.codes[k]];
          continue;
        }
        larger[i].values(block, s.v.data(), s.factored);
        for (size_t k = 0; k < n; ++k) a[k] += s.v[k];
      }
    } catch (const CoreError&) {
      // The CoreError is dropped and the block is redone point by point, so any failure is
      // reported with check_point's own messages.
      swept = false;
    }
    if (!swept) {
      for (size_t k = 0; k < n; ++k) {
        block.point(k, s.point);
        check_point(s.point, first + k, s.p);
      }
      return;
    }
    for (size_t k = 0; k < n; ++k) {
      if (check_values_differ(f[k], a[k], tolerance)) {
        throw_internal("raw accumulation does not reconstruct the ensemble");
      }
    }
    // Copies only the part of the block that lies below n_kept.
    if (first < n_kept) std::copy(f, f + std::min<uint64_t>(n, n_kept - first), kept + first);
  });
  // probe's point count equals n_kept only when the cap did not cut the points and storage was
  // kept.
  if (keep != nullptr && probe->point_count() == n_kept) keep->complete = true;
}

double intercept_limit(const Model& model, const TableBank& bank) {
  uint64_t folded = 0;
  // n in the header's bound: the number of order-1 raw tables.
  for (const RawTable& t : bank.raw_tables) folded += t.feature_set.size() == 1 ? 1 : 0;
  const double f0 = std::abs(static_cast<double>(model.f0));
  // Worked: with f0 = 1e30 and two order-1 tables this adds 3 x 2^-52 x 1e30, about 6.7e14, to
  // check_limit.
  return check_limit(model) + static_cast<double>(folded + 1) * 0x1p-52 * f0;
}

void check_intercept(const Model& model, const TableBank& bank) {
  const double folded = static_cast<double>(model.f0) + bank.effects_mean;
  if (check_values_differ(bank.intercept, folded, intercept_limit(model, bank))) {
    throw_invariant(InvariantKind::Reconstruction);
  }
}

void check_reconstruction(const Model& model, const TableBank& bank, const std::vector<MergedGrid>& grids) {
  const double tolerance = check_limit(model);
  const std::vector<FeatureId> feats = checked_raw_features(model, bank.raw_tables);
  const std::vector<uint64_t> extents = check_extents(feats, grids);
  // The intercept is tested first, so a wrong f0 fails before any enumeration.
  check_intercept(model, bank);
  const EnsembleAtCells ensemble(model, grids);
  PreparedPoint p;
  for_each_check_point(extents, [&](std::span<const uint64_t> point) {
    prepare_check_point(point, feats, grids, p);
    const double f = ensemble.value(p);
    // Scoring starts from effects_mean, not the intercept, which keeps f0 out of every point
    // comparison.
    const double b = score_point_from(bank.effects_mean, bank, p.x_cells);
    if (check_values_differ(f, b, tolerance)) throw_invariant(InvariantKind::Reconstruction);
  });
}

}  // namespace tq
