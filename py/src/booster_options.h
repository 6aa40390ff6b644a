#pragma once
// The 41 constructor options of _Booster, converted to their native types.
// The member defaults are the defaults of the constructor's signature.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tq::py {

struct BoosterOptions {
  uint32_t n_trees = 1000;
  float learning_rate = 0.05f;
  float lambda = 1.0f;
  float l1_leaf = 0.0f;
  float min_split_gain = 0.0f;
  std::optional<float> max_delta_step;
  uint8_t max_bin = 254;
  std::optional<std::string> objective;
  float tweedie_rho = 1.5f;
  uint32_t min_data_in_leaf = 0;
  float min_sum_hessian_in_leaf = 0.0f;
  float min_weight_sum_in_leaf = 0.0f;
  float path_smooth = 0.0f;
  std::optional<float> subsample;
  float colsample_bytree = 1.0f;
  float learning_rate_decay = 0.0f;
  std::optional<float> validation_fraction;
  uint32_t early_stopping_rounds = 50;
  uint8_t leaf_refine_steps = 0;
  uint8_t leaf_refine_backtracks = 4;
  uint32_t mvs_min_rows = 1;
  std::optional<std::string> hist_precision;
  uint16_t n_bags = 0;
  float bag_subsample = 1.0f;
  std::optional<float> ridge_refit_l2;
  uint8_t ridge_refit_max_iter = 5;
  bool nesterov = false;
  std::optional<float> dart_drop_rate;
  float random_strength = 0.0f;
  bool reanchor = false;
  uint8_t max_interaction_order = 3;
  std::optional<float> cat_smooth;
  std::optional<std::string> cat_target;
  std::optional<std::string> cat_leakage;
  uint32_t cat_n_perms = 1;
  uint32_t cat_k = 5;
  float cat_min_data_per_group = 10.0f;
  std::optional<double> cell_refit_base;
  double cell_refit_gamma = 2.0;
  uint64_t seed = 0;
  std::optional<std::size_t> n_jobs;
};

// Binds and converts the constructor's arguments in parameter order; the
// first failed conversion throws PyErrAlreadySet with the error set and the
// option named in its note. Needs the interpreter lock.
BoosterOptions parse_booster_options(PyObject* args, PyObject* kwargs);

// The class docstring of _Booster: the constructor's text signature, the
// "--" separator line, an empty line and the docstring proper.
extern const char* const kBoosterDoc;

}  // namespace tq::py
