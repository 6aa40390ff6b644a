#pragma once
// Stable LSD radix sort of unsigned integer keys, 8 bits per pass, with an
// optional u32 payload that travels with its key. Passes whose digit is the
// same for every key are skipped. Equal keys keep their input order, so a
// payload of ascending row numbers sorts by (key, row). Long sorts look at
// the stop request once per block of keys (util/stop_blocks.h).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/stop_blocks.h"

namespace tq {

// Order-preserving map of an f32 onto u32 under the IEEE total order
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
inline uint32_t f32_total_order_key(uint32_t bits) { return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u); }
inline uint32_t f32_from_total_order_key(uint32_t key) { return (key & 0x80000000u) ? (key & 0x7FFFFFFFu) : ~key; }
inline uint64_t f64_total_order_key(uint64_t bits) {
  return (bits & 0x8000000000000000ull) ? ~bits : (bits | 0x8000000000000000ull);
}

// Sorts keys (and payload, when non-empty, of the same length) in place.
// `key_scratch` / `payload_scratch` are resized as needed and may be reused
// across calls.
template <class K>
void radix_sort(std::vector<K>& keys, std::vector<uint32_t>& payload, std::vector<K>& key_scratch,
                std::vector<uint32_t>& payload_scratch) {
  static_assert(std::is_unsigned_v<K>);
  constexpr size_t kPasses = sizeof(K);
  const size_t n = keys.size();
  if (n < 2) return;
  const bool with_payload = !payload.empty();
  std::vector<std::array<size_t, 256>> counts(kPasses);
  for (auto& c : counts) c.fill(0);
  for_stop_blocks(n, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const K k = keys[i];
      for (size_t p = 0; p < kPasses; ++p) ++counts[p][static_cast<uint8_t>(k >> (8 * p))];
    }
  });
  key_scratch.resize(n);
  if (with_payload) payload_scratch.resize(n);
  for (size_t p = 0; p < kPasses; ++p) {
    auto& c = counts[p];
    bool trivial = false;
    for (size_t d = 0; d < 256; ++d) {
      if (c[d] == n) trivial = true;
      if (c[d] != 0) break;
    }
    if (trivial) continue;
    size_t sum = 0;
    for (size_t d = 0; d < 256; ++d) {
      const size_t t = c[d];
      c[d] = sum;
      sum += t;
    }
    const unsigned shift = static_cast<unsigned>(8 * p);
    if (with_payload) {
      for_stop_blocks(n, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          const size_t dst = c[static_cast<uint8_t>(keys[i] >> shift)]++;
          key_scratch[dst] = keys[i];
          payload_scratch[dst] = payload[i];
        }
      });
      payload.swap(payload_scratch);
    } else {
      for_stop_blocks(n, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) key_scratch[c[static_cast<uint8_t>(keys[i] >> shift)]++] = keys[i];
      });
    }
    keys.swap(key_scratch);
  }
}

template <class K>
void radix_sort(std::vector<K>& keys) {
  std::vector<uint32_t> none, none_scratch;
  std::vector<K> scratch;
  radix_sort(keys, none, scratch, none_scratch);
}

// After a sort by `keys`, orders every run of equal keys in `rows` by
// (secondary(row), row) ascending; `secondary` maps a row to a u64.
template <class K, class Secondary>
void sort_equal_key_runs(const std::vector<K>& keys, std::vector<uint32_t>& rows, Secondary&& secondary) {
  const size_t n = keys.size();
  StopCounter stop;
  for (size_t s = 0; s < n;) {
    size_t e = s + 1;
    while (e < n && keys[e] == keys[s]) ++e;
    stop.count(e - s);
    if (e - s > 1) {
      std::sort(rows.begin() + static_cast<std::ptrdiff_t>(s), rows.begin() + static_cast<std::ptrdiff_t>(e),
                [&](uint32_t a, uint32_t b) {
        const uint64_t ka = secondary(a), kb = secondary(b);
        return ka != kb ? ka < kb : a < b;
      });
    }
    s = e;
  }
}

}  // namespace tq
