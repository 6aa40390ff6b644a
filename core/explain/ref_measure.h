#pragma once
// The reference measure that purification centres the tables under: per raw
// feature, the serving rows' share of each merged cell blended with the
// uniform distribution (ProductMarginals, `laplace` the weight of the
// empirical part), or uniform weights. Joint is a variant of the type that
// is never built and always refused.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tq {

struct RefMeasure {
  enum class Tag : uint8_t { ProductMarginals = 0, Uniform = 1, Joint = 2 };
  Tag tag = Tag::ProductMarginals;
  float laplace = 1.0f;  // ProductMarginals only

  static RefMeasure product_marginals(float laplace) { return {Tag::ProductMarginals, laplace}; }
  static RefMeasure uniform() { return {Tag::Uniform, 0.0f}; }
  static RefMeasure joint() { return {Tag::Joint, 0.0f}; }

  // Same variant and, for ProductMarginals, the same laplace bits.
  friend bool operator==(const RefMeasure& a, const RefMeasure& b);
};

// The `ref_measure` option: none counts as "product_marginals"; otherwise
// every '-' becomes '_' and ASCII letters are lower-cased; "product_marginals"
// or "product" give ProductMarginals{laplace} (laplace is not checked here),
// "uniform" gives Uniform, anything else (also "joint") is InvalidConfig
// "unknown reference measure `{}`" showing the normalised text.
RefMeasure parse_ref_measure(std::optional<std::string_view> text, float laplace = 1.0f);

}  // namespace tq
