#include "multiclass_methods.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classes.h"
#include "convert.h"
#include "gil.h"
#include "guard.h"
#include "marshal.h"
#include "model/model_doc.h"
#include "model/multiclass.h"
#include "multiclass_tables.h"
#include "numpy_api.h"
#include "py_ref.h"

namespace tq::py {

namespace {

enum class Scale { Raw, Proba };

// The flat row-major scores of every row and class, computed with the lock
// released on the calling thread. The method's own reference keeps the
// model alive even if the Python object goes away meanwhile.
std::vector<float> multiclass_scores_detached(std::shared_ptr<const MultiClassModel> model, std::size_t n_rows,
                                              FloatColumns columns, std::optional<LabelColumns> cat_x, Scale scale) {
  return without_gil([&]() {
    if (model->classes.empty()) throw_internal("multiclass model has no classes");
    const BinnedMatrix matrix = prepare_serve_matrix(model->classes[0], n_rows, std::move(columns), std::move(cat_x));
    return scale == Scale::Raw ? multiclass_predict_raw(*model, matrix) : multiclass_predict_proba(*model, matrix);
  });
}

// Scores x in place with the lock released: each block of rows is coded once,
// on the axes some class reads, and scored for every class. x (held by the
// caller) stays alive meanwhile.
std::vector<float> multiclass_row_major_detached(std::shared_ptr<const MultiClassModel> model, RowMajorX x,
                                                 Scale scale) {
  return without_gil([&]() {
    if (x.n_rows > std::numeric_limits<uint32_t>::max()) throw rows_out_of_scope_error();
    return multiclass_predict_row_major(*model, x.values, x.n_rows, x.n_cols, scale == Scale::Proba);
  });
}

// The (n_rows, K) result: a C-ordered view over a one-dimensional array
// that owns the vector's buffer (its base); no value is copied. No rows (or
// no classes) give a new zero-filled (0, K) array.
PyObject* reshape_multiclass_output(std::vector<float> values, std::size_t k) {
  if (k == 0 || values.empty()) {
    std::vector<float>().swap(values);
    npy_intp dims[2] = {0, static_cast<npy_intp>(k)};
    return check(PyArray_ZEROS(2, dims, NPY_FLOAT32, 0));
  }
  const std::size_t n = values.size();
  const Py_ssize_t flat_dims[1] = {static_cast<Py_ssize_t>(n)};
  PyObject* flat = array_over_buffer(std::move(values), 1, flat_dims);
  npy_intp dims[2] = {static_cast<npy_intp>(n / k), static_cast<npy_intp>(k)};
  PyArray_Dims shape{dims, 2};
  PyObject* view = PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat), &shape, NPY_CORDER);
  // Dropped here, in ordinary flow: the view holds it, or it goes, with the
  // scores (its deallocation runs no Python code). Dropped while the
  // failure unwound, it would wait on the thread's list of deferred
  // references, whose growth fails too when memory is short, and the
  // scores would be kept for good (py_ref.h).
  Py_DECREF(flat);
  if (view == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError) != 0) throw PyErrAlreadySet{};
    throw PendingError::internal_error("could not reshape multiclass array: " + take_error_message());
  }
  return view;
}

PyObject* predict_on_scale(PyObject* self, PyObject* args, PyObject* kwargs, const char* name, Scale scale) {
  return call_guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 2> kParams = {"x", "cat_x"};
    const auto a = bind_arguments(name, args, kwargs, kParams, 1);
    Float32Array x = arg(a[0], "x", to_f32_array_2d);
    std::optional<LabelColumns> cat_x = optional_arg(a[1], "cat_x", to_str_columns);
    const std::shared_ptr<const MultiClassModel>& model = multiclass_model_of(self);
    const std::size_t k = model->classes.size();
    // Without cat_x, x of one column per axis is scored in place when the
    // classes allow it (same values and errors as through the serving
    // matrix); otherwise x is copied into columns and served as a binned
    // matrix.
    if (!cat_x && k != 0 && x_column_count(x) == model->classes[0].grids.size() &&
        multiclass_row_major_supported(*model)) {
      if (const std::optional<RowMajorX> view = row_major_x(x)) {
        return reshape_multiclass_output(multiclass_row_major_detached(model, *view, scale), k);
      }
    }
    const std::size_t n_rows = x_row_count(x);
    FloatColumns columns = marshal_x_columns(std::move(x));
    std::vector<float> scores = multiclass_scores_detached(model, n_rows, std::move(columns), std::move(cat_x), scale);
    return reshape_multiclass_output(std::move(scores), k);
  });
}

PyObject* predict_raw_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return predict_on_scale(self, args, kwargs, "predict_raw", Scale::Raw);
}

PyObject* predict_proba_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return predict_on_scale(self, args, kwargs, "predict_proba", Scale::Proba);
}

// Documents are written and read with the lock released, as for _Model
// (model_documents.h): a model never changes once made.
PyObject* to_json_method(PyObject* self, PyObject*) {
  return call_guarded([&]() -> PyObject* {
    const std::shared_ptr<const MultiClassModel> model = multiclass_model_of(self);
    return text_to_str(without_gil([&] { return multiclass_to_json(*model); }));
  });
}

PyObject* to_bytes_method(PyObject* self, PyObject*) {
  return call_guarded([&]() -> PyObject* {
    const std::shared_ptr<const MultiClassModel> model = multiclass_model_of(self);
    return bytes_to_object(without_gil([&] { return multiclass_to_bytes(*model); }));
  });
}

PyObject* from_json_method(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> kParams = {"s"};
    const auto a = bind_arguments("from_json", args, kwargs, kParams, 1);
    // The text is the str's own buffer, which stays as it is while the
    // argument tuple keeps the str alive, or a copy that `text` holds.
    const Utf8Text text = arg(a[0], "s", to_utf8_text);
    return wrap_multiclass_model(
        without_gil([&] { return std::make_shared<const MultiClassModel>(multiclass_from_json(text.text)); }));
  });
}

PyObject* from_bytes_method(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> kParams = {"bytes"};
    const auto a = bind_arguments("from_bytes", args, kwargs, kParams, 1);
    // The view borrows the bytes object, which the argument tuple keeps alive.
    const std::string_view data = arg(a[0], "bytes", to_bytes);
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    return wrap_multiclass_model(without_gil([&] {
      return std::make_shared<const MultiClassModel>(multiclass_from_bytes(std::span<const uint8_t>(p, data.size())));
    }));
  });
}


PyObject* get_n_classes(PyObject* self, void*) {
  return call_guarded(
      [&]() -> PyObject* { return check(PyLong_FromSize_t(multiclass_model_of(self)->classes.size())); });
}

PyObject* get_n_features(PyObject* self, void*) {
  return call_guarded([&]() -> PyObject* {
    const MultiClassModel& m = *multiclass_model_of(self);
    return check(PyLong_FromSize_t(m.classes.empty() ? 0 : m.classes[0].grids.size()));
  });
}

PyObject* get_class_labels(PyObject* self, void*) {
  return call_guarded([&]() -> PyObject* { return str_list(multiclass_model_of(self)->class_labels); });
}

PyObject* get_feature_names(PyObject* self, void*) {
  return call_guarded([&]() -> PyObject* {
    const MultiClassModel& m = *multiclass_model_of(self);
    if (m.classes.empty()) return str_list({});
    return str_list(m.classes[0].schema.feature_names);
  });
}

PyMethodDef multiclass_methods[] = {
    {"predict_raw", TQ_KEYWORD_METHOD(predict_raw_method), METH_VARARGS | METH_KEYWORDS,
     "predict_raw($self, x, cat_x=None)\n--\n\n"},
    {"predict_proba", TQ_KEYWORD_METHOD(predict_proba_method), METH_VARARGS | METH_KEYWORDS,
     "predict_proba($self, x, cat_x=None)\n--\n\n"},
    {"tables", TQ_KEYWORD_METHOD(multiclass_tables_json), METH_VARARGS | METH_KEYWORDS, kMultiClassTablesDoc},
    {"to_json", to_json_method, METH_NOARGS, "to_json($self)\n--\n\n"},
    {"to_bytes", to_bytes_method, METH_NOARGS, "to_bytes($self)\n--\n\n"},
    {"from_json", TQ_KEYWORD_METHOD(from_json_method), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_json(s)\n--\n\n"},
    {"from_bytes", TQ_KEYWORD_METHOD(from_bytes_method), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_bytes(bytes)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef multiclass_getset[] = {
    {"n_classes", get_n_classes, nullptr, nullptr, nullptr},
    {"n_features", get_n_features, nullptr, nullptr, nullptr},
    {"class_labels", get_class_labels, nullptr, nullptr, nullptr},
    {"feature_names", get_feature_names, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyMethodDef* multiclass_method_table() { return multiclass_methods; }
PyGetSetDef* multiclass_getset_table() { return multiclass_getset; }

}  // namespace tq::py
