/*
 * Trains the softmax multiclass model: inputs are checked and turned into class indices and
 * weights, per-class intercepts seed class-major raw scores, and each round computes one row-major
 * probability buffer from which every class grows one tree through the shared round step. A
 * holdout deviance, when a holdout exists, tracks the best round and records each class's tree
 * count there; after the rounds every class list is cut to that count and wrapped in an
 * Identity-link model tagged with the Softmax loss. MulticlassRun holds the per-run state, so
 * check_inputs must run before the loop reads labels_, weights_ or monotone_.
 */
#include "boost/multiclass_loop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "boost/boost.h"
#include "boost/monotone.h"
#include "boost/round_step.h"
#include "boost/sampling.h"
#include "data/row_weights.h"
#include "loss/loss.h"
#include "loss/squared_error_loss.h"
#include "model/level_lookup.h"
#include "model/multiclass.h"
#include "model/validate.h"
#include "split/grow_config.h"
#include "util/alloc.h"
#include "util/clamp.h"
#include "util/core_error.h"
#include "util/parallel.h"

namespace tq {

namespace {

using TreeList = std::vector<std::pair<float, ObliviousTree>>;

constexpr size_t kRowChunk = 8192;  // rows per parallel chunk of softmax and gradients

// Largest score of a row, NaN scores passed over; 0 when no finite maximum.
template <class Score>
float row_max(size_t n_classes, Score&& score) {
  // NaN compares false against m, so it never becomes the maximum; an all-NaN or all -inf row
  // leaves m at -inf and a +inf score makes m infinite, both giving 0.
  float m = -std::numeric_limits<float>::infinity();
  for (size_t k = 0; k < n_classes; ++k) {
    const float z = score(k);
    if (z > m) m = z;
  }
  return std::isfinite(m) ? m : 0.0f;
}

// Shifting by the row maximum keeps the largest term at exp(0) = 1, and the clamp bounds every
// exponent to e^-30 .. e^30 in f32.
inline float shifted_exp(float z, float m) { return std::exp(clamp_keep_nan(z - m, -30.0f, 30.0f)); }

// The class index of every row: a non-negative integral value below K (-0
// counts as 0).
std::vector<uint32_t> class_indices(std::span<const float> y, size_t n_classes) {
  std::vector<uint32_t> labels;
  try {
    labels.resize(y.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("multiclass label");
  }
  for (size_t r = 0; r < y.size(); ++r) {
    const float v = y[r];
    // -0 passes (not below 0, equal to its trunc) and becomes 0; 2.5 fails since trunc gives 2.
    if (!std::isfinite(v) || v < 0.0f || v != std::trunc(v)) {
      throw_invalid_input("multiclass label[{}] must be a non-negative integer, got {}", r, v);
    }
    // Floats at or past 2^32 saturate to the u32 maximum instead of being converted out of range.
    const uint32_t c = v >= 4294967296.0f ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
    if (c >= n_classes) throw_invalid_input("multiclass label[{}] = {} >= n_classes {}", r, c, n_classes);
    labels[r] = c;
  }
  return labels;
}

// Weighted sums of a run of evaluation rows.
struct NllSums {
  double nll = 0.0;
  double w = 0.0;
};

// Everything a run keeps from entry to return.
class MulticlassRun {
 public:
  // Holds references to params, matrix, spec and the label span, so the caller's objects must
  // outlive the run.
  MulticlassRun(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y, size_t n_classes,
                std::span<const std::string> class_labels, const FitSpec& spec)
      : params_(params), matrix_(matrix), y_(y), n_classes_(n_classes), class_labels_(class_labels), spec_(spec) {}

  MultiClassModel run(const CatEncoderStore& cat_encoders);

 private:
  void check_inputs();
  MultiClassModel assemble(std::vector<double> f0, const CatEncoderStore& cat_encoders);

  const BoostParams& params_;
  const BinnedMatrix& matrix_;
  std::span<const float> y_;
  size_t n_classes_;
  std::span<const std::string> class_labels_;
  const FitSpec& spec_;

  std::vector<uint32_t> labels_;
  // Backs weights_ with unit weights when the spec gives none, so weights_ always has n_rows
  // entries after check_inputs.
  std::vector<float> owned_weights_;
  std::span<const float> weights_;
  // Set only when some axis is constrained, so an all-None constraint vector reaches the grow
  // config as no constraint.
  std::optional<std::vector<uint8_t>> monotone_;
  std::vector<TreeList> trees_;
  // The histogram working cells of the run's trees, freed when it returns.
  HistScratch hist_scratch_;
};

void MulticlassRun::check_inputs() {
  validate_boost_params(params_);
  validate_tree_options(spec_);
  validate_binned_matrix(matrix_);
  const size_t n_rows = matrix_.n_rows;
  if (y_.size() != n_rows) throw_shape("y len {} != n_rows {}", y_.size(), n_rows);
  if (n_classes_ < 2) throw_invalid_input("multiclass requires >= 2 classes, got {}", n_classes_);
  if (class_labels_.size() != n_classes_) {
    throw_shape("class_labels len {} != n_classes {}", class_labels_.size(), n_classes_);
  }
  // Labels are checked before the weights, so a bad label is reported before a bad weight.
  labels_ = class_indices(y_, n_classes_);
  if (spec_.weight) {
    if (spec_.weight->size() != n_rows) throw_shape("weight len {} != n_rows {}", spec_.weight->size(), n_rows);
    weights_ = *spec_.weight;
    // The softmax gradients take the weights as they are: a NaN would end in
    // an unrelated leaf-value failure and a negative one flip a gradient.
    check_row_weights(weights_);
  } else {
    owned_weights_ = alloc_filled(n_rows, 1.0f, "unit weights");
    weights_ = owned_weights_;
  }
  const size_t n_axes = matrix_.data.size();
  std::vector<uint8_t> dirs = resolve_monotone_constraints(spec_, n_axes);
  if (std::any_of(dirs.begin(), dirs.end(), [](uint8_t d) { return d != kMonotoneNone; })) {
    monotone_ = std::move(dirs);
  }
  // all_axes in run narrows every axis index to u32, which this bound keeps lossless.
  if (n_axes > std::numeric_limits<uint32_t>::max()) throw too_many_features_error();
}

MultiClassModel MulticlassRun::run(const CatEncoderStore& cat_encoders) {
  check_inputs();
  const size_t n_rows = matrix_.n_rows;
  const size_t n_axes = matrix_.data.size();
  const size_t k_classes = n_classes_;

  std::vector<uint32_t> all_axes(n_axes);
  for (size_t a = 0; a < n_axes; ++a) all_axes[a] = static_cast<uint32_t>(a);
  // The holdout, when present, is the evaluation set for early stopping; training rounds use
  // split.train.
  const HoldoutSplit split = split_holdout(matrix_.n_rows, params_.validation_fraction, spec_.seed);

  std::vector<double> f0 = init_multiclass_f0(labels_, weights_, k_classes);
  std::vector<std::vector<float>> raw(k_classes);
  // Every row starts at its class intercept, e.g. f0 = (-0.29, -1.39) fills class 0 with -0.29 for
  // every row.
  for (size_t k = 0; k < k_classes; ++k) raw[k].assign(n_rows, static_cast<float>(f0[k]));
  trees_.assign(k_classes, TreeList{});
  std::vector<size_t> best_counts(k_classes, 0);
  double best = 0.0;
  // Deviance before any tree is the baseline; with all best_counts at 0, a run in which no round
  // beats it ends with every class cut to no trees.
  uint32_t best_round = 0;
  if (split.holdout) best = multiclass_deviance(raw, labels_, weights_, *split.holdout);

  const std::optional<double> max_delta_step =
      params_.max_delta_step ? std::optional<double>(static_cast<double>(*params_.max_delta_step)) : std::nullopt;
  const std::optional<std::span<const uint8_t>> monotone =
      monotone_ ? std::optional<std::span<const uint8_t>>(*monotone_) : std::nullopt;
  std::optional<std::span<const size_t>> holdout_rows;
  if (split.holdout) holdout_rows = *split.holdout;
  // The round step reads the loss only to refine leaves, which this loop
  // never asks for.
  const SquaredErrorLoss unused_loss;
  const RoundStepData step_data{matrix_, y_, weights_, unused_loss, split.train, holdout_rows, monotone, 0, 0};
  std::vector<float> probs;
  GradHess gh;

  for (uint32_t t = 0; t < params_.n_trees; ++t) {
    const GrowConfig cfg = round_grow_config(params_, spec_, monotone, max_delta_step, t, &hist_scratch_);
    const std::vector<uint32_t> axes = sample_axes(all_axes, params_.colsample_bytree, spec_.seed, t);
    // Every class of the round sees the probabilities of the round's start.
    softmax_rows(raw, k_classes, n_rows, probs);
    bool grown = false;
    // Class k's tree changes raw[k] in place, but the gradients of later classes come from probs
    // of the round's start, so class order does not change what is grown.
    for (size_t k = 0; k < k_classes; ++k) {
      multiclass_grad_hess(probs, labels_, weights_, static_cast<uint32_t>(k), k_classes, gh);
      if (k >= raw.size()) throw_internal("multiclass raw class escaped");
      if (k >= trees_.size()) throw_internal("multiclass trees class escaped");
      AddToRaw entry(raw[k], trees_[k]);
      if (round_step(step_data, {gh, split.train, axes, cfg, raw[k], false}, entry)) grown = true;
    }
    // A round in which no class grew a tree ends training; the next round would see the same
    // scores.
    if (!grown) break;

    if (split.holdout) {
      const double dev = multiclass_deviance(raw, labels_, weights_, *split.holdout);
      if (dev < best) {
        best = dev;
        best_round = t;
        for (size_t k = 0; k < k_classes; ++k) {
          if (k >= best_counts.size()) throw_internal("multiclass best_counts class escaped");
          best_counts[k] = trees_[k].size();
        }
      } else {
        // Example: with early_stopping_rounds 3 and the best at round 2, rounds 3 and 4 continue
        // and round 5 (since = 3) stops. Round 0 without improvement gives since 0.
        const uint32_t since = t > best_round ? t - best_round : 0;
        if (since >= params_.early_stopping_rounds) break;
      }
    }
  }

  // Raw scores are not needed past the rounds.
  std::vector<std::vector<float>>().swap(raw);
  std::vector<float>().swap(probs);
  if (split.holdout) {
    for (size_t k = 0; k < k_classes; ++k) {
      if (k >= best_counts.size()) throw_internal("multiclass best_counts read escaped");
      TreeList& list = trees_[k];
      // Each class keeps the trees it had at the best round; lists already at or below that count
      // stay as they are.
      if (list.size() > best_counts[k]) list.erase(list.begin() + static_cast<ptrdiff_t>(best_counts[k]), list.end());
    }
  }
  return assemble(std::move(f0), cat_encoders);
}

MultiClassModel MulticlassRun::assemble(std::vector<double> f0, const CatEncoderStore& cat_encoders) {
  // Feature names are the default names for every axis; kinds follow the matrix provenance in axis
  // order.
  const std::vector<std::string> names = default_feature_names(0, matrix_.data.size());
  std::vector<AxisKind> kinds;
  kinds.reserve(matrix_.provenance.size());
  for (const AxisProvenance& p : matrix_.provenance) kinds.push_back(p.kind);

  MultiClassModel out;
  out.classes.reserve(n_classes_);
  for (size_t k = 0; k < n_classes_; ++k) {
    if (k >= f0.size()) throw_internal("multiclass f0 class escaped");
    Model m;
    m.f0 = static_cast<float>(f0[k]);
    // Moves the class's tree list out of trees_, so assemble can run only once per run.
    m.trees = std::move(trees_[k]);
    m.grids = matrix_.grids;
    m.provenance = matrix_.provenance;
    m.link = Link::Identity;
    m.mode = ExactnessMode{};
    m.schema.feature_names = names;
    m.schema.feature_kinds = kinds;
    m.schema.cat_encoders = cat_encoders;
    // Class labels live on the multiclass wrapper, not on the per-class models.
    m.schema.class_labels = std::nullopt;
    m.schema.objective = ObjectiveTag{Link::Identity, LossKind::Softmax, std::nullopt};
    m.schema_version = kSchemaVersion;
    m.correction = std::nullopt;
    validate_model(m);
    out.classes.push_back(std::move(m));
  }
  out.class_labels.assign(class_labels_.begin(), class_labels_.end());
  out.schema_version = kSchemaVersion;
  validate_multiclass_model(out);
  return out;
}

}  // namespace

// Example: class weights 3, 1, 0 of total 4 give shares 0.75, 0.25, 0 and f0 = ln 0.75 ~ -0.288,
// ln 0.25 ~ -1.386, ln 1e-12 ~ -27.63.
std::vector<double> init_multiclass_f0(std::span<const uint32_t> labels, std::span<const float> weights,
                                       size_t n_classes) {
  std::vector<double> class_w(n_classes, 0.0);
  double total = 0.0;
  for (size_t r = 0; r < labels.size(); ++r) {
    // Out-of-range weights or labels are internal errors here; callers have already checked labels
    // against n_classes.
    if (r >= weights.size()) throw_internal("multiclass init weight row escaped");
    const uint32_t c = labels[r];
    if (c >= n_classes) throw_internal("multiclass init label escaped");
    const double w = static_cast<double>(weights[r]);
    class_w[c] += w;
    total += w;
  }
  if (labels.empty() || total <= 0.0) throw_invalid_input("multiclass init: non-positive total weight");
  std::vector<double> f0(n_classes);
  for (size_t k = 0; k < n_classes; ++k) {
    double share = class_w[k] / total;
    if (!(share >= 1e-12)) share = 1e-12;  // a NaN share takes the floor too
    f0[k] = std::log(share);
  }
  return f0;
}

void softmax_rows(std::span<const std::vector<float>> raw, size_t n_classes, size_t n_rows, std::vector<float>& probs) {
  // Guards n_classes * n_rows before it is used as a size.
  if (n_classes != 0 && n_rows > std::numeric_limits<size_t>::max() / n_classes) {
    throw_internal("multiclass softmax size overflows usize");
  }
  try {
    probs.resize(n_classes * n_rows, 0.0f);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("multiclass probability");
  }
  // After the resize, an empty shape returns before the raw vectors are inspected.
  if (n_classes == 0 || n_rows == 0) return;
  if (raw.size() < n_classes) throw_internal("multiclass softmax raw class escaped");
  for (size_t k = 0; k < n_classes; ++k) {
    if (raw[k].size() < n_rows) throw_internal("multiclass softmax raw row escaped");
  }
  // Example row raw (1, 2, 3): m = 3, exponentials e^-2, e^-1, 1 ~ 0.135, 0.368, 1, sum ~ 1.503,
  // probabilities ~ 0.090, 0.245, 0.665.
  const float uniform = 1.0f / static_cast<float>(n_classes);
  // Rows are independent; the chunking only spreads them over the pool.
  parallel_chunks(n_rows, kRowChunk, [&](ChunkRange c) {
    for (size_t r = c.begin; r < c.end; ++r) {
      float* row = probs.data() + r * n_classes;
      for (size_t k = 0; k < n_classes; ++k) row[k] = raw[k][r];
      const float m = row_max(n_classes, [&](size_t k) { return row[k]; });
      float s = 0.0f;
      for (size_t k = 0; k < n_classes; ++k) {
        row[k] = shifted_exp(row[k], m);
        s = s + row[k];
      }
      // The negated test also catches a NaN sum, which falls back to the uniform row.
      if (!(std::isfinite(s) && s > 0.0f)) {
        for (size_t k = 0; k < n_classes; ++k) row[k] = uniform;
      } else {
        for (size_t k = 0; k < n_classes; ++k) row[k] = row[k] / s;
      }
    }
  });
}

void multiclass_grad_hess(std::span<const float> probs, std::span<const uint32_t> labels,
                          std::span<const float> weights, uint32_t k, size_t n_classes, GradHess& out) {
  const size_t n = labels.size();
  try {
    out.g.resize(n, 0.0f);
    out.h.resize(n, 0.0f);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("multiclass gradient");
  }
  if (n == 0) return;
  // The largest index read is k + K * (n - 1).
  if (k >= probs.size() || n_classes == 0 || (n - 1) > (probs.size() - 1 - k) / n_classes) {
    throw_internal("multiclass gh prob escaped");
  }
  if (weights.size() < n) throw_internal("multiclass gh weight escaped");
  float* g = out.g.data();
  float* h = out.h.data();
  parallel_chunks(n, kRowChunk, [&](ChunkRange c) {
    for (size_t i = c.begin; i < c.end; ++i) {
      const float p = probs[k + n_classes * i];
      const float w = weights[i];
      const float target = labels[i] == k ? 1.0f : 0.0f;
      // Example: p = 0.7 for the row's own class with w = 2 gives g = (0.7 - 1) * 2 = -0.6 and h =
      // 0.3 * 1.4 = 0.42.
      g[i] = (p - target) * w;
      // The floor first: a NaN product compares false and takes the floor.
      h[i] = std::max(kHessFloor, (1.0f - p) * (w * p));
    }
  });
}

double multiclass_deviance(std::span<const std::vector<float>> raw, std::span<const uint32_t> labels,
                           std::span<const float> weights, std::span<const size_t> rows) {
  // The class count is taken from raw, so labels must index into raw's classes.
  const size_t n_classes = raw.size();
  // One serial pass in row order: the early-stopping decisions compare these
  // sums, so their rounding is fixed by the row order alone.
  NllSums total;
  for (const size_t r : rows) {
    for (size_t k = 0; k < n_classes; ++k) {
      if (r >= raw[k].size()) throw_internal("multiclass deviance raw row escaped");
    }
    const float m = row_max(n_classes, [&](size_t k) { return raw[k][r]; });
    double sum = 0.0;
    for (size_t k = 0; k < n_classes; ++k) sum += static_cast<double>(shifted_exp(raw[k][r], m));
    // A floored sum keeps the division finite.
    const double b = sum >= 1e-30 ? sum : 1e-30;  // a NaN sum takes the floor
    if (r >= labels.size()) throw_internal("multiclass deviance label escaped");
    const uint32_t d = labels[r];
    if (d >= n_classes) throw_internal("multiclass deviance label class escaped");
    if (r >= raw[d].size()) throw_internal("multiclass deviance label row escaped");
    double p = static_cast<double>(shifted_exp(raw[d][r], m)) / b;
    // Floors p so the log stays finite; e.g. scores (0, 0) with label 0 give p = 0.5 and a row NLL
    // of ln 2 ~ 0.693 times its weight.
    if (!(p >= 1e-30)) p = 1e-30;
    if (r >= weights.size()) throw_internal("multiclass deviance weight escaped");
    const double w = static_cast<double>(weights[r]);
    total.nll -= std::log(p) * w;
    total.w += w;
  }
  // Checked after the pass: an empty row set or zero or NaN total weight has no mean.
  if (rows.empty() || !(total.w > 0.0)) {
    throw_invalid_input("multiclass deviance: non-positive total weight over eval rows");
  }
  return total.nll / total.w;
}

MultiClassModel boost_multiclass(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y,
                                 size_t n_classes, std::span<const std::string> class_labels, const FitSpec& spec,
                                 const CatEncoderStore& cat_encoders) {
  // As the single-output loop: the run's parallel loops are isolated from
  // unrelated work on the same pool.
  return run_isolated([&] {
    // Allocation failure anywhere in the run surfaces as one allocation_failed error.
    try {
      const ParallelTeam team;
      MulticlassRun run(params, matrix, y, n_classes, class_labels, spec);
      return run.run(cat_encoders);
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("training buffer");
    }
  });
}

MultiClassModel fit_multiclass_unchecked(const BoostParams& params, const BinnedMatrix& matrix,
                                         std::span<const float> y, size_t n_classes,
                                         std::span<const std::string> class_labels, const FitSpec& spec) {
  // Passes an empty encoder store, so every class model carries no encoders.
  return boost_multiclass(params, matrix, y, n_classes, class_labels, spec, CatEncoderStore{});
}

MultiClassModel fit_multiclass_model(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y,
                                     size_t n_classes, std::span<const std::string> class_labels, const FitSpec& spec,
                                     CatEncoderStore cat_encoders) {
  MultiClassModel m = boost_multiclass(params, matrix, y, n_classes, class_labels, spec, cat_encoders);
  validate_multiclass_model(m);
  // Runs after the second validation, on the finished model.
  keep_fitted_level_lookups(m);
  return m;
}

}  // namespace tq
