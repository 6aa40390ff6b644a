#pragma once
// The cell refit stage of outer bagging: correction tables over the single
// axes and the pairs of axes that the model's trees use together, fitted to
// the Newton residuals of the out-of-bag predictions, shrunk by a factor
// chosen on held-out rows and attached to the model.
#include <cstdint>
#include <optional>
#include <span>

#include "cell_refit/cell_refit.h"
#include "loss/loss.h"
#include "model/model.h"

namespace tq {

// What the stage reads besides the model. Every slice has one entry per
// training row. oob_mean is a raw score without the exposure offset (the
// model's f0 for a row that no bag left out, whose count is 0).
struct CellRefitInputs {
  std::span<const float> oob_mean;
  std::span<const uint32_t> oob_count;
  std::span<const float> y;
  std::optional<std::span<const float>> weight;    // absent: every weight is 1
  std::optional<std::span<const float>> exposure;  // its log is added to oob_mean before every loss call
  const Loss& loss;
  const BinnedMatrix& matrix;
};

// Row roles by the top 7 bits of row * golden (h): rows left out by at least
// one bag fit the tables when h >= 19 and judge them when h <= 18. The tables
// are fitted to r = -g / h, weight h (both at the out-of-bag mean plus the
// offset), over every single axis and every pair of axes that one of the
// model's trees splits on; the whole correction is then scaled by the
// lambda in {0, 0.25, 0.5, 0.75, 1} with the smallest held-out deviance
// (ties to the smaller, so a correction that does not help is removed).
// Without guard rows, or when their weights sum to 0, the correction stays
// whole.
// A model without trees comes back unchanged. The result is validated.
Model attach_cell_refit(Model model, const CellRefitInputs& in, const CellRefitConfig& config);

}  // namespace tq
