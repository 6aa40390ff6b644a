/*
 * Builds and renders FeatureSet keys: of() feeds each id to insert(), which keeps the inline ids
 * distinct and ascending by sorted insertion, and both append_display forms write bracketed
 * decimal lists.
 */
#include "explain/feature_set.h"

#include <charconv>

#include "util/core_error.h"

namespace tq {

FeatureSet FeatureSet::of(std::span<const FeatureId> ids) {
  FeatureSet s;
  for (FeatureId id : ids) s.insert(id);
  return s;
}

void FeatureSet::insert(FeatureId id) {
  // The scan stops at the first id not below `id`; inserting 2 into [0, 5] stops at pos 1, shifts
  // 5 right, giving [0, 2, 5].
  size_t pos = 0;
  while (pos < size_ && ids_[pos] < id) ++pos;
  if (pos < size_ && ids_[pos] == id) return;
  // Checked after the duplicate test, so re-inserting a present id into a full set is accepted.
  if (size_ == kCapacity) throw_internal("feature set holds more than 3 raw features");
  for (size_t i = size_; i > pos; --i) ids_[i] = ids_[i - 1];
  ids_[pos] = id;
  ++size_;
}

bool FeatureSet::contains(FeatureId id) const {
  for (size_t i = 0; i < size_; ++i) {
    if (ids_[i] == id) return true;
  }
  return false;
}

namespace {

void append_u32_list(std::string& out, std::span<const uint32_t> v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.append(", ");
    // A uint32 has at most 10 decimal digits, so 16 bytes always suffice.
    char buf[16];
    const auto res = std::to_chars(buf, buf + sizeof buf, v[i]);
    out.append(buf, res.ptr);
  }
  out.push_back(']');
}

}  // namespace

void append_display(std::string& out, const FeatureSet& s) {
  out.append("FeatureSet(");
  append_u32_list(out, s.ids());
  out.push_back(')');
}

void append_display(std::string& out, U32ListText list) { append_u32_list(out, list.v); }

}  // namespace tq
