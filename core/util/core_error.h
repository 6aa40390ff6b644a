#pragma once
// The one error type of the core. Every fallible core operation either
// returns its value or throws a CoreError; the Python boundary maps it to an
// exception once. Any other C++ exception escaping the core is an internal
// failure.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "util/fmt.h"

namespace tq {

enum class ErrorKind : uint8_t {
  InvalidInput = 0,
  DtypeMismatch = 1,
  ShapeMismatch = 2,
  InvalidConfig = 3,
  InvariantViolated = 4,
  ExactnessFirewall = 5,
  TableBudgetExceeded = 6,
  Serialization = 7,
  InternalBug = 8,
};

enum class InvariantKind : uint8_t {
  FeatureBudget = 0,
  Decomposability = 1,
  MassConservation = 2,
  Reconstruction = 3,
  VarianceSum = 4,
  ThreeWayEqual = 5,
};

// The fixed text of an invariant, without any prefix.
std::string_view invariant_kind_text(InvariantKind kind);
void invariant_kind_display(InvariantKind kind, std::string& sink);

class CoreError : public std::exception {
 public:
  static CoreError invalid_input(std::string text) { return {ErrorKind::InvalidInput, std::move(text)}; }
  // `expected` must be a static text; it is never copied or freed.
  static CoreError dtype_mismatch(const char* expected);
  static CoreError shape_mismatch(std::string text) { return {ErrorKind::ShapeMismatch, std::move(text)}; }
  static CoreError invalid_config(std::string text) { return {ErrorKind::InvalidConfig, std::move(text)}; }
  static CoreError invariant(InvariantKind kind);
  static CoreError exactness(std::string text) { return {ErrorKind::ExactnessFirewall, std::move(text)}; }
  static CoreError table_budget(std::string table, uint64_t cells, uint64_t budget);
  static CoreError serialization(std::string text) { return {ErrorKind::Serialization, std::move(text)}; }
  static CoreError internal_bug(std::string text) { return {ErrorKind::InternalBug, std::move(text)}; }
  // "{} allocation failed"
  static CoreError allocation_failed(std::string_view what);

  ErrorKind kind() const noexcept { return kind_; }
  // The payload text (the table name for TableBudgetExceeded, the expected
  // dtype for DtypeMismatch, the invariant's text for InvariantViolated).
  const std::string& text() const noexcept { return text_; }
  InvariantKind invariant_kind() const noexcept { return invariant_; }
  uint64_t cells() const noexcept { return cells_; }
  uint64_t budget() const noexcept { return budget_; }

  // The kind's template with its payload filled in.
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  CoreError(ErrorKind kind, std::string text, InvariantKind invariant = InvariantKind::FeatureBudget,
            uint64_t cells = 0, uint64_t budget = 0);
  std::string render() const;

  ErrorKind kind_;
  InvariantKind invariant_ = InvariantKind::FeatureBudget;
  std::string text_;
  uint64_t cells_ = 0;
  uint64_t budget_ = 0;
  std::string display_;
};

void core_error_display(const CoreError& err, std::string& sink);

// Throw helpers with message formatting.
template <class... A>
[[noreturn]] void throw_invalid_input(std::string_view t, const A&... a) {
  throw CoreError::invalid_input(fmt(t, a...));
}
template <class... A>
[[noreturn]] void throw_shape(std::string_view t, const A&... a) {
  throw CoreError::shape_mismatch(fmt(t, a...));
}
template <class... A>
[[noreturn]] void throw_config(std::string_view t, const A&... a) {
  throw CoreError::invalid_config(fmt(t, a...));
}
template <class... A>
[[noreturn]] void throw_serialization(std::string_view t, const A&... a) {
  throw CoreError::serialization(fmt(t, a...));
}
template <class... A>
[[noreturn]] void throw_internal(std::string_view t, const A&... a) {
  throw CoreError::internal_bug(fmt(t, a...));
}
[[noreturn]] inline void throw_invariant(InvariantKind k) { throw CoreError::invariant(k); }

}  // namespace tq
