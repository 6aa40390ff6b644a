/*
 * Checks the texts that values and errors render to: float_text's shortest digits with no
 * exponent, CoreError::display() for each constructor, the invariant names, and fmt() with id and
 * axis arguments. Each test compares rendered strings with exact literals.
 */
#include "util/core_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/model.h"
#include "util/float_text.h"

namespace tq {
namespace {

TEST(FloatText, ShortestDigitsWithoutExponent) {
  struct Case {
    std::string got;
    const char* want;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The digits are the shortest that identify the value in its own type, not its full decimal
  // expansion. 123456789.0f is stored as 123456792 and prints 123456790, and 0.1f prints 0.1.
  // Large and tiny values are spelled out in full, and -0 keeps its sign.
  const Case cases[] = {
      {float_text(1e20f), "100000000000000000000"},
      {float_text(123456789.0f), "123456790"},
      {float_text(1e-7f), "0.0000001"},
      {float_text(2.0), "2"},
      {float_text(1.0f), "1"},
      {float_text(0.5f), "0.5"},
      {float_text(1.5), "1.5"},
      {float_text(0.1f), "0.1"},
      {float_text(0.1), "0.1"},
      {float_text(-0.0), "-0"},
      {float_text(0.0f), "0"},
      {float_text(-2.5e-3f), "-0.0025"},
      {float_text(123.456), "123.456"},
      {float_text(std::nanf("")), "NaN"},
      {float_text(inf), "inf"},
      {float_text(-inf), "-inf"},
      {float_text(-std::numeric_limits<double>::infinity()), "-inf"},
      {float_text(16777216.0f), "16777216"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(CoreError, DisplayTexts) {
  EXPECT_EQ(CoreError::invalid_input("x").display(), "invalid input: x");
  EXPECT_EQ(CoreError::dtype_mismatch("float32").display(), "dtype mismatch: expected float32");
  EXPECT_EQ(CoreError::shape_mismatch("a").display(), "shape mismatch: a");
  EXPECT_EQ(CoreError::invalid_config("n_jobs must be >= 1 when set").display(),
            "invalid config: n_jobs must be >= 1 when set");
  EXPECT_EQ(CoreError::exactness("r").display(), "exactness firewall: r");
  // The name, the cell count and the budget appear in that order.
  EXPECT_EQ(CoreError::table_budget("bank", 40000000, 32000000).display(),
            "table budget exceeded: bank would materialize 40000000 cells (budget 32000000)");
  EXPECT_EQ(CoreError::serialization("s").display(), "serialization: s");
  EXPECT_EQ(CoreError::internal_bug("b").display(), "internal bug: b");
  // allocation_failed is reported under internal bug, with "allocation failed" appended to the
  // given name.
  EXPECT_EQ(CoreError::allocation_failed("histogram").display(), "internal bug: histogram allocation failed");
  EXPECT_STREQ(CoreError::invalid_input("x").what(), "invalid input: x");
}

TEST(CoreError, InvariantTexts) {
  const std::pair<InvariantKind, const char*> cases[] = {
      {InvariantKind::FeatureBudget, "FeatureBudget (I1: depth-3, ≤3 distinct raw features)"},
      {InvariantKind::Decomposability, "Decomposability (purity: every table slice has w-mean zero)"},
      {InvariantKind::MassConservation, "MassConservation (signed w-mass conserved)"},
      {InvariantKind::Reconstruction, "Reconstruction (ensemble == intercept + Σ tables)"},
      {InvariantKind::VarianceSum, "VarianceSum (σ²(F) == Σ σ²(f_u))"},
      {InvariantKind::ThreeWayEqual, "ThreeWayEqual (tree == table == Shapley sum)"},
  };
  for (const auto& [kind, text] : cases) {
    EXPECT_EQ(invariant_kind_text(kind), text);
    // The error's display prefixes the same text that invariant_kind_text gives, so the two must
    // stay in step.
    const CoreError e = CoreError::invariant(kind);
    EXPECT_EQ(e.kind(), ErrorKind::InvariantViolated);
    EXPECT_EQ(e.display(), std::string("invariant violated: ") + text);
  }
}

TEST(CoreError, MessageRenderings) {
  // Each {} is filled from the arguments in order, and the id wrappers render as their type name
  // around the number.
  EXPECT_EQ(fmt("missing encoder {}/{}", FeatureIdText{7}, TsEncodingIdText{1}),
            "missing encoder FeatureId(7)/TsEncodingId(1)");
  EXPECT_EQ(fmt("{} != {}", AxisKind::categorical(0), AxisKind::numeric()),
            "CategoricalTS { encoding: TsEncodingId(0) } != Numeric");
  EXPECT_EQ(fmt("got {}", std::nanf("")), "got NaN");
  EXPECT_EQ(fmt("len {} != n_rows {}", size_t{3}, uint32_t{4}), "len 3 != n_rows 4");
  // A uint8_t renders as a number, not as the character with that code.
  EXPECT_EQ(fmt("bin {}", uint8_t{200}), "bin 200");
}

}  // namespace
}  // namespace tq
