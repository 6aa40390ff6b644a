#include "explain/bank_checks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <new>

#include "explain/bank_score.h"
#include "explain/block_tables.h"
#include "explain/check_point_block.h"
#include "explain/check_points.h"
#include "explain/check_sweep.h"
#include "explain/ensemble_at_cells.h"
#include "explain/mass_check.h"
#include "explain/purity_check.h"
#include "explain/reconstruction_check.h"
#include "explain/three_way_check.h"
#include "explain/variance_check.h"
#include "util/core_error.h"
#include "util/cpu_features.h"
#include "util/parallel.h"

namespace tq {

namespace {

constexpr size_t kBlock = CheckPointBlock::kCapacity;

// Over a block's whole rows (kBlock entries; those past the block's points are
// stale and never read): b[k] += v[k] and, when m > 0, d = v[k] / parts added
// to each of the m Shapley rows r0 .. r(m-1). Halving is exact, so v * 0.5 is
// v / 2 to the bit. Lane by lane the same operations, so the vector forms
// give the same bits.
[[gnu::always_inline]] inline void spread_row_body(double* __restrict b, const double* __restrict v,
                                                   double* __restrict r0, double* __restrict r1,
                                                   double* __restrict r2, size_t m, size_t parts) {
  const double q = static_cast<double>(parts);
  if (m == 0) {
    for (size_t k = 0; k < kBlock; ++k) b[k] += v[k];
  } else if (m == 1) {
    for (size_t k = 0; k < kBlock; ++k) {
      b[k] += v[k];
      r0[k] += v[k] / q;
    }
  } else if (m == 2 && parts == 2) {
    for (size_t k = 0; k < kBlock; ++k) {
      b[k] += v[k];
      const double d = v[k] * 0.5;
      r0[k] += d;
      r1[k] += d;
    }
  } else if (m == 2) {
    for (size_t k = 0; k < kBlock; ++k) {
      b[k] += v[k];
      const double d = v[k] / q;
      r0[k] += d;
      r1[k] += d;
    }
  } else {
    for (size_t k = 0; k < kBlock; ++k) {
      b[k] += v[k];
      const double d = v[k] / q;
      r0[k] += d;
      r1[k] += d;
      r2[k] += d;
    }
  }
}

void spread_row_narrow(double* __restrict b, const double* __restrict v, double* __restrict r0,
                       double* __restrict r1, double* __restrict r2, size_t m, size_t parts) {
  spread_row_body(b, v, r0, r1, r2, m, parts);
}

[[TQ_TARGET_AVX2]] void spread_row_wide(double* __restrict b, const double* __restrict v, double* __restrict r0,
                                        double* __restrict r1, double* __restrict r2, size_t m, size_t parts) {
  spread_row_body(b, v, r0, r1, r2, m, parts);
}

// s[k] += row[k] over a block's whole rows.
void add_row(double* __restrict s, const double* __restrict row) {
  for (size_t k = 0; k < kBlock; ++k) s[k] += row[k];
}

using SpreadRow = void (*)(double* __restrict, const double* __restrict, double* __restrict, double* __restrict,
                           double* __restrict, size_t, size_t);

SpreadRow spread_row_kernel() { return vector_width().avx2 ? &spread_row_wide : &spread_row_narrow; }

// Per block: B (score_point from effects_mean) at every point and, when
// asked, the sum of the Shapley values, each point's table values spread and
// summed exactly as shapley_values and three_way_at_point do. Raw ids that no table touches keep
// a Shapley value of +0.0, which leaves the sum unchanged (the sum starts at
// +0.0 and never becomes -0.0), so only touched ids are summed.
class BankAtBlock {
 public:
  explicit BankAtBlock(const TableBank& bank) : bank_(bank), v_(kBlock) {
    std::vector<uint8_t> touched(bank.grids.size(), 0);
    phi_ok_ = true;
    auto touch = [&](const FeatureSet& s) {
      if (s.size() > FeatureSet::kCapacity) phi_ok_ = false;
      for (FeatureId id : s) {
        if (id >= touched.size()) {
          phi_ok_ = false;
        } else {
          touched[id] = 1;
        }
      }
    };
    for (const RawTable& t : bank.raw_tables) touch(t.feature_set);
    for (const FactoredTable& t : bank.factored_tables) touch(t.feature_set);
    row_of_.assign(bank.grids.size(), 0);
    for (size_t id = 0; id < touched.size(); ++id) {
      if (touched[id]) {
        row_of_[id] = touched_.size();
        touched_.push_back(id);
      }
    }
    phi_.assign(touched_.size() * kBlock, 0.0);
    // Every value of each small factored table, and its third, once for all
    // blocks; without the memory for them they are found block by block.
    try {
      table_at_.reserve(bank.factored_tables.size());
      for (const FactoredTable& t : bank.factored_tables) {
        table_at_.push_back(wholes_.size());
        if (t.boxes.size() > 3) continue;
        const size_t n_codes = size_t{1} << (3 * t.boxes.size());
        fill_codes(t, whole_.data(), third_.data());
        wholes_.insert(wholes_.end(), whole_.begin(), whole_.begin() + static_cast<ptrdiff_t>(n_codes));
        thirds_.insert(thirds_.end(), third_.begin(), third_.begin() + static_cast<ptrdiff_t>(n_codes));
      }
      kept_ = true;
    } catch (const std::bad_alloc&) {
      kept_ = false;
    }
    try {
      larger_.reserve(bank.factored_tables.size());
      for (const FactoredTable& t : bank.factored_tables) larger_.emplace_back(t);
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("bank check block");
    }
    larger_scratch_ = FactoredAtBlock::scratch();
    rows_ = tensor_block_rows();
  }

  // b[k] = score_point_from(effects_mean); s[k] (when s is given) = the sum
  // of the Shapley values; b and s hold kBlock entries. Throws when a table
  // cannot be read in one sweep, or when a Shapley value would escape its
  // list.
  void values(const CheckPointBlock& block, double* b, double* s) {
    const size_t n = block.size();
    if (s != nullptr && !phi_ok_) throw_internal("shap raw index escaped phi");
    for (size_t k = 0; k < n; ++k) b[k] = bank_.effects_mean;
    if (s != nullptr) std::fill(phi_.begin(), phi_.end(), 0.0);
    // b += v and, for the Shapley sum, v / parts into the row of every id of
    // the table.
    const SpreadRow spread = spread_row_kernel();
    auto take = [&](const FeatureSet& fs, size_t parts, const double* v) {
      std::array<double*, FeatureSet::kCapacity> rows{};
      size_t m = 0;
      if (s != nullptr) {
        for (FeatureId id : fs) rows[m++] = phi_.data() + row_of_[id] * kBlock;
      }
      spread(b, v, rows[0], rows[1], rows[2], m, parts);
    };
    for (const RawTable& t : bank_.raw_tables) {
      take(t.feature_set, t.feature_set.empty() ? 1 : t.feature_set.size(),
           tensor_block_read(t.values, t.axes, block, rows_));
    }
    for (size_t i = 0; i < bank_.factored_tables.size(); ++i) {
      const FactoredTable& t = bank_.factored_tables[i];
      if (s != nullptr && t.boxes.size() <= 3 && t.feature_set.size() == 3) {
        take_factored(i, t, block, b, n);
        continue;
      }
      larger_[i].values(block, v_.data(), larger_scratch_);
      take(t.feature_set, 3, v_.data());
    }
    if (s == nullptr) return;
    std::fill(s, s + kBlock, 0.0);
    for (size_t r = 0; r < touched_.size(); ++r) add_row(s, phi_.data() + r * kBlock);
  }

 private:
  // A factored table of three ids and at most three boxes into b and the
  // Shapley rows: its value at a point is 0.0 plus the selected octant of
  // each box in order, so every value it can take, and that value divided
  // by 3, is found once per block over the octant codes instead of once
  // per point. The same additions and the same division, so the same bits.
  static void fill_codes(const FactoredTable& t, double* whole, double* third) {
    const size_t n_boxes = t.boxes.size();
    const size_t n_codes = size_t{1} << (3 * n_boxes);
    for (size_t c = 0; c < n_codes; ++c) {
      double v = 0.0;
      for (size_t i = 0; i < n_boxes; ++i) v += t.boxes[i].octants[(c >> (3 * i)) & 7u];
      whole[c] = v;
      third[c] = v / 3.0;
    }
  }

  void take_factored(size_t index, const FactoredTable& t, const CheckPointBlock& block, double* b, size_t n) {
    factored_block_codes(t, block, codes_.data());
    const double* whole = whole_.data();
    const double* third = third_.data();
    if (kept_) {
      whole = wholes_.data() + table_at_[index];
      third = thirds_.data() + table_at_[index];
    } else {
      fill_codes(t, whole_.data(), third_.data());
    }
    std::array<double*, 3> rows{};
    size_t m = 0;
    for (FeatureId id : t.feature_set) rows[m++] = phi_.data() + row_of_[id] * kBlock;
    double* r0 = rows[0];
    double* r1 = rows[1];
    double* r2 = rows[2];
    const uint16_t* code = codes_.data();
    for (size_t k = 0; k < n; ++k) {
      b[k] += whole[code[k]];
      const double d = third[code[k]];
      r0[k] += d;
      r1[k] += d;
      r2[k] += d;
    }
  }

  const TableBank& bank_;
  std::vector<uint16_t> codes_ = std::vector<uint16_t>(kBlock);
  std::vector<double> whole_ = std::vector<double>(512);
  std::vector<double> third_ = std::vector<double>(512);
  bool kept_ = false;
  std::vector<size_t> table_at_;  // per factored table, into wholes_ and thirds_
  std::vector<double> wholes_;
  std::vector<double> thirds_;
  bool phi_ok_ = true;
  std::vector<size_t> touched_;  // ascending raw ids some table names
  std::vector<size_t> row_of_;   // raw id -> row of phi_
  std::vector<double> phi_;      // per touched id, kBlock values
  std::vector<double> v_;
  std::vector<FactoredAtBlock> larger_;  // per factored table
  FactoredAtBlock::Scratch larger_scratch_;
  TensorBlockRows rows_;
};

// The joint weight of every point of the block, as the exact variance form
// takes it; throws when a weight cannot be read.
void joint_weights(const AxisWeights& weights, const CheckPointBlock& block, double* w) {
  const size_t n = block.size();
  for (size_t k = 0; k < n; ++k) w[k] = 1.0;
  for (FeatureId raw : block.feats()) {
    if (raw >= weights.weights.size() || block.max_cell(raw) >= weights.weights[raw].size()) {
      throw_internal("joint weight escaped");
    }
    const double* wr = weights.weights[raw].data();
    const uint8_t* x = block.cells_of(raw);
    for (size_t k = 0; k < n; ++k) w[k] = w[k] * wr[x[k]];
  }
}

}  // namespace

void check_bank_invariants(const Model& model, const TableBank& bank, const AxisWeights& weights,
                           const std::vector<MergedGrid>& grids,
                           const std::function<void(std::string_view)>& step_begins, const EnsembleAtPoints* known,
                           BankCheckFigures* figures) {
  auto step = [&step_begins](std::string_view name) {
    if (step_begins) step_begins(name);
  };
  step("point checks");
  // The prologue of check_reconstruction; the two later point checks repeat
  // it with the same outcome.
  const double tolerance = check_limit(model);
  const std::vector<FeatureId> feats = checked_raw_features(model, bank.raw_tables);
  const std::vector<uint64_t> extents = check_extents(feats, grids);
  check_intercept(model, bank);
  const EnsembleAtCells ensemble(model, grids);
  const bool exact = saturating_point_count(extents) <= kCheckPointLimit;

  std::optional<CheckPointBlock> block;
  try {
    block.emplace(feats, extents, grids.size());
  } catch (const CoreError&) {
    block.reset();
  }
  if (!block || !block->fits()) {
    // Cells that do not fit a block: the checks one after the other.
    check_reconstruction(model, bank, grids);
    step("mass");
    check_mass_conservation(model, bank, weights, grids);
    step("purity");
    check_purity(model, bank, weights);
    step("variance");
    check_variance_decomposition(model, bank, weights, grids);
    step("three-way");
    check_three_way_equal(model, bank, grids);
    return;
  }

  const double centre = bank.effects_mean;
  // The ensemble's values from an earlier check over these very points, when
  // there are.
  const bool reuse = known != nullptr && known->covers(feats, extents);
  // What a block leaves for the fold: the exact variance form's three terms
  // of every point up to the block's first variance failure, and the first
  // variance and three-way failures, held back until the checks before them
  // have passed. A Reconstruction failure, or any failure that
  // check_reconstruction alone would raise, ends the sweep at once.
  struct BlockResult {
    std::vector<double> wg, wg2, w;
    size_t n_terms = 0;
    std::exception_ptr variance_error, three_way_error;
  };
  struct Scratch {
    CheckPointBlock block;
    EnsembleAtCells::Scratch ensemble;
    BankAtBlock bank_at;
    std::vector<double> f, b, s, w;
    PreparedPoint p;
    std::vector<uint64_t> point;
    std::vector<double> phi;
  };
  auto make_scratch = [&] {
    try {
      return Scratch{CheckPointBlock(feats, extents, grids.size()),
                     ensemble.scratch(),
                     BankAtBlock(bank),
                     std::vector<double>(kBlock),
                     std::vector<double>(kBlock),
                     std::vector<double>(kBlock),
                     std::vector<double>(kBlock),
                     {},
                     {},
                     {}};
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("bank check block");
    }
  };
  // The lowest block known to hold a three-way failure: later blocks need
  // not sum Shapley values, their failures cannot be the first.
  std::atomic<size_t> three_way_failed{~size_t{0}};
  auto work = [&](Scratch& sc, size_t bi, BlockResult& r) {
    CheckPointBlock& block = sc.block;
    block.fill(bi);
    const size_t n = block.size();
    const uint64_t first = uint64_t{bi} * kBlock;
    r.n_terms = 0;
    r.variance_error = nullptr;
    r.three_way_error = nullptr;
    try {
      if (exact) {
        r.wg.resize(kBlock);
        r.wg2.resize(kBlock);
        r.w.resize(kBlock);
      }
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("bank check block");
    }
    const bool given = reuse && first + n <= known->values.size();
    const double* fv = given ? known->values.data() + first : sc.f.data();
    const bool three_way_open = bi < three_way_failed.load(std::memory_order_relaxed);
    double* b = sc.b.data();
    double* sv = sc.s.data();
    double* w = sc.w.data();
    bool swept = true;
    try {
      if (!given) ensemble.values(block, sc.f.data(), sc.ensemble);
      sc.bank_at.values(block, b, three_way_open ? sv : nullptr);
      if (exact) joint_weights(weights, block, w);
    } catch (const CoreError&) {
      swept = false;
    }
    auto three_way_fails = [&](std::exception_ptr e) {
      r.three_way_error = std::move(e);
      note_lowest(three_way_failed, bi);
    };
    bool variance_open = exact;
    if (swept) {
      for (size_t k = 0; k < n; ++k) {
        if (check_values_differ(fv[k], b[k], tolerance)) throw_invariant(InvariantKind::Reconstruction);
        if (variance_open) {
          const double g = fv[k] - centre;
          r.wg[k] = w[k] * g;
          r.wg2[k] = g * (w[k] * g);
          r.w[k] = w[k];
        }
        if (three_way_open && !r.three_way_error &&
            (check_values_differ(fv[k], b[k], tolerance) ||
             check_values_differ(b[k], bank.effects_mean + sv[k], tolerance))) {
          three_way_fails(std::make_exception_ptr(CoreError::invariant(InvariantKind::ThreeWayEqual)));
        }
      }
      if (variance_open) r.n_terms = n;
      return;
    }
    // Point by point, each check as it would run alone: reconstruction's
    // errors end the sweep, the later checks' are held back.
    PreparedPoint& p = sc.p;
    for (size_t k = 0; k < n; ++k) {
      block.point(k, sc.point);
      prepare_check_point(sc.point, feats, grids, p);
      const double fk = given ? fv[k] : ensemble.value(p);
      const double bk = score_point_from(bank.effects_mean, bank, p.x_cells);
      if (check_values_differ(fk, bk, tolerance)) throw_invariant(InvariantKind::Reconstruction);
      if (variance_open) {
        try {
          double wk = 1.0;
          for (FeatureId raw : feats) {
            if (raw >= p.x_cells.size()) throw_internal("joint-weight raw index escaped x_cells");
            const uint32_t cell = p.x_cells[raw];
            if (raw >= weights.weights.size()) throw_internal("weight cache missing raw feature {}", raw);
            const std::vector<double>& wr = weights.weights[raw];
            if (cell >= wr.size()) throw_internal("joint-weight cell escaped axis weights");
            wk = wk * wr[cell];
          }
          const double g = fk - centre;
          r.wg[k] = wk * g;
          r.wg2[k] = g * (wk * g);
          r.w[k] = wk;
          r.n_terms = k + 1;
        } catch (const CoreError&) {
          variance_open = false;
          r.variance_error = std::current_exception();
        }
      }
      if (three_way_open && !r.three_way_error) {
        try {
          shapley_values(bank, p.x_cells, sc.phi);
          double sk = 0.0;
          for (double v : sc.phi) sk += v;
          if (check_values_differ(fk, bk, tolerance) || check_values_differ(bk, bank.effects_mean + sk, tolerance)) {
            throw_invariant(InvariantKind::ThreeWayEqual);
          }
        } catch (const CoreError&) {
          three_way_fails(std::current_exception());
        }
      }
    }
  };
  // The exact variance's sums, point by point in enumeration order.
  double sum_w = 0.0, sum_wg = 0.0, sum_wg2 = 0.0;
  bool variance_open = exact;
  std::exception_ptr variance_error, three_way_error;
  auto fold = [&](size_t, BlockResult& r) {
    if (variance_open) {
      for (size_t k = 0; k < r.n_terms; ++k) {
        sum_wg += r.wg[k];
        sum_wg2 += r.wg2[k];
        sum_w += r.w[k];
      }
      if (r.variance_error) {
        variance_open = false;
        variance_error = r.variance_error;
      }
    }
    if (!three_way_error && r.three_way_error) three_way_error = r.three_way_error;
  };
  fold_check_blocks<BlockResult>(block->block_count(), make_scratch, work, fold);

  step("mass");
  check_mass_conservation(model, bank, weights, grids, figures != nullptr ? &figures->mass_total : nullptr);
  step("purity");
  check_purity(model, bank, weights);
  step("variance");
  if (exact && variance_error) std::rethrow_exception(variance_error);
  const double w = exact ? exact_variance_from_sums(sum_w, sum_wg, sum_wg2)
                         : sampled_variance(model, weights, grids, feats, bank.effects_mean);
  if (figures != nullptr) {
    figures->variance = w;
    figures->variance_exact = exact;
  }
  check_variance_sum(model, bank, w, exact);
  step("three-way");
  if (three_way_error) std::rethrow_exception(three_way_error);
}

}  // namespace tq
