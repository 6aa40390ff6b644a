/*
 * Turns a finished table bank into a RatingExport. rating_basis_export wraps build_export so that
 * an allocation failure becomes a CoreError. build_export refuses an inexact mode and validates
 * the whole basis through check_basis before any table is built. It then makes one RatingTable per
 * raw table through rating_table, which rebases a copy of the table at its reference coord into
 * the running f0 and names its axes through FeatureNames. Raw tables are reordered by Sobol share,
 * and factored tables follow in bank order with their boxes, never rebased.
 */
#include "explain/rating_export.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <new>
#include <utility>

#include "explain/effect_tensor.h"
#include "explain/sobol.h"
#include "util/clamp.h"
#include "util/core_error.h"
#include "util/radix_sort.h"
#include "util/stop_blocks.h"

namespace tq {

namespace {

// Compares element by element in order, so a reference written as [1, 0] never matches a set whose
// ids are {0, 1}.
bool same_ids(std::span<const uint32_t> ids, const FeatureSet& set) { return std::ranges::equal(ids, set.ids()); }

// Raw id -> schema name, through the first axis whose provenance carries it.
class FeatureNames {
 public:
  // Holds a reference to schema.feature_names, so the schema must outlive this object; map emplace
  // keeps the first axis for a raw id that several axes carry, which is what makes the first axis
  // win.
  FeatureNames(const ModelSchema& schema, std::span<const AxisProvenance> provenance) : names_(schema.feature_names) {
    for (size_t a = 0; a < provenance.size(); ++a) axis_of_raw_.emplace(provenance[a].raw, a);
  }

  const std::string& of(uint32_t raw) const {
    const auto it = axis_of_raw_.find(raw);
    // An axis index past the end of the schema's name list fails with the same error as an unknown
    // raw id.
    if (it == axis_of_raw_.end() || it->second >= names_.size()) {
      throw_shape("schema missing feature name for raw {}", raw);
    }
    return names_[it->second];
  }

  std::vector<std::string> of(const FeatureSet& set) const {
    std::vector<std::string> out;
    out.reserve(set.size());
    for (FeatureId raw : set) out.push_back(of(raw));
    return out;
  }

 private:
  const std::vector<std::string>& names_;
  std::map<uint32_t, size_t> axis_of_raw_;
};

// Every reference must name a raw table; checked before any table is built.
void check_basis(const TableBank& bank, const RatingBasis& basis) {
  for (const RatingReference& ref : basis.reference) {
    const std::span<const uint32_t> ids(ref.feature_set);
    // For each reference the factored sets are tested first, so the factored error is the one
    // reported even before the raw-table search.
    for (const FactoredTable& t : bank.factored_tables) {
      if (same_ids(ids, t.feature_set)) {
        throw_config("rating basis cannot rebase factored high-order effect {}", U32ListText{ids});
      }
    }
    const bool found =
        std::ranges::any_of(bank.raw_tables, [&](const RawTable& t) { return same_ids(ids, t.feature_set); });
    if (!found) throw_config("rating basis references support {} not present in the bank", U32ListText{ids});
  }
  // The coord that each raw table will be rebased at: one cell per axis, each
  // inside its axis.
  for (const RawTable& t : bank.raw_tables) {
    // find_reference_coord returns only the first matching reference, so a later reference for the
    // same set is neither validated here nor used by rating_table.
    const auto coord = find_reference_coord(basis, t.feature_set);
    if (!coord) continue;
    const size_t order = t.feature_set.size();
    if (coord->size() != order) throw_shape("rating basis for order-{} table has {} coordinates", order, coord->size());
    // The bound on t.axes.size() keeps the index inside axes even if a table carries fewer axes
    // than ids.
    for (size_t k = 0; k < order && k < t.axes.size(); ++k) {
      const uint32_t c = (*coord)[k];
      if (c >= t.axes[k].cells) {
        throw_config("rating basis coord of support {} on raw feature {} must be < {} (its cell count), got {}",
                     U32ListText{t.feature_set.ids()}, t.axes[k].raw, t.axes[k].cells, c);
      }
    }
  }
}

// Moves the value at `coord` out of `values` (which becomes dense) and returns it.
double rebase_at(EffectTensor& values, size_t order, std::span<const uint32_t> coord) {
  if (coord.size() != order) throw_shape("rating basis for order-{} table has {} coordinates", order, coord.size());
  const std::optional<uint64_t> flat = tensor_flat_index(values, coord);
  if (!flat) throw_internal("rating basis coordinate escaped table");
  double v = 0.0;
  if (values.is_sparse()) {
    const auto it = std::ranges::lower_bound(values.pairs, *flat, {}, &SparseEntry::index);
    // In a sparse tensor an index without a pair holds 0.0, so a miss leaves v at 0.0.
    if (it != values.pairs.end() && it->index == *flat) v = it->value;
  } else {
    if (*flat >= values.dense.size()) throw_internal("rating basis coordinate escaped table");
    v = values.dense[*flat];
  }
  // Worked: a reference cell holding 0.3 lowers every cell by 0.3, so that cell reads 0, and the
  // caller adds the returned 0.3 to f0; f0 plus the table is unchanged at every cell.
  tensor_add_scalar(values, -v);
  return v;
}

// The rvalue overload moves a dense tensor's storage out, the const overload copies it, and sparse
// tensors are expanded by tensor_to_dense in both.
std::vector<double> dense_list(EffectTensor&& t) {
  if (t.is_sparse()) return tensor_to_dense(t);
  return std::move(t.dense);
}

std::vector<double> dense_list(const EffectTensor& t) {
  if (t.is_sparse()) return tensor_to_dense(t);
  return t.dense;
}

double share_of(const std::map<FeatureSet, double>& shares, const FeatureSet& set) {
  const auto it = shares.find(set);
  // A set with no Sobol row reads as a share of 0.0.
  return it == shares.end() ? 0.0 : it->second;
}

RatingTable rating_table(const RawTable& table, const RatingBasis* basis, const FeatureNames& names,
                         const std::map<FeatureSet, double>& shares, double& f0) {
  RatingTable out;
  // Rebasing works on this copy, so the bank's own table is left untouched.
  EffectTensor values = table.values;
  if (basis != nullptr) {
    if (const auto coord = find_reference_coord(*basis, table.feature_set)) {
      // f0 is the export's running intercept, so rebasing amounts accumulate onto the bank's
      // intercept in raw-table order.
      f0 += rebase_at(values, table.feature_set.size(), *coord);
    }
  }
  out.feature_set = table.feature_set;
  out.feature_names = names.of(table.feature_set);
  out.axes.reserve(table.axes.size());
  for (const TableAxis& axis : table.axes) out.axes.push_back({axis.raw, names.of(axis.raw), axis.borders, axis.cells});
  out.shape = values.shape;
  out.values = dense_list(std::move(values));
  out.support = dense_list(table.support);
  if (table.se_band) out.se_band = dense_list(*table.se_band);
  out.variance = table.variance;
  out.sobol = share_of(shares, table.feature_set);
  return out;
}

void add_relativities(RatingTable& t) {
  std::vector<double> rel(t.values.size());
  for_stop_blocks(rel.size(), [&](size_t begin, size_t end) {
    // The clamp keeps exp finite (at most exp(30), about 1.07e13) while a NaN value passes through
    // and yields a NaN relativity.
    for (size_t i = begin; i < end; ++i) rel[i] = std::exp(clamp_keep_nan(t.values[i], -30.0, 30.0));
  });
  t.relativities = std::move(rel);
}

RatingExport build_export(const TableBank& bank, Link link, const ExactnessMode& mode, const ModelSchema& schema,
                          std::span<const AxisProvenance> provenance, const RatingBasis* basis) {
  if (!mode.is_exact()) throw CoreError::exactness(mode.reason);
  // An empty reference list is treated exactly like no basis, so it skips check_basis and all
  // rebasing.
  if (basis != nullptr && basis->reference.empty()) basis = nullptr;
  if (basis != nullptr) check_basis(bank, *basis);

  std::map<FeatureSet, double> shares;
  for (const SobolShare& s : sobol_shares(bank)) shares.emplace(s.feature_set, s.share);
  const FeatureNames names(schema, provenance);

  RatingExport out;
  out.mode = mode;
  out.link = link;
  out.objective = schema.objective;
  out.reference_measure = bank.reference_measure;
  out.f0 = bank.intercept;
  out.tables.reserve(bank.raw_tables.size());
  // A big export is long serial work: every table but the first (the call
  // looked before it began), raw or factored, looks at the stop request, and
  // so does every block of a table's relativities.
  size_t tables_done = 0;
  const auto next_table = [&] {
    // tables_done++ yields 0 only for the first table, which therefore skips the stop check.
    if (tables_done++ != 0) stop_if_asked();
  };
  for (const RawTable& table : bank.raw_tables) {
    next_table();
    out.tables.push_back(rating_table(table, basis, names, shares, out.f0));
    if (link == Link::Log) add_relativities(out.tables.back());
  }
  // Shares are ordered by their f64 total-order keys, so NaN and -0.0 shares still sort
  // deterministically; ties fall back to ascending feature_set.
  std::ranges::stable_sort(out.tables, [](const RatingTable& a, const RatingTable& b) {
    const uint64_t ka = f64_total_order_key(std::bit_cast<uint64_t>(a.sobol));
    const uint64_t kb = f64_total_order_key(std::bit_cast<uint64_t>(b.sobol));
    if (ka != kb) return ka > kb;
    return a.feature_set < b.feature_set;
  });

  out.factored.reserve(bank.factored_tables.size());
  for (const FactoredTable& table : bank.factored_tables) {
    next_table();
    FactoredRating f;
    f.feature_names = names.of(table.feature_set);
    f.feature_set = table.feature_set;
    f.boxes = export_factored_boxes(table);
    f.variance = table.variance;
    f.sobol = share_of(shares, table.feature_set);
    out.factored.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// The returned span points into basis, so it is valid only while that basis lives unchanged.
std::optional<std::span<const uint32_t>> find_reference_coord(const RatingBasis& basis, const FeatureSet& set) {
  for (const RatingReference& ref : basis.reference) {
    if (same_ids(ref.feature_set, set)) return std::span<const uint32_t>(ref.coord);
  }
  return std::nullopt;
}

RatingExport rating_basis_export(const TableBank& bank, Link link, const ExactnessMode& mode, const ModelSchema& schema,
                                 std::span<const AxisProvenance> provenance, const RatingBasis* basis) {
  try {
    return build_export(bank, link, mode, schema, provenance, basis);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("rating export");
  }
}

}  // namespace tq
