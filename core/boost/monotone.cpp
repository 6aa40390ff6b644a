/*
 * Maps the keys of a fit's monotone map to one direction code per model axis; a key must be "f"
 * plus a decimal axis index below the axis count, or the fit is refused with a config error.
 */
#include "boost/monotone.h"

#include <optional>
#include <string_view>

#include "boost/boost_params.h"

namespace tq {

namespace {

// "f", an optional single "+", then one or more decimal digits (leading
// zeros allowed) whose value fits in 64 bits.
std::optional<uint64_t> default_name_index(std::string_view key) {
  if (key.empty() || key[0] != 'f') return std::nullopt;
  key.remove_prefix(1);
  if (!key.empty() && key[0] == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each digit is folded in as v * 10 + d with both steps checked, so "f+07" gives 7 while a
    // value past 2^64 - 1 is refused instead of wrapping.
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

}  // namespace

std::vector<uint8_t> resolve_monotone_constraints(const FitSpec& spec, size_t n_axes) {
  std::vector<uint8_t> dirs(n_axes, kMonotoneNone);
  for (const auto& [key, flag] : spec.monotone) {
    const std::optional<uint64_t> axis = default_name_index(key);
    if (!axis) throw_config("unknown monotone feature `{}`; expected default name f{axis}", key);
    if (*axis >= n_axes) throw_config("monotone feature `{}` is outside {} model axes", key, n_axes);
    // A key whose flag is absent leaves the axis as earlier keys set it; true marks it decreasing,
    // false increasing.
    if (flag) dirs[*axis] = *flag ? kMonotoneDecreasing : kMonotoneIncreasing;
  }
  return dirs;
}

}  // namespace tq
