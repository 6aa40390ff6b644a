/*
 * Scores a multiclass model class by class into one row-major n_rows x K buffer and, when asked,
 * turns each row into softmax probabilities. Validation requires at least two classes, with grids
 * and provenance identical to class 0's, which is why a matrix is checked against class 0 alone
 * and then reused for every class. The row-major road hands softmax_rows to the shared scorer as a
 * callback rather than applying it afterwards.
 */
#include "model/multiclass.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <span>

#include "model/scoring.h"
#include "model/validate.h"
#include "util/core_error.h"

namespace tq {

void validate_multiclass_model(const MultiClassModel& model) {
  if (model.schema_version != kSchemaVersion) {
    throw_serialization("multiclass schema_version {} != build schema_version {}", model.schema_version,
                        kSchemaVersion);
  }
  const size_t k = model.classes.size();
  if (k < 2) throw_invalid_input("multiclass model must have >= 2 classes, got {}", k);
  if (model.class_labels.size() != k) {
    throw_shape("multiclass class_labels len {} != class count {}", model.class_labels.size(), k);
  }
  const Model& first = model.classes[0];
  validate_model(first);
  // Starts at 1 because class 0 is validated above and is the reference that each later class is
  // compared with.
  for (size_t c = 1; c < k; ++c) {
    const Model& m = model.classes[c];
    validate_model(m);
    if (!grid_lists_equal(m.grids, first.grids)) throw_shape("multiclass class {} grids differ from class 0", c);
    if (!provenance_lists_equal(m.provenance, first.provenance)) {
      throw_shape("multiclass class {} provenance differ from class 0", c);
    }
  }
}

std::vector<float> multiclass_predict_raw(const MultiClassModel& model, const BinnedMatrix& matrix) {
  const size_t n_rows = matrix.n_rows;
  const size_t k = model.classes.size();
  // Checks n_rows * K before allocating; for example, K = 3 with n_rows above max/3 would
  // otherwise wrap around to a small buffer.
  if (k != 0 && n_rows > std::numeric_limits<size_t>::max() / k) {
    throw_internal("multiclass raw score size overflows usize");
  }
  std::vector<float> raw;
  std::vector<float> scratch;
  try {
    raw.assign(n_rows * k, 0.0f);
    scratch.assign(n_rows, 0.0f);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("multiclass raw score");
  }
  if (k == 0) return raw;
  validate_matrix_for_model(model.classes[0], matrix);
  for (size_t c = 0; c < k; ++c) {
    // One scratch column is reused for every class, and each class's scores are then written K
    // entries apart starting at column c; with K = 3, class 1 fills entries 1, 4, 7 and so on.
    score_trees(model.classes[c], matrix, std::nullopt, scratch);
    float* dst = raw.data() + c;
    for (size_t r = 0; r < n_rows; ++r) dst[r * k] = scratch[r];
  }
  return raw;
}

namespace {

// Each row's K raw scores replaced by their softmax, in f32: shifted by the
// row's largest non-NaN score (0 when none is finite), clamped to +-30,
// exponentiated and summed in class order; a row whose sum is not a finite
// positive number gets 1 / K everywhere.
void softmax_rows(std::span<float> p, size_t k) {
  const float uniform = 1.0f / static_cast<float>(k);
  for (size_t base = 0; base < p.size(); base += k) {
    const std::span<float> row(p.data() + base, k);
    float m = -std::numeric_limits<float>::infinity();
    for (float z : row) {
      if (!std::isnan(z) && z > m) m = z;
    }
    // A row of all NaN or all -inf leaves m non-finite, and a row holding +inf makes it infinite;
    // in both cases the shift falls back to 0.
    if (!std::isfinite(m)) m = 0.0f;
    float sum = 0.0f;
    for (float& z : row) {
      // The clamp bounds each term near e^30, so one huge logit cannot overflow; a NaN passes
      // through the clamp and makes the sum NaN.
      z = std::exp(std::clamp(z - m, -30.0f, 30.0f));
      sum = sum + z;
    }
    // A NaN or infinite sum, for example one caused by a NaN score, gives the whole row the
    // uniform value 1/K.
    if (!(std::isfinite(sum) && sum > 0.0f)) {
      for (float& z : row) z = uniform;
    } else {
      for (float& z : row) z = z / sum;
    }
  }
}

}  // namespace

std::vector<float> multiclass_predict_proba(const MultiClassModel& model, const BinnedMatrix& matrix) {
  std::vector<float> p = multiclass_predict_raw(model, matrix);
  const size_t k = model.classes.size();
  if (k == 0) return p;
  softmax_rows(p, k);
  return p;
}

bool multiclass_row_major_supported(const MultiClassModel& model) {
  return row_major_scoring_supported(std::span<const Model>(model.classes));
}

std::vector<float> multiclass_predict_row_major(const MultiClassModel& model, const float* values, size_t n_rows,
                                                size_t stride, bool proba) {
  const size_t k = model.classes.size();
  if (k != 0 && n_rows > std::numeric_limits<size_t>::max() / k) {
    throw_internal("multiclass raw score size overflows usize");
  }
  std::vector<float> out;
  try {
    out.resize(n_rows * k);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("multiclass raw score");
  }
  // When proba is false, no row transform is passed, so the output holds raw scores.
  score_row_major_classes(model.classes, values, n_rows, stride, out, proba ? softmax_rows : nullptr);
  return out;
}

}  // namespace tq
