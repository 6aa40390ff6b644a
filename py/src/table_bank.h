#pragma once
// _TableBank: the table bank of one explanation, held whole and never changed
// after it is made. Its methods read it with the interpreter lock held:
// sobol() (the Sobol shares as (list of raw ids, share) pairs, largest first),
// score_cells(cells) (the bank's score at one merged cell per raw feature),
// and the properties f0 and n_tables.
#include <Python.h>

#include "explain/table_bank.h"

namespace tq::py {

struct TableBankData {
  tq::TableBank bank;
};

// Null-terminated tables for the type's Py_tp_methods and Py_tp_getset
// slots; they live for the life of the process.
PyMethodDef* table_bank_method_table();
PyGetSetDef* table_bank_getset_table();

}  // namespace tq::py
