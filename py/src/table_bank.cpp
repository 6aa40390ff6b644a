/*
 * Exposes _TableBank to Python. Each entry point fetches the native bank behind `self`, reads it
 * with the interpreter lock held, and builds its Python result inside call_guarded. The method and
 * property arrays end in null sentinels and are handed out through the two accessors at the end.
 */
#include "table_bank.h"

#include <array>
#include <vector>

#include "classes.h"
#include "convert.h"
#include "explain/bank_score.h"
#include "explain/sobol.h"
#include "guard.h"
#include "py_ref.h"

namespace tq::py {

namespace {

const TableBank& bank_of(PyObject* self) { return table_bank_of(self)->bank; }

PyObject* table_bank_sobol(PyObject* self, PyObject*) {
  return call_guarded([&]() -> PyObject* {
    const std::vector<SobolShare> shares = sobol_shares(bank_of(self));
    // The list is made at its final length, and each slot is filled below with PyList_SetItem,
    // which steals the item's reference.
    PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(shares.size()))));
    for (std::size_t i = 0; i < shares.size(); ++i) {
      const FeatureSet& set = shares[i].feature_set;
      PyRef ids = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(set.size()))));
      for (std::size_t k = 0; k < set.size(); ++k) {
        // The new integer goes straight into the list, which steals it, so no PyRef holds it.
        PyList_SetItem(ids.get(), static_cast<Py_ssize_t>(k), check(PyLong_FromUnsignedLong(set[k])));
      }
      PyRef share = PyRef::steal(check(PyFloat_FromDouble(shares[i].share)));
      // PyTuple_Pack adds its own references to ids and share, so both PyRefs still drop theirs at
      // the end of this iteration; the tuple itself is stolen by the list.
      PyObject* row = check(PyTuple_Pack(2, ids.get(), share.get()));
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), row);
    }
    // release passes the list's reference to the caller instead of dropping it with the PyRef.
    return list.release();
  });
}

PyObject* table_bank_score_cells(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> kParams = {"cells"};
    // A single parameter named "cells", which may be given by position or by keyword.
    const auto a = bind_arguments("score_cells", args, kwargs, kParams, 1);
    const std::vector<uint32_t> cells = arg(a[0], "cells", to_u32_list);
    const TableBank& bank = bank_of(self);
    // The cells are checked against the bank before score_point reads them, so a wrong cell list
    // raises instead of being scored.
    check_point_cells(bank, cells);
    return check(PyFloat_FromDouble(score_point(bank, cells)));
  });
}

PyObject* table_bank_get_f0(PyObject* self, void*) {
  return call_guarded([&]() -> PyObject* { return check(PyFloat_FromDouble(bank_of(self).intercept)); });
}

PyObject* table_bank_get_n_tables(PyObject* self, void*) {
  return call_guarded([&]() -> PyObject* { return check(PyLong_FromSize_t(bank_of(self).n_tables())); });
}

PyMethodDef table_bank_methods[] = {
    {"sobol", table_bank_sobol, METH_NOARGS,
     "sobol($self)\n--\n\n"
     "Sobol variance shares, one (list of raw feature ids, share) pair per table, largest share first."},
    {"score_cells", TQ_KEYWORD_METHOD(table_bank_score_cells), METH_VARARGS | METH_KEYWORDS,
     "score_cells($self, cells)\n--\n\n"
     "The bank's score (f0 plus every table's value) at `cells`, one merged cell per raw feature id."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef table_bank_getset[] = {
    {"f0", table_bank_get_f0, nullptr, "The bank's intercept.", nullptr},
    {"n_tables", table_bank_get_n_tables, nullptr, "Number of raw tables plus factored tables.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyMethodDef* table_bank_method_table() { return table_bank_methods; }
PyGetSetDef* table_bank_getset_table() { return table_bank_getset; }

}  // namespace tq::py
