#pragma once
// The Decomposability invariant: every slice of every raw table has weighted
// mean zero along each of its axes, and every box of every factored table is
// already centred under its table's weights.
#include "explain/axis_weights.h"
#include "explain/table_bank.h"
#include "model/model.h"

namespace tq {

// Per raw table (bank order) and axis position a: per slice (the cells that
// agree off position a), sum over c_a ascending of w[c_a] * T[c] from 0, every
// cell visited in row-major order (absent sparse cells read 0.0). Per
// factored box: the 12 parts that center_box would remove from a copy of its
// octants. Any sum or part beyond check_limit (see beyond_limit: also one
// that is not a number) is InvariantViolated Decomposability. Broken
// bookkeeping is InternalBug: "weight cache missing raw feature {}", "purity
// position escaped coord", "purity axis escaped support", "purity cell
// escaped axis weights", "purity coord out of range".
void check_purity(const Model& model, const TableBank& bank, const AxisWeights& weights);

}  // namespace tq
