#pragma once
// The range of values a decomposition can hold. Its variances are sums of
// squares of table values, and its table values sums of the model's terms:
// a term whose square is not a finite f64 leaves the variance check with an
// infinite limit, and a value or variance that overflowed on the way proves
// nothing and would turn every share into 0.0 or NaN. Both are refused as the
// caller's input, before any check or share is computed: InvalidInput
// "values too large to decompose: ..." naming what overflowed.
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
// intercept ("the intercept overflows"), effects_mean ("the mean of the
// tables overflows"), then per raw table and then per factored table, in
// bank order, its values ("the values of FeatureSet([0, 1]) overflow"; a
// factored table's octants) and its variance ("the variance of
// FeatureSet([0, 1]) overflows"), and last the total that Sobol shares divide
// by ("the total variance overflows"). A NaN counts as overflowed: from
// finite terms, only infinities that cancel make one.
void require_finite_bank(const TableBank& bank);

}  // namespace tq
