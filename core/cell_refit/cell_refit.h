#pragma once
// The correction solver: one value per coarse cell of every correction table,
// fitted to per-row residuals by a weighted ridge regression solved with block
// coordinate descent (a uniform penalty, then an adaptive penalty per table),
// expanded to the tables' cells.
#include <cstdint>
#include <span>
#include <vector>

#include "model/model.h"

namespace tq {

// The solver's settings; a fit sets only base and gamma, the rest are fixed.
struct CellRefitConfig {
  double base = 1.0;                  // penalty of the first pass; finite and > 0
  double gamma = 2.0;                 // power of the adaptive penalty; 0 skips the second pass
  uint64_t first_pass_iters = 30;     // sweep limit of the first pass
  uint64_t second_pass_iters = 100;   // sweep limit of the second pass
  double tol = 1e-4;                  // a pass stops when tol * max|beta| >= max|change| of a sweep
  uint64_t max_rows = 1000000;        // rows with positive weight used at most
  uint32_t max_coarse_per_axis = 24;  // coarse cells per axis of a table of two or more axes
};

// Fits the correction tables laid out by correction_scaffold(model, supports)
// to the residuals r with weights w (one per row; only rows with w > 0 are
// read, at most max_rows of them, chosen by a fixed hash of the row index).
// It minimises sum_j w_j (r_j - sum_t beta_t[cell_t(j)])^2 + sum_c lambda_c
// beta_c^2, where every table of two or more axes is solved on at most
// max_coarse_per_axis coarse cells per axis. `columns` are the training
// matrix's code columns. Every table value is its coarse cell's beta. The
// result does not depend on the number of threads.
CorrectionBank cell_refit(const Model& model, std::span<const std::vector<uint8_t>> columns, std::span<const double> r,
                          std::span<const double> w, const std::vector<std::vector<uint32_t>>& supports,
                          const CellRefitConfig& config);

}  // namespace tq
