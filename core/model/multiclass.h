#pragma once
// The native softmax multiclass model: one single-output model per class, all
// sharing class 0's grids and provenance, so one matrix serves every class.
// Score matrices are row-major n_rows x K (entry r * K + k).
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

}  // namespace tq
