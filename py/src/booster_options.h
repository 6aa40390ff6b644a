#pragma once
// The 41 constructor options of _Booster, converted to their native types.
//
// TQ_BOOSTER_OPTIONS is the one list of the options, in signature order (the
// order of the positional indices and of conversion). Each row gives
//   X(field, keyword, type, converter, default, signature text)
// field: the BoosterOptions member; keyword: the Python parameter name;
// type: the member's type (std::optional<...> for the options whose default
// is None; None is then taken as absent); converter: the function of
// convert.h that turns the Python object into the type (or the optional's
// value type); default: the value an absent option takes, read from the
// engine record that has the same default where one has it; signature
// text: the default as the text signature writes it. The member
// declarations, the keyword list, the conversion and the signature are all
// expanded from the list, and every signature text is checked at compile
// time to denote its default.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "boost/boost_params.h"
#include "grid/grid.h"
#include "model/model.h"
#include "split/grow_config.h"

#define TQ_BOOSTER_OPTIONS(X)                                                                                          \
  X(n_trees, "n_trees", uint32_t, to_u32, BoostParams{}.n_trees, "1000")                                               \
  X(learning_rate, "learning_rate", float, to_f32, BoostParams{}.learning_rate, "0.05")                                \
  X(lambda, "lambda_", float, to_f32, BoostParams{}.lambda, "1.0")                                                     \
  X(l1_leaf, "l1_leaf", float, to_f32, BoostParams{}.l1_leaf, "0.0")                                                   \
  X(min_split_gain, "min_split_gain", float, to_f32, BoostParams{}.min_split_gain, "0.0")                              \
  X(max_delta_step, "max_delta_step", std::optional<float>, to_f32, BoostParams{}.max_delta_step, "None")              \
  X(max_bin, "max_bin", uint8_t, to_u8, BinningConfig{}.max_bin, "254")                                                \
  X(objective, "objective", std::optional<std::string>, to_str, std::nullopt, "None")                                  \
  X(tweedie_rho, "tweedie_rho", float, to_f32, 1.5f, "1.5")                                                            \
  X(min_data_in_leaf, "min_data_in_leaf", uint32_t, to_u32, CredibilityFloor{}.min_data_in_leaf, "0")                  \
  X(min_sum_hessian_in_leaf, "min_sum_hessian_in_leaf", float, to_f32, CredibilityFloor{}.min_sum_hessian_in_leaf,     \
    "0.0")                                                                                                             \
  X(min_weight_sum_in_leaf, "min_weight_sum_in_leaf", float, to_f32, CredibilityFloor{}.min_weight_sum_in_leaf, "0.0") \
  X(path_smooth, "path_smooth", float, to_f32, CredibilityFloor{}.path_smooth, "0.0")                                  \
  X(subsample, "subsample", std::optional<float>, to_f32, std::nullopt, "None")                                        \
  X(colsample_bytree, "colsample_bytree", float, to_f32, BoostParams{}.colsample_bytree, "1.0")                        \
  X(learning_rate_decay, "learning_rate_decay", float, to_f32, BoostParams{}.learning_rate_decay, "0.0")               \
  X(validation_fraction, "validation_fraction", std::optional<float>, to_f32, BoostParams{}.validation_fraction,       \
    "None")                                                                                                            \
  X(early_stopping_rounds, "early_stopping_rounds", uint32_t, to_u32, BoostParams{}.early_stopping_rounds, "50")       \
  X(leaf_refine_steps, "leaf_refine_steps", uint8_t, to_u8, BoostParams{}.leaf_refine_steps, "0")                      \
  X(leaf_refine_backtracks, "leaf_refine_backtracks", uint8_t, to_u8, BoostParams{}.leaf_refine_backtracks, "4")       \
  X(mvs_min_rows, "mvs_min_rows", uint32_t, to_u32, MvsOptions{}.min_rows, "1")                                        \
  X(hist_precision, "hist_precision", std::optional<std::string>, to_str, std::nullopt, "None")                        \
  X(n_bags, "n_bags", uint16_t, to_u16, 0, "0")                                                                        \
  X(bag_subsample, "bag_subsample", float, to_f32, fit_mode::OuterBag{}.bag_subsample, "1.0")                          \
  X(ridge_refit_l2, "ridge_refit_l2", std::optional<float>, to_f32, std::nullopt, "None")                              \
  X(ridge_refit_max_iter, "ridge_refit_max_iter", uint8_t, to_u8, RidgeRefit{}.max_iter, "5")                          \
  X(nesterov, "nesterov", bool, to_bool, false, "False")                                                               \
  X(dart_drop_rate, "dart_drop_rate", std::optional<float>, to_f32, std::nullopt, "None")                              \
  X(random_strength, "random_strength", float, to_f32, BoostParams{}.random_strength, "0.0")                           \
  X(reanchor, "reanchor", bool, to_bool, BoostParams{}.reanchor, "False")                                              \
  X(max_interaction_order, "max_interaction_order", uint8_t, to_u8, InteractionOptions{}.max_order, "3")               \
  X(cat_smooth, "cat_smooth", std::optional<float>, to_f32, std::nullopt, "None")                                      \
  X(cat_target, "cat_target", std::optional<std::string>, to_str, std::nullopt, "None")                                \
  X(cat_leakage, "cat_leakage", std::optional<std::string>, to_str, std::nullopt, "None")                              \
  X(cat_n_perms, "cat_n_perms", uint32_t, to_u32, LeakageScheme{}.n_perms, "1")                                        \
  X(cat_k, "cat_k", uint32_t, to_u32, LeakageScheme{}.k, "5")                                                          \
  X(cat_min_data_per_group, "cat_min_data_per_group", float, to_f32, TsConfig{}.min_data_per_group, "10.0")            \
  X(cell_refit_base, "cell_refit_base", std::optional<double>, to_f64, std::nullopt, "None")                           \
  X(cell_refit_gamma, "cell_refit_gamma", double, to_f64, CellRefitOptions{}.gamma, "2.0")                             \
  X(seed, "seed", uint64_t, to_u64, 0, "0")                                                                            \
  X(n_jobs, "n_jobs", std::optional<std::size_t>, to_usize, std::nullopt, "None")

namespace tq::py {

// The default of every option, by field name, with the option's type.
namespace option_default {
#define TQ_OPTION_DEFAULT(field, keyword, type, converter, value, text) inline constexpr type field = value;
TQ_BOOSTER_OPTIONS(TQ_OPTION_DEFAULT)
#undef TQ_OPTION_DEFAULT
}  // namespace option_default

// One member per option; a default-constructed record holds every default.
struct BoosterOptions {
#define TQ_OPTION_MEMBER(field, keyword, type, converter, value, text) type field = option_default::field;
  TQ_BOOSTER_OPTIONS(TQ_OPTION_MEMBER)
#undef TQ_OPTION_MEMBER
};

// Binds and converts the constructor's arguments in parameter order; the
// first failed conversion throws PyErrAlreadySet with the error set and the
// option named in its note. Needs the interpreter lock.
BoosterOptions parse_booster_options(PyObject* args, PyObject* kwargs);

// The class docstring of _Booster: the constructor's text signature, the
// "--" separator line, an empty line and the docstring proper.
extern const char* const kBoosterDoc;

}  // namespace tq::py
