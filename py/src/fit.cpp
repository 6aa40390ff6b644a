#include "fit.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <span>
#include <utility>

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include "classes.h"
#include "convert.h"
#include "data/dataset.h"
#include "boost/boost.h"
#include "model/validate.h"
#include "gil.h"
#include "guard.h"
#include "loss/make_loss.h"
#include "util/fmt.h"

namespace tq::py {

const char kBoosterFitDoc[] =
    "fit($self, x, y, weight=None, exposure=None, feature_names=None, class_labels=None, monotone=None, "
    "cat_x=None)\n--\n\n";

namespace {

constexpr std::size_t kMaxPoolThreads = 65535;

template <class T>
void free_vector(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

std::optional<std::span<const float>> optional_span(const std::optional<std::vector<float>>& v) {
  if (!v) return std::nullopt;
  return std::span<const float>(*v);
}

// Loss, dataset and engine: the part of a fit that runs on its pool.
Model train(const BoosterConfig& config, FitInputs& in, const MonotoneMap& monotone) {
  const std::unique_ptr<Loss> loss = make_loss(config.objective, config.tweedie_rho);

  FitSpec spec;
  spec.interaction = config.interaction;
  spec.loss = loss.get();
  spec.weight = optional_span(in.weight);
  spec.exposure = optional_span(in.exposure);
  spec.monotone = monotone;
  spec.credibility = config.credibility;
  spec.seed = config.seed;

  if (!in.cat_x) {
    BinnedMatrix matrix;
    {
      std::vector<std::span<const float>> columns(in.x.begin(), in.x.end());
      matrix = build_train_dataset(columns, spec.weight, config.binning, config.seed);
    }
    // The engine reads only the binned codes.
    free_vector(in.x);
    return fit_model_unchecked(config.params, matrix, in.y, spec);
  }

  CategoricalTrainingData data;
  {
    const std::vector<NumericColumn> numeric = number_numeric_columns(in.x);
    const std::vector<CategoricalColumn> categorical =
        number_categorical_columns(*in.cat_x, in.x.size(), config.ts_config);
    data = build_train_dataset_categorical(numeric, categorical, in.y, spec.weight, spec.exposure, config.binning,
                                           config.seed);
  }
  free_vector(in.x);
  free_vector(*in.cat_x);
  free_vector(data.full_matrix.data);
  return fit_model(config.params, data.train_matrix, in.y, spec, std::move(data.encoders));
}

}  // namespace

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

void run_on_pool(std::optional<std::size_t> n_jobs, const std::function<void()>& body) {
  if (!n_jobs) {
    body();
    return;
  }
  // The calling thread takes the pool's one slot reserved for it, so the
  // fit runs on n_jobs threads of this pool and none of the process-wide
  // one. The thread library never runs more threads at once than the
  // machine's concurrency (and warns on stderr when asked to), so larger
  // requests are capped there; results do not depend on the count.
  const std::size_t machine = static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
  const int threads = static_cast<int>(std::min({*n_jobs, kMaxPoolThreads, machine}));
  std::unique_ptr<tbb::task_arena> pool;
  try {
    pool = std::make_unique<tbb::task_arena>(threads, 1);
    pool->initialize();
  } catch (const std::exception& e) {
    throw_config("could not build the worker pool: {}", e.what());
  }
  struct Shutdown {
    tbb::task_arena& pool;
    ~Shutdown() { pool.terminate(); }
  } shutdown{*pool};
  pool->execute(body);
}

Model run_fit(const BoosterConfig& config, FitInputs in) {
  const std::size_t n_features = in.x.size() + (in.cat_x ? in.cat_x->size() : 0);
  const MonotoneMap monotone = parse_monotone(in.monotone, n_features);
  if (in.cat_x && config.params.validation_fraction &&
      config.ts_config.leakage.tag != LeakageScheme::Tag::KFold) {
    throw_config(
        "validation_fraction with native categoricals is only leakage-free under cat_leakage='kfold' (the "
        "default); 'ordered'/'loo' are not yet supported with internal early stopping \u2014 use 'kfold' or an "
        "external validation split");
  }

  std::optional<Model> trained;
  run_on_pool(config.n_jobs, [&]() { trained.emplace(train(config, in, monotone)); });
  Model model = std::move(*trained);

  if (in.feature_names) {
    const std::size_t have = model.schema.feature_names.size();
    if (in.feature_names->size() != have) {
      throw_shape("feature_names len {} != n_features {}", in.feature_names->size(), have);
    }
    model.schema.feature_names = std::move(*in.feature_names);
  }
  model.schema.class_labels = std::move(in.class_labels);
  validate_model(model);
  return model;
}

namespace {

std::shared_ptr<const Model> fit_impl(const BoosterConfig& booster, Float32Array x, Float32Array y,
                                      std::optional<Float32Array> weight, std::optional<Float32Array> exposure,
                                      FitInputs lists) {
  FitInputs in = std::move(lists);
  in.x = marshal_x_columns(std::move(x));
  if (in.x.empty() && (!in.cat_x || in.cat_x->empty())) {
    throw_invalid_input("x must contain at least one feature (numeric or categorical)");
  }
  in.y = marshal_vector_f32(std::move(y), "y");
  if (weight) in.weight = marshal_vector_f32(std::move(*weight), "weight");
  if (exposure) in.exposure = marshal_vector_f32(std::move(*exposure), "exposure");
  const BoosterConfig config = booster;
  Model model = without_gil([&]() { return run_fit(config, std::move(in)); });
  return std::make_shared<const Model>(std::move(model));
}

}  // namespace

PyObject* booster_fit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 8> kParams = {
        "x", "y", "weight", "exposure", "feature_names", "class_labels", "monotone", "cat_x"};
    const auto a = bind_arguments("fit", args, kwargs, kParams, 2);
    Float32Array x = arg(a[0], "x", to_f32_array_2d);
    Float32Array y = arg(a[1], "y", to_f32_array_1d);
    std::optional<Float32Array> weight = optional_arg(a[2], "weight", to_f32_array_1d);
    std::optional<Float32Array> exposure = optional_arg(a[3], "exposure", to_f32_array_1d);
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
