#pragma once
// Per-row gradients and hessians of one round. Entry i of each list belongs
// to row i of the inputs of the call that filled it. The caller keeps one
// buffer per training run and passes it again every round.
#include <vector>

namespace tq {

struct GradHess {
  std::vector<float> g;
  std::vector<float> h;
};

}  // namespace tq
