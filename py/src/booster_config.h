#pragma once
// The validated configuration of a _Booster: built once by the constructor
// from the 41 converted options, never changed afterwards, and copied by
// every fit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "boost/boost_params.h"
#include "booster_options.h"
#include "grid/grid.h"
#include "model/model.h"
#include "split/grow_config.h"

namespace tq::py {

struct BoosterConfig {
  std::optional<std::size_t> n_jobs;  // at least 1 when set
  InteractionOptions interaction;
  BoostParams params;
  TsConfig ts_config;
  LossKind objective = LossKind::SquaredError;
  float tweedie_rho = option_default::tweedie_rho;  // read only when objective is Tweedie
  CredibilityFloor credibility;
  uint64_t seed = option_default::seed;
  BinningConfig binning;
};

// Checks and normalises the options in a fixed order and assembles the
// configuration; the first failure is thrown as a CoreError (InvalidConfig).
// The option texts are taken over; a refused text is shown as tq::quoted
// writes it.
BoosterConfig validate_booster_config(BoosterOptions options);

// The loss kind of an objective text (absent: squared error) and the rho to
// train with. The text has every "-" turned into "_" and ASCII letters
// lower-cased before matching; Tweedie checks rho.
std::pair<LossKind, float> parse_objective(const std::optional<std::string>& objective, float tweedie_rho);

// Option-text normalisation of hist_precision, cat_leakage and cat_target:
// leading and trailing Unicode white space removed, ASCII letters
// lower-cased, nothing else changed.
std::string normalize_choice_text(std::string_view text);

}  // namespace tq::py
