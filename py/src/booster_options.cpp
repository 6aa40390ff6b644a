#include "booster_options.h"

#include <array>
#include <type_traits>

#include "convert.h"

namespace tq::py {

const char* const kBoosterDoc =
    "_Booster(n_trees=1000, learning_rate=0.05, lambda_=1.0, l1_leaf=0.0, min_split_gain=0.0, "
    "max_delta_step=None, max_bin=254, objective=None, tweedie_rho=1.5, min_data_in_leaf=0, "
    "min_sum_hessian_in_leaf=0.0, min_weight_sum_in_leaf=0.0, path_smooth=0.0, subsample=None, "
    "colsample_bytree=1.0, learning_rate_decay=0.0, validation_fraction=None, early_stopping_rounds=50, "
    "leaf_refine_steps=0, leaf_refine_backtracks=4, mvs_min_rows=1, hist_precision=None, n_bags=0, "
    "bag_subsample=1.0, ridge_refit_l2=None, ridge_refit_max_iter=5, nesterov=False, dart_drop_rate=None, "
    "random_strength=0.0, reanchor=False, max_interaction_order=3, cat_smooth=None, cat_target=None, "
    "cat_leakage=None, cat_n_perms=1, cat_k=5, cat_min_data_per_group=10.0, cell_refit_base=None, "
    "cell_refit_gamma=2.0, seed=0, n_jobs=None)\n"
    "--\n"
    "\n"
    "Low-level Python booster wrapper.";

namespace {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

constexpr std::array<const char*, 41> kParams = {
    "n_trees",
    "learning_rate",
    "lambda_",
    "l1_leaf",
    "min_split_gain",
    "max_delta_step",
    "max_bin",
    "objective",
    "tweedie_rho",
    "min_data_in_leaf",
    "min_sum_hessian_in_leaf",
    "min_weight_sum_in_leaf",
    "path_smooth",
    "subsample",
    "colsample_bytree",
    "learning_rate_decay",
    "validation_fraction",
    "early_stopping_rounds",
    "leaf_refine_steps",
    "leaf_refine_backtracks",
    "mvs_min_rows",
    "hist_precision",
    "n_bags",
    "bag_subsample",
    "ridge_refit_l2",
    "ridge_refit_max_iter",
    "nesterov",
    "dart_drop_rate",
    "random_strength",
    "reanchor",
    "max_interaction_order",
    "cat_smooth",
    "cat_target",
    "cat_leakage",
    "cat_n_perms",
    "cat_k",
    "cat_min_data_per_group",
    "cell_refit_base",
    "cell_refit_gamma",
    "seed",
    "n_jobs",
};

}  // namespace

BoosterOptions parse_booster_options(PyObject* args, PyObject* kwargs) {
  const auto a = bind_arguments("_Booster", args, kwargs, kParams);
  BoosterOptions o;
  std::size_t i = 0;
  // Converts the next parameter in signature order; absent keeps the
  // member's default.
  auto next = [&](auto& field, auto conv) {
    using Field = std::remove_reference_t<decltype(field)>;
    const std::size_t k = i++;
    if constexpr (is_optional<Field>::value) {
      field = optional_arg(a[k], kParams[k], conv);
    } else {
      field = arg_or(a[k], kParams[k], conv, field);
    }
  };
  next(o.n_trees, to_u32);
  next(o.learning_rate, to_f32);
  next(o.lambda, to_f32);
  next(o.l1_leaf, to_f32);
  next(o.min_split_gain, to_f32);
  next(o.max_delta_step, to_f32);
  next(o.max_bin, to_u8);
  next(o.objective, to_str);
  next(o.tweedie_rho, to_f32);
  next(o.min_data_in_leaf, to_u32);
  next(o.min_sum_hessian_in_leaf, to_f32);
  next(o.min_weight_sum_in_leaf, to_f32);
  next(o.path_smooth, to_f32);
  next(o.subsample, to_f32);
  next(o.colsample_bytree, to_f32);
  next(o.learning_rate_decay, to_f32);
  next(o.validation_fraction, to_f32);
  next(o.early_stopping_rounds, to_u32);
  next(o.leaf_refine_steps, to_u8);
  next(o.leaf_refine_backtracks, to_u8);
  next(o.mvs_min_rows, to_u32);
  next(o.hist_precision, to_str);
  next(o.n_bags, to_u16);
  next(o.bag_subsample, to_f32);
  next(o.ridge_refit_l2, to_f32);
  next(o.ridge_refit_max_iter, to_u8);
  next(o.nesterov, to_bool);
  next(o.dart_drop_rate, to_f32);
  next(o.random_strength, to_f32);
  next(o.reanchor, to_bool);
  next(o.max_interaction_order, to_u8);
  next(o.cat_smooth, to_f32);
  next(o.cat_target, to_str);
  next(o.cat_leakage, to_str);
  next(o.cat_n_perms, to_u32);
  next(o.cat_k, to_u32);
  next(o.cat_min_data_per_group, to_f32);
  next(o.cell_refit_base, to_f64);
  next(o.cell_refit_gamma, to_f64);
  next(o.seed, to_u64);
  next(o.n_jobs, to_usize);
  if (i != kParams.size()) throw PendingError::internal_error("_Booster options out of step with the signature");
  return o;
}

}  // namespace tq::py
