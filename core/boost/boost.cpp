#include "boost/boost.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <variant>

#include "boost/dart.h"
#include "boost/monotone.h"
#include "boost/outer_bag.h"
#include "boost/reanchor.h"
#include "boost/ridge_refit.h"
#include "boost/round_step.h"
#include "boost/sampling.h"
#include "boost/selection.h"
#include "data/dataset.h"
#include "loss/loss.h"
#include "model/level_lookup.h"
#include "model/scoring.h"
#include "model/validate.h"
#include "split/grow_config.h"
#include "util/alloc.h"
#include "util/core_error.h"
#include "util/parallel.h"
#include "util/stop_blocks.h"
#include "util/profile.h"

namespace tq {

namespace {

constexpr double kMaxF32 = static_cast<double>(std::numeric_limits<float>::max());
constexpr size_t kRowBlock = 4096;         // rows scored per leaf-index batch
constexpr size_t kRecomputeChunk = 65536;  // rows per parallel chunk when raw scores are recomputed

// Runs one step of a round, timed into `phase` when profiling is on (also
// when the step fails).
template <class F>
decltype(auto) timed_phase(const char* phase, F&& step) {
  ProfileSpan span(phase);
  return step();
}

// One call operator per fit mode, for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The trees and raw scores of a run, as the round policies see them.
struct Ensemble {
  const BinnedMatrix& matrix;
  float f0;
  std::optional<std::span<const float>> offset;
  TreeList& trees;
  std::vector<float>& raw;

  std::vector<float> recompute() const { return recompute_raw_scores(f0, offset, matrix, trees); }
};

// How the existing trees enter a round and how the round's tree joins them;
// chosen once per run from the DART and acceleration options.
class RoundPolicy : public TreeEntry {
 public:
  // The raw scores the round's gradients are taken at and its tree is
  // refined against. `cur_alphas` are the trees' alphas at the round's start.
  virtual std::span<const float> begin_round(uint32_t t, std::vector<float> cur_alphas) = 0;
  // No tree could be grown this round; training ends.
  virtual void no_growth() {}
  // Whether a correcting second tree follows the round's tree.
  virtual bool second_tree() const { return false; }
  // Whether later rounds change the alphas of earlier trees.
  virtual bool rewrites_alphas() const { return false; }
};

// Gradients at the live raw scores; the tree is added to them in place.
class PlainRounds final : public RoundPolicy {
 public:
  explicit PlainRounds(const Ensemble& e) : e_(e) {}
  std::span<const float> begin_round(uint32_t, std::vector<float>) override { return e_.raw; }
  void enter(const RoundStepData& data, StepTree t, bool profiled) override {
    AddToRaw(e_.raw, e_.trees).enter(data, t, profiled);
  }

 private:
  Ensemble e_;
};

// DART: gradients at the raw scores without the round's dropped trees; the
// new tree enters with the normalised alpha and the raw scores are rebuilt
// from all trees.
class DartRounds final : public RoundPolicy {
 public:
  DartRounds(const Ensemble& e, const DartOptions& dart, uint64_t seed) : e_(e), dart_(dart), seed_(seed) {}
  std::span<const float> begin_round(uint32_t t, std::vector<float>) override {
    mask_ = dart_tree_mask(dart_.drop_rate, seed_, t, e_.trees.size());
    if (std::none_of(mask_.begin(), mask_.end(), [](uint8_t m) { return m != 0; })) return e_.raw;
    dropped_raw_ = dart_dropout_raw(e_.raw, e_.matrix, e_.trees, mask_);
    return dropped_raw_;
  }
  void enter(const RoundStepData&, StepTree t, bool) override {
    const float alpha = dart_normalize_alphas(e_.trees, mask_, dart_.normalize);
    e_.trees.emplace_back(alpha, std::move(t.tree));
    e_.raw = e_.recompute();
  }
  bool rewrites_alphas() const override { return dart_.normalize; }

 private:
  Ensemble e_;
  DartOptions dart_;
  uint64_t seed_;
  std::vector<uint8_t> mask_;
  std::vector<float> dropped_raw_;
};

// Acceleration: the alphas are extrapolated from the previous round's, the
// tree is grown at the look-ahead raw scores and added to them, which become
// the live scores. AGBM follows with a correcting second tree.
class AcceleratedRounds final : public RoundPolicy {
 public:
  AcceleratedRounds(const Ensemble& e, Acceleration kind) : e_(e), kind_(kind) {}
  std::span<const float> begin_round(uint32_t t, std::vector<float> cur_alphas) override {
    cur_alphas_ = std::move(cur_alphas);
    const float theta = 1.0f - 2.0f / (static_cast<float>(t) + 2.0f);
    const std::vector<float> combined = agbm_combine_alphas(cur_alphas_, prev_alphas_, theta);
    check_agbm_alphas(e_.trees, combined);
    ahead_raw_ = e_.recompute();
    return ahead_raw_;
  }
  void enter(const RoundStepData& data, StepTree t, bool profiled) override {
    std::swap(e_.raw, ahead_raw_);
    AddToRaw(e_.raw, e_.trees).enter(data, t, profiled);
    prev_alphas_ = std::move(cur_alphas_);
  }
  // The trees go back to the alphas of the round's start.
  void no_growth() override { check_agbm_alphas(e_.trees, cur_alphas_); }
  bool second_tree() const override { return kind_ == Acceleration::Agbm; }
  bool rewrites_alphas() const override { return true; }

 private:
  Ensemble e_;
  Acceleration kind_;
  std::vector<float> cur_alphas_;
  std::vector<float> prev_alphas_;
  std::vector<float> ahead_raw_;
};

std::unique_ptr<RoundPolicy> make_round_policy(const BoostParams& params, const Ensemble& e, uint64_t seed) {
  if (params.acceleration) return std::make_unique<AcceleratedRounds>(e, *params.acceleration);
  if (params.dart && params.dart->drop_rate > 0.0f) return std::make_unique<DartRounds>(e, *params.dart, seed);
  return std::make_unique<PlainRounds>(e);
}

// What later rounds may rewrite in place of the trees as they stood at the
// best holdout deviance: the alphas (DART rescales dropped trees,
// acceleration extrapolates every alpha) and the leaf values (the periodic
// ridge refit). Kept at every improvement, put back when the trees are cut
// to the best count, so the returned model is the one that was evaluated.
class BestTrees {
 public:
  BestTrees(bool alphas, bool leaves) : keep_alphas_(alphas), keep_leaves_(leaves) {}

  void keep(const TreeList& trees) {
    if (keep_alphas_) {
      alphas_.resize(trees.size());
      for (size_t i = 0; i < trees.size(); ++i) alphas_[i] = trees[i].first;
    }
    if (keep_leaves_) {
      leaves_.resize(trees.size());
      for (size_t i = 0; i < trees.size(); ++i) leaves_[i] = trees[i].second.leaves;
    }
  }

  // `trees` is already cut to the count kept last.
  void restore(TreeList& trees) const {
    if (keep_alphas_) {
      for (size_t i = 0; i < trees.size(); ++i) trees[i].first = alphas_[i];
    }
    if (keep_leaves_) {
      for (size_t i = 0; i < trees.size(); ++i) trees[i].second.leaves = leaves_[i];
    }
  }

 private:
  bool keep_alphas_;
  bool keep_leaves_;
  std::vector<float> alphas_;
  std::vector<std::array<float, 8>> leaves_;
};

// Everything a run keeps from entry to return.
class BoostRun {
 public:
  BoostRun(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec)
      : params_(params), matrix_(matrix), y_(y), spec_(spec) {}

  Model run(const CatEncoderStore& cat_encoders);

 private:
  GrowConfig grow_config(uint32_t t);
  std::optional<std::span<const float>> offset() const {
    return offset_ ? std::optional<std::span<const float>>(*offset_) : std::nullopt;
  }
  std::optional<std::span<const uint8_t>> monotone() const {
    return monotone_ ? std::optional<std::span<const uint8_t>>(*monotone_) : std::nullopt;
  }
  void maybe_periodic_refit();
  void refit_all();

  const BoostParams& params_;
  const BinnedMatrix& matrix_;
  std::span<const float> y_;
  const FitSpec& spec_;

  std::vector<float> owned_weights_;
  std::span<const float> weights_;
  std::optional<std::vector<float>> offset_;
  float f0_ = 0.0f;
  std::vector<float> raw_;
  TreeList trees_;
  GradHess gh_;
  std::optional<std::vector<uint8_t>> monotone_;
  std::optional<double> max_delta_step_;
  size_t last_refit_ = 0;
  // The histogram working cells of the run's trees, freed when it returns.
  HistScratch hist_scratch_;
};

GrowConfig BoostRun::grow_config(uint32_t t) {
  return round_grow_config(params_, spec_, monotone(), max_delta_step_, t, &hist_scratch_);
}

void BoostRun::refit_all() {
  ridge_refit_leaf_values(params_.refit, spec_, matrix_, y_, weights_, offset(), monotone(), f0_, trees_, raw_);
}

void BoostRun::maybe_periodic_refit() {
  if (!params_.refit || !params_.refit->every_k_trees || trees_.empty()) return;
  if (trees_.size() % *params_.refit->every_k_trees != 0) return;
  refit_all();
  last_refit_ = trees_.size();
}

Model BoostRun::run(const CatEncoderStore& cat_encoders) {
  // Entry checks.
  validate_boost_params(params_);
  validate_tree_options(spec_);
  validate_binned_matrix(matrix_);
  if (spec_.loss == nullptr) throw_internal("fit spec has no loss object");
  const Loss& loss = *spec_.loss;
  const size_t n_rows = matrix_.n_rows;
  if (y_.size() != n_rows) throw_shape("y len {} != n_rows {}", y_.size(), n_rows);
  if (spec_.weight) {
    if (spec_.weight->size() != y_.size()) throw_shape("weight len {} != n_rows {}", spec_.weight->size(), n_rows);
    weights_ = *spec_.weight;
  } else {
    owned_weights_ = alloc_filled(n_rows, 1.0f, "unit weights");
    weights_ = owned_weights_;
  }
  if (spec_.exposure) offset_ = exposure_log_offset(*spec_.exposure, n_rows);

  // Initial score.
  const double init = loss.init_score(y_, weights_, offset());
  f0_ = static_cast<float>(init);
  raw_ = alloc_buffer<float>(n_rows, "raw score");
  for (size_t r = 0; r < n_rows; ++r) raw_[r] = offset_ ? (*offset_)[r] + f0_ : f0_;

  // Set-up.
  const size_t n_axes = matrix_.data.size();
  {
    std::vector<uint8_t> dirs = resolve_monotone_constraints(spec_, n_axes);
    if (std::any_of(dirs.begin(), dirs.end(), [](uint8_t d) { return d != kMonotoneNone; })) {
      monotone_ = std::move(dirs);
    }
  }
  if (n_axes > std::numeric_limits<uint32_t>::max()) throw too_many_features_error();
  std::vector<uint32_t> all_axes(n_axes);
  for (size_t a = 0; a < n_axes; ++a) all_axes[a] = static_cast<uint32_t>(a);
  const HoldoutSplit split = split_holdout(matrix_.n_rows, params_.validation_fraction, spec_.seed);
  const std::span<const uint32_t> train = split.train;
  if (params_.max_delta_step) {
    max_delta_step_ = static_cast<double>(*params_.max_delta_step);
  } else if (const std::optional<float> d = loss.default_max_delta_step()) {
    max_delta_step_ = static_cast<double>(*d);
  }
  std::optional<HoldoutEvaluator> holdout;
  double best = 0.0;
  size_t best_count = 0;
  if (split.holdout) {
    holdout.emplace(y_, weights_, *split.holdout);
    best = holdout->deviance(loss, raw_);
  }
  profile_reset();
  const std::unique_ptr<RoundPolicy> policy =
      make_round_policy(params_, Ensemble{matrix_, f0_, offset(), trees_, raw_}, spec_.seed);
  std::optional<std::span<const size_t>> holdout_rows;
  if (split.holdout) holdout_rows = *split.holdout;
  const RoundStepData step_data{matrix_,
                                y_,
                                weights_,
                                loss,
                                train,
                                holdout_rows,
                                monotone(),
                                params_.leaf_refine_steps,
                                params_.leaf_refine_backtracks};
  BestTrees best_trees(policy->rewrites_alphas(), params_.refit && params_.refit->every_k_trees);
  MvsSampler sampler;

  // The rows a tree is grown on: all training rows unless MVS drops some.
  auto sample_rows = [&](uint32_t t) -> std::span<const uint32_t> {
    if (!params_.mvs) return train;
    return sampler.sample(params_.mvs, gh_, spec_.seed, t, train);
  };

  for (uint32_t t = 0; t < params_.n_trees; ++t) {
    const GrowConfig cfg = grow_config(t);
    const std::span<const float> base = policy->begin_round(t, collect_agbm_alphas(trees_));
    timed_phase("grad_hess", [&] {
      if (t == 0 || loss.hessian_varies()) {
        loss.grad_hess(y_, base, weights_, gh_);
      } else {
        loss.grad_reuse_hessian(y_, base, weights_, gh_);
      }
    });
    const std::span<const uint32_t> sample = sample_rows(t);
    const std::vector<uint32_t> axes = sample_axes(all_axes, params_.colsample_bytree, spec_.seed, t);
    if (!round_step(step_data, {gh_, sample, axes, cfg, base, true}, *policy)) {
      policy->no_growth();
      break;
    }
    maybe_periodic_refit();

    if (policy->second_tree()) {
      // The correcting second tree of the round, at the updated raw scores.
      loss.grad_hess(y_, raw_, weights_, gh_);
      AddToRaw entry(raw_, trees_);
      if (round_step(step_data, {gh_, sample_rows(t), axes, cfg, raw_, false}, entry)) maybe_periodic_refit();
    }

    if (holdout) {
      const double dev = timed_phase("earlystop_eval", [&] { return holdout->deviance(loss, raw_); });
      if (dev < best) {
        best = dev;
        best_count = trees_.size();
        best_trees.keep(trees_);
      } else {
        const size_t since = trees_.size() > best_count ? trees_.size() - best_count : 0;
        if (since >= params_.early_stopping_rounds) break;
      }
    }
  }

  // After the loop: truncation to the best holdout count, final refit,
  // re-anchoring.
  size_t cutoff = last_refit_;
  if (holdout && trees_.size() > best_count) {
    trees_.erase(trees_.begin() + static_cast<ptrdiff_t>(best_count), trees_.end());
    best_trees.restore(trees_);
    raw_ = recompute_raw_scores(f0_, offset(), matrix_, trees_);
    cutoff = std::min(best_count, last_refit_);
  }
  if (params_.refit && !trees_.empty() && cutoff != trees_.size()) refit_all();
  if (params_.reanchor) {
    const double shift = reanchor_intercept(loss.link(), y_, weights_, raw_);
    const double f = shift + static_cast<double>(f0_);
    if (!std::isfinite(f) || std::fabs(f) > kMaxF32) {
      throw_invalid_input("reanchored intercept is not representable as f32");
    }
    f0_ = static_cast<float>(f);
  }
  profile_report();

  Model m;
  m.f0 = f0_;
  m.trees = std::move(trees_);
  m.grids = matrix_.grids;
  m.provenance = matrix_.provenance;
  m.link = loss.link();
  m.mode = ExactnessMode{};
  m.schema.feature_names = default_feature_names(0, n_axes);
  m.schema.feature_kinds.reserve(matrix_.provenance.size());
  for (const AxisProvenance& p : matrix_.provenance) m.schema.feature_kinds.push_back(p.kind);
  m.schema.cat_encoders = cat_encoders;
  m.schema.class_labels = std::nullopt;
  m.schema.objective = loss.objective_tag();
  m.schema_version = kSchemaVersion;
  m.correction = std::nullopt;
  return m;
}

}  // namespace

Model boost_model(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec,
                  const CatEncoderStore& cat_encoders) {
  // The run's parallel loops are isolated: while this thread waits for them
  // it runs no unrelated task (another run on the same pool), which would
  // share its profile table and stack. They go to a team that stays awake
  // from loop to loop: a tree runs a few dozen short loops.
  return run_isolated([&] {
    // Buffers that name themselves report their own "{} allocation failed";
    // any other exhausted row- or tree-sized buffer of the run lands here.
    try {
      const ParallelTeam team;
      BoostRun run(params, matrix, y, spec);
      return run.run(cat_encoders);
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("training buffer");
    }
  });
}

Model fit_by_mode(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec,
                  const CatEncoderStore& cat_encoders) {
  return std::visit(
      Overloaded{
          [&](const fit_mode::Single&) { return boost_model(params, matrix, y, spec, cat_encoders); },
          [&](const fit_mode::OuterBag& bag) {
    return fit_outer_bagged(params, matrix, y, spec, bag.n_bags, bag.bag_subsample, bag.cell_refit, cat_encoders);
          },
          [&](const fit_mode::Selection&) { return fit_selection(params, matrix, y, spec, cat_encoders); },
      },
      params.mode);
}

Model fit_model_unchecked(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y,
                          const FitSpec& spec) {
  return fit_by_mode(params, matrix, y, spec, CatEncoderStore{});
}

Model fit_model(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec,
                CatEncoderStore cat_encoders) {
  Model m = fit_by_mode(params, matrix, y, spec, cat_encoders);
  validate_model(m);
  keep_fitted_level_lookups(m);
  return m;
}

std::vector<float> recompute_raw_scores(float f0, std::optional<std::span<const float>> offset,
                                        const BinnedMatrix& matrix, const TreeList& trees) {
  const size_t n_rows = matrix.n_rows;
  std::vector<float> out = alloc_buffer<float>(n_rows, "AGBM raw");
  std::vector<TreeScorer> scorers;
  scorers.reserve(trees.size());
  for (const auto& [alpha, tree] : trees) scorers.push_back(tree_scorer_columns(tree, matrix.data));
  // Rows in blocks; within a row the terms are added in the order offset +
  // f0, then tree by tree, exactly as a per-row walk would. A chunk of many
  // trees is long work: it looks at the stop request per block of leaves.
  parallel_chunks(n_rows, kRecomputeChunk, [&](ChunkRange c) {
    std::array<double, kRowBlock> acc{};
    std::array<uint8_t, kRowBlock> leaves{};
    StopCounter stop;
    for (size_t begin = c.begin; begin < c.end; begin += kRowBlock) {
      const size_t len = std::min(kRowBlock, c.end - begin);
      for (size_t k = 0; k < len; ++k) {
        const size_t i = begin + k;
        double s = static_cast<double>(f0);
        if (offset) {
          if (i >= offset->size()) throw_internal("refit offset row escaped");
          s = static_cast<double>((*offset)[i]) + s;
        }
        acc[k] = s;
      }
      for (size_t q = 0; q < trees.size(); ++q) {
        stop.count(len);
        const auto& [alpha, tree] = trees[q];
        tree_leaf_indices(tree, scorers[q], begin, std::span<uint8_t>(leaves.data(), len));
        const double a = static_cast<double>(alpha);
        for (size_t k = 0; k < len; ++k) {
          if (leaves[k] > 7) throw_internal("tree scorer: leaf index escaped 0..8");
          acc[k] += static_cast<double>(tree.leaves[leaves[k]]) * a;
        }
      }
      for (size_t k = 0; k < len; ++k) {
        if (!std::isfinite(acc[k]) || std::fabs(acc[k]) > kMaxF32) {
          throw_invalid_input("AGBM raw score is not finite/representable as f32");
        }
        out[begin + k] = static_cast<float>(acc[k]);
      }
    }
  });
  return out;
}

std::vector<std::string> default_feature_names(size_t first, size_t end) {
  std::vector<std::string> names;
  if (end > first) names.reserve(end - first);
  for (size_t i = first; i < end; ++i) names.push_back(fmt("f{}", i));
  return names;
}

}  // namespace tq
