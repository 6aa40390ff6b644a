#pragma once
// A read-mostly hash table from label text to a float, built once from a
// known number of texts and then only looked up: the table a model serves a
// categorical column with. Keys are borrowed: the texts must outlive the
// table.
//
// A slot is 16 bytes: the text's address, its length and a few bits of its
// hash in one word, and the value. A lookup reads the slot, and the text
// only when length and hash bits match, so a hit costs the slot and the
// text. Linear probing at a load of at most one half, from the slot given by
// the hash's top bits (the slot's hash bits are low ones). A text of
// 2^24 - 1 bytes or more keeps its length in a side record that the slot
// points to.
//
// The slots come zeroed from the system (an empty slot is all zero bits),
// and a large table asks for huge pages, so that filling it in an order
// that jumps about memory does not pay a page walk per text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "util/label_map.h"

namespace tq {

class LabelTable {
 public:
  // A table without slots (as a moved-from one): it finds nothing.
  LabelTable() = default;
  // Room for at most `texts` distinct texts. Throws std::bad_alloc.
  explicit LabelTable(size_t texts);
  LabelTable(LabelTable&& other) noexcept;
  LabelTable& operator=(LabelTable&& other) noexcept;
  LabelTable(const LabelTable&) = delete;
  LabelTable& operator=(const LabelTable&) = delete;
  ~LabelTable();

  // What a text's slot holds, made apart from the slot, so that a caller can
  // hash a few texts ahead and prefetch their slots before it puts them in.
  // An entry belongs to the table that made it. Throws std::bad_alloc (a
  // long text's side record).
  class Entry {
   public:
    Entry() = default;

   private:
    friend class LabelTable;
    const char* text_ = nullptr;  // the text, or its side record when long
    uint32_t tag_len_ = 0;        // 0: empty; else kUsed | 7 hash bits | length (kLongLen: long)
    float value_ = 0.0f;
  };
  static_assert(sizeof(Entry) == 16);

  // `hash` is label_hash(key).
  Entry entry(std::string_view key, uint64_t hash, float value) {
    Entry e;
    e.text_ = key.size() >= kLongLen ? long_record(key) : key.data();
    e.tag_len_ = tag_len(hash, key.size());
    e.value_ = value;
    return e;
  }

  // The slot a text of this hash is looked for first: its top bits.
  size_t home(uint64_t hash) const { return static_cast<size_t>(hash >> shift_); }
  size_t capacity() const { return mask_ + 1; }

  // Asks the processor to bring in slot `home`; only a hint.
  void prefetch(size_t home) const { __builtin_prefetch(&slots_[home], 1); }

  // Puts the entry in from slot `home` on (its text's home), or replaces the
  // value of an equal text already in. The table holds at most the number
  // of distinct texts it was made for.
  void put(size_t home, const Entry& e) {
    const std::string_view key = text_of(e);
    size_t i = home;
    for (;;) {
      Entry& s = slots_[i];
      if (s.tag_len_ == 0) {
        s = e;
        ++size_;
        return;
      }
      if (s.tag_len_ == e.tag_len_ && text_of(s) == key) {
        s.value_ = e.value_;
        return;
      }
      i = (i + 1) & mask_;
    }
  }

  // Inserts or replaces; `hash` is label_hash(key). Throws std::bad_alloc.
  void assign_hashed(std::string_view key, uint64_t hash, float value) { put(home(hash), entry(key, hash, value)); }

  const float* find(std::string_view key) const {
    if (size_ == 0) return nullptr;
    const uint64_t h = label_hash(key);
    const uint32_t want = tag_len(h, key.size());
    size_t i = home(h);
    for (;;) {
      const Entry& s = slots_[i];
      if (s.tag_len_ == 0) return nullptr;
      if (s.tag_len_ == want && text_of(s) == key) return &s.value_;
      i = (i + 1) & mask_;
    }
  }

  size_t size() const { return size_; }

 private:
  static constexpr uint32_t kUsed = 0x80000000u;
  static constexpr size_t kLongLen = 0xFFFFFF;

  // Low hash bits: the slot index takes the high ones.
  static uint32_t tag_len(uint64_t hash, size_t len) {
    const auto tag = static_cast<uint32_t>(hash & 0x7F) << 24;
    return kUsed | tag | static_cast<uint32_t>(len < kLongLen ? len : kLongLen);
  }

  static std::string_view text_of(const Entry& s) {
    const size_t len = s.tag_len_ & kLongLen;
    if (len == kLongLen) return *reinterpret_cast<const std::string_view*>(s.text_);
    return {s.text_, len};
  }

  const char* long_record(std::string_view key) {
    longs_.push_back(std::make_unique<const std::string_view>(key));
    return reinterpret_cast<const char*>(longs_.back().get());
  }

  void release() noexcept;

  Entry* slots_ = nullptr;
  size_t mask_ = 0;
  int shift_ = 63;  // 64 - log2 of the slot count
  size_t size_ = 0;
  size_t bytes_ = 0;  // of the mapping; 0 when the slots come from calloc or are none
  std::vector<std::unique_ptr<const std::string_view>> longs_;  // side records
};

}  // namespace tq
