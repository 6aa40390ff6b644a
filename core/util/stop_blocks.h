#pragma once
// The stop request (util/call_stop.h) in long serial loops. A loop over many
// rows or cells looks at the request once per block of kStopBlock items, so
// that a stopped call ends within a block's time without paying a system
// call per item. A loop of at most one block never looks: it is short, and
// the parallel task or the call that runs it has looked before it began.
#include <algorithm>
#include <cstddef>

#include "util/call_stop.h"

namespace tq {

inline constexpr size_t kStopBlock = size_t{1} << 16;

// body(begin, end) over [0, n) in consecutive blocks of kStopBlock items,
// in order; before every block but the first, stop_if_asked().
template <class Body>
void for_stop_blocks(size_t n, Body&& body) {
  for (size_t begin = 0; begin < n; begin += kStopBlock) {
    if (begin != 0) stop_if_asked();
    body(begin, std::min(n, begin + kStopBlock));
  }
}

// For a loop over i = 0, 1, 2, ... that is not split into blocks: at the
// start of every block but the first, stop_if_asked().
inline void stop_at_block(size_t i) {
  if (i % kStopBlock == 0 && i != 0) stop_if_asked();
}

// For loops whose items come in pieces of varying size: count(k) adds k
// items and calls stop_if_asked() each time another kStopBlock have passed.
class StopCounter {
 public:
  void count(size_t items = 1) {
    if (items < left_) {
      left_ -= items;
      return;
    }
    left_ = kStopBlock;
    stop_if_asked();
  }

 private:
  size_t left_ = kStopBlock;
};

}  // namespace tq
