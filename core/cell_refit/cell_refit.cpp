#include "cell_refit/cell_refit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "explain/correction_scaffold.h"
#include "util/alloc.h"
#include "util/core_error.h"
#include "util/parallel.h"
#include "util/stop_blocks.h"
#include "util/rng.h"

namespace tq {

namespace {

constexpr size_t kPredictChunk = 4096;  // rows per parallel chunk of a warm start's prediction
constexpr uint32_t kBinOutside = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kFineEscaped = kBinOutside - 1;

// The coarse layout of one table.
struct CoarseTable {
  std::vector<uint32_t> width;                // coarse cells per axis
  std::vector<std::vector<uint32_t>> coarse;  // per axis: fine cell -> coarse cell
  uint32_t offset = 0;                        // first column of the table
  uint32_t n_columns = 0;                     // product of the widths, <= 65535
};

// The rows with positive weight, ascending; above max_rows, the max_rows rows
// with the smallest keys fin(row + golden).
std::vector<size_t> select_rows(std::span<const double> w, uint64_t max_rows) {
  std::vector<size_t> rows;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] > 0.0) rows.push_back(i);
  }
  if (rows.size() <= max_rows) return rows;
  std::vector<std::pair<uint64_t, size_t>> keyed;
  keyed.reserve(rows.size());
  for (size_t i : rows) keyed.emplace_back(mix64(static_cast<uint64_t>(i) + kMixGolden), i);
  const auto keep = static_cast<ptrdiff_t>(max_rows);
  std::nth_element(keyed.begin(), keyed.begin() + keep, keyed.end());
  rows.resize(static_cast<size_t>(max_rows));
  for (size_t k = 0; k < rows.size(); ++k) rows[k] = keyed[k].second;
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<CoarseTable> coarse_layout(const std::vector<CorrectionTable>& tables, uint32_t max_coarse) {
  std::vector<CoarseTable> out(tables.size());
  uint64_t total = 0;
  for (size_t t = 0; t < tables.size(); ++t) {
    const CorrectionTable& table = tables[t];
    CoarseTable& ct = out[t];
    uint64_t cells = 1;
    for (uint32_t shape : table.shape) {
      uint32_t c = table.shape.size() == 1 ? shape : std::min(shape, max_coarse);
      c = std::max<uint32_t>(c, 1);
      ct.width.push_back(c);
      std::vector<uint32_t> map(shape);
      for (uint32_t f = 0; f < shape; ++f) {
        map[f] = static_cast<uint32_t>(uint64_t{f} * c / shape);
      }
      ct.coarse.push_back(std::move(map));
      if (__builtin_mul_overflow(cells, uint64_t{c}, &cells)) {
        throw_internal("cell-refit coarse term column count overflow");
      }
    }
    if (cells > 65535) throw_internal("cell-refit support coarse width {} exceeds u16", cells);
    if (total > std::numeric_limits<uint32_t>::max()) throw_internal("cell-refit column offset exceeded u32");
    ct.offset = static_cast<uint32_t>(total);
    ct.n_columns = static_cast<uint32_t>(cells);
    if (__builtin_add_overflow(total, cells, &total)) throw_internal("cell-refit column count overflow");
  }
  return out;
}

// The design column of one table (the coarse cell of every selected row) and
// the table's column weight sums.
void build_design(const CorrectionTable& table, const CoarseTable& ct, std::span<const std::vector<uint8_t>> columns,
                  std::span<const size_t> rows, std::span<const double> ws, std::span<uint16_t> design,
                  std::span<double> sums) {
  const size_t n_axes = table.axes.size();
  // Per axis: the code -> coarse cell lookup, with the two failure marks.
  std::vector<std::array<uint32_t, 256>> lut(n_axes);
  std::vector<const std::vector<uint8_t>*> col(n_axes, nullptr);
  for (size_t k = 0; k < n_axes; ++k) {
    const uint32_t a = table.axes[k];
    if (a < columns.size()) col[k] = &columns[a];
    for (size_t b = 0; b < 256; ++b) {
      if (k >= table.bin_to_cell.size() || b >= table.bin_to_cell[k].size()) {
        lut[k][b] = kBinOutside;
        continue;
      }
      const uint32_t fine = table.bin_to_cell[k][b];
      lut[k][b] = fine < ct.coarse[k].size() ? ct.coarse[k][fine] : kFineEscaped;
    }
  }
  std::fill(sums.begin(), sums.end(), 0.0);
  for (size_t j = 0; j < rows.size(); ++j) {
    const size_t i = rows[j];
    uint32_t cell = 0;
    for (size_t k = 0; k < n_axes; ++k) {
      const uint32_t a = table.axes[k];
      if (col[k] == nullptr) throw_shape("cell-refit: data has no axis {}", a);
      if (i >= col[k]->size()) throw_shape("cell-refit: axis {} column shorter than rows", a);
      const uint8_t b = (*col[k])[i];
      const uint32_t c = lut[k][b];
      if (c == kBinOutside) throw_invalid_input("cell-refit: bin {} outside bin_to_cell axis {}", b, a);
      if (c == kFineEscaped) throw_internal("cell-refit: merged cell escaped coarse groups");
      cell = cell * ct.width[k] + c;
    }
    design[j] = static_cast<uint16_t>(cell);
    sums[cell] += ws[j];
  }
}

// The selected rows' data and the columns, as the sweeps see them.
struct Problem {
  std::span<const double> r;
  std::span<const double> w;
  const std::vector<CoarseTable>& tables;
  const std::vector<std::vector<uint16_t>>& design;
  std::span<const double> sums;
};

// Block coordinate descent from beta, at most max_sweeps sweeps.
void solve(const Problem& p, std::span<const double> lambda, std::span<double> beta, uint64_t max_sweeps, double tol,
           bool warm) {
  const size_t n = p.r.size();
  std::vector<double> s = alloc_buffer<double>(n, "cell-refit residual");
  if (warm) {
    parallel_chunks(n, kPredictChunk, [&](ChunkRange c) {
      for (size_t j = c.begin; j < c.end; ++j) {
        double pred = 0.0;
        for (size_t t = 0; t < p.tables.size(); ++t) pred += beta[p.tables[t].offset + p.design[t][j]];
        s[j] = p.r[j] - pred;
      }
    });
  } else {
    std::copy(p.r.begin(), p.r.end(), s.begin());
  }
  // One row pass per table: the residuals take the previous table's changes,
  // then feed this table's cell sums. Per row and per cell the operations
  // come in the order of a pass that updates all residuals first.
  const size_t n_tables = p.tables.size();
  std::vector<double> a;
  std::vector<double> delta;
  const std::vector<uint16_t>* pending = nullptr;  // design of the table whose changes are not yet applied
  // Many sweeps over many rows are long serial work: a table's row pass
  // looks at the stop request once per block of rows passed.
  StopCounter stop;
  for (uint64_t sweep = 0; sweep < max_sweeps; ++sweep) {
    double dmax = 0.0;
    double bmax = 1e-30;
    for (size_t t = 0; t < n_tables; ++t) {
      stop.count(n);
      const CoarseTable& ct = p.tables[t];
      const std::vector<uint16_t>& d = p.design[t];
      a.assign(ct.n_columns, 0.0);
      if (pending != nullptr) {
        const std::vector<uint16_t>& prev = *pending;
        for (size_t j = 0; j < n; ++j) {
          s[j] -= delta[prev[j]];
          a[d[j]] += p.w[j] * s[j];
        }
      } else {
        for (size_t j = 0; j < n; ++j) a[d[j]] += p.w[j] * s[j];
      }
      delta.assign(ct.n_columns, 0.0);
      bool moved = false;
      for (uint32_t c = 0; c < ct.n_columns; ++c) {
        const size_t col = size_t{ct.offset} + c;
        const double old = beta[col];
        const double u = p.sums[col];
        const double v = lambda[col] + u;
        const double next = v > 0.0 ? (u * old + a[c]) / v : 0.0;
        delta[c] = next - old;
        beta[col] = next;
        moved = moved || delta[c] != 0.0;
        dmax = std::max(dmax, std::fabs(delta[c]));
        bmax = std::max(bmax, std::fabs(next));
      }
      pending = moved ? &d : nullptr;
    }
    if (tol * bmax >= dmax) break;
  }
}

// lambda_c = base / max(v_t, 0.001)^2 with v_t = rms(beta of table t)^gamma
// normalised to mean 1 (all 1 when the mean is not positive).
void adaptive_penalties(const std::vector<CoarseTable>& tables, std::span<const double> beta, double base, double gamma,
                        std::span<double> lambda) {
  std::vector<double> v(tables.size());
  double sum = 0.0;
  for (size_t t = 0; t < tables.size(); ++t) {
    const CoarseTable& ct = tables[t];
    double q = 0.0;
    for (uint32_t c = 0; c < ct.n_columns; ++c) q += beta[ct.offset + c] * beta[ct.offset + c];
    const double rho = ct.n_columns > 0 ? std::sqrt(q / static_cast<double>(ct.n_columns)) : 0.0;
    v[t] = std::pow(rho, gamma);
    sum += v[t];
  }
  const double mean = sum / static_cast<double>(std::max<size_t>(tables.size(), 1));
  for (size_t t = 0; t < tables.size(); ++t) {
    const double vt = mean > 0.0 ? v[t] / mean : 1.0;
    const double floor = std::max(vt, 0.001);
    const CoarseTable& ct = tables[t];
    for (uint32_t c = 0; c < ct.n_columns; ++c) lambda[ct.offset + c] = base / (floor * floor);
  }
}

// values[f] = beta of the coarse cell that holds fine cell f.
void expand(CorrectionTable& table, const CoarseTable& ct, std::span<const double> beta) {
  const std::vector<size_t> shape = widen_u32_to_usize(table.shape);
  const size_t n_axes = shape.size();
  for (size_t f = 0; f < table.values.size(); ++f) {
    size_t rest = f;
    size_t cell = 0;
    size_t stride = 1;
    for (size_t k = n_axes; k-- > 0;) {
      const size_t fine = rest % shape[k];
      rest /= shape[k];
      cell += size_t{ct.coarse[k][fine]} * stride;
      stride *= ct.width[k];
    }
    table.values[f] = beta[size_t{ct.offset} + cell];
  }
}

CorrectionBank refit(const Model& model, std::span<const std::vector<uint8_t>> columns, std::span<const double> r,
                     std::span<const double> w, const std::vector<std::vector<uint32_t>>& supports,
                     const CellRefitConfig& config) {
  if (r.size() != w.size()) throw_shape("cell-refit sample_weight len {} != residual len {}", w.size(), r.size());
  CorrectionBank bank;
  bank.tables = correction_scaffold(model, supports);
  if (bank.tables.empty()) return bank;
  const std::vector<size_t> rows = select_rows(w, config.max_rows);
  if (rows.empty()) return bank;
  const size_t n = rows.size();
  std::vector<double> ws = alloc_buffer<double>(n, "cell-refit row weight");
  std::vector<double> rs = alloc_buffer<double>(n, "cell-refit residual");
  for (size_t j = 0; j < n; ++j) {
    ws[j] = w[rows[j]];
    rs[j] = r[rows[j]];
  }

  const std::vector<CoarseTable> tables = coarse_layout(bank.tables, config.max_coarse_per_axis);
  const size_t n_columns = size_t{tables.back().offset} + tables.back().n_columns;
  std::vector<double> sums = alloc_buffer<double>(n_columns, "cell-refit column");
  std::vector<std::vector<uint16_t>> design(tables.size());
  for (auto& d : design) d = alloc_buffer<uint16_t>(n, "cell-refit design");
  // Each table writes only its own design column and column sums.
  parallel_tasks(tables.size(), [&](size_t t) {
    build_design(bank.tables[t], tables[t], columns, rows, ws, design[t],
                 std::span<double>(sums).subspan(tables[t].offset, tables[t].n_columns));
  });

  const Problem problem{rs, ws, tables, design, sums};
  std::vector<double> lambda(n_columns, config.base);
  std::vector<double> beta = alloc_buffer<double>(n_columns, "cell-refit coefficient");
  solve(problem, lambda, beta, config.first_pass_iters, config.tol, false);
  if (config.gamma != 0.0) {
    adaptive_penalties(tables, beta, config.base, config.gamma, lambda);
    solve(problem, lambda, beta, config.second_pass_iters, config.tol, true);
  }
  for (size_t t = 0; t < tables.size(); ++t) expand(bank.tables[t], tables[t], beta);
  return bank;
}

}  // namespace

CorrectionBank cell_refit(const Model& model, std::span<const std::vector<uint8_t>> columns, std::span<const double> r,
                          std::span<const double> w, const std::vector<std::vector<uint32_t>>& supports,
                          const CellRefitConfig& config) {
  try {
    return refit(model, columns, r, w, supports, config);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("cell-refit buffer");
  } catch (const std::length_error&) {
    throw CoreError::allocation_failed("cell-refit buffer");
  }
}

}  // namespace tq
