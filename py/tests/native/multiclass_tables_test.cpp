// The tables of a multiclass model, written class by class inside an
// embedded interpreter: the heap that one class's tables take is given back
// before the next class is explained.
#define TQ_PY_NUMPY_IMPORT
#include "multiclass_tables.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "embedded.h"
#include "explain/explain_model.h"
#include "heap_watch.h"
#include "model_fixtures.h"
#include "numpy_api.h"
#include "util/thread_pool.h"

bool tq::py::embedded::prepare_interpreter() {
  if (PyArray_ImportNumPyAPI() < 0) {
    PyErr_Print();
    return false;
  }
  // Every allocation of the work is made on the calling thread, where the
  // heap watch sees it.
  tq::set_shared_pool_threads(0);
  return true;
}

namespace tq::py {
namespace {

// Events of the heap watch, in the order they happen.
thread_local uint64_t ticks = 0;
uint64_t tick() { return ticks++; }

constexpr size_t kBorders = 200;

// Two axes of kBorders borders each and one tree per border, splitting both
// axes there: the pair's table has a cell for every pair of bins.
Model pair_model() {
  std::vector<float> borders;
  for (size_t b = 0; b < kBorders; ++b) borders.push_back(0.5f + static_cast<float>(b));
  Model m = testing::model_over({testing::grid_of(borders), testing::grid_of(borders)});
  m.f0 = 0.25f;
  for (size_t b = 1; b <= kBorders; ++b) {
    const auto bin = static_cast<uint8_t>(b);
    const auto v = static_cast<float>(b % 7) - 3.0f;
    m.trees.emplace_back(0.5f, testing::tree_of({{0, bin, false}, {1, bin, true}}, {v, -v, 1.0f, v * 0.5f}));
  }
  return m;
}

// Rows with every pair of values 0 .. kBorders on the two axes.
ExplainInput every_pair() {
  ExplainInput input{0, FloatColumns(2), std::nullopt, std::nullopt};
  for (size_t a = 0; a <= kBorders; ++a) {
    for (size_t b = 0; b <= kBorders; ++b) {
      input.columns[0].push_back(static_cast<float>(a));
      input.columns[1].push_back(static_cast<float>(b));
    }
  }
  input.n_rows = input.columns[0].size();
  return input;
}

// The bytes of one dense table of the pair, as the model's explanation makes
// it.
size_t pair_table_bytes(const Model& c) {
  ExplainInput input = every_pair();
  const TableBank bank = explain_model(c, serve_explain_input(c, input), RefMeasure::product_marginals(1.0f),
                                        OverflowPolicy{});
  size_t bytes = 0;
  for (const RawTable& t : bank.raw_tables) bytes = std::max(bytes, t.values.dense.size() * sizeof(double));
  return bytes;
}

// The most buffers of exactly `bytes` alive at once on this thread while
// the tables of `n` classes, each a copy of `c`, are written.
size_t most_alive_while_writing(const Model& c, size_t n, size_t bytes) {
  MultiClassModel m;
  for (size_t i = 0; i < n; ++i) {
    m.classes.push_back(c);
    m.class_labels.push_back("class " + std::to_string(i));
  }
  auto model = std::make_shared<const MultiClassModel>(std::move(m));
  ExplainInput input = every_pair();
  // (moment, +1 made or -1 freed) of each buffer of that size.
  std::vector<std::pair<uint64_t, int>> events;
  {
    testing::HeapWatch heap(tick);
    heap.watch_from(bytes);
    const std::string text = multiclass_tables_detached(
        std::move(model), std::move(input), RefMeasure::product_marginals(1.0f), OverflowPolicy{}, std::nullopt);
    EXPECT_LT(heap.watched(), testing::HeapWatch::kRoom);
    for (size_t i = 0; i < heap.watched(); ++i) {
      if (heap.watched_bytes(i) != bytes) continue;
      events.emplace_back(heap.named_at(i), 1);
      if (heap.freed_at(i) != testing::HeapWatch::kNever) events.emplace_back(heap.freed_at(i), -1);
    }
  }
  std::sort(events.begin(), events.end());
  size_t alive = 0;
  size_t most = 0;
  for (const auto& [moment, change] : events) {
    if (change > 0) {
      most = std::max(most, ++alive);
    } else {
      --alive;
    }
  }
  return most;
}

// However many classes, no more of the tables are alive at once than one
// class's explanation takes: each class's tables are written and dropped
// before the next class's are made.
TEST(MulticlassTables, OneClassesTablesAtATime) {
  const Model c = pair_model();
  const size_t bytes = pair_table_bytes(c);
  ASSERT_GE(bytes, (kBorders + 1) * (kBorders + 1) * sizeof(double));
  const size_t one = most_alive_while_writing(c, 1, bytes);
  ASSERT_GE(one, 1u);
  for (const size_t n : {2, 4}) EXPECT_EQ(most_alive_while_writing(c, n, bytes), one) << n << " classes";
}

}  // namespace
}  // namespace tq::py
