#pragma once
// _Booster.fit: the single-output training road from NumPy arrays and Python
// lists to a new _Model.
//
// With the interpreter lock held the arguments are converted and copied into
// owned vectors and the booster's configuration is copied; the training body
// then runs with the lock released, touching no Python object: monotone map,
// the early-stopping rule for categorical input, the optional per-call
// worker pool, the loss, the training dataset and the engine, then feature
// names, class labels and the final model check.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boost/boost_params.h"
#include "booster_config.h"
#include "marshal.h"

namespace tq::py {

// The method of _Booster (METH_VARARGS | METH_KEYWORDS) and its docstring.
PyObject* booster_fit(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kBoosterFitDoc[];

// Everything a fit reads besides the configuration, owned by the call.
struct FitInputs {
  // x holding values is read in place (x_rows, borrowed from the caller's
  // array, which the caller keeps alive); an empty x is taken as columns.
  FloatColumns x;
  std::optional<RowMajorX> x_rows;
  std::vector<float> y;
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<float>> exposure;
  std::optional<std::vector<std::string>> feature_names;
  std::optional<std::vector<std::string>> class_labels;
  std::optional<std::vector<int8_t>> monotone;
  std::optional<LabelColumns> cat_x;
};

// The training body; takes no interpreter lock. The inputs are taken over
// and freed as soon as they are no longer needed.
Model run_fit(const BoosterConfig& config, FitInputs inputs);

// x of a fit: read in place when it holds values (row_major_x, with its
// TypeError), else taken as its (empty) columns. `x_rows` borrows x, which
// must outlive the fit. Returns the number of numeric columns. Needs the
// interpreter lock.
std::size_t take_fit_x(Float32Array& x, FloatColumns& columns, std::optional<RowMajorX>& x_rows);

// The training matrix of a fit without categorical columns.
BinnedMatrix numeric_training_matrix(const FloatColumns& columns, const std::optional<RowMajorX>& x_rows,
                                     OptionalColumn weights, const BoosterConfig& config);

// The train matrix and encoders of a fit with categorical columns (x's
// columns first, then cat_x's; no full-data matrix).
CategoricalTrainingData categorical_training_data(const FloatColumns& columns, const std::optional<RowMajorX>& x_rows,
                                                  const LabelColumns& cat_x, std::span<const float> y,
                                                  OptionalColumn weights, OptionalColumn exposure,
                                                  const BoosterConfig& config);

// Internal early stopping with categorical columns is leakage-free only under
// k-fold encodings; InvalidConfig otherwise.
void refuse_categorical_early_stopping(const BoosterConfig& config, bool has_categorical);

// InvalidInput when a fit has neither numeric (n_x) nor categorical columns.
void require_some_feature(std::size_t n_x, const std::optional<LabelColumns>& cat_x);

// The checks of a fit's setup before training: the monotone map over every
// feature (parse_monotone), then refuse_categorical_early_stopping. Returns
// the map.
MonotoneMap check_fit_setup(const BoosterConfig& config, const FloatColumns& x, const std::optional<RowMajorX>& x_rows,
                            const std::optional<LabelColumns>& cat_x,
                            const std::optional<std::vector<int8_t>>& monotone);

// Shape error unless one feature name is given per feature (`have`).
void check_feature_names(const std::vector<std::string>& names, std::size_t have);

// Frees the buffer of `v`.
template <class T>
void free_vector(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

// Monotone signs by feature position as the engine's map: key "f<i>", true
// for decreasing (-1), false for increasing (1), no entry for 0. The length
// must equal n_features (checked before any value).
MonotoneMap parse_monotone(const std::optional<std::vector<int8_t>>& monotone, std::size_t n_features);

// The features of a fit: the numeric columns, then the categorical ones.
std::size_t fit_feature_count(const FloatColumns& x, const std::optional<RowMajorX>& x_rows,
                              const std::optional<LabelColumns>& cat_x);

// The values that a fit's parallel loops go over: rows times features, times
// the bags, which run at once.
std::uint64_t fit_values(std::size_t n_rows, std::size_t n_features, std::size_t n_bags);

// Runs `body` on the calling thread: with n_jobs, in a worker pool of its own,
// which ends with the call on every path; without n_jobs, in the
// process-wide pool (util/thread_pool.h). An own pool has n_jobs threads (at
// most 65535; the cores the process may use bound it too), but no more than
// one per 6,144 of `values`, the size of the work: threads beyond
// that would cost more to start than they save. The result never depends on
// the count.
void run_on_pool(std::optional<std::size_t> n_jobs, std::uint64_t values, const std::function<void()>& body);

}  // namespace tq::py
