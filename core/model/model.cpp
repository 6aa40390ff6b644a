/*
 * Renders ids and axis kinds into message text, and compares border grids and axis provenance
 * element by element; the multiclass checks use these comparisons to require every class to match
 * class 0. CatEncoderStore::find scans the encoders in order.
 */
#include "model/model.h"

#include "util/fmt.h"

namespace tq {

void append_display(std::string& out, FeatureIdText id) {
  out += "FeatureId(";
  fmt_detail::append_arg(out, id.v);
  out += ')';
}

void append_display(std::string& out, TsEncodingIdText id) {
  out += "TsEncodingId(";
  // Widened from the one-byte id so that it is appended as a number; for example, id 3 gives
  // TsEncodingId(3).
  fmt_detail::append_arg(out, static_cast<unsigned>(id.v));
  out += ')';
}

void append_display(std::string& out, const AxisKind& k) {
  switch (k.tag) {
    case AxisKind::Tag::Numeric: out += "Numeric"; return;
    case AxisKind::Tag::Missing: out += "Missing"; return;
    case AxisKind::Tag::CategoricalTS:
      out += "CategoricalTS { encoding: ";
      append_display(out, TsEncodingIdText{k.encoding});
      out += " }";
      return;
  }
}

bool grids_equal(const BorderGrid& a, const BorderGrid& b) {
  if (a.n_bins != b.n_bins || a.missing_bin != b.missing_bin || a.borders.size() != b.borders.size()) return false;
  for (size_t i = 0; i < a.borders.size(); ++i) {
    // This is a float comparison, so a border of 0.0 matches -0.0, and a NaN border makes a grid
    // unequal even to itself.
    if (!(a.borders[i] == b.borders[i])) return false;
  }
  return true;
}

bool grid_lists_equal(const std::vector<BorderGrid>& a, const std::vector<BorderGrid>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!grids_equal(a[i], b[i])) return false;
  }
  return true;
}

bool provenance_lists_equal(const std::vector<AxisProvenance>& a, const std::vector<AxisProvenance>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

const CatEncoder* CatEncoderStore::find(FeatureId raw, TsEncodingId id) const {
  for (const auto& e : encoders) {
    // The first match wins, so a duplicate (raw, id) pair later in the list is never returned.
    if (e.raw == raw && e.id == id) return &e;
  }
  return nullptr;
}

}  // namespace tq
