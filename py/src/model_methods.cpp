/*
 * Serves predictions and read-only properties for the single-output model type. predict and
 * predict_raw go through predict_on_scale, which binds and converts the arguments and hands them
 * to predict_x. predict_x either scores the caller's row-major x in place or copies x into columns
 * for a binned serving matrix. Both paths run with the interpreter lock released and hold their
 * own shared_ptr to the model. predict_proba reuses the response-scale path and spreads each
 * probability over two columns.
 */
#include "model_methods.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "classes.h"
#include "convert.h"
#include "explain_methods.h"
#include "gil.h"
#include "guard.h"
#include "marshal.h"
#include "model/scoring.h"
#include "model_documents.h"
#include "numpy_api.h"
#include "util/alloc.h"

namespace tq::py {

namespace {

// Response is the raw score passed through the model's link; Raw stops before the link.
enum class Scale { Response, Raw };

// Converted arguments of a prediction: x already copied into columns.
struct PredictInput {
  std::size_t n_rows;
  FloatColumns columns;
  std::optional<LabelColumns> cat_x;
};

// Scores the columns with the lock released. The method's own reference to
// the model keeps it alive even if the Python object goes away meanwhile.
std::vector<float> predict_detached(std::shared_ptr<const Model> model, PredictInput input, Scale scale) {
  // The model and the input are taken by value, so the lambda reads objects owned by this frame
  // and not by Python, while the lock is released.
  return without_gil([&]() {
    const BinnedMatrix matrix =
        prepare_serve_matrix(*model, input.n_rows, std::move(input.columns), std::move(input.cat_x));
    // The response scale returns model_predict's own vector. The raw scale needs one zeroed slot
    // per matrix row, which model_predict_raw then fills.
    if (scale == Scale::Response) return model_predict(*model, matrix);
    std::vector<float> raw;
    // An out-of-memory failure here is reported as a CoreError that names the buffer, instead of
    // leaving as a bare bad_alloc.
    try {
      raw.assign(matrix.n_rows, 0.0f);
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("raw score vector");
    }
    model_predict_raw(*model, matrix, std::nullopt, raw);
    return raw;
  });
}

// Scores x in place with the lock released: rows are binned a block at a
// time, only on the axes the model reads, and scored at once. x (held by the
// caller) stays alive meanwhile.
std::vector<float> predict_row_major_detached(std::shared_ptr<const Model> model, RowMajorX x, Scale scale) {
  return without_gil([&]() {
    // The in-place path refuses more rows than a uint32_t holds (4294967295) before it allocates
    // the output.
    if (x.n_rows > std::numeric_limits<uint32_t>::max()) throw rows_out_of_scope_error();
    std::vector<float> out =
        alloc_buffer<float>(x.n_rows, scale == Scale::Response ? "prediction" : "raw score vector");
    score_row_major(*model, x.values, x.n_rows, x.n_cols, out);
    // The link is applied over the raw scores in place, so both scales share one buffer and one
    // scoring pass.
    if (scale == Scale::Response) apply_link_in_place(model->link, out);
    return out;
  });
}

// Predictions of one call on the given scale. Without cat_x, x of one column
// per axis is scored in place when the model allows it (same values and
// errors as through the serving matrix); otherwise x is copied into columns
// and served as a binned matrix.
std::vector<float> predict_x(const std::shared_ptr<const Model>& model, Float32Array x,
                             std::optional<LabelColumns> cat_x, Scale scale) {
  // In-place scoring needs no categorical columns, exactly one x column per model grid, and a
  // model that supports it. If row_major_x yields no view, control falls through to the column
  // copy below.
  if (!cat_x && x_column_count(x) == model->grids.size() && row_major_scoring_supported(*model)) {
    if (const std::optional<RowMajorX> view = row_major_x(x)) return predict_row_major_detached(model, *view, scale);
  }
  // The row count is read before x is moved into marshal_x_columns.
  const std::size_t n_rows = x_row_count(x);
  PredictInput input{n_rows, marshal_x_columns(std::move(x)), std::move(cat_x)};
  return predict_detached(model, std::move(input), scale);
}

// Shared by predict and predict_raw; `name` is the method name given to bind_arguments. Only x is
// required, while out and cat_x may be left out.
PyObject* predict_on_scale(PyObject* self, PyObject* args, PyObject* kwargs, const char* name, Scale scale) {
  return call_guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 3> kParams = {"x", "out", "cat_x"};
    const auto a = bind_arguments(name, args, kwargs, kParams, 1);
    Float32Array x = arg(a[0], "x", to_f32_array_2d);
    Float32Array out = optional_array_arg(a[1], "out", to_f32_array_1d);
    std::optional<LabelColumns> cat_x = optional_arg(a[2], "cat_x", to_str_columns);
    std::vector<float> predictions = predict_x(model_of(self), std::move(x), std::move(cat_x), scale);
    // With no out, the pointer is null; when out is given, the predictions are written into it and
    // it is returned.
    return write_or_return_output(std::move(predictions), out.array.get());
  });
}

PyObject* model_predict_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return predict_on_scale(self, args, kwargs, "predict", Scale::Response);
}

PyObject* model_predict_raw_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return predict_on_scale(self, args, kwargs, "predict_raw", Scale::Raw);
}

// Class probabilities of a logit-link model as an (n, 2) float32 array, built from the
// response-scale predictions.
PyObject* model_predict_proba_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 2> kParams = {"x", "cat_x"};
    const auto a = bind_arguments("predict_proba", args, kwargs, kParams, 1);
    Float32Array x = arg(a[0], "x", to_f32_array_2d);
    std::optional<LabelColumns> cat_x = optional_arg(a[1], "cat_x", to_str_columns);
    const std::shared_ptr<const Model>& model = model_of(self);
    // The link is checked only after the arguments are converted, so an argument error is raised
    // before the link error.
    if (model->link != Link::Logit) {
      throw PendingError::type_error("predict_proba is only available for logit-link models");
    }
    const std::vector<float> p = predict_x(model, std::move(x), std::move(cat_x), Scale::Response);

    // For p = {0.2, 0.9}, the rows are (0.8, 0.2) and (0.1, 0.9).
    const npy_intp dims[2] = {static_cast<npy_intp>(p.size()), 2};
    // On failure NumPy returns null with an error set; its message is taken into an internal
    // error.
    PyObject* result = PyArray_ZEROS(2, const_cast<npy_intp*>(dims), NPY_FLOAT32, 0);
    if (result == nullptr) {
      throw PendingError::internal_error("could not allocate probability array: " + take_error_message());
    }
    auto* dst = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
    // The array is C-ordered with two columns, so row i, column c sits at index 2*i + c.
    for (std::size_t i = 0; i < p.size(); ++i) {
      dst[2 * i] = 1.0f - p[i];
      dst[2 * i + 1] = p[i];
    }
    return result;
  });
}


// The feature count is the number of the model's grids.
PyObject* model_get_n_features(PyObject* self, void*) {
  return call_guarded([&]() -> PyObject* { return check(PyLong_FromSize_t(model_of(self)->grids.size())); });
}

PyObject* model_get_feature_names(PyObject* self, void*) {
  return call_guarded([&]() -> PyObject* { return str_list(model_of(self)->schema.feature_names); });
}

PyObject* model_get_class_labels(PyObject* self, void*) {
  return call_guarded([&]() -> PyObject* {
    const auto& labels = model_of(self)->schema.class_labels;
    // A model whose schema carries no class labels gives None.
    if (!labels) Py_RETURN_NONE;
    return str_list(*labels);
  });
}

// The sentinel entry ends the table. from_json and from_bytes are METH_STATIC, so they receive a
// null self.
PyMethodDef model_methods[] = {
    {"predict", TQ_KEYWORD_METHOD(model_predict_method), METH_VARARGS | METH_KEYWORDS,
     "predict($self, x, out=None, cat_x=None)\n--\n\n"
     "Predictions on the response scale (raw scores through the model's link), one per row of `x`; "
     "written into `out` and `out` returned when it is given."},
    {"predict_raw", TQ_KEYWORD_METHOD(model_predict_raw_method), METH_VARARGS | METH_KEYWORDS,
     "predict_raw($self, x, out=None, cat_x=None)\n--\n\n"
     "Raw scores (intercept plus trees and corrections, before the link), one per row of `x`; "
     "written into `out` and `out` returned when it is given."},
    {"predict_proba", TQ_KEYWORD_METHOD(model_predict_proba_method), METH_VARARGS | METH_KEYWORDS,
     "predict_proba($self, x, cat_x=None)\n--\n\n"
     "Two-column class probabilities (1 - p, p) of a logit-link model, one row per row of `x`."},
    {"explain", TQ_KEYWORD_METHOD(model_explain_method), METH_VARARGS | METH_KEYWORDS, kModelExplainDoc},
    {"tables", TQ_KEYWORD_METHOD(model_tables_method), METH_VARARGS | METH_KEYWORDS, kModelTablesDoc},
    {"to_json", model_to_json_method, METH_NOARGS, "to_json($self)\n--\n\n"},
    {"to_bytes", model_to_bytes_method, METH_NOARGS, "to_bytes($self)\n--\n\n"},
    {"from_json", TQ_KEYWORD_METHOD(model_from_json_method), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_json(s)\n--\n\n"},
    {"from_bytes", TQ_KEYWORD_METHOD(model_from_bytes_method), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_bytes(bytes)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Each entry has a getter and a null setter, so every property is read-only.
PyGetSetDef model_getset[] = {
    {"n_features", model_get_n_features, nullptr, "Number of the model's feature axes.", nullptr},
    {"feature_names", model_get_feature_names, nullptr, "The feature names, as a new list.", nullptr},
    {"class_labels", model_get_class_labels, nullptr, "The class labels as a new list, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The tables are static arrays, so the pointers stay valid for the life of the process.
PyMethodDef* model_method_table() { return model_methods; }
PyGetSetDef* model_getset_table() { return model_getset; }

}  // namespace tq::py
