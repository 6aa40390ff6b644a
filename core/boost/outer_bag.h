#pragma once
// Outer bagging: n_bags single-output models, each trained on its own
// resample of the training rows (subagging without replacement below a
// bag_subsample of 1, a bootstrap of n draws from 1 on), merged by the model
// soup. With cell refit every bag also scores the rows it did not see, and
// the mean of those out-of-bag scores feeds correction tables attached to
// the soup.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "boost/boost_params.h"
#include "model/model.h"

namespace tq {

// The training data of a list of rows: the listed rows' codes in list order
// (a row listed twice is copied twice) with the source's grids and
// provenance, and their y, weight and exposure (present when the source's
// are).
struct RowSubset {
  BinnedMatrix matrix;
  std::vector<float> y;
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<float>> exposure;
};

// The rows a bag left out and its raw scores there.
struct OutOfBag {
  std::vector<uint8_t> in_bag;  // per training row: 1 when drawn at least once
  std::vector<float> raw;       // per training row: the raw score (no offset) where in_bag is 0, else 0
};

struct BagResult {
  Model model;
  double alpha = 0.0;                  // 1 / n_bags
  std::optional<OutOfBag> out_of_bag;  // present with cell refit
};

// What every bag reads; shared read-only by the bags, apart from the
// out-of-bag timing counter.
struct BagContext {
  bool subagging = false;  // bag_subsample < 1
  const FitSpec& spec;
  size_t n = 0;  // training rows
  size_t m = 0;  // subagging bag size
  const BinnedMatrix& matrix;
  std::span<const float> y;
  const BoostParams& bag_params;  // the caller's parameters with mode Single
  const CatEncoderStore& cat_encoders;
  bool cell_refit = false;
  bool profiled = false;
  std::atomic<uint64_t>& oob_nanos;  // out-of-bag scoring time over all bags
  double alpha = 0.0;
};

// Trains n_bags bags as pool tasks and merges them with model_soup; with
// cell_refit the correction tables are fitted on the out-of-bag means. One
// bag is exactly boost_model on all rows. The inputs are checked with
// validate_fit_inputs first; a matrix without rows is then refused as
// InvalidInput, and every row is checked as a plain fit checks it (exposure,
// then the loss's initial score over all rows), all before any draw, so bad
// data is refused with the plain fit's text whatever the bags draw. The
// result does not depend on the number of threads; when bags fail, the error
// of the lowest failing bag is reported.
Model fit_outer_bagged(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y,
                       const FitSpec& spec, uint16_t n_bags, float bag_subsample,
                       const std::optional<CellRefitOptions>& cell_refit, const CatEncoderStore& cat_encoders);

// The subagging bag size: round(bag_subsample * n) (halves away from zero),
// saturated, then 0 -> 1 and above n -> n.
size_t subagging_size(float bag_subsample, size_t n);

// The rows of bag b. Subagging: a partial Fisher-Yates shuffle of 0..n-1
// with derive_rng(seed, b, 2, 0), its first min(m, n) entries sorted.
// Bootstrap: n draws bootstrap_row(seed, b, j, n) in draw order, duplicates
// kept.
std::vector<uint32_t> draw_bag_rows(bool subagging, uint64_t seed, uint64_t b, size_t n, size_t m);

// One bag: its rows, its subset, boost_model on it with the bag seed
// fin(b * kMixGolden ^ seed ^ kPurposeBags), and with cell refit its
// out-of-bag scores. An InvalidInput error of the bag's training is the
// resample's, and its text names the bag: "bag {b}: {text}".
BagResult fit_one_bag(uint64_t b, const BagContext& ctx);

// The subset of the listed rows; a listed row outside the source is
// InternalBug.
RowSubset row_subset(const BinnedMatrix& matrix, std::span<const float> y, std::optional<std::span<const float>> weight,
                     std::optional<std::span<const float>> exposure, std::span<const uint32_t> rows);

// source[r] for every listed r, in list order; `name` ("y", "weight",
// "exposure") only names the source in messages.
std::vector<float> gather_subset_rows(std::string_view name, std::span<const float> source,
                                      std::span<const uint32_t> rows);

// The rows whose in_bag byte is 0, ascending.
std::vector<uint32_t> out_of_bag_rows(std::span<const uint8_t> in_bag);

}  // namespace tq
