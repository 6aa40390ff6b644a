#pragma once
// Check-point blocks on the worker pool. Block b always holds the same points
// (see CheckPointBlock), each block's results depend on nothing but its
// points, and what is summed over points is handed to the caller's fold in
// block order, so every figure is the same on any number of threads. When
// blocks fail, the lowest failing block's error is the one raised; a block
// reports the error of its lowest failing point, so that is the error of the
// lowest failing point of the whole sweep.
//
// Each thread that takes part keeps one scratch (made by make_scratch on its
// first block) for all the blocks it runs.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/core_error.h"
#include "util/parallel.h"

namespace tq {

// One scratch per thread, made on the thread's first use; a failure to make
// it is the failure of the block that asked.
template <class MakeScratch>
class CheckScratch {
 public:
  using Scratch = decltype(std::declval<MakeScratch&>()());
  explicit CheckScratch(MakeScratch& make) : make_(make) {}
  Scratch& local() {
    std::optional<Scratch>& slot = slots_.local();
    if (!slot) slot.emplace(make_());
    return *slot;
  }

 private:
  MakeScratch& make_;
  PerThread<std::optional<Scratch>> slots_;
};

// Runs work(scratch, b) for every block b below n_blocks, in parallel. A block
// after one already known to fail is skipped: its error could not win.
template <class MakeScratch, class Work>
void for_each_check_block(size_t n_blocks, MakeScratch&& make_scratch, Work&& work) {
  CheckScratch<std::remove_reference_t<MakeScratch>> scratch(make_scratch);
  std::atomic<size_t> first_failed{n_blocks};
  parallel_chunks(
      n_blocks, 1,
      [&](const ChunkRange& r) {
        if (r.index > first_failed.load(std::memory_order_relaxed)) return;
        try {
          work(scratch.local(), r.index);
        } catch (...) {
          note_lowest(first_failed, r.index);
          throw;
        }
      },
      1);
}

// As for_each_check_block, with one Result per block: work(scratch, b,
// result) fills it, then fold(b, result) takes the results strictly in block
// order. Blocks run a window at a time, so only a window of results is alive;
// an error ends the sweep before the fold of the window it arose in.
template <class Result, class MakeScratch, class Work, class Fold>
void fold_check_blocks(size_t n_blocks, MakeScratch&& make_scratch, Work&& work, Fold&& fold) {
  if (n_blocks == 0) return;
  const size_t conc = static_cast<size_t>(pool_concurrency());
  const size_t window = std::min(n_blocks, std::max<size_t>(2, 4 * conc));
  std::vector<Result> results;
  try {
    results.resize(window);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("check block results");
  }
  CheckScratch<std::remove_reference_t<MakeScratch>> scratch(make_scratch);
  for (size_t start = 0; start < n_blocks; start += window) {
    const size_t count = std::min(window, n_blocks - start);
    parallel_chunks(
        count, 1, [&](const ChunkRange& r) { work(scratch.local(), start + r.index, results[r.index]); }, 1);
    for (size_t k = 0; k < count; ++k) fold(start + k, results[k]);
  }
}

}  // namespace tq
