/*
 * Represents each order-3 support's trees as boxes rather than a dense table: one 0/1 low mask per
 * axis over the merged cells, plus eight octant values. Each box is centred along each axis under
 * the axis weights, and the removed parts are shed into the pair tables of the other two axes in
 * raw_tables. The table's variance comes from pairwise box inner products built from per-axis
 * joint masses, and the same boxes give point values and exported rating boxes.
 * factored_shed_all_into_raw builds supports in parallel, then sheds into each pair table on its
 * own task. It rethrows the failure the serial order (support, tree, axis) would meet first, so
 * neither the error nor the sums depend on the thread count.
 */
#include "explain/factored_table.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>

#include "explain/accumulate.h"
#include "explain/variance_from_moments.h"
#include "util/core_error.h"
#include "util/parallel.h"

namespace tq {

namespace {

using JointMasses = std::array<double, 4>;

// J[2 * a + b] = sum of w[c] over the cells where A's mask is a and B's is b,
// cells ascending below the shortest of the three lengths.
JointMasses joint_masses(const std::vector<double>& w, const std::vector<uint8_t>& ma, const std::vector<uint8_t>& mb) {
  JointMasses j{};
  // A cell where A is low (mask 1) and B is not adds its weight to j[2]; a mask value other than 0
  // counts as 1.
  const size_t n = std::min({w.size(), ma.size(), mb.size()});
  for (size_t c = 0; c < n; ++c) j[2 * (ma[c] != 0 ? 1 : 0) + (mb[c] != 0 ? 1 : 0)] += w[c];
  return j;
}

// Weights factor per axis, so the weight of octant pair (a, b) is the product of the three axes'
// joint masses. Octant index bit i is axis i, giving a0 + 2a1 + 4a2. Skipping a zero joint keeps
// an infinite octant with no mass from adding 0 * inf = NaN.
double inner_from_joint(const JointMasses& j0, const JointMasses& j1, const JointMasses& j2,
                        const std::array<double, 8>& oa, const std::array<double, 8>& ob) {
  double sum = 0.0;
  for (int a0 = 0; a0 < 2; ++a0) {
    for (int b0 = 0; b0 < 2; ++b0) {
      const double w0 = j0[2 * a0 + b0];
      for (int a1 = 0; a1 < 2; ++a1) {
        for (int b1 = 0; b1 < 2; ++b1) {
          const double w01 = j1[2 * a1 + b1] * w0;
          for (int a2 = 0; a2 < 2; ++a2) {
            for (int b2 = 0; b2 < 2; ++b2) {
              const double joint = j2[2 * a2 + b2] * w01;
              if (joint == 0.0) continue;
              // The multiplication order is fixed as (joint * oa) * ob, so the rounding is the
              // same on every call.
              sum += (joint * oa[a0 + 2 * a1 + 4 * a2]) * ob[b0 + 2 * b1 + 4 * b2];
            }
          }
        }
      }
    }
  }
  return sum;
}

// Joint mass tables of one axis, computed once per pair of distinct masks.
// Masks are interned by content; when the pair table would be too large the
// tables are computed per call instead (same arithmetic either way).
class AxisJointCache {
 public:
  // Masks are interned by content, and masks_ points into the boxes' own vectors, so the boxes
  // must outlive the cache. The pair table and its done flags are allocated only when there are at
  // most 512 distinct masks.
  AxisJointCache(const std::vector<double>& w, const std::vector<FactoredBox>& boxes, size_t axis) : w_(w) {
    std::map<std::vector<uint8_t>, uint32_t> ids;
    id_of_box_.reserve(boxes.size());
    for (const FactoredBox& box : boxes) {
      const auto [it, fresh] = ids.try_emplace(box.low_masks[axis], static_cast<uint32_t>(masks_.size()));
      if (fresh) masks_.push_back(&box.low_masks[axis]);
      id_of_box_.push_back(it->second);
    }
    const size_t m = masks_.size();
    if (m <= kMaxCachedMasks) {
      table_.resize(m * m);
      done_.assign(m * m, 0);
    }
  }

  // With no pair table, the returned reference is to scratch_, which the next get on this same
  // cache overwrites. The caller therefore uses it before calling again.
  const JointMasses& get(size_t box_a, size_t box_b) {
    const uint32_t ia = id_of_box_[box_a], ib = id_of_box_[box_b];
    if (table_.empty()) {
      scratch_ = joint_masses(w_, *masks_[ia], *masks_[ib]);
      return scratch_;
    }
    // The index is row-major over mask ids, so (a, b) and (b, a) are separate entries, each
    // computed on first use.
    const size_t k = static_cast<size_t>(ia) * masks_.size() + ib;
    if (!done_[k]) {
      table_[k] = joint_masses(w_, *masks_[ia], *masks_[ib]);
      done_[k] = 1;
    }
    return table_[k];
  }

 private:
  static constexpr size_t kMaxCachedMasks = 512;  // a tree mask is one of 2 x 254 per axis
  const std::vector<double>& w_;
  std::vector<const std::vector<uint8_t>*> masks_;
  std::vector<uint32_t> id_of_box_;
  std::vector<JointMasses> table_;
  std::vector<uint8_t> done_;
  JointMasses scratch_{};
};

// Code 0 is the missing bin and follows missing_left; any other code is low when it is at most
// bin_le. With bin_le 3, code 2 gives true and code 5 gives false.
bool split_sets_bit(const Split& s, uint8_t code) { return code != 0 ? code <= s.bin_le : s.missing_left; }

// The box of one tree on the support, before centring.
FactoredBox box_of_tree(const Model& model, const ObliviousTree& tree, float alpha, const FeatureSet& support,
                        const std::vector<MergedGrid>& grids) {
  // This is called only for a tree whose support equals this three-feature support, so each axis
  // gets one level's mask. level records which leaf-index bit each axis drives.
  FactoredBox box;
  std::array<unsigned, 3> level{};
  for (size_t d = 0; d < tree.splits.size(); ++d) {
    const Split& sp = tree.splits[d];
    if (sp.axis >= model.provenance.size()) throw_internal("factored split axis absent from provenance");
    const FeatureId r = model.provenance[sp.axis].raw;
    // The position of the split's raw feature in the support picks the mask to fill; the loop
    // stops at 3 when the feature is absent.
    size_t i = 0;
    while (i < 3 && support[i] != r) ++i;
    if (i == 3) throw_internal("factored split raw absent from support");
    if (r >= grids.size()) throw_internal("merged grid missing raw feature {}", r);
    const uint64_t extent = grids[r].extent();
    std::vector<uint8_t>& mask = box.low_masks[i];
    mask.assign(extent, 0);
    for (uint64_t c = 0; c < extent; ++c) {
      // Each merged cell is judged by its representative model bin, so the mask has one entry per
      // cell of the merged grid.
      mask[c] = split_sets_bit(sp, representative_model_bin(grids[r].border_indices, c)) ? 1 : 0;
    }
    if (d > 2) throw_internal("factored leaf index escaped 0..8");
    level[i] = static_cast<unsigned>(d);
  }
  // Octant bit i means axis i is low, and it is moved to leaf bit level[i]. If axis 0 drives level
  // 2, octant 1 reads leaf 4. Its value is f64(leaf) * f64(alpha).
  for (unsigned o = 0; o < 8; ++o) {
    unsigned leaf = 0;
    for (unsigned i = 0; i < 3; ++i) leaf |= ((o >> i) & 1u) << level[i];
    box.octants[o] = static_cast<double>(tree.leaves[leaf]) * static_cast<double>(alpha);
  }
  return box;
}

// Adds part[2 * mask_a[ca] + mask_b[cb]] into every cell (ca, cb) of a pair
// table, row-major, as tensor_add would.
void shed_part(EffectTensor& t, const std::array<double, 4>& part, const std::vector<uint8_t>& mask_a,
               const std::vector<uint8_t>& mask_b) {
  if (t.shape.empty()) throw_internal("shed coord axis 0 missing");
  if (t.shape.size() < 2) throw_internal("shed coord axis 1 missing");
  if (t.shape.size() > 2) throw_shape("tensor add coord out of range");
  const uint64_t ea = t.shape[0], eb = t.shape[1];
  // The first escaping cell in row-major order decides which mask is named.
  if (mask_a.empty()) throw_internal("shed cell a escaped low mask");
  if (eb > mask_b.size()) throw_internal("shed cell b escaped low mask");
  if (ea > mask_a.size()) throw_internal("shed cell a escaped low mask");
  // The dense path walks the cells with one pointer in row-major order: the row's mask_a value
  // picks the half (hi) and each column's mask_b value picks within it.
  if (!t.is_sparse()) {
    if (t.dense.size() != ea * eb) throw_shape("tensor add coord out of range");
    double* cell = t.dense.data();
    for (uint64_t ca = 0; ca < ea; ++ca) {
      const unsigned hi = 2u * mask_a[ca];
      for (uint64_t cb = 0; cb < eb; ++cb, ++cell) *cell += part[hi + mask_b[cb]];
    }
    return;
  }
  // The sparse path adds cell by cell through tensor_add_flat, with flat = ca * eb + cb.
  uint64_t flat = 0;
  for (uint64_t ca = 0; ca < ea; ++ca) {
    for (uint64_t cb = 0; cb < eb; ++cb, ++flat) tensor_add_flat(t, flat, part[2u * mask_a[ca] + mask_b[cb]]);
  }
}

}  // namespace

// Cells whose mask is 1 add their weight to low and cells whose mask is 0 add to high; any other
// value adds to neither. Each axis stops at the shorter of its weights and its mask.
BoxMasses box_low_high_masses(const FactoredBox& box, std::span<const std::vector<double>> axis_weights) {
  BoxMasses m;
  for (size_t i = 0; i < 3 && i < axis_weights.size(); ++i) {
    const std::vector<double>& w = axis_weights[i];
    const std::vector<uint8_t>& mask = box.low_masks[i];
    const size_t n = std::min(w.size(), mask.size());
    for (size_t c = 0; c < n; ++c) {
      if (mask[c] == 1) {
        m.low[i] += w[c];
      } else if (mask[c] == 0) {
        m.high[i] += w[c];
      }
    }
  }
  return m;
}

// Axes are centred in order 0, 1, 2, so each later axis sees octants already centred on the
// earlier ones. For axis i, rest lists the four octants with bit i clear, as {0, higher bit, lower
// bit, both}; for i = 1 that is {0, 4, 1, 5}. m is the weighted mass of each low and high pair.
// Subtracting it from both leaves zero mass along the axis when low and high sum to 1, and parts
// keeps m for shedding.
BoxParts center_box(std::array<double, 8>& octants, const std::array<double, 3>& low_masses,
                    const std::array<double, 3>& high_masses) {
  BoxParts parts{};
  for (unsigned i = 0; i < 3; ++i) {
    const unsigned b = 1u << i;
    const unsigned lower = i == 0 ? 1u : 0u;   // the smaller other axis
    const unsigned higher = i == 2 ? 1u : 2u;  // the larger other axis
    const std::array<unsigned, 4> rest{0u, 1u << higher, 1u << lower, (1u << higher) | (1u << lower)};
    for (unsigned slot = 0; slot < 4; ++slot) {
      const unsigned r = rest[slot];
      if (r + b >= 8) throw_internal("center lo index escaped 0..8");
      const double m = low_masses[i] * octants[r + b] + high_masses[i] * octants[r];
      octants[r] -= m;
      octants[r + b] -= m;
      parts[i][slot] = m;
    }
  }
  return parts;
}

double box_inner_product(std::span<const std::vector<double>> axis_weights, const FactoredBox& a,
                         const FactoredBox& b) {
  if (axis_weights.size() != 3) throw_internal("factored inner expects exactly 3 axes");
  const JointMasses j0 = joint_masses(axis_weights[0], a.low_masks[0], b.low_masks[0]);
  const JointMasses j1 = joint_masses(axis_weights[1], a.low_masks[1], b.low_masks[1]);
  const JointMasses j2 = joint_masses(axis_weights[2], a.low_masks[2], b.low_masks[2]);
  return inner_from_joint(j0, j1, j2, a.octants, b.octants);
}

// The variance is the squared weighted norm of the sum of boxes: the sum over a of <a, a>, plus
// twice the sum over a < b of <a, b>. Each cross term is computed once and doubled.
double factored_table_variance(const FactoredTable& table) {
  const std::vector<FactoredBox>& boxes = table.boxes;
  try {
    std::array<AxisJointCache, 3> cache{AxisJointCache(table.axis_weights[0], boxes, 0),
                                        AxisJointCache(table.axis_weights[1], boxes, 1),
                                        AxisJointCache(table.axis_weights[2], boxes, 2)};
    double variance = 0.0;
    bool overflowed = false;
    for (size_t a = 0; a < boxes.size(); ++a) {
      const double square = inner_from_joint(cache[0].get(a, a), cache[1].get(a, a), cache[2].get(a, a),
                                             boxes[a].octants, boxes[a].octants);
      overflowed = overflowed || std::isinf(square);
      variance += square;
      for (size_t b = a + 1; b < boxes.size(); ++b) {
        const double p = inner_from_joint(cache[0].get(a, b), cache[1].get(a, b), cache[2].get(a, b), boxes[a].octants,
                                          boxes[b].octants);
        // The doubled term is tested exactly as it is added, so an overflow in p + p is caught
        // even when p itself is finite.
        overflowed = overflowed || std::isinf(p + p);
        variance += p + p;
      }
    }
    // A term or a sum that overflowed makes the variance overflow: +inf, not
    // the NaN that inf - inf would leave. Negative cross terms can take the
    // sum of a table centred down to rounding residue below 0, which no
    // variance is: 0.0. A NaN is kept.
    if (overflowed || std::isinf(variance)) return std::numeric_limits<double>::infinity();
    return not_below_zero(variance);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("factored variance");
  }
}

// x_cells is indexed by raw feature id. At that cell, each box contributes the octant whose bit i
// is its axis-i mask value, and the table's value is the sum over all boxes.
double factored_table_value_at(const FactoredTable& table, std::span<const uint32_t> x_cells) {
  std::array<uint32_t, 3> cell{};
  for (size_t i = 0; i < 3; ++i) {
    const uint32_t r = table.axes[i].raw;
    if (r >= x_cells.size()) throw_shape("x_cells missing raw {} for factored eval", r);
    cell[i] = x_cells[r];
  }
  double sum = 0.0;
  for (const FactoredBox& box : table.boxes) {
    unsigned index = 0;
    for (unsigned i = 0; i < 3; ++i) {
      const std::vector<uint8_t>& mask = box.low_masks[i];
      if (cell[i] >= mask.size()) throw_internal("factored eval cell escaped low mask");
      index += static_cast<unsigned>(mask[cell[i]]) << i;
    }
    if (index >= 8) throw_internal("factored eval box index escaped 0..8");
    sum += box.octants[index];
  }
  return sum;
}

std::vector<RatingBox> export_factored_boxes(const FactoredTable& table) {
  std::vector<RatingBox> out;
  out.reserve(table.boxes.size());
  for (const FactoredBox& box : table.boxes) {
    RatingBox rb;
    for (size_t i = 0; i < 3; ++i) {
      const std::vector<uint8_t>& mask = box.low_masks[i];
      // Cell 0 is the missing cell, so only low cells from 1 on are counted. Three low finite
      // cells give borders[2] as the threshold, and mask[0] gives missing_left.
      const size_t n_low = mask.size() < 2 ? 0 : static_cast<size_t>(std::count(mask.begin() + 1, mask.end(), 1));
      if (n_low == 0) throw_internal("factored box has no low finite cell");
      if (n_low - 1 >= table.axes[i].borders.size()) throw_internal("factored box threshold escaped borders");
      rb.thresholds[i] = table.axes[i].borders[n_low - 1];
      rb.missing_left[i] = mask[0] != 0;
    }
    rb.octants = box.octants;
    out.push_back(rb);
  }
  return out;
}

namespace {

// Where a step stands in the order of one support after the other: the
// support, then 0 for its preparation, 1 + 4 k + s for step s of model tree k
// (0 builds and centres the box, 1..3 shed the part of axis 0..2) and, last,
// the variance.
struct StepAt {
  // The defaults order after every real step, so a Failure with no error never wins over a noted
  // one.
  size_t support = SIZE_MAX;
  uint64_t step = UINT64_MAX;
  bool operator<(const StepAt& o) const { return support != o.support ? support < o.support : step < o.step; }
};

// The variance step sorts after every tree step and below the default UINT64_MAX.
constexpr uint64_t kVarianceStep = UINT64_MAX - 1;

// Tree 2, step 3 gives 1 + 8 + 3 = 12; step 0 is left for the support's preparation.
uint64_t tree_step(size_t k, unsigned s) { return 1 + 4 * static_cast<uint64_t>(k) + s; }

struct Failure {
  StepAt at;
  std::exception_ptr error;

  // Only a strictly earlier step replaces the stored one, so among equal steps the first noted
  // stays.
  void note(StepAt where, std::exception_ptr e) {
    if (where < at) {
      at = where;
      error = std::move(e);
    }
  }
};

// This must be called inside a catch block. It rethrows the current exception to turn bad_alloc
// into allocation_failed and passes every other exception through.
std::exception_ptr current_factored_error() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return std::make_exception_ptr(CoreError::allocation_failed("factored table"));
  } catch (...) {
    return std::current_exception();
  }
}

struct SupportBoxes {
  FactoredTable table;
  std::vector<BoxParts> parts;  // per box
  std::vector<size_t> tree;     // per box, the model tree it came from
  Failure failure;
};

// The boxes of one support, centred, and the variance; stops at the first
// failing step.
void build_support_boxes(const Model& model, const FeatureSet& support, size_t s,
                         const std::vector<MergedGrid>& grids, const AxisWeights& weights, SupportBoxes& out) {
  // Step 0 covers the preparation, before any tree.
  StepAt at{s, 0};
  try {
    if (support.size() != 3) throw_internal("factored_shed_into_raw requires an order-3 support");
    FactoredTable& table = out.table;
    table.feature_set = support;
    for (size_t i = 0; i < 3; ++i) {
      const FeatureId r = support[i];
      if (r >= weights.weights.size()) throw_internal("weight cache missing raw feature {}", r);
      table.axis_weights[i] = weights.weights[r];
    }
    std::vector<TableAxis> axes = table_axes_for_support(grids, support.ids());
    for (size_t i = 0; i < 3; ++i) table.axes[i] = std::move(axes[i]);
    for (size_t k = 0; k < model.trees.size(); ++k) {
      at.step = tree_step(k, 0);
      const auto& [alpha, tree] = model.trees[k];
      // Trees on any other support are skipped, so their step numbers leave gaps in the order.
      if (!(tree_support(model.provenance, tree.splits) == support)) continue;
      FactoredBox box = box_of_tree(model, tree, alpha, support, grids);
      const BoxMasses masses = box_low_high_masses(box, table.axis_weights);
      // parts, tree and boxes are pushed in lockstep, so index j names the same box in all three.
      out.parts.push_back(center_box(box.octants, masses.low, masses.high));
      out.tree.push_back(k);
      table.boxes.push_back(std::move(box));
    }
    at.step = kVarianceStep;
    table.variance = factored_table_variance(table);
  } catch (...) {
    // After a failure, out may hold boxes built before it; the caller acts only on steps earlier
    // than the first failure.
    out.failure.note(at, current_factored_error());
  }
}

// One part shed into a pair table: support s, its box j, axis i.
struct ShedRef {
  size_t support;
  size_t box;
  unsigned axis;
};

struct PairTarget {
  EffectTensor* values = nullptr;
  std::vector<ShedRef> sheds;  // in the order of one support after the other
  Failure failure;
};

}  // namespace

std::vector<FactoredTable> factored_shed_all_into_raw(const Model& model, std::span<const FeatureSet> supports,
                                                      const std::vector<MergedGrid>& grids,
                                                      const AxisWeights& weights,
                                                      std::map<FeatureSet, AccumulatedTable>& raw_tables) {
  // The vector is sized before the tasks start, so each task writes only its own slot.
  std::vector<SupportBoxes> built;
  try {
    built.resize(supports.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("factored table");
  }
  // Boxes and variances per support, each support on one task.
  parallel_tasks(supports.size(),
                 [&](size_t s) { build_support_boxes(model, supports[s], s, grids, weights, built[s]); });
  Failure failure;
  // The earliest build failure across all supports bounds the shedding pass below.
  for (SupportBoxes& b : built) failure.note(b.failure.at, b.failure.error);

  // The pair tables every part goes to, created where the serial order would
  // create them and up to the first failure; then each pair table takes its
  // parts in that order on one task.
  std::map<FeatureSet, PairTarget> targets;
  // This pass is serial. It creates pair tables and records sheds in the serial order, only for
  // steps before the earliest failure; a failure noted inside it lowers that bound for every later
  // step. The break drops the box's later axes, whose steps come later still.
  for (size_t s = 0; s < supports.size() && s <= failure.at.support; ++s) {
    const FeatureSet& support = supports[s];
    for (size_t j = 0; j < built[s].table.boxes.size(); ++j) {
      for (unsigned i = 0; i < 3; ++i) {
        const StepAt at{s, tree_step(built[s].tree[j], 1 + i)};
        if (!(at < failure.at)) break;
        try {
          const size_t lo = i == 0 ? 1 : 0;  // positions of the two other axes
          const size_t hi = i == 2 ? 1 : 2;
          const FeatureSet key = FeatureSet::of({support[lo], support[hi]});
          // A missing pair table is created as a new dense tensor over the two merged grids'
          // extents.
          if (!raw_tables.contains(key)) {
            const std::array<uint32_t, 2> ids{support[lo], support[hi]};
            std::vector<TableAxis> pair_axes = table_axes_for_support(grids, ids);
            const std::array<uint64_t, 2> extents{grids[ids[0]].extent(), grids[ids[1]].extent()};
            raw_tables.insert_or_assign(key, AccumulatedTable{new_dense_tensor(extents), std::move(pair_axes)});
          }
          const auto it = raw_tables.find(key);
          if (it == raw_tables.end()) throw_internal("factored shed target vanished");
          // Sheds are appended in support, box, axis order, so each pair table later takes its
          // parts in the serial order.
          PairTarget& target = targets[key];
          target.values = &it->second.values;
          target.sheds.push_back({s, j, i});
        } catch (...) {
          failure.note(at, current_factored_error());
        }
      }
    }
  }
  std::vector<PairTarget*> order;
  try {
    order.reserve(targets.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("factored table");
  }
  for (auto& [key, target] : targets) order.push_back(&target);
  // Each pair table is written by one task only, and in the serial order, so its floating-point
  // sums match a serial run.
  parallel_tasks(order.size(), [&](size_t t) {
    PairTarget& target = *order[t];
    for (const ShedRef& r : target.sheds) {
      const SupportBoxes& b = built[r.support];
      const StepAt at{r.support, tree_step(b.tree[r.box], 1 + r.axis)};
      try {
        const size_t lo = r.axis == 0 ? 1 : 0;
        const size_t hi = r.axis == 2 ? 1 : 2;
        const FactoredBox& box = b.table.boxes[r.box];
        shed_part(*target.values, b.parts[r.box][r.axis], box.low_masks[lo], box.low_masks[hi]);
      } catch (...) {
        target.failure.note(at, current_factored_error());
        // A failing shed ends that table's later sheds; all of them come after the failing step.
        return;
      }
    }
  });
  for (PairTarget* target : order) failure.note(target->failure.at, target->failure.error);
  // The failure rethrown is the one the serial order would have met first, whatever the thread
  // count.
  if (failure.error) std::rethrow_exception(failure.error);

  std::vector<FactoredTable> out;
  try {
    out.reserve(supports.size());
    for (size_t s = 0; s < supports.size(); ++s) {
      // The support's own raw table is removed, and the factored table takes its place in the
      // bank.
      raw_tables.erase(supports[s]);
      out.push_back(std::move(built[s].table));
    }
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("factored table");
  }
  return out;
}

FactoredTable factored_shed_into_raw(const Model& model, const FeatureSet& support,
                                     const std::vector<MergedGrid>& grids, const AxisWeights& weights,
                                     std::map<FeatureSet, AccumulatedTable>& raw_tables) {
  // On success there is one table per support, so front() exists.
  std::vector<FactoredTable> one =
      factored_shed_all_into_raw(model, std::span<const FeatureSet>(&support, 1), grids, weights, raw_tables);
  return std::move(one.front());
}

}  // namespace tq
