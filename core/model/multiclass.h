#pragma once
// The native softmax multiclass model: one single-output model per class, all
// sharing class 0's grids and provenance, so one matrix serves every class.
// Score matrices are row-major n_rows x K (entry r * K + k).
#include <cstddef>
#include <vector>

#include "model/model.h"

namespace tq {

// Schema version, class count, labels, then every class model and its grids
// and provenance against class 0's.
void validate_multiclass_model(const MultiClassModel& model);

// Raw scores (logits) of every row and class. The matrix is checked against
// class 0 only.
std::vector<float> multiclass_predict_raw(const MultiClassModel& model, const BinnedMatrix& matrix);

// Softmax probabilities of every row and class, in f32.
std::vector<float> multiclass_predict_proba(const MultiClassModel& model, const BinnedMatrix& matrix);

// Whether multiclass_predict_row_major gives the results and errors of
// binning raw rows with class 0's grids and predicting from that matrix
// (row_major_scoring_supported over the classes).
bool multiclass_row_major_supported(const MultiClassModel& model);

// Raw scores (proba false) or softmax probabilities (proba true) of n_rows
// rows given as raw f32 values, row-major with `stride` values per row, bit
// for bit those of multiclass_predict_raw / multiclass_predict_proba over
// the serving matrix of the same values. Each block of rows is coded once
// for every class. Requires multiclass_row_major_supported.
std::vector<float> multiclass_predict_row_major(const MultiClassModel& model, const float* values, size_t n_rows,
                                                size_t stride, bool proba);

}  // namespace tq
