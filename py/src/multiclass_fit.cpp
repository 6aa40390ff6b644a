/*
 * Trains a softmax multiclass model from Python arguments. booster_fit_multiclass binds and
 * converts the arguments into MulticlassFitInputs while the lock is held, then fit_multiclass_impl
 * releases the lock for run_fit_multiclass. That function checks the setup, trains on a pool
 * through train_multiclass, applies the feature names to every class model and validates the
 * result. train_multiclass builds either a numeric or a categorical training matrix, depending on
 * cat_x, and frees the raw inputs once they are binned.
 */
#include "multiclass_fit.h"

#include <array>
#include <memory>
#include <span>
#include <utility>

#include "boost/multiclass_loop.h"
#include "classes.h"
#include "convert.h"
#include "data/dataset.h"
#include "fit.h"
#include "gil.h"
#include "guard.h"
#include "loss/squared_error_loss.h"
#include "model/multiclass.h"

namespace tq::py {

// The `$self` signature line followed by "\n--\n\n" lets CPython use it as the method's
// __text_signature__.
const char kBoosterFitMulticlassDoc[] =
    "fit_multiclass($self, x, y, n_classes, class_labels, weight=None, feature_names=None, monotone=None, "
    "cat_x=None)\n--\n\n"
    "Fit a native-softmax (multinomial) multiclass model. `y` holds integer class labels in\n"
    "`0..n_classes`; `class_labels` are the human-readable labels. Returns a `_MultiClassModel`.\n"
    "`self.objective` is ignored (softmax is implied); exposure is not applicable and is not\n"
    "accepted here.";

namespace {

// Dataset and engine: the part of a fit that runs on its pool.
MultiClassModel train_multiclass(const BoosterConfig& config, MulticlassFitInputs& in, const MonotoneMap& monotone) {
  // The softmax loop computes its own gradients; the objective is not read.
  const SquaredErrorLoss loss;

  // spec borrows `loss` by pointer and `in.weight` through a span, so both must outlive the fit,
  // which ends inside this function.
  FitSpec spec;
  spec.interaction = config.interaction;
  spec.loss = &loss;
  if (in.weight) spec.weight = std::span<const float>(*in.weight);
  spec.monotone = monotone;
  spec.credibility = config.credibility;
  spec.seed = config.seed;

  // With no categorical columns, x alone is binned into the training matrix.
  if (!in.cat_x) {
    BinnedMatrix matrix = numeric_training_matrix(in.x, in.x_rows, spec.weight, config);
    // x is freed once the matrix is built, so the raw values and the binned copy are not both held
    // through training.
    free_vector(in.x);
    return fit_multiclass_unchecked(config.params, matrix, in.y, in.n_classes, in.class_labels, spec);
  }

  // Both x and the categorical columns are freed after binning, and the encoders built here move
  // into the model.
  CategoricalTrainingData data =
      categorical_training_data(in.x, in.x_rows, *in.cat_x, in.y, spec.weight, std::nullopt, config);
  free_vector(in.x);
  free_vector(*in.cat_x);
  return fit_multiclass_model(config.params, data.train_matrix, in.y, in.n_classes, in.class_labels, spec,
                              std::move(data.encoders));
}

std::shared_ptr<const MultiClassModel> fit_multiclass_impl(const BoosterConfig& booster, Float32Array x, Float32Array y,
                                                           Float32Array weight,
                                                           MulticlassFitInputs lists) {
  MulticlassFitInputs in = std::move(lists);
  // take_fit_x fills in.x or in.x_rows and returns the numeric feature count, which
  // require_some_feature weighs together with cat_x.
  const std::size_t n_x = take_fit_x(x, in.x, in.x_rows);
  require_some_feature(n_x, in.cat_x);
  in.y = marshal_vector_f32(std::move(y), "y");
  if (weight) in.weight = marshal_vector_f32(std::move(weight), "weight");
  // The lock-free fit reads this copy, so it does not depend on the booster's configuration
  // staying unchanged while the lock is released.
  const BoosterConfig config = booster;
  MultiClassModel model = without_gil([&]() { return run_fit_multiclass(config, std::move(in)); });
  return std::make_shared<const MultiClassModel>(std::move(model));
}

}  // namespace

// The setup is checked before anything runs on the pool, and the check also yields the monotone
// map the training uses.
MultiClassModel run_fit_multiclass(const BoosterConfig& config, MulticlassFitInputs in) {
  const MonotoneMap monotone = check_fit_setup(config, in.x, in.x_rows, in.cat_x, in.monotone);

  std::optional<MultiClassModel> trained;
  // The model is built inside the pooled callable into `trained`, which is read only after
  // run_on_pool returns.
  run_on_pool(config.n_jobs, fit_values(in.y.size(), fit_feature_count(in.x, in.x_rows, in.cat_x), 1),
              [&]() { trained.emplace(train_multiclass(config, in, monotone)); });
  MultiClassModel model = std::move(*trained);

  // Each class model's feature count is checked against the given names before the names replace
  // its own.
  if (in.feature_names) {
    for (Model& m : model.classes) {
      check_feature_names(*in.feature_names, m.schema.feature_names.size());
      m.schema.feature_names = *in.feature_names;
    }
  }
  // Validation comes last, so it sees the names as they were applied.
  validate_multiclass_model(model);
  return model;
}

PyObject* booster_fit_multiclass(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 8> kParams = {
        "x", "y", "n_classes", "class_labels", "weight", "feature_names", "monotone", "cat_x"};
    // The first four parameters (x, y, n_classes and class_labels) are required.
    const auto a = bind_arguments("fit_multiclass", args, kwargs, kParams, 4);
    Float32Array x = arg(a[0], "x", to_f32_array_2d);
    Float32Array y = arg(a[1], "y", to_f32_array_1d);
    MulticlassFitInputs lists;
    // n_classes arrives as an unsigned 64-bit value and is cast to size_t.
    lists.n_classes = static_cast<std::size_t>(arg(a[2], "n_classes", to_u64));
    lists.class_labels = arg(a[3], "class_labels", to_str_list);
    Float32Array weight = optional_array_arg(a[4], "weight", to_f32_array_1d);
    lists.feature_names = optional_arg(a[5], "feature_names", to_str_list);
    lists.monotone = optional_arg(a[6], "monotone", to_i8_list);
    lists.cat_x = optional_arg(a[7], "cat_x", to_str_columns);
    std::shared_ptr<const MultiClassModel> model =
        fit_multiclass_impl(booster_config_of(self), std::move(x), std::move(y), std::move(weight), std::move(lists));
    return wrap_multiclass_model(std::move(model));
  });
}

}  // namespace tq::py
