#pragma once
// NumPy arrays in and out of the module.
//
// Data arrives as converted float32 arrays (convert.h) and is copied, with
// the interpreter lock held, into owned vectors: x into one vector per
// column, y, weight and exposure into one vector each. Serving turns the
// columns (and any categorical label columns) into the binned matrix of a
// model with the lock released. Predictions go back to Python as an array
// over the prediction buffer itself, or copied into a caller's `out`.
//
// Raw feature ids: numeric column j is raw j, categorical column k is
// raw n_numeric + k (encoding id 0), all below 2^32.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert.h"
#include "data/dataset.h"
#include "model/model.h"
#include "util/core_error.h"

namespace tq::py {

using FloatColumns = std::vector<std::vector<float>>;
using LabelColumns = std::vector<std::vector<std::string>>;

// x (a 2-D float32 array) copied into one vector per column. x of shape
// (n, 0) gives no columns and (0, k) k empty columns, whatever the layout;
// any other x must be C-contiguous and aligned, else TypeError. The array
// reference is released on every path. Needs the interpreter lock.
FloatColumns marshal_x_columns(Float32Array x);

// The number of rows of x (its first extent), whatever its column count.
std::size_t x_row_count(const Float32Array& x);

// x read in place: its values in row-major order, value (r, j) at
// values[r * n_cols + j]. The view borrows x, which must stay alive (and be
// held by the caller) while it is read; the interpreter lock need not be
// held to read it.
struct RowMajorX {
  const float* values = nullptr;
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
};

// The number of columns of x (its second extent).
std::size_t x_column_count(const Float32Array& x);

// x as a row-major view, when it holds at least one value; none when it is
// empty. A non-empty x that is not C-contiguous and aligned is refused with
// the TypeError of marshal_x_columns. Needs the interpreter lock.
std::optional<RowMajorX> row_major_x(const Float32Array& x);

// A 1-D float32 array copied into a vector; a non-empty array must be
// contiguous and aligned, else TypeError naming the argument. The array
// reference is released on every path. Needs the interpreter lock.
std::vector<float> marshal_vector_f32(Float32Array array, const char* name);

// Numbering of columns by position (InvalidInput once an id would reach
// 2^32). The results borrow the columns.
std::vector<NumericColumn> number_numeric_columns(const FloatColumns& columns);
// The check of number_numeric_columns for n_numeric columns read in place.
void check_numeric_column_count(std::size_t n_numeric);
std::vector<CategoricalColumn> number_categorical_columns(const LabelColumns& columns, std::size_t n_numeric,
                                                          const TsConfig& config);
// Serving form: `labels` holds views of the label texts, one vector per
// column, and must outlive the result.
std::vector<ServeCategoricalColumn> number_serve_categorical_columns(
    const std::vector<std::vector<std::string_view>>& labels, std::size_t n_numeric);

// InvalidInput "more than u32::MAX rows is out of scope".
CoreError rows_out_of_scope_error();

// The serving matrix of `model` for the n_rows rows of x (its first extent,
// also when x has no columns). Without cat_x every axis is binned as numeric
// from the column at its position (the column count must equal the model's
// axes); with cat_x (even an empty list) every cat_x column must hold n_rows
// labels, and the columns are numbered and matched to axes by raw id and
// encoding id. The columns are taken over and freed once coded. Needs no
// interpreter lock.
BinnedMatrix prepare_serve_matrix(const Model& model, std::size_t n_rows, FloatColumns columns,
                                  std::optional<LabelColumns> cat_x);

// prepare_serve_matrix over x read in place (its values in row-major order),
// with the same matrix and the same errors as over x copied into columns:
// each column an axis reads is gathered just before it is coded. x must stay
// alive (held by the caller) until this returns.
BinnedMatrix prepare_serve_matrix_row_major(const Model& model, const RowMajorX& x, std::optional<LabelColumns> cat_x);

// The predictions as the method's result: without `out` (null) a new 1-D
// float32 array over the vector's own buffer, which the array keeps alive;
// with `out` the predictions copied into it and `out` itself returned (new
// references). `out` is a converted 1-D float32 array; a read-only,
// non-contiguous or wrong-length `out` is refused before anything is
// written. Needs the interpreter lock.
PyObject* write_or_return_output(std::vector<float> predictions, PyObject* out);

// A new C-ordered float32 array of the given shape over `values` (which must
// hold the product of the dims), without a copy: the array owns the buffer
// through its base object. Needs the interpreter lock.
PyObject* array_over_buffer(std::vector<float> values, int ndim, const Py_ssize_t* dims);

// A str of UTF-8 `text`, a bytes object of `bytes`, and a list of str of
// `texts` (new references). Need the interpreter lock.
PyObject* text_to_str(const std::string& text);
PyObject* bytes_to_object(const std::vector<uint8_t>& bytes);
PyObject* str_list(const std::vector<std::string>& texts);

}  // namespace tq::py
