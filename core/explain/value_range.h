#pragma once
// The range of values a decomposition can hold. Its variances are sums of
// squares of table values, and its table values sums of the model's terms:
// a term whose square is not a finite f64 leaves the variance check with an
// infinite limit, and a value or variance that overflowed on the way proves
// nothing and would turn every share into 0.0 or NaN. Both are refused as the
// caller's input, before any check or share is computed: InvalidInput
// "values too large to decompose: ..." naming what overflowed. A NaN is not
// the caller's: values summed from terms with finite squares stay far below
// overflowing, and a variance whose sums of squares overflowed is +inf
// (variance_from_moments), so a NaN in the bank is a fault of this code:
// InternalBug.
#include "explain/table_bank.h"
#include "model/model.h"

namespace tq {

// Every term of the model must have a finite square. A tree's term, the f64
// product of two f32, squares to below 2^512 and always does; a correction
// value does up to about 1.34e154. InvalidInput "values too large to
// decompose: the square of correction table {} value {} overflows" for the
// first value that does not, tables and values in order.
void require_squarable_terms(const Model& model);

// Every figure of the bank must be finite, checked in this order: the
// intercept, effects_mean ("the mean of the tables"), then per raw table and
// then per factored table, in bank order, its values (a factored table's
// octants) and its variance, and last the total that Sobol shares divide by
// ("the total variance"). The first figure that is not finite fails:
//  - holding an infinity (a NaN beside it may have come of it),
//    InvalidInput "values too large to decompose: the intercept overflows",
//    "... the mean of the tables overflows", "... the values of
//    FeatureSet([0, 1]) overflow", "... the variance of FeatureSet([0, 1])
//    overflows", "... the total variance overflows";
//  - else holding a NaN, InternalBug "the intercept is not a number", "the
//    mean of the tables is not a number", "a value of FeatureSet([0, 1]) is
//    not a number", "the variance of FeatureSet([0, 1]) is not a number",
//    "the total variance is not a number".
void require_finite_bank(const TableBank& bank);

}  // namespace tq
