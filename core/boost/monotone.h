#pragma once
// Monotone constraints of a fit, resolved from the keys "f{axis}" of the
// fit's monotone map to one direction code per axis.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tq {

struct FitSpec;

// One code per axis: kMonotoneIncreasing, kMonotoneDecreasing, or
// kMonotoneNone for axes no key constrains. Keys are walked in ascending byte
// order, so of two keys naming one axis ("f1", "f01") the later one wins.
std::vector<uint8_t> resolve_monotone_constraints(const FitSpec& spec, size_t n_axes);

}  // namespace tq
