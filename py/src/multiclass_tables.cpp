#include "multiclass_tables.h"

#include <algorithm>
#include <new>
#include <utility>

#include "classes.h"
#include "errors.h"
#include "explain/explain_model.h"
#include "explain/rating_doc.h"
#include "fit.h"
#include "gil.h"
#include "guard.h"
#include "marshal.h"
#include "util/core_error.h"
#include "util/json_value.h"

namespace tq::py {

namespace {

// The object's pretty text, written once into a buffer that starts with
// room for 128 bytes.
std::string write_tables_object(const JsonValue& object) {
  try {
    return json_text(object);
  } catch (const std::bad_alloc&) {
    throw_serialization("could not serialize multiclass tables JSON: {}", "out of memory while writing the document");
  } catch (const CoreError& err) {
    throw_serialization("could not serialize multiclass tables JSON: {}", err.display());
  }
}

}  // namespace

std::string multiclass_tables_detached(std::shared_ptr<const MultiClassModel> model, ExplainInput input,
                                       const RefMeasure& measure, const OverflowPolicy& policy,
                                       const std::optional<RatingBasis>& basis) {
  return without_gil([&] {
    std::string text;
    run_on_pool(std::nullopt, 0, [&] {
      const MultiClassModel& m = *model;
      if (m.classes.empty()) throw_internal("multiclass model has no classes");
      const BinnedMatrix matrix = serve_explain_input(m.classes[0], input);
      // Members stay in key byte order as they are set; setting a key again
      // replaces its value in place.
      JsonValue object = JsonValue::object();
      const std::size_t n = std::min(m.classes.size(), m.class_labels.size());
      for (std::size_t i = 0; i < n; ++i) {
        const Model& c = m.classes[i];
        JsonValue value;
        {
          const TableBank bank = explain_model(c, matrix, measure, policy);
          const RatingExport e =
              rating_basis_export(bank, c.link, c.mode, c.schema, c.provenance, basis ? &*basis : nullptr);
          value = rating_export_to_value(e);
        }
        object.set(m.class_labels[i], std::move(value));
      }
      text = write_tables_object(object);
    });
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
