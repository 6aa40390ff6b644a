/*
 * Implements _MultiClassModel.tables. The Python-facing body parses the tables options and takes a
 * shared hold on the native model, both with the lock held. It then hands them to the detached
 * worker. That worker releases the lock and builds one serving matrix against the first class. It
 * explains each class in turn on the worker pool and writes every class's rating export into one
 * document keyed by class label. The resulting text becomes a str only once the detached call has
 * returned.
 */
#include "multiclass_tables.h"

#include <algorithm>
#include <utility>

#include "classes.h"
#include "explain/explain_model.h"
#include "explain/multiclass_export.h"
#include "fit.h"
#include "gil.h"
#include "guard.h"
#include "marshal.h"
#include "util/core_error.h"

namespace tq::py {

std::string multiclass_tables_detached(std::shared_ptr<const MultiClassModel> model, ExplainInput input,
                                       const RefMeasure& measure, const OverflowPolicy& policy,
                                       const std::optional<RatingBasis>& basis) {
  // Everything inside this lambda runs with the interpreter lock released; `text` is filled on the
  // pool and handed back when the pool work ends.
  return without_gil([&] {
    std::string text;
    run_on_pool(std::nullopt, 0, [&] {
      const MultiClassModel& m = *model;
      // Checked first because the serving matrix is built against classes[0], and every class is
      // then explained from that same matrix.
      if (m.classes.empty()) throw_internal("multiclass model has no classes");
      const BinnedMatrix matrix = serve_explain_input(m.classes[0], input);
      // Each class's export is written as soon as it is made, and its tables
      // dropped, before the next class is explained.
      MulticlassExportText doc;
      // Classes and labels pair by index, up to the shorter list: 3 classes with 2 labels export
      // classes 0 and 1 only.
      const std::size_t n = std::min(m.classes.size(), m.class_labels.size());
      for (std::size_t i = 0; i < n; ++i) {
        const Model& c = m.classes[i];
        const TableBank bank = explain_model(c, matrix, measure, policy);
        const RatingExport e =
            rating_basis_export(bank, c.link, c.mode, c.schema, c.provenance, basis ? &*basis : nullptr);
        doc.add(m.class_labels[i], e);
      }
      text = doc.join();
    });
    // Releasing the hold here, still inside the lock-free section, means that a last owner frees
    // the model without the interpreter lock held.
    model.reset();
    return text;
  });
}

PyObject* multiclass_tables_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    TablesArguments t = tables_arguments(args, kwargs);
    std::shared_ptr<const MultiClassModel> model = multiclass_model_of(self);
    const std::string text =
        multiclass_tables_detached(std::move(model), std::move(t.input), t.measure, t.policy, t.basis);
    return text_to_str(text);
  });
}

}  // namespace tq::py
