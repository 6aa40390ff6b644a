#pragma once
// _Model.explain and _Model.tables: the model decomposed on the rows of x
// into a table bank, returned as a _TableBank or, rebased to an optional
// rating basis, as the rating export's pretty JSON text. The options are
// parsed with the interpreter lock held, before any work; the serving
// matrix (read from x where it lies), the decomposition, the export and its
// text are made with the lock released; the decomposition's loops run on the
// process-wide worker pool.
#include <Python.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "explain/overflow_policy.h"
#include "explain/rating_export.h"
#include "explain/ref_measure.h"
#include "marshal.h"

namespace tq::py {

// The rows to explain: x read in place (x_rows, a view of x, which the
// method holds while the rows are served) or, when it holds no values,
// copied into columns.
struct ExplainInput {
  std::size_t n_rows;
  FloatColumns columns;
  std::optional<LabelColumns> cat_x;
  std::optional<RowMajorX> x_rows;
};

// The input of x and cat_x: a view of x when it holds values (x itself stays
// with the caller, which must hold it until the rows are served), else x
// taken over and copied into columns. A non-empty x that is not C-contiguous
// and aligned is a TypeError. Needs the interpreter lock.
ExplainInput explain_input(Float32Array& x, std::optional<LabelColumns> cat_x);

// The serving matrix of the input's rows for `model`.
BinnedMatrix serve_explain_input(const Model& model, ExplainInput& input);

// The arguments of a `tables` method, (x, ref_measure=None, laplace=1.0,
// basis_json=None, cat_x=None, overflow=None): converted in that order, x
// taken as explain_input takes it, then the reference measure, the basis and
// the overflow policy parsed in that order, all with the lock held. The first
// failure is raised. `x` holds the array that input.x_rows reads.
struct TablesArguments {
  Float32Array x;
  ExplainInput input;
  RefMeasure measure;
  std::optional<RatingBasis> basis;
  OverflowPolicy policy;
};
TablesArguments tables_arguments(PyObject* args, PyObject* kwargs);

// No basis for an absent text; otherwise the whole text read as a rating
// basis, or Serialization "could not parse RatingBasis JSON: {}".
std::optional<RatingBasis> parse_rating_basis_json(std::optional<std::string_view> text);

PyObject* model_explain_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_tables_method(PyObject* self, PyObject* args, PyObject* kwargs);

// The method table entries' docstrings (constant data, so that the tables
// need no code at load time).
inline constexpr char kModelExplainDoc[] =
    "explain($self, x, ref_measure=None, laplace=1.0, cat_x=None, overflow=None)\n--\n\n"
    "Decomposes the model on the rows of `x` into purified effect tables under the reference measure "
    "('product_marginals' or 'uniform'); `overflow` ('factored', 'error' or 'sparse') decides what happens to "
    "tables over the cell budget. Returns a _TableBank.\n\n"
    "The reference measure is a product over the features: a feature's K merged cells weigh "
    "(laplace * p + 1/K) / (laplace + 1), p the share of the rows of `x` in the cell, so laplace 1.0 is an even "
    "mix of the rows' marginals and uniform, a large laplace gives the marginals and 'uniform' weighs every cell "
    "1/K. Each table's value split evenly among its features gives the interventional Shapley values against a "
    "background drawn from that product measure.";
inline constexpr char kModelTablesDoc[] =
    "tables($self, x, ref_measure=None, laplace=1.0, basis_json=None, cat_x=None, overflow=None)\n--\n\n"
    "The rating tables of the model's decomposition on the rows of `x` as pretty JSON text, rebased to the "
    "reference cells of `basis_json` when it is given. The tables are centred under the reference measure, a "
    "product over the features: a feature's K merged cells weigh (laplace * p + 1/K) / (laplace + 1), p the "
    "share of the rows of `x` in the cell, so laplace 1.0 is an even mix of the rows' marginals and uniform, a "
    "large laplace gives the marginals and 'uniform' weighs every cell 1/K; splitting each table's value evenly "
    "among its features gives the interventional Shapley values against a background drawn from that measure.";

}  // namespace tq::py
