#pragma once
// NaN-keeping clamp: std::clamp returns its argument when no comparison holds,
// so a NaN input stays NaN (unlike fmaxf/fminf, which drop it).
#include <algorithm>

namespace tq {

template <class T>
constexpr T clamp_keep_nan(T v, T lo, T hi) {
  return std::clamp(v, lo, hi);
}

}  // namespace tq
