/*
 * Implements _Booster.fit. booster_fit converts the arguments with the interpreter lock held.
 * fit_impl then takes x as a row-major view or as copied columns, marshals y, weight and exposure,
 * and calls run_fit with the lock released. run_fit checks the monotone constraints and the
 * categorical early-stopping rule, sizes a pool from the fit's value count and trains on that
 * pool. It then applies feature names and class labels and validates the model. run_on_pool also
 * serves the explain methods, which pass no job count and so use the shared pool.
 */
#include "fit.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include "boost/boost.h"
#include "classes.h"
#include "convert.h"
#include "data/dataset.h"
#include "gil.h"
#include "guard.h"
#include "loss/make_loss.h"
#include "model/validate.h"
#include "util/fmt.h"
#include "util/parallel.h"
#include "util/thread_pool.h"

namespace tq::py {

// The docstring carries only the signature header; the text after "--" is empty.
const char kBoosterFitDoc[] =
    "fit($self, x, y, weight=None, exposure=None, feature_names=None, class_labels=None, monotone=None, "
    "cat_x=None)\n--\n\n";

namespace {

// Upper bound on the threads of a fit's own pool, whatever n_jobs asks for.
constexpr std::size_t kMaxPoolThreads = 65535;
// The values of a fit (fit_values) per thread of its own pool. Starting a
// thread costs more than a fit of 1,000 rows x 5 features gains from it,
// which so runs alone; one of 1,000 x 20 runs on up to 4 threads.
constexpr std::uint64_t kValuesPerThread = 6144;

// The span points into the vector's storage, so spec.weight and spec.exposure stay valid only
// while in.weight and in.exposure are unchanged.
std::optional<std::span<const float>> optional_span(const std::optional<std::vector<float>>& v) {
  if (!v) return std::nullopt;
  return std::span<const float>(*v);
}

// Loss, dataset and engine: the part of a fit that runs on its pool.
Model train(const BoosterConfig& config, FitInputs& in, const MonotoneMap& monotone) {
  // spec.loss only borrows this pointer; the unique_ptr keeps the loss alive until train returns,
  // past the engine call.
  const std::unique_ptr<Loss> loss = make_loss(config.objective, config.tweedie_rho);

  FitSpec spec;
  spec.interaction = config.interaction;
  spec.loss = loss.get();
  spec.weight = optional_span(in.weight);
  spec.exposure = optional_span(in.exposure);
  spec.monotone = monotone;
  spec.credibility = config.credibility;
  spec.seed = config.seed;

  // Without categorical columns the numeric-only matrix is built. That path passes neither y nor
  // exposure to the dataset builder.
  if (!in.cat_x) {
    BinnedMatrix matrix = numeric_training_matrix(in.x, in.x_rows, spec.weight, config);
    // The engine reads only the binned codes.
    free_vector(in.x);
    return fit_model_unchecked(config.params, matrix, in.y, spec);
  }

  // The categorical builder also receives y, weight and exposure. Both x and cat_x are freed once
  // it returns, since only the built data is used afterwards.
  CategoricalTrainingData data =
      categorical_training_data(in.x, in.x_rows, *in.cat_x, in.y, spec.weight, spec.exposure, config);
  free_vector(in.x);
  free_vector(*in.cat_x);
  // Unlike the numeric path, this fit receives the encoders built with the categorical data.
  return fit_model(config.params, data.train_matrix, in.y, spec, std::move(data.encoders));
}

}  // namespace

// Returns the numeric column count. With a view, x is left untouched, and fit_impl's x parameter
// keeps the array alive until the released work ends; otherwise x is moved into columns.
std::size_t take_fit_x(Float32Array& x, FloatColumns& columns, std::optional<RowMajorX>& x_rows) {
  x_rows = row_major_x(x);
  if (x_rows) return x_rows->n_cols;
  columns = marshal_x_columns(std::move(x));
  return columns.size();
}

// The row-major builder reads the raw values with their dimensions. The column path wraps each
// column in a span, which views the column without copying it.
BinnedMatrix numeric_training_matrix(const FloatColumns& columns, const std::optional<RowMajorX>& x_rows,
                                     OptionalColumn weights, const BoosterConfig& config) {
  if (x_rows) {
    return build_train_dataset_row_major(x_rows->values, x_rows->n_rows, x_rows->n_cols, weights, config.binning,
                                         config.seed);
  }
  std::vector<std::span<const float>> spans(columns.begin(), columns.end());
  return build_train_dataset(spans, weights, config.binning, config.seed);
}

// Both paths number the categorical columns given the numeric column count and pass
// FullMatrix::kSkip. Only the row-major path calls check_numeric_column_count first, since
// numbering the numeric columns is left to the builder there.
CategoricalTrainingData categorical_training_data(const FloatColumns& columns, const std::optional<RowMajorX>& x_rows,
                                                  const LabelColumns& cat_x, std::span<const float> y,
                                                  OptionalColumn weights, OptionalColumn exposure,
                                                  const BoosterConfig& config) {
  if (x_rows) {
    check_numeric_column_count(x_rows->n_cols);
    const std::vector<CategoricalColumn> categorical =
        number_categorical_columns(cat_x, x_rows->n_cols, config.ts_config);
    return build_train_dataset_categorical_row_major(x_rows->values, x_rows->n_rows, x_rows->n_cols, categorical, y,
                                                     weights, exposure, config.binning, config.seed, FullMatrix::kSkip);
  }
  const std::vector<NumericColumn> numeric = number_numeric_columns(columns);
  const std::vector<CategoricalColumn> categorical =
      number_categorical_columns(cat_x, columns.size(), config.ts_config);
  return build_train_dataset_categorical(numeric, categorical, y, weights, exposure, config.binning, config.seed,
                                         FullMatrix::kSkip);
}

// The length must match all features, numeric plus categorical. Zeros are dropped and only 1 and
// -1 are stored, keyed "f{i}" with true for -1. For example, [0, 1, -1] gives {f1: false, f2:
// true}, and a 2 at index 0 fails with "monotone[0] must be -1, 0, or 1, got 2".
MonotoneMap parse_monotone(const std::optional<std::vector<int8_t>>& monotone, std::size_t n_features) {
  MonotoneMap map;
  if (!monotone) return map;
  if (monotone->size() != n_features) throw_shape("monotone len {} != n_features {}", monotone->size(), n_features);
  for (std::size_t i = 0; i < monotone->size(); ++i) {
    const int8_t v = (*monotone)[i];
    if (v == 0) continue;
    if (v != 1 && v != -1) throw_config("monotone[{}] must be -1, 0, or 1, got {}", i, v);
    map.emplace(fmt("f{}", i), v == -1);
  }
  return map;
}

namespace {

// InvalidConfig "could not build the worker pool: {}" with the reason.
CoreError pool_build_error(std::string_view reason) {
  // Passed to run_on_own_pool to build its error from a failure reason.
  return CoreError::invalid_config(fmt("could not build the worker pool: {}", reason));
}

}  // namespace

// The product is taken in doubles so that it cannot wrap, and n_bags 0 counts as 1. For example,
// 1,000,000 rows x 100 features x 10 bags gives 1e9. Results at or above 2^63 saturate to 2^63.
std::uint64_t fit_values(std::size_t n_rows, std::size_t n_features, std::size_t n_bags) {
  const double values = static_cast<double>(n_rows) * static_cast<double>(n_features) *
                        static_cast<double>(std::max<std::size_t>(n_bags, 1));
  return values >= 0x1p63 ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(values);
}

// With n_jobs the thread count is min(ceil(values / 6144), n_jobs, 65535), with the first term at
// least 1. For example, 20,000 values and n_jobs 8 give min(4, 8) = 4 threads.
void run_on_pool(std::optional<std::size_t> n_jobs, std::uint64_t values, const std::function<void()>& body) {
  if (!n_jobs) {
    run_on_shared_pool(body);
    return;
  }
  // Adding 6143 cannot overflow for counts from fit_values, which never exceeds 2^63.
  const std::uint64_t useful = std::max<std::uint64_t>(1, (values + kValuesPerThread - 1) / kValuesPerThread);
  const std::size_t threads =
      static_cast<std::size_t>(std::min<std::uint64_t>(useful, std::min(*n_jobs, kMaxPoolThreads)));
  run_on_own_pool(threads, body, &pool_build_error);
}

// Refuses only when all three hold: categorical columns are present, validation_fraction is set,
// and the leakage scheme is not KFold.
void refuse_categorical_early_stopping(const BoosterConfig& config, bool has_categorical) {
  if (has_categorical && config.params.validation_fraction &&
      config.ts_config.leakage.tag != LeakageScheme::Tag::KFold) {
    throw_config(
        "validation_fraction with native categoricals is only leakage-free under cat_leakage='kfold' (the "
        "default); 'ordered'/'loo' are not yet supported with internal early stopping \u2014 use 'kfold' or an "
        "external validation split");
  }
}

// An empty cat_x list counts as no categorical feature.
void require_some_feature(std::size_t n_x, const std::optional<LabelColumns>& cat_x) {
  if (n_x == 0 && (!cat_x || cat_x->empty())) {
    throw_invalid_input("x must contain at least one feature (numeric or categorical)");
  }
}

// Numeric count from the view when there is one, else from the columns, plus the categorical
// column count.
std::size_t fit_feature_count(const FloatColumns& x, const std::optional<RowMajorX>& x_rows,
                              const std::optional<LabelColumns>& cat_x) {
  return (x_rows ? x_rows->n_cols : x.size()) + (cat_x ? cat_x->size() : 0);
}

// The monotone check runs first, so its error wins over the categorical early-stopping refusal.
MonotoneMap check_fit_setup(const BoosterConfig& config, const FloatColumns& x, const std::optional<RowMajorX>& x_rows,
                            const std::optional<LabelColumns>& cat_x,
                            const std::optional<std::vector<int8_t>>& monotone) {
  MonotoneMap map = parse_monotone(monotone, fit_feature_count(x, x_rows, cat_x));
  refuse_categorical_early_stopping(config, cat_x.has_value());
  return map;
}

void check_feature_names(const std::vector<std::string>& names, std::size_t have) {
  if (names.size() != have) throw_shape("feature_names len {} != n_features {}", names.size(), have);
}

// Runs with the lock released. Feature names are checked against the trained schema's count, and
// validate_model runs last so that it sees the final names and labels. class_labels is moved in
// even when absent, replacing the schema's labels.
Model run_fit(const BoosterConfig& config, FitInputs in) {
  const MonotoneMap monotone = check_fit_setup(config, in.x, in.x_rows, in.cat_x, in.monotone);

  std::optional<Model> trained;
  // Only the OuterBag mode contributes a bag count; every other mode counts as one bag.
  const auto* bagged = std::get_if<fit_mode::OuterBag>(&config.params.mode);
  const std::uint64_t values =
      fit_values(in.y.size(), fit_feature_count(in.x, in.x_rows, in.cat_x), bagged ? bagged->n_bags : 1);
  run_on_pool(config.n_jobs, values, [&]() { trained.emplace(train(config, in, monotone)); });
  Model model = std::move(*trained);

  if (in.feature_names) {
    check_feature_names(*in.feature_names, model.schema.feature_names.size());
    model.schema.feature_names = std::move(*in.feature_names);
  }
  model.schema.class_labels = std::move(in.class_labels);
  validate_model(model);
  return model;
}

namespace {

// y, weight and exposure are marshalled with the lock held, and weight and exposure only when they
// were given. The booster config is copied before the lock is released, so the work reads that
// copy rather than the object behind booster_config_of.
std::shared_ptr<const Model> fit_impl(const BoosterConfig& booster, Float32Array x, Float32Array y,
                                      Float32Array weight, Float32Array exposure,
                                      FitInputs lists) {
  FitInputs in = std::move(lists);
  const std::size_t n_x = take_fit_x(x, in.x, in.x_rows);
  require_some_feature(n_x, in.cat_x);
  in.y = marshal_vector_f32(std::move(y), "y");
  if (weight) in.weight = marshal_vector_f32(std::move(weight), "weight");
  if (exposure) in.exposure = marshal_vector_f32(std::move(exposure), "exposure");
  const BoosterConfig config = booster;
  Model model = without_gil([&]() { return run_fit(config, std::move(in)); });
  return std::make_shared<const Model>(std::move(model));
}

}  // namespace

// Arguments are converted in parameter order and the first failure is raised. The model is wrapped
// after fit_impl has taken the lock back.
PyObject* booster_fit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 8> kParams = {
        "x", "y", "weight", "exposure", "feature_names", "class_labels", "monotone", "cat_x"};
    const auto a = bind_arguments("fit", args, kwargs, kParams, 2);
    Float32Array x = arg(a[0], "x", to_f32_array_2d);
    Float32Array y = arg(a[1], "y", to_f32_array_1d);
    Float32Array weight = optional_array_arg(a[2], "weight", to_f32_array_1d);
    Float32Array exposure = optional_array_arg(a[3], "exposure", to_f32_array_1d);
    FitInputs lists;
    lists.feature_names = optional_arg(a[4], "feature_names", to_str_list);
    lists.class_labels = optional_arg(a[5], "class_labels", to_str_list);
    lists.monotone = optional_arg(a[6], "monotone", to_i8_list);
    lists.cat_x = optional_arg(a[7], "cat_x", to_str_columns);
    std::shared_ptr<const Model> model = fit_impl(booster_config_of(self), std::move(x), std::move(y),
                                                  std::move(weight), std::move(exposure), std::move(lists));
    return wrap_model(std::move(model));
  });
}

}  // namespace tq::py
