/*
 * Compares reference measures and turns the ref_measure option text into one.
 */
#include "explain/ref_measure.h"

#include <bit>
#include <string>

#include "util/core_error.h"

namespace tq {

bool operator==(const RefMeasure& a, const RefMeasure& b) {
  if (a.tag != b.tag) return false;
  // Compares laplace by bits, so a NaN laplace equals itself while 0.0f and -0.0f differ; other
  // tags ignore laplace.
  return a.tag != RefMeasure::Tag::ProductMarginals ||
         std::bit_cast<uint32_t>(a.laplace) == std::bit_cast<uint32_t>(b.laplace);
}

RefMeasure parse_ref_measure(std::optional<std::string_view> text, float laplace) {
  if (!text) return RefMeasure::product_marginals(laplace);
  std::string s(*text);
  // Normalises in place: "Product-Marginals" becomes "product_marginals".
  for (char& ch : s) {
    if (ch == '-') {
      ch = '_';
    } else if (ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
  if (s == "product_marginals" || s == "product") return RefMeasure::product_marginals(laplace);
  if (s == "uniform") return RefMeasure::uniform();
  throw_config("unknown reference measure `{}`", s);
}

}  // namespace tq
