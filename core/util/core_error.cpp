/*
 * Holds the fixed texts of the invariants and builds each CoreError's message once, when the error
 * is constructed. The constructor stores the fields and then renders the kind's template with
 * them, so display() and what() return the same stored string. The factories choose only the kind
 * and the payload.
 */
#include "util/core_error.h"

namespace tq {

std::string_view invariant_kind_text(InvariantKind kind) {
  switch (kind) {
    case InvariantKind::FeatureBudget: return "FeatureBudget (I1: depth-3, \u22643 distinct raw features)";
    case InvariantKind::Decomposability: return "Decomposability (purity: every table slice has w-mean zero)";
    case InvariantKind::MassConservation: return "MassConservation (signed w-mass conserved)";
    case InvariantKind::Reconstruction: return "Reconstruction (ensemble == intercept + \u03a3 tables)";
    case InvariantKind::VarianceSum: return "VarianceSum (\u03c3\u00b2(F) == \u03a3 \u03c3\u00b2(f_u))";
    case InvariantKind::ThreeWayEqual: return "ThreeWayEqual (tree == table == Shapley sum)";
  }
  // Reached only for a value outside the listed invariants.
  return "";
}

void invariant_kind_display(InvariantKind kind, std::string& sink) { sink.append(invariant_kind_text(kind)); }

CoreError::CoreError(ErrorKind kind, std::string text, InvariantKind invariant, uint64_t cells, uint64_t budget)
    : kind_(kind), invariant_(invariant), text_(std::move(text)), cells_(cells), budget_(budget), display_(render()) {}

CoreError CoreError::dtype_mismatch(const char* expected) { return {ErrorKind::DtypeMismatch, expected}; }

CoreError CoreError::invariant(InvariantKind kind) {
  // The invariant's text is also kept as the payload, but render() formats from `invariant_`.
  return {ErrorKind::InvariantViolated, std::string(invariant_kind_text(kind)), kind};
}

CoreError CoreError::table_budget(std::string table, uint64_t cells, uint64_t budget) {
  // Budget errors always carry FeatureBudget as their invariant.
  return {ErrorKind::TableBudgetExceeded, std::move(table), InvariantKind::FeatureBudget, cells, budget};
}

CoreError CoreError::allocation_failed(std::string_view what) {
  // "worker thread storage" becomes "internal bug: worker thread storage allocation failed".
  return internal_bug(fmt("{} allocation failed", what));
}

std::string CoreError::render() const {
  switch (kind_) {
    case ErrorKind::InvalidInput: return fmt("invalid input: {}", text_);
    case ErrorKind::DtypeMismatch: return fmt("dtype mismatch: expected {}", text_);
    case ErrorKind::ShapeMismatch: return fmt("shape mismatch: {}", text_);
    case ErrorKind::InvalidConfig: return fmt("invalid config: {}", text_);
    case ErrorKind::InvariantViolated: return fmt("invariant violated: {}", invariant_kind_text(invariant_));
    case ErrorKind::ExactnessFirewall: return fmt("exactness firewall: {}", text_);
    case ErrorKind::TableBudgetExceeded:
      return fmt("table budget exceeded: {} would materialize {} cells (budget {})", text_, cells_, budget_);
    case ErrorKind::Serialization: return fmt("serialization: {}", text_);
    case ErrorKind::InternalBug: return fmt("internal bug: {}", text_);
  }
  // Reached only for a kind outside the enumerators; it gives the bare payload.
  return text_;
}

void core_error_display(const CoreError& err, std::string& sink) { sink.append(err.display()); }

}  // namespace tq
