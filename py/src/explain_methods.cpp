/*
 * Implements the explain and tables methods. Arguments are bound and converted with the
 * interpreter lock held. without_gil then releases the lock while explain_detached builds the
 * serving matrix and decomposes the model on the shared worker pool. explain_to_bank packages the
 * resulting table bank for a _TableBank. model_tables_detached instead exports the bank against an
 * optional rating basis and serializes it to text, which becomes a Python str only after the lock
 * is back. Both paths drop their model reference inside the released section. The x array stays
 * alive in the method's frame because the input may be a view of it.
 */
#include "explain_methods.h"

#include <array>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "classes.h"
#include "convert.h"
#include "explain/explain_model.h"
#include "explain/overflow_policy.h"
#include "explain/rating_doc.h"
#include "explain/ref_measure.h"
#include "fit.h"
#include "gil.h"
#include "guard.h"
#include "marshal.h"
#include "table_bank.h"

namespace tq::py {

namespace {

// No job count is passed, so run_on_pool sends the body to the shared pool and the value count 0
// is never read. The body returns nothing, so the bank is emplaced into an optional inside it and
// moved out once the pool returns.
TableBank explain_detached(const Model& model, ExplainInput input, const RefMeasure& measure,
                           const OverflowPolicy& policy) {
  // The checks run their sweeps on the process-wide pool, whose threads
  // start, if they have not yet, before the work, as for a fit.
  std::optional<TableBank> bank;
  run_on_pool(std::nullopt, 0, [&] {
    // This consumes the input: its columns and cat_x are moved into the serving matrix.
    const BinnedMatrix matrix = serve_explain_input(model, input);
    bank.emplace(explain_model(model, matrix, measure, policy));
  });
  return std::move(*bank);
}

// The model is taken by value so that its reset inside the released section drops this call's
// reference before the bank is wrapped.
std::shared_ptr<const TableBankData> explain_to_bank(std::shared_ptr<const Model> model, ExplainInput input,
                                                     const RefMeasure& measure, const OverflowPolicy& policy) {
  return without_gil([&] {
    TableBank bank = explain_detached(*model, std::move(input), measure, policy);
    model.reset();
    try {
      // An allocation failure here is rethrown as the core error allocation_failed("table bank"),
      // so it reaches Python through the core error mapping rather than as a bare std::bad_alloc.
      return std::make_shared<const TableBankData>(TableBankData{std::move(bank)});
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("table bank");
    }
  });
}

// The export reads link, mode, schema and provenance from the model, so the bank and export live
// in an inner block that ends before model.reset(). Only the text leaves the block. An absent
// basis is passed to the export as a null pointer.
std::string model_tables_detached(std::shared_ptr<const Model> model, ExplainInput input, const RefMeasure& measure,
                                  const std::optional<RatingBasis>& basis, const OverflowPolicy& policy) {
  return without_gil([&] {
    std::string text;
    {
      const TableBank bank = explain_detached(*model, std::move(input), measure, policy);
      const RatingExport e = rating_basis_export(bank, model->link, model->mode, model->schema, model->provenance,
                                                 basis ? &*basis : nullptr);
      text = serialize_rating_export(e);
    }
    model.reset();
    return text;
  });
}

}  // namespace

// When row_major_x yields a view, x is left with the caller and the columns stay empty. Otherwise
// x is moved into marshal_x_columns and copied.
ExplainInput explain_input(Float32Array& x, std::optional<LabelColumns> cat_x) {
  const std::size_t n_rows = x_row_count(x);
  if (std::optional<RowMajorX> view = row_major_x(x)) return ExplainInput{n_rows, {}, std::move(cat_x), view};
  return ExplainInput{n_rows, marshal_x_columns(std::move(x)), std::move(cat_x), std::nullopt};
}

// The row-major path is taken exactly when explain_input found a view; both paths move cat_x out
// of the input.
BinnedMatrix serve_explain_input(const Model& model, ExplainInput& input) {
  if (input.x_rows) return prepare_serve_matrix_row_major(model, *input.x_rows, std::move(input.cat_x));
  return prepare_serve_matrix(model, input.n_rows, std::move(input.columns), std::move(input.cat_x));
}

// An absent text never reaches the parser; a present one, even empty, is parsed in full.
std::optional<RatingBasis> parse_rating_basis_json(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return deserialize_rating_basis(*text);
}

// Conversion runs in parameter order, then the input is built, then the model is fetched, then
// ref_measure and overflow are parsed, so the first failing step is the error raised. laplace
// defaults to 1.0. x stays alive in this frame for the whole call, which a view held in the input
// needs.
PyObject* model_explain_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 5> kParams = {"x", "ref_measure", "laplace", "cat_x", "overflow"};
    const auto a = bind_arguments("explain", args, kwargs, kParams, 1);
    Float32Array x = arg(a[0], "x", to_f32_array_2d);
    const std::optional<std::string_view> ref_measure = optional_arg(a[1], "ref_measure", to_str_view);
    const float laplace = arg_or(a[2], "laplace", to_f32, 1.0f);
    std::optional<LabelColumns> cat_x = optional_arg(a[3], "cat_x", to_str_columns);
    const std::optional<std::string_view> overflow = optional_arg(a[4], "overflow", to_str_view);
    ExplainInput input = explain_input(x, std::move(cat_x));
    std::shared_ptr<const Model> model = model_of(self);
    const RefMeasure measure = parse_ref_measure(ref_measure, laplace);
    const OverflowPolicy policy = parse_overflow_policy(overflow);
    // The lock is released only inside explain_to_bank; wrap_table_bank runs after it is taken
    // back.
    return wrap_table_bank(explain_to_bank(std::move(model), std::move(input), measure, policy));
  });
}

// The returned struct takes x over after the input was built from it, so that the struct keeps
// alive the array that input.x_rows reads.
TablesArguments tables_arguments(PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 6> kParams = {"x",          "ref_measure", "laplace",
                                                         "basis_json", "cat_x",       "overflow"};
  const auto a = bind_arguments("tables", args, kwargs, kParams, 1);
  Float32Array x = arg(a[0], "x", to_f32_array_2d);
  const std::optional<std::string_view> ref_measure = optional_arg(a[1], "ref_measure", to_str_view);
  const float laplace = arg_or(a[2], "laplace", to_f32, 1.0f);
  const std::optional<std::string_view> basis_json = optional_arg(a[3], "basis_json", to_str_view);
  std::optional<LabelColumns> cat_x = optional_arg(a[4], "cat_x", to_str_columns);
  const std::optional<std::string_view> overflow = optional_arg(a[5], "overflow", to_str_view);
  ExplainInput input = explain_input(x, std::move(cat_x));
  RefMeasure measure = parse_ref_measure(ref_measure, laplace);
  std::optional<RatingBasis> basis = parse_rating_basis_json(basis_json);
  const OverflowPolicy policy = parse_overflow_policy(overflow);
  return TablesArguments{std::move(x), std::move(input), measure, std::move(basis), policy};
}

// The text is produced with the lock released; text_to_str builds the str with the lock held. t
// keeps x alive until then.
PyObject* model_tables_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    TablesArguments t = tables_arguments(args, kwargs);
    std::shared_ptr<const Model> model = model_of(self);
    const std::string text = model_tables_detached(std::move(model), std::move(t.input), t.measure, t.basis, t.policy);
    return text_to_str(text);
  });
}

}  // namespace tq::py
