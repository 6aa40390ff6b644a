#include "explain/purify.h"

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <stdexcept>

#include "explain/variance_from_moments.h"
#include "util/core_error.h"
#include "util/parallel.h"

namespace tq {

namespace {

// A table's cells seen as [outer][mid][inner], mid being one axis position:
// flat = (o * mid + x) * inner + i, and the cell without that axis is
// o * inner + i.
struct AxisSplit {
  uint64_t outer = 1;
  uint64_t mid = 1;
  uint64_t inner = 1;
};

AxisSplit split_at(const std::vector<uint32_t>& shape, size_t a) {
  AxisSplit s;
  for (size_t k = 0; k < shape.size(); ++k) {
    if (k < a) s.outer *= shape[k];
    if (k == a) s.mid = shape[k];
    if (k > a) s.inner *= shape[k];
  }
  return s;
}

// Sets every cell of t, in flat order, to its value plus delta(c'), with the
// addition tensor_add performs. A sparse pair list is rebuilt in one linear
// pass (never by inserting into the middle of it).
template <class Delta>
void add_to_every_cell(EffectTensor& t, const AxisSplit& s, Delta delta) {
  if (!t.is_sparse()) {
    if (t.dense.size() != s.outer * s.mid * s.inner) throw_internal("centering coord out of range");
    double* v = t.dense.data();
    for (uint64_t o = 0; o < s.outer; ++o) {
      for (uint64_t x = 0; x < s.mid; ++x) {
        for (uint64_t i = 0; i < s.inner; ++i, ++v) *v = *v + delta(o * s.inner + i);
      }
    }
    return;
  }
  std::vector<SparseEntry> out;
  try {
    out.reserve(t.pairs.size());
    size_t p = 0;
    uint64_t flat = 0;
    for (uint64_t o = 0; o < s.outer; ++o) {
      for (uint64_t x = 0; x < s.mid; ++x) {
        for (uint64_t i = 0; i < s.inner; ++i, ++flat) {
          double old = 0.0;
          if (p < t.pairs.size() && t.pairs[p].index == flat) old = t.pairs[p++].value;
          const double v = old + delta(o * s.inner + i);
          if (v != 0.0) out.push_back(SparseEntry{flat, v});  // NaN is kept
        }
      }
    }
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("sparse tensor");
  } catch (const std::length_error&) {
    throw CoreError::allocation_failed("sparse tensor");
  }
  t.pairs = std::move(out);
}

const std::vector<double>& weights_of(const AxisWeights& weights, FeatureId r) {
  if (r >= weights.weights.size()) throw_internal("weight cache missing raw feature {}", r);
  return weights.weights[r];
}

// Least cells of one slice of a dense table's mean along its leading
// position, and least cells of the leading cells' planes one task centres.
constexpr uint64_t kLeadSliceCells = uint64_t{1} << 16;
constexpr uint64_t kPlaneTaskCells = uint64_t{1} << 14;

// Tables of one order from which each is centred by a task of its own.
constexpr size_t kManyTables = 8;

// The zeroed mean of T along position a, after the checks of its centring.
EffectTensor mean_along(const EffectTensor& t, size_t a, const std::vector<double>& w) {
  if (t.shape.empty()) throw_internal("odometer index escaped buffer");
  if (a >= t.shape.size()) throw_internal("centering position escaped coord");
  if (t.shape[a] > w.size()) throw_internal("centering cell escaped axis weights");
  std::vector<uint64_t> reduced;
  for (size_t k = 0; k < t.shape.size(); ++k) {
    if (k != a) reduced.push_back(t.shape[k]);
  }
  EffectTensor mean = new_dense_tensor(reduced);
  if (!t.is_sparse()) {
    const AxisSplit s = split_at(t.shape, a);
    if (t.dense.size() != s.outer * s.mid * s.inner) throw_internal("centering coord out of range");
  }
  return mean;
}

// m[o * inner + i] += w[x] * v[(o * mid + x) * inner + i] over the cells of
// v in cell order: each mean is one running sum over its cells. Along the
// last position (inner 1) four rows go at a time, so that four sums advance
// together, each over its own row in cell order.
void add_dense_means(const double* v, const AxisSplit& s, const std::vector<double>& w, double* m) {
  uint64_t o = 0;
  if (s.inner == 1) {
    const uint64_t n = s.mid;
    for (; o + 4 <= s.outer; o += 4) {
      const double* r = v + o * n;
      double m0 = m[o], m1 = m[o + 1], m2 = m[o + 2], m3 = m[o + 3];
      for (uint64_t x = 0; x < n; ++x) {
        m0 += w[x] * r[x];
        m1 += w[x] * r[n + x];
        m2 += w[x] * r[2 * n + x];
        m3 += w[x] * r[3 * n + x];
      }
      m[o] = m0;
      m[o + 1] = m1;
      m[o + 2] = m2;
      m[o + 3] = m3;
    }
    v += o * n;
  }
  for (; o < s.outer; ++o) {
    for (uint64_t x = 0; x < s.mid; ++x) {
      for (uint64_t i = 0; i < s.inner; ++i, ++v) m[o * s.inner + i] += w[x] * *v;
    }
  }
}

// A dense table centred along its positions 0 .. n - 1 in two sweeps. The
// mean along the leading position is summed first, over slices of the cells
// behind it; then each plane of one leading cell (whose cells hold every
// term of the means along the later positions that fall in it) is centred on
// its own while it stays in cache: the leading mean taken from it, then for
// each later position its means summed and taken away. Every mean sums the
// same cells in the same order and sees the values it saw when the table was
// centred one position after the other over the whole table.
struct DenseCentring {
  std::vector<uint32_t> shape;
  uint64_t lead = 1;    // cells of the leading position
  uint64_t plane = 1;   // cells of one plane
  uint64_t width = 1;   // plane cells per slice of the leading mean
  uint64_t lead_slices = 1;
  uint64_t per_task = 1;  // planes per task
  uint64_t plane_tasks = 1;
  bool variance = false;  // one task centres every plane and sums the variance

  DenseCentring() = default;
  DenseCentring(const EffectTensor& t, bool with_variance) : shape(t.shape), variance(with_variance) {
    lead = shape[0];
    for (size_t k = 1; k < shape.size(); ++k) plane *= shape[k];
    width = std::min(plane, std::max<uint64_t>(512, (kLeadSliceCells + lead - 1) / lead));
    lead_slices = (plane + width - 1) / width;
    per_task = variance ? lead : std::max<uint64_t>(1, (kPlaneTaskCells + plane - 1) / plane);
    plane_tasks = (lead + per_task - 1) / per_task;
  }
};

// Cells lo .. hi - 1 of every plane's share of the leading mean.
void sum_lead_slice(const double* v, const DenseCentring& dc, uint64_t slice, const std::vector<double>& w,
                    double* m) {
  const uint64_t lo = slice * dc.width;
  const uint64_t hi = std::min(dc.plane, lo + dc.width);
  for (uint64_t x = 0; x < dc.lead; ++x) {
    const double* r = v + x * dc.plane;
    const double wx = w[x];
    for (uint64_t i = lo; i < hi; ++i) m[i] += wx * r[i];
  }
}

// The running sums of a table's variance (table_variance), cell by cell.
struct VarianceSums {
  double s1 = 0.0;
  double s2 = 0.0;
};

// Adds row r of n cells, whose leading weights multiply to lead, to vs.
void add_row_variance(const double* r, uint64_t n, double lead, const double* w, VarianceSums& vs) {
  double s1 = vs.s1, s2 = vs.s2;
  for (uint64_t i = 0; i < n; ++i) {
    const double wv = lead * w[i] * r[i];
    s1 += wv;
    s2 += wv * r[i];
  }
  vs.s1 = s1;
  vs.s2 = s2;
}

// One plane of n1 rows of n2 cells of a table centred along all three
// positions: in one sweep the leading mean m0 taken away and the means m1
// along the rows' position summed; in a second, four rows at a time, m1
// taken away, the means m2 along the last position summed (four running sums
// advancing together, each over its own row) and taken away. With vs, the
// finished rows are added to the variance sums in cell order, the plane's
// leading weight being w0x.
void centre_plane3(double* p, uint64_t n1, uint64_t n2, const double* m0, const std::vector<double>& w1,
                   double* m1, const std::vector<double>& w2, double* m2, double w0x, VarianceSums* vs) {
  for (uint64_t y = 0; y < n1; ++y) {
    double* r = p + y * n2;
    const double* d = m0 + y * n2;
    const double wy = w1[y];
    for (uint64_t i = 0; i < n2; ++i) {
      const double t = r[i] + -d[i];
      r[i] = t;
      m1[i] += wy * t;
    }
  }
  const double* w = w2.data();
  uint64_t y = 0;
  for (; y + 4 <= n1; y += 4) {
    double* r0 = p + y * n2;
    double* r1 = r0 + n2;
    double* r2 = r1 + n2;
    double* r3 = r2 + n2;
    double s0 = m2[y], s1 = m2[y + 1], s2 = m2[y + 2], s3 = m2[y + 3];
    for (uint64_t i = 0; i < n2; ++i) {
      const double t0 = r0[i] + -m1[i];
      const double t1 = r1[i] + -m1[i];
      const double t2 = r2[i] + -m1[i];
      const double t3 = r3[i] + -m1[i];
      r0[i] = t0;
      r1[i] = t1;
      r2[i] = t2;
      r3[i] = t3;
      s0 += w[i] * t0;
      s1 += w[i] * t1;
      s2 += w[i] * t2;
      s3 += w[i] * t3;
    }
    m2[y] = s0;
    m2[y + 1] = s1;
    m2[y + 2] = s2;
    m2[y + 3] = s3;
    for (uint64_t i = 0; i < n2; ++i) {
      r0[i] = r0[i] + -s0;
      r1[i] = r1[i] + -s1;
      r2[i] = r2[i] + -s2;
      r3[i] = r3[i] + -s3;
    }
    if (vs != nullptr) {
      for (uint64_t k = 0; k < 4; ++k) add_row_variance(r0 + k * n2, n2, w0x * w1[y + k], w, *vs);
    }
  }
  for (; y < n1; ++y) {
    double* r = p + y * n2;
    double s0 = m2[y];
    for (uint64_t i = 0; i < n2; ++i) {
      const double t = r[i] + -m1[i];
      r[i] = t;
      s0 += w[i] * t;
    }
    m2[y] = s0;
    for (uint64_t i = 0; i < n2; ++i) r[i] = r[i] + -s0;
    if (vs != nullptr) add_row_variance(r, n2, w0x * w1[y], w, *vs);
  }
}

// Plane by plane: the leading mean m0 taken away, then positions 1 .. n - 1
// centred on the plane, their means going to means[b] at the plane's keys.
void centre_planes(double* v, const DenseCentring& dc, uint64_t task, size_t n,
                   const std::array<const std::vector<double>*, 3>& w, std::array<EffectTensor, 3>& means,
                   VarianceSums* vs) {
  const uint64_t lo = task * dc.per_task;
  const uint64_t hi = std::min(dc.lead, lo + dc.per_task);
  const double* m0 = means[0].dense.data();
  const std::vector<uint32_t> plane_shape(dc.shape.begin() + 1, dc.shape.end());
  for (uint64_t x = lo; x < hi; ++x) {
    double* p = v + x * dc.plane;
    if (n == 3 && dc.shape.size() == 3) {
      centre_plane3(p, dc.shape[1], dc.shape[2], m0, *w[1], means[1].dense.data() + x * dc.shape[2], *w[2],
                    means[2].dense.data() + x * dc.shape[1], (*w[0])[x], vs);
      continue;
    }
    for (uint64_t k = 0; k < dc.plane; ++k) p[k] = p[k] + -m0[k];
    for (size_t b = 1; b < n; ++b) {
      const AxisSplit s = split_at(plane_shape, b - 1);
      double* mm = means[b].dense.data() + x * (s.outer * s.inner);
      add_dense_means(p, s, *w[b], mm);
      double* c = p;
      for (uint64_t o = 0; o < s.outer; ++o) {
        for (uint64_t y = 0; y < s.mid; ++y) {
          for (uint64_t i = 0; i < s.inner; ++i, ++c) *c = *c + -mm[o * s.inner + i];
        }
      }
    }
  }
}

// The weighted mean of T along position a, summed into `mean` (from
// mean_along) and removed from T, in one pass of each.
void centre_whole(EffectTensor& t, size_t a, const std::vector<double>& w, EffectTensor& mean) {
  const AxisSplit s = split_at(t.shape, a);
  double* m = mean.dense.data();
  if (!t.is_sparse()) {
    add_dense_means(t.dense.data(), s, w, m);
  } else {
    size_t p = 0;
    uint64_t flat = 0;
    for (uint64_t o = 0; o < s.outer; ++o) {
      for (uint64_t x = 0; x < s.mid; ++x) {
        for (uint64_t i = 0; i < s.inner; ++i, ++flat) {
          double v = 0.0;
          if (p < t.pairs.size() && t.pairs[p].index == flat) v = t.pairs[p++].value;
          m[o * s.inner + i] += w[x] * v;
        }
      }
    }
    if (p != t.pairs.size()) throw_internal("centering coord out of range");
  }
  add_to_every_cell(t, s, [m](uint64_t reduced_flat) { return -m[reduced_flat]; });
}

// The lower table of key, created dense (with its axes) when absent.
AccumulatedTable& lower_table(std::map<FeatureSet, AccumulatedTable>& tables, const FeatureSet& key,
                              const std::vector<MergedGrid>& grids) {
  if (!tables.contains(key)) {
    std::vector<TableAxis> axes = table_axes_for_support(grids, key.ids());
    std::vector<uint64_t> extents;
    for (const TableAxis& ax : axes) extents.push_back(ax.cells);
    tables.insert_or_assign(key, AccumulatedTable{new_dense_tensor(extents), std::move(axes)});
  }
  const auto it = tables.find(key);
  if (it == tables.end()) throw_internal("cascade target vanished");
  return it->second;
}

// The variance of a purified table: S1 = sum of w * v, S2 = sum of (w * v) *
// v over the cells row-major, w the product of the cell's axis weights left
// to right, and variance_from_moments(S1, S2).
double table_variance(const FeatureSet& key, const EffectTensor& t, const AxisWeights& weights) {
  const size_t d = t.shape.size();
  if (d == 0) throw_internal("odometer index escaped buffer");
  if (d > key.size()) throw_internal("variance axis escaped support");
  std::array<const std::vector<double>*, 3> w{};
  for (size_t k = 0; k < d; ++k) {
    w[k] = &weights_of(weights, key[k]);
    if (t.shape[k] > w[k]->size()) throw_internal("variance cell escaped axis weights");
  }
  // Padded in front with extent-1 axes of weight 1, which leave flat indices
  // as they are; omega is still formed from the table's own weights only.
  std::array<uint64_t, 3> ext{1, 1, 1};
  for (size_t k = 0; k < d; ++k) ext[3 - d + k] = t.shape[k];
  uint64_t cells = ext[0] * ext[1] * ext[2];
  if (!t.is_sparse() && t.dense.size() != cells) throw_internal("variance coord out of range");
  const size_t pad = 3 - d;
  double s1 = 0.0, s2 = 0.0;
  size_t p = 0;
  uint64_t flat = 0;
  for (uint64_t c0 = 0; c0 < ext[0]; ++c0) {
    for (uint64_t c1 = 0; c1 < ext[1]; ++c1) {
      for (uint64_t c2 = 0; c2 < ext[2]; ++c2, ++flat) {
        const std::array<uint64_t, 3> c{c0, c1, c2};
        double omega = (*w[0])[c[pad]];
        if (d > 1) omega = omega * (*w[1])[c[pad + 1]];
        if (d > 2) omega = omega * (*w[2])[c[pad + 2]];
        double v = 0.0;
        if (!t.is_sparse()) {
          v = t.dense[flat];
        } else if (p < t.pairs.size() && t.pairs[p].index == flat) {
          v = t.pairs[p++].value;
        }
        const double wv = omega * v;
        s1 += wv;
        s2 += wv * v;
      }
    }
  }
  if (t.is_sparse() && p != t.pairs.size()) throw_internal("variance coord out of range");
  return variance_from_moments(s1, s2);
}

}  // namespace

std::vector<FeatureSet> tables_of_order(const std::map<FeatureSet, AccumulatedTable>& tables, size_t order) {
  std::vector<FeatureSet> keys;
  for (const auto& [key, table] : tables) {
    if (key.size() == order) keys.push_back(key);
  }
  return keys;
}

TableBank center_and_cascade(double intercept, std::map<FeatureSet, AccumulatedTable> raw_tables,
                             const AxisWeights& weights, const std::vector<MergedGrid>& grids, PurifyMode mode) {
  if (mode != PurifyMode::SinglePass) throw_config("v1 purify is SinglePass only (product/uniform w)");
  try {
    // The tables of one order are centred on the worker pool, a window of
    // them at a time: a dense table in two sweeps (DenseCentring), the slices
    // of its leading mean and then groups of its planes, a sparse one along
    // one position after the other by one task. Their means are then carried
    // down in key and position order, as one pass over the keys would carry
    // them. A table's centring reads only itself, and the means go to tables
    // of the order below, so this is that pass to the bit; a failure is
    // raised where that pass would meet it.
    const size_t conc = static_cast<size_t>(pool_concurrency());
    const size_t window = 2 * conc;
    struct Centred {
      std::array<EffectTensor, 3> means;
      std::array<const std::vector<double>*, 3> w{};
      size_t n_means = 0;  // positions centred before the failure, if any
      std::exception_ptr error;
      EffectTensor* values = nullptr;
      DenseCentring dense;
      VarianceSums variance;
    };
    // One slice of a dense table's leading mean or one group of its planes,
    // or a whole sparse table.
    struct SliceTask {
      size_t table;
      uint64_t slice;
    };
    std::vector<Centred> centred(window);
    double effects_mean = 0.0;
    std::map<const EffectTensor*, double> centred_variances;  // summed while centring
    std::vector<SliceTask> lead_tasks;
    std::vector<SliceTask> tasks;
    for (size_t order = 3; order >= 1; --order) {
      const std::vector<FeatureSet> keys = tables_of_order(raw_tables, order);
      const bool many = keys.size() >= kManyTables;
      for (size_t start = 0; start < keys.size(); start += window) {
        const size_t count = std::min(window, keys.size() - start);
        // The checks and zeroed means of every position, in order: they
        // depend only on the tables' shapes, which centring keeps. A table
        // is centred along the positions before its first failure.
        lead_tasks.clear();
        tasks.clear();
        for (size_t j = 0; j < count; ++j) {
          Centred& c = centred[j];
          c.n_means = 0;
          c.error = nullptr;
          const FeatureSet& key = keys[start + j];
          for (size_t a = 0; a < order; ++a) {
            try {
              if (a >= key.size()) throw_internal("purify axis position escaped support");
              c.w[a] = &weights_of(weights, key[a]);
              const auto it = raw_tables.find(key);
              if (it == raw_tables.end()) throw_internal("purify support vanished");
              c.values = &it->second.values;
              c.means[a] = mean_along(*c.values, a, *c.w[a]);
            } catch (...) {
              c.error = std::current_exception();
              break;
            }
            c.n_means = a + 1;
          }
          if (c.n_means == 0) continue;
          if (c.values->is_sparse()) {
            tasks.push_back(SliceTask{j, 0});
            continue;
          }
          // A dense table centred along all three positions is finished by
          // its centring: among many such tables, each is centred by one task
          // that sums its variance as its rows are finished; a few are
          // centred by groups of planes, their variances summed afterwards.
          c.dense = DenseCentring(*c.values, many && c.n_means == 3 && c.values->shape.size() == 3 && key.size() == 3);
          c.variance = VarianceSums{};
          for (uint64_t k = 0; k < c.dense.lead_slices; ++k) lead_tasks.push_back(SliceTask{j, k});
          for (uint64_t k = 0; k < c.dense.plane_tasks; ++k) tasks.push_back(SliceTask{j, k});
        }
        parallel_chunks(
            lead_tasks.size(), 1,
            [&](const ChunkRange& r) {
              const SliceTask& task = lead_tasks[r.index];
              Centred& c = centred[task.table];
              sum_lead_slice(c.values->dense.data(), c.dense, task.slice, *c.w[0], c.means[0].dense.data());
            },
            1);
        parallel_chunks(
            tasks.size(), 1,
            [&](const ChunkRange& r) {
              const SliceTask& task = tasks[r.index];
              Centred& c = centred[task.table];
              if (!c.values->is_sparse()) {
                centre_planes(c.values->dense.data(), c.dense, task.slice, c.n_means, c.w, c.means,
                              c.dense.variance ? &c.variance : nullptr);
                return;
              }
              for (size_t a = 0; a < c.n_means; ++a) {
                try {
                  centre_whole(*c.values, a, *c.w[a], c.means[a]);
                } catch (...) {
                  c.error = std::current_exception();
                  c.n_means = a;
                  return;
                }
              }
            },
            1);
        for (size_t j = 0; j < count; ++j) {
          const Centred& c = centred[j];
          if (c.n_means > 0 && !c.values->is_sparse() && c.dense.variance) {
            centred_variances.emplace(c.values, variance_from_moments(c.variance.s1, c.variance.s2));
          }
        }
        for (size_t j = 0; j < count; ++j) {
          const FeatureSet& key = keys[start + j];
          Centred& c = centred[j];
          for (size_t a = 0; a < order; ++a) {
            if (a == c.n_means) std::rethrow_exception(c.error);
            const EffectTensor mean = std::move(c.means[a]);
            if (order == 1) {
              if (!mean.shape.empty() || mean.dense.size() != 1) throw_internal("order-1 mean is not a scalar");
              intercept = intercept + mean.dense[0];
              effects_mean = effects_mean + mean.dense[0];
              continue;
            }
            std::array<FeatureId, 2> rest{};
            size_t n = 0;
            for (size_t k = 0; k < key.size(); ++k) {
              if (k != a) rest[n++] = key[k];
            }
            AccumulatedTable& lower = lower_table(raw_tables, FeatureSet::of(std::span(rest.data(), n)), grids);
            if (lower.values.shape != mean.shape) throw_internal("cascade mean coord out of range");
            const double* m = mean.dense.data();
            add_to_every_cell(lower.values, AxisSplit{mean.dense.size(), 1, 1},
                              [m](uint64_t flat) { return m[flat]; });
          }
        }
      }
    }

    // The variance of every table not summed while it was centred, on the
    // worker pool; a failure is raised where the assembly in key order meets
    // it.
    std::vector<std::pair<const FeatureSet*, AccumulatedTable*>> tables;
    tables.reserve(raw_tables.size());
    for (auto& [key, table] : raw_tables) tables.emplace_back(&key, &table);
    // The zeroed row-count tensors are made by the same tasks, each after
    // its table's variance.
    std::vector<double> variances(tables.size());
    std::vector<std::exception_ptr> variance_errors(tables.size());
    std::vector<EffectTensor> supports(tables.size());
    std::vector<std::exception_ptr> support_errors(tables.size());
    parallel_chunks(
        tables.size(), 1,
        [&](const ChunkRange& r) {
          const EffectTensor& values = tables[r.index].second->values;
          try {
            const auto known = centred_variances.find(&values);
            variances[r.index] = known != centred_variances.end()
                                     ? known->second
                                     : table_variance(*tables[r.index].first, values, weights);
          } catch (...) {
            variance_errors[r.index] = std::current_exception();
            return;
          }
          try {
            // A sparse table's row counts are sparse too: they hold at most
            // one pair per serving row, never more than the table's own cells.
            std::vector<uint64_t> extents(values.shape.begin(), values.shape.end());
            supports[r.index] = values.is_sparse() ? new_sparse_tensor(extents) : new_dense_tensor(extents);
          } catch (const std::bad_alloc&) {
            support_errors[r.index] = std::make_exception_ptr(CoreError::allocation_failed("purification"));
          } catch (...) {
            support_errors[r.index] = std::current_exception();
          }
        },
        1);
    TableBank bank;
    bank.raw_tables.reserve(raw_tables.size());
    size_t next = 0;
    for (auto& [key, table] : raw_tables) {
      const size_t i = next++;
      if (table.axes.size() != key.size()) throw_internal("table lost its axes");
      if (variance_errors[i]) std::rethrow_exception(variance_errors[i]);
      if (support_errors[i]) std::rethrow_exception(support_errors[i]);
      RawTable out;
      out.feature_set = key;
      out.variance = variances[i];
      out.support = std::move(supports[i]);
      out.axes = std::move(table.axes);
      out.values = std::move(table.values);
      bank.raw_tables.push_back(std::move(out));
    }
    bank.grids = merged_border_grids(grids);
    bank.reference_measure = weights.reference_measure;
    bank.intercept = intercept;
    bank.effects_mean = effects_mean;
    return bank;
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("purification");
  }
}

}  // namespace tq
