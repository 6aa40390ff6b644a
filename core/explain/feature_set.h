#pragma once
// The key of an effect table: the raw features it depends on, 1 to 3 distinct
// ids in strictly ascending order, stored inline. Sets order position by
// position as unsigned numbers, a prefix before its extensions:
//   [0] < [0, 1] < [0, 1, 2] < [0, 2] < [1] < [1, 2].
// Messages render a set as FeatureSet([0, 2, 5]).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/model.h"

namespace tq {

class FeatureSet {
 public:
  static constexpr size_t kCapacity = 3;

  FeatureSet() = default;
  // The distinct ids of `ids`, sorted ascending. More than kCapacity distinct
  // ids is InternalBug "feature set holds more than 3 raw features".
  static FeatureSet of(std::span<const FeatureId> ids);
  static FeatureSet of(std::initializer_list<FeatureId> ids) {
    return of(std::span<const FeatureId>(ids.begin(), ids.size()));
  }

  // Adds `id` unless present, keeping the ids ascending; a fourth distinct id
  // is InternalBug "feature set holds more than 3 raw features".
  void insert(FeatureId id);
  bool contains(FeatureId id) const;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  FeatureId operator[](size_t i) const { return ids_[i]; }
  const FeatureId* begin() const { return ids_.data(); }
  const FeatureId* end() const { return ids_.data() + size_; }
  std::span<const FeatureId> ids() const { return {ids_.data(), size_}; }

  friend bool operator==(const FeatureSet& a, const FeatureSet& b) {
    if (a.size_ != b.size_) return false;
    for (size_t i = 0; i < a.size_; ++i) {
      if (a.ids_[i] != b.ids_[i]) return false;
    }
    return true;
  }
  friend bool operator<(const FeatureSet& a, const FeatureSet& b) {
    const size_t n = a.size_ < b.size_ ? a.size_ : b.size_;
    for (size_t i = 0; i < n; ++i) {
      if (a.ids_[i] != b.ids_[i]) return a.ids_[i] < b.ids_[i];
    }
    return a.size_ < b.size_;
  }

 private:
  std::array<FeatureId, kCapacity> ids_{};
  size_t size_ = 0;
};

// "FeatureSet([0, 2, 5])"
void append_display(std::string& out, const FeatureSet& s);

// Integers in brackets separated by ", ": "[3, 4]", "[]".
struct U32ListText {
  std::span<const uint32_t> v;
};
void append_display(std::string& out, U32ListText list);

}  // namespace tq
