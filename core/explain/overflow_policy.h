#pragma once
// What accumulation does with a table of more than max_table_cells cells:
// refuse it (Error), store it sparsely (SparseFallback, refused when more than
// density_threshold of its cells are non-zero) or leave an order-3 table to
// the factored form (Factored). max_bank_cells bounds the cells of all tables
// that accumulation creates, dense or sparse; under Factored an order-3 table
// it cannot hold is factored as well.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tq {

struct OverflowPolicy {
  enum class Mode : uint8_t { Error = 0, SparseFallback = 1, Factored = 2 };
  Mode mode = Mode::Factored;
  double density_threshold = 0.05;
  uint64_t max_table_cells = 2000000;
  uint64_t max_bank_cells = 32000000;
};

// The `overflow` option: none gives Factored; otherwise the text, with ASCII
// A-Z lower-cased, must be "error"/"hard", "sparse"/"sparse_fallback" or
// "factored"/"factor", else InvalidConfig "overflow must be 'factored',
// 'error', or 'sparse', got `{}`" showing the lower-cased text. The numeric
// fields keep their defaults.
OverflowPolicy parse_overflow_policy(std::optional<std::string_view> text);

}  // namespace tq
