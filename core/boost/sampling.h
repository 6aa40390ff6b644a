#pragma once
// The deterministic samplers of the boosting loops: the early-stopping
// holdout, minimal-variance row sampling, axis sampling, and the deviance
// over a list of rows. Every random quantity is a hash of the seed, a purpose
// constant, the round and an index; nothing draws from a shared generator.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/boost_params.h"
#include "loss/grad_hess.h"

namespace tq {

class Loss;

// ceil(p * n) in f64, converted to a count with saturation (NaN and negative
// values give 0, values from 2^64 up the largest count).
uint64_t fraction_count(float p, uint64_t n);

struct HoldoutSplit {
  std::vector<uint32_t> train;                 // ascending
  std::optional<std::vector<size_t>> holdout;  // ascending; absent without a fraction
};

// All rows for training without a fraction; otherwise the ceil(fraction *
// n_rows) rows of smallest hash key (at least 1, at most n_rows - 1) are held
// out. Depends only on n_rows, the fraction and the seed.
HoldoutSplit split_holdout(uint32_t n_rows, std::optional<float> validation_fraction, uint64_t seed);

// The rows a round's tree is grown on, ascending: every training row, or with
// MVS a weighted sample without replacement (exponential keys, weight
// sqrt(g^2 + h^2)) of ceil(rate * n) rows, at least min_rows. Keys hash the
// row's position in `train`.
std::vector<uint32_t> mvs_sample(const std::optional<MvsOptions>& mvs, const GradHess& gh, uint64_t seed, uint32_t t,
                                 std::span<const uint32_t> train);

// mvs_sample with buffers kept from call to call (a training run keeps one).
// The returned rows live until the next call.
class MvsSampler {
 public:
  std::span<const uint32_t> sample(const std::optional<MvsOptions>& mvs, const GradHess& gh, uint64_t seed, uint32_t t,
                                   std::span<const uint32_t> train);

 private:
  // Per chunk of keys: how many lie above the threshold and how many equal
  // it, then where the chunk writes and how many ties it keeps.
  struct ChunkTallyData {
    uint64_t above = 0;
    uint64_t equal = 0;
    uint64_t band_at = 0;
    uint64_t band_n = 0;
  };
  // The k-th largest key; fills tally_ for it.
  uint64_t select_threshold(uint64_t k);

  std::vector<uint64_t> keys_;  // per training position, in the order of selection
  std::vector<uint64_t> scratch_;
  std::vector<uint64_t> band_;
  std::vector<ChunkTallyData> tally_;
  std::vector<uint32_t> out_;
};

// The axes offered to a round's tree, ascending: all of them when fraction
// >= 1, else the ceil(fraction * n) of smallest hash key (at least 1).
std::vector<uint32_t> sample_axes(std::span<const uint32_t> axes, float fraction, uint64_t seed, uint32_t t);

// The loss's total weighted deviance over the listed rows, widened to f64.
double holdout_deviance(const Loss& loss, std::span<const float> y, std::span<const float> raw,
                        std::span<const float> weights, std::span<const size_t> rows);

// holdout_deviance for a fixed row list evaluated every round: the targets
// and weights are gathered once, the raw scores per call into a kept buffer.
class HoldoutEvaluator {
 public:
  HoldoutEvaluator(std::span<const float> y, std::span<const float> weights, std::span<const size_t> rows);
  double deviance(const Loss& loss, std::span<const float> raw);

 private:
  std::span<const size_t> rows_;
  std::vector<float> y_;
  std::vector<float> w_;
  std::vector<float> raw_;
};

}  // namespace tq
