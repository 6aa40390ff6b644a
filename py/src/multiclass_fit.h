#pragma once
// _Booster.fit_multiclass: the softmax multiclass training road, layer for
// layer as the single-output one (fit.h), to a new _MultiClassModel.
//
// Differences: the class count and labels are required and go to the
// engine; there is no exposure; the objective and tweedie_rho play no part
// (the softmax loop computes its own gradients, and the loss lent to the
// engine is always squared error); the feature names are applied to every
// class model; the class labels are left as the engine stored them.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "booster_config.h"
#include "marshal.h"

namespace tq::py {

// The method of _Booster (METH_VARARGS | METH_KEYWORDS) and its docstring.
PyObject* booster_fit_multiclass(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kBoosterFitMulticlassDoc[];

// Everything a multiclass fit reads besides the configuration, owned by the
// call.
struct MulticlassFitInputs {
  FloatColumns x;
  std::optional<RowMajorX> x_rows;  // as in FitInputs
  std::vector<float> y;
  std::size_t n_classes = 0;
  std::vector<std::string> class_labels;
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<std::string>> feature_names;
  std::optional<std::vector<int8_t>> monotone;
  std::optional<LabelColumns> cat_x;
};

// The training body; takes no interpreter lock. The inputs are taken over
// and freed as soon as they are no longer needed.
MultiClassModel run_fit_multiclass(const BoosterConfig& config, MulticlassFitInputs inputs);

}  // namespace tq::py
