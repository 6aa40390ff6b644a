#pragma once
// Open-addressing hash map from label text to a small value. Keys are
// borrowed: the texts must outlive the map. A lookup compares the full text
// whenever the 64-bit hashes match.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "util/rng.h"

namespace tq {

inline uint64_t label_hash(std::string_view s) {
  uint64_t h = 0x243F6A8885A308D3ULL ^ (static_cast<uint64_t>(s.size()) * 0x9E3779B97F4A7C15ULL);
  const char* p = s.data();
  size_t n = s.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
  }
  return mix64(h);
}

template <class V>
class LabelMap {
 public:
  explicit LabelMap(size_t expected = 0) { rehash(capacity_for(expected)); }

  // The value stored under `key`, inserting `value` first when absent.
  // Returns (stored value, whether it was inserted).
  std::pair<V, bool> try_emplace(std::string_view key, V value) {
    const auto [s, inserted] = claim(key, label_hash(key), value);
    return {s->value, inserted};
  }

  // Inserts or replaces.
  void assign(std::string_view key, V value) { assign_hashed(key, label_hash(key), value); }

  // assign with the key's label_hash computed beforehand. A caller that
  // inserts many keys computes a few hashes ahead and prefetches their
  // slots, so that the slots' memory is on its way while earlier keys go in.
  void assign_hashed(std::string_view key, uint64_t hash, V value) {
    const auto [s, inserted] = claim(key, hash, value);
    if (!inserted) s->value = value;
  }

  // Asks the processor to bring in the first slot a key of this hash looks
  // at; only a hint.
  void prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[static_cast<size_t>(hash) & mask_], 1); }

  const V* find(std::string_view key) const {
    const uint64_t h = label_hash(key);
    size_t i = static_cast<size_t>(h) & mask_;
    for (;;) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.hash == h && s.key == key) return &s.value;
      i = (i + 1) & mask_;
    }
  }

  size_t size() const { return size_; }

 private:
  struct Slot {
    uint64_t hash = 0;
    std::string_view key;
    V value{};
    bool used = false;
  };

  // The slot holding `key`, filled with `value` when the key was absent.
  // Returns (slot, whether it was filled now).
  std::pair<Slot*, bool> claim(std::string_view key, uint64_t h, V value) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    size_t i = static_cast<size_t>(h) & mask_;
    for (;;) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{h, key, value, true};
        ++size_;
        return {&s, true};
      }
      if (s.hash == h && s.key == key) return {&s, false};
      i = (i + 1) & mask_;
    }
  }

  static size_t capacity_for(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap *= 2;
    return cap;
  }

  void rehash(size_t cap) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (const Slot& s : old) {
      if (!s.used) continue;
      size_t i = static_cast<size_t>(s.hash) & mask_;
      while (slots_[i].used) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace tq
