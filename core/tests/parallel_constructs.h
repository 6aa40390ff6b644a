#pragma once
// Every kind of parallel construct once, for tests that run them where no
// other thread can help.
#include <atomic>
#include <cstddef>

#include "util/parallel.h"

namespace tq::testing {

// A team inside an isolated region of its own, as a fit holds it, whose
// loops run under run_isolated as tree growth runs them; chunked loops and an
// ordered fold beside it; nested loops after it. 0 when every task ran once
// and the fold came out right, else which part did not.
inline int run_every_construct() {
  std::atomic<size_t> ran{0};
  const int folded_ok = run_isolated([&] {
    const ParallelTeam team;
    for (size_t loop = 0; loop < 20; ++loop) {
      run_isolated([&] { parallel_tasks(2 + loop, [&](size_t) { ran.fetch_add(1); }); });
      parallel_chunks(
          64, 4, [&](ChunkRange c) { ran.fetch_add(c.end - c.begin); }, 4);
    }
    double folded = 0.0;
    fold_chunks_in_order<double>(
        100, 3, [](ChunkRange c) { return static_cast<double>(c.begin); }, [&](double v) { folded += v; });
    return folded == 1683.0 ? 0 : 2;
  });
  if (folded_ok != 0) return folded_ok;
  if (ran.load() != 20 * 64 + 230) return 3;
  parallel_tasks(8, [&](size_t) { run_isolated([&] { parallel_tasks(4, [&](size_t) { ran.fetch_add(1); }); }); });
  return ran.load() == 20 * 64 + 230 + 32 ? 0 : 4;
}

}  // namespace tq::testing
