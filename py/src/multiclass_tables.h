#pragma once
// _MultiClassModel.tables: every class's rating export, from one serving
// matrix shared by all classes, gathered into one pretty JSON object keyed
// by class label in byte order. The options are those of _Model.tables and
// are parsed the same way, with the lock held; the serving matrix (read from
// x where it lies), the decompositions, the exports and the text are made
// with the lock released, one class after the other, each decomposition's
// loops on the process-wide worker pool. Each class's export is written into
// the text (explain/multiclass_export.h) before the next class is explained.
#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include "explain_methods.h"
#include "model/model.h"

namespace tq::py {

// The tables object's text, with the lock released. Class i pairs with
// class label i (as many classes as both lists have); a label met again
// keeps its first place and takes the later class's value. The first
// failing class ends the call with its error and nothing is returned.
// No classes is InternalBug "multiclass model has no classes".
std::string multiclass_tables_detached(std::shared_ptr<const MultiClassModel> model, ExplainInput input,
                                       const RefMeasure& measure, const OverflowPolicy& policy,
                                       const std::optional<RatingBasis>& basis);

// The method body (a METH_VARARGS | METH_KEYWORDS function).
PyObject* multiclass_tables_json(PyObject* self, PyObject* args, PyObject* kwargs);

inline constexpr char kMultiClassTablesDoc[] =
    "tables($self, x, ref_measure=None, laplace=1.0, basis_json=None, cat_x=None, overflow=None)\n--\n\n"
    "Per-class rating tables as a JSON object keyed by class label (each value the per-class\n"
    "model's rating export).\nEvery per-class logit decomposes exactly into its tables.";

}  // namespace tq::py
