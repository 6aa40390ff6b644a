#pragma once
// The model soup: a weighted average of single-output models that share
// grids, provenance, link and objective, written as one model whose trees are
// the members' trees with their alphas scaled by the member's weight. Every
// merge of single-output models (outer bagging, selection) goes through it.
#include <span>
#include <utility>

#include "model/model.h"

namespace tq {

// A member model and its weight.
using SoupMember = std::pair<Model, double>;

// The soup of the members, in member order. Each weight must be finite and
// >= 0 (-0 passes), each member Exact, sharing member 0's grids, provenance,
// link, objective (link, loss kind, tweedie_rho) and schema version, and
// valid; the weights must sum to 1 within 1e-6. Member i's tree t enters with
// alpha (f64 alpha_t * weight_i) narrowed to f32, left out when that product
// is exactly 0; f0 is the weighted sum of the members' f0. The result is
// Exact, carries member 0's grids, provenance, link and schema, has no
// correction (the members' corrections are dropped) and is validated.
Model model_soup(std::span<const SoupMember> members);

}  // namespace tq
