/*
 * Merges several Exact models into one model whose raw score is the weighted mix of theirs. Each
 * member's trees are kept with their alphas scaled by the member's weight, and the intercept is
 * the weighted sum of the members' f0. Every member must match the first in grids, provenance,
 * link, objective and schema version. The weights must be finite and non-negative and sum to 1
 * within 1e-6.
 */
#include "boost/model_soup.h"

#include <cmath>
#include <limits>
#include <new>

#include "model/validate.h"
#include "util/core_error.h"

namespace tq {

namespace {

constexpr double kMaxF32 = static_cast<double>(std::numeric_limits<float>::max());

bool same_objective(const ObjectiveTag& a, const ObjectiveTag& b) {
  if (a.link != b.link || a.loss != b.loss) return false;
  if (a.tweedie_rho.has_value() != b.tweedie_rho.has_value()) return false;
  // Tweedie power must be absent in both or equal in both.
  return !a.tweedie_rho || *a.tweedie_rho == *b.tweedie_rho;
}

bool shares_with(const Model& m, const Model& first) {
  return grid_lists_equal(m.grids, first.grids) && provenance_lists_equal(m.provenance, first.provenance) &&
         m.link == first.link && same_objective(m.schema.objective, first.schema.objective) &&
         m.schema_version == first.schema_version;
}

}  // namespace

Model model_soup(std::span<const SoupMember> members) {
  if (members.empty()) throw_config("model soup requires at least one member");
  const Model& first = members.front().first;
  std::vector<std::pair<float, ObliviousTree>> trees;
  double total = 0.0;
  double intercept = 0.0;
  try {
    for (size_t i = 0; i < members.size(); ++i) {
      const auto& [model, a] = members[i];
      if (!std::isfinite(a) || a < 0.0) throw_config("model soup member {} alpha must be finite and >= 0", i);
      if (!model.mode.is_exact()) throw CoreError::exactness("model soup accepts only Exact members");
      if (!shares_with(model, first)) {
        throw_shape("model soup members must share grids, provenance, link, objective, and schema version");
      }
      validate_model(model);
      total += a;
      for (const auto& [alpha, tree] : model.trees) {
        const double c = static_cast<double>(alpha) * a;
        // A tree whose scaled alpha is exactly zero, e.g. any tree of a member with weight 0, is
        // left out.
        if (c == 0.0) continue;
        if (!std::isfinite(c) || std::fabs(c) > kMaxF32) {
          throw_invalid_input("model soup tree alpha is not representable as f32");
        }
        trees.emplace_back(static_cast<float>(c), tree);
      }
      // Example: weights 0.25 and 0.75 with f0 values 1 and 2 give intercept 1.75.
      intercept += a * static_cast<double>(model.f0);
    }
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("model soup tree");
  }
  // The sum is checked only after every member, so a per-member error is reported first.
  if (std::fabs(total - 1.0) > 1e-6) throw_config("model soup alphas must sum to 1.0, got {}", total);
  if (!std::isfinite(intercept) || std::fabs(intercept) > kMaxF32) {
    throw_invalid_input("model soup intercept is not representable as f32");
  }
  Model out;
  out.f0 = static_cast<float>(intercept);
  out.trees = std::move(trees);
  try {
    out.grids = first.grids;
    out.provenance = first.provenance;
    out.schema = first.schema;
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("model soup tree");
  }
  out.link = first.link;
  out.mode = ExactnessMode{};
  out.schema_version = first.schema_version;
  // No member's correction carries over into the merged model.
  out.correction = std::nullopt;
  validate_model(out);
  return out;
}

}  // namespace tq
