/*
 * Moves data between NumPy float32 arrays and the library's own vectors and binned matrices, then
 * turns results back into Python objects. On the way in, x is either viewed in place through
 * row_major_x or transposed by marshal_x_columns into one owned vector per column, and 1-D arrays
 * are copied whole. Serving dispatches on whether cat_x was passed, to a numeric-only or a
 * categorical builder, each in a copied-column and a row-major form, with feature ids given by
 * feature_id_at. On the way out, array_over_buffer hands a vector to NumPy through a capsule base,
 * and write_or_return_output copies into a caller's array. Running out of memory while building is
 * reported as CoreError::allocation_failed with a label that names the buffer.
 */
#include "marshal.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "data/dataset.h"
#include "grid/grid.h"
#include "numpy_api.h"
#include "py_ref.h"
#include "util/fmt.h"

namespace tq::py {

namespace {

// The same name is used to create the capsule and to fetch its pointer in release_buffer; the two
// must match for the buffer to be found and freed.
constexpr const char* kBufferCapsuleName = "tal_quorn.float32_buffer";

// Borrows the array that `a` holds; no reference is taken or dropped.
PyArrayObject* as_array(const Float32Array& a) { return reinterpret_cast<PyArrayObject*>(a.array.get()); }

// Every caller tests for an empty array first, so a zero-size array of any layout is never refused
// here.
bool readable_block(PyArrayObject* arr) {
  return PyArray_IS_C_CONTIGUOUS(arr) && PyArray_ISALIGNED(arr) && PyArray_DATA(arr) != nullptr;
}

// The capsule's destructor; it frees the vector that array_over_buffer moved in once the array's
// base object is dropped.
void release_buffer(PyObject* capsule) {
  delete static_cast<std::vector<float>*>(PyCapsule_GetPointer(capsule, kBufferCapsuleName));
}

// Ids are stored as 32-bit values, so positions 0 through 2^32 - 1 are allowed.
constexpr uint64_t kIdLimit = uint64_t{1} << 32;

// The id of the column at `position` among all of a call's columns, numeric
// first and categorical after them.
FeatureId feature_id_at(std::size_t position) {
  // For example, position 4294967295 yields an id, while 4294967296 is refused.
  if (static_cast<uint64_t>(position) >= kIdLimit) {
    throw_invalid_input("more than u32::MAX features is out of scope for v1");
  }
  return static_cast<FeatureId>(position);
}

// Road without categorical columns: axis j is column j, binned with grid j.
BinnedMatrix serve_numeric_matrix(const Model& model, std::size_t n_rows, FloatColumns columns) {
  // Without categorical columns, axis j is read from column j, so the counts must be equal.
  if (columns.size() != model.grids.size()) {
    throw_shape("x has {} columns, model has {} features", columns.size(), model.grids.size());
  }
  BinnedMatrix m;
  try {
    m.data.resize(columns.size());
    for (std::size_t j = 0; j < columns.size(); ++j) {
      // Lengths are checked inside the loop, so a short column 3 is reported only after columns 0
      // to 2 have been coded.
      if (columns[j].size() != n_rows) throw_shape("x column {} len {} != n_rows {}", j, columns[j].size(), n_rows);
      m.data[j].resize(n_rows);
      quantize_into(columns[j], model.grids[j], m.data[j]);
      // The raw values are no longer needed.
      std::vector<float>().swap(columns[j]);
    }
    // The row bound is checked after coding; the shape and input errors raised inside the try are
    // not bad_alloc and pass through unchanged.
    if (n_rows > std::numeric_limits<uint32_t>::max()) throw rows_out_of_scope_error();
    m.grids = model.grids;
    m.provenance = model.provenance;
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("serving matrix");
  }
  m.n_rows = static_cast<uint32_t>(n_rows);
  return m;
}

// The numeric road over x in place: coded column by column from the block.
BinnedMatrix serve_numeric_matrix_row_major(const Model& model, const RowMajorX& x) {
  if (x.n_cols != model.grids.size()) {
    throw_shape("x has {} columns, model has {} features", x.n_cols, model.grids.size());
  }
  BinnedMatrix m;
  try {
    m.data.resize(x.n_cols);
    // One scratch column is refilled for each axis, so at most one raw column exists at a time.
    std::vector<float> column(x.n_rows);
    for (std::size_t j = 0; j < x.n_cols; ++j) {
      gather_row_major_column(x.values, x.n_rows, x.n_cols, j, column);
      m.data[j].resize(x.n_rows);
      quantize_into(column, model.grids[j], m.data[j]);
    }
    if (x.n_rows > std::numeric_limits<uint32_t>::max()) throw rows_out_of_scope_error();
    m.grids = model.grids;
    m.provenance = model.provenance;
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("serving matrix");
  }
  m.n_rows = static_cast<uint32_t>(x.n_rows);
  return m;
}

// Views of the categorical columns, each checked to hold n_rows labels.
std::vector<std::vector<std::string_view>> label_views(const LabelColumns& cat_x, std::size_t n_rows) {
  // All lengths are checked before any view is allocated.
  for (std::size_t k = 0; k < cat_x.size(); ++k) {
    if (cat_x[k].size() != n_rows) throw_shape("cat_x column {} len {} != n_rows {}", k, cat_x[k].size(), n_rows);
  }
  std::vector<std::vector<std::string_view>> views;
  try {
    views.resize(cat_x.size());
    // Each view points into a string of cat_x, so cat_x must outlive the views.
    for (std::size_t k = 0; k < cat_x.size(); ++k) views[k].assign(cat_x[k].begin(), cat_x[k].end());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("categorical label views");
  }
  return views;
}

BinnedMatrix serve_matrix_with_categories(const Model& model, std::size_t n_rows, const FloatColumns& columns,
                                          const LabelColumns& cat_x) {
  const std::vector<std::vector<std::string_view>> views = label_views(cat_x, n_rows);
  const std::vector<NumericColumn> numeric = number_numeric_columns(columns);
  // Categorical ids continue after the numeric ones; with 3 numeric columns, cat_x column 0 gets
  // id 3.
  const std::vector<ServeCategoricalColumn> categorical = number_serve_categorical_columns(views, columns.size());
  BinnedMatrix m = build_serve_matrix(numeric, categorical, model.grids, model.provenance, model.schema.cat_encoders);
  // Without any column the builder cannot see the rows; every column holds
  // n_rows, so this changes nothing otherwise.
  if (n_rows > std::numeric_limits<uint32_t>::max()) throw rows_out_of_scope_error();
  m.n_rows = static_cast<uint32_t>(n_rows);
  return m;
}

// serve_matrix_with_categories over x in place.
BinnedMatrix serve_matrix_with_categories_row_major(const Model& model, const RowMajorX& x, const LabelColumns& cat_x) {
  const std::vector<std::vector<std::string_view>> views = label_views(cat_x, x.n_rows);
  // No NumericColumn list is built over the block, so only the id bound of number_numeric_columns
  // is checked.
  check_numeric_column_count(x.n_cols);
  const std::vector<ServeCategoricalColumn> categorical = number_serve_categorical_columns(views, x.n_cols);
  BinnedMatrix m = build_serve_matrix_row_major(x.values, x.n_rows, x.n_cols, categorical, model.grids,
                                                model.provenance, model.schema.cat_encoders);
  if (x.n_rows > std::numeric_limits<uint32_t>::max()) throw rows_out_of_scope_error();
  m.n_rows = static_cast<uint32_t>(x.n_rows);
  return m;
}

}  // namespace

std::size_t x_row_count(const Float32Array& x) { return static_cast<std::size_t>(PyArray_DIM(as_array(x), 0)); }

std::size_t x_column_count(const Float32Array& x) { return static_cast<std::size_t>(PyArray_DIM(as_array(x), 1)); }

std::optional<RowMajorX> row_major_x(const Float32Array& x) {
  PyArrayObject* arr = as_array(x);
  const auto n_rows = static_cast<std::size_t>(PyArray_DIM(arr, 0));
  const auto n_cols = static_cast<std::size_t>(PyArray_DIM(arr, 1));
  // An empty x is turned away before the layout check, which keeps empty arrays of any layout
  // acceptable.
  if (n_rows == 0 || n_cols == 0) return std::nullopt;
  if (!readable_block(arr)) throw PendingError::type_error("x must be a C-contiguous numpy.ndarray with dtype float32");
  return RowMajorX{static_cast<const float*>(PyArray_DATA(arr)), n_rows, n_cols};
}

FloatColumns marshal_x_columns(Float32Array x) {
  PyArrayObject* arr = as_array(x);
  const auto n_rows = static_cast<std::size_t>(PyArray_DIM(arr, 0));
  const auto n_cols = static_cast<std::size_t>(PyArray_DIM(arr, 1));
  FloatColumns columns;
  // Shape (n, 0) gives no columns, and n is never read.
  if (n_cols == 0) return columns;
  if (n_rows != 0 && !readable_block(arr)) {
    throw PendingError::type_error("x must be a C-contiguous numpy.ndarray with dtype float32");
  }
  try {
    columns.resize(n_cols);
    for (auto& c : columns) c.resize(n_rows);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("x columns");
  }
  // Shape (0, k) gives k empty columns without reading the data pointer.
  if (n_rows == 0) return columns;
  const auto* src = static_cast<const float*>(PyArray_DATA(arr));
  // Tiles of kTile rows: the tile's source rows stay in cache while each
  // column receives kTile consecutive values at once.
  constexpr std::size_t kTile = 16;
  std::size_t r0 = 0;
  // For 37 rows, the full tiles start at 0 and 16 and cover rows 0 to 31; the loop below copies
  // rows 32 to 36 one at a time.
  for (; r0 + kTile <= n_rows; r0 += kTile) {
    const float* tile = src + r0 * n_cols;
    for (std::size_t j = 0; j < n_cols; ++j) {
      float gathered[kTile];
      // Row r0 + k of column j lies at offset k * n_cols + j from the tile's start.
      for (std::size_t k = 0; k < kTile; ++k) gathered[k] = tile[k * n_cols + j];
      std::memcpy(columns[j].data() + r0, gathered, sizeof gathered);
    }
  }
  for (; r0 < n_rows; ++r0) {
    for (std::size_t j = 0; j < n_cols; ++j) columns[j][r0] = src[r0 * n_cols + j];
  }
  return columns;
}

std::vector<float> marshal_vector_f32(Float32Array array, const char* name) {
  PyArrayObject* arr = as_array(array);
  // PyArray_SIZE is the product of all extents, so every element is copied whatever the array's
  // dimensions.
  const auto n = static_cast<std::size_t>(PyArray_SIZE(arr));
  std::vector<float> out;
  if (n == 0) return out;
  if (!readable_block(arr)) {
    throw PendingError::type_error(fmt("{} must be a C-contiguous numpy.ndarray with dtype float32", name));
  }
  const auto* src = static_cast<const float*>(PyArray_DATA(arr));
  try {
    out.assign(src, src + n);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed(fmt("{} vector", name));
  }
  return out;
}

std::vector<NumericColumn> number_numeric_columns(const FloatColumns& columns) {
  std::vector<NumericColumn> out;
  out.reserve(columns.size());
  // Column j gets id j and borrows columns[j], which must outlive the result.
  for (std::size_t j = 0; j < columns.size(); ++j) out.push_back(NumericColumn{feature_id_at(j), columns[j]});
  return out;
}

void check_numeric_column_count(std::size_t n_numeric) {
  // Ids rise from 0, so checking the last one, n_numeric - 1, covers them all; zero columns need
  // no check.
  if (n_numeric > 0) feature_id_at(n_numeric - 1);
}

std::vector<CategoricalColumn> number_categorical_columns(const LabelColumns& columns, std::size_t n_numeric,
                                                          const TsConfig& config) {
  std::vector<CategoricalColumn> out;
  out.reserve(columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k) {
    out.push_back(CategoricalColumn{feature_id_at(n_numeric + k), 0, columns[k], config});
  }
  return out;
}

std::vector<ServeCategoricalColumn> number_serve_categorical_columns(
    const std::vector<std::vector<std::string_view>>& labels, std::size_t n_numeric) {
  std::vector<ServeCategoricalColumn> out;
  out.reserve(labels.size());
  for (std::size_t k = 0; k < labels.size(); ++k) {
    out.push_back(ServeCategoricalColumn{feature_id_at(n_numeric + k), 0, labels[k]});
  }
  return out;
}

CoreError rows_out_of_scope_error() { return CoreError::invalid_input("more than u32::MAX rows is out of scope"); }

BinnedMatrix prepare_serve_matrix(const Model& model, std::size_t n_rows, FloatColumns columns,
                                  std::optional<LabelColumns> cat_x) {
  // Only an absent cat_x takes the numeric road; an empty list still takes the categorical one.
  if (!cat_x) return serve_numeric_matrix(model, n_rows, std::move(columns));
  return serve_matrix_with_categories(model, n_rows, columns, *cat_x);
}

BinnedMatrix prepare_serve_matrix_row_major(const Model& model, const RowMajorX& x, std::optional<LabelColumns> cat_x) {
  if (!cat_x) return serve_numeric_matrix_row_major(model, x);
  return serve_matrix_with_categories_row_major(model, x, *cat_x);
}

PyObject* array_over_buffer(std::vector<float> values, int ndim, const Py_ssize_t* dims) {
  // Shape values are copied between these types, so their sizes must agree for no extent to be cut
  // short.
  static_assert(sizeof(npy_intp) == sizeof(Py_ssize_t));
  // ndim must be at most NPY_MAXDIMS, the size of this buffer.
  npy_intp shape[NPY_MAXDIMS];
  for (int d = 0; d < ndim; ++d) shape[d] = static_cast<npy_intp>(dims[d]);
  // An empty vector may have no buffer at all; give it one so that the
  // array's data pointer is never null.
  std::unique_ptr<std::vector<float>> owned;
  try {
    // reserve(1) gives the empty vector a buffer, so data() below is not null.
    if (values.data() == nullptr) values.reserve(1);
    owned = std::make_unique<std::vector<float>>(std::move(values));
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("result array");
  }
  // The pointer is taken before ownership moves on; the vector is not changed again, so its buffer
  // stays at this address.
  float* data = owned->data();
  PyObject* capsule = check(PyCapsule_New(owned.get(), kBufferCapsuleName, release_buffer));
  // Ownership passes to the capsule only after check returns it; until then `owned` frees the
  // vector if an exception leaves.
  owned.release();
  PyObject* array = PyArray_SimpleNewFromData(ndim, shape, NPY_FLOAT32, data);
  if (array == nullptr) {
    // Dropping the capsule runs release_buffer, which frees the vector.
    Py_DECREF(capsule);
    throw PyErrAlreadySet{};
  }
  // Takes the capsule over, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) < 0) {
    // The array owns the capsule by now, so dropping it frees the buffer as well.
    Py_DECREF(array);
    throw PyErrAlreadySet{};
  }
  return array;
}

PyObject* write_or_return_output(std::vector<float> predictions, PyObject* out) {
  if (out == nullptr) {
    const Py_ssize_t dims[1] = {static_cast<Py_ssize_t>(predictions.size())};
    return array_over_buffer(std::move(predictions), 1, dims);
  }
  auto* arr = reinterpret_cast<PyArrayObject*>(out);
  // Writability is tested first, so a read-only `out` fails even when it is empty or has the wrong
  // length.
  if (!PyArray_ISWRITEABLE(arr)) throw PendingError::type_error("out must be a writable contiguous float32 array");
  const auto m = static_cast<std::size_t>(PyArray_SIZE(arr));
  if (m != 0 && !readable_block(arr)) {
    throw PendingError::type_error("out must be a contiguous writable float32 array");
  }
  if (m != predictions.size()) throw_shape("out len {} != prediction len {}", m, predictions.size());
  // Data is written only after every check has passed, so a refused `out` is left untouched; a
  // zero-length `out` skips memcpy, since its data pointer need not be usable.
  if (m != 0) std::memcpy(PyArray_DATA(arr), predictions.data(), m * sizeof(float));
  // The caller receives `out` as a new reference, the same as a new array.
  Py_INCREF(out);
  return out;
}

PyObject* text_to_str(const std::string& text) {
  // The "strict" mode makes invalid UTF-8 raise UnicodeDecodeError rather than substitute
  // characters.
  return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

PyObject* bytes_to_object(const std::vector<uint8_t>& bytes) {
  return check(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

PyObject* str_list(const std::vector<std::string>& texts) {
  PyObject* list = check(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* text = PyUnicode_DecodeUTF8(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()), "strict");
    if (text == nullptr) {
      // Dropped in ordinary flow, with the texts made so far (freeing them
      // runs no Python code): dropped while the failure unwound, it could
      // be kept for good (py_ref.h).
      Py_DECREF(list);
      throw PyErrAlreadySet{};
    }
    // PyList_SetItem takes over the reference to `text`, so no drop follows; slots not yet filled
    // stay null until they are set.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), text);
  }
  return list;
}

}  // namespace tq::py
