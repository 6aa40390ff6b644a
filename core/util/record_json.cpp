/*
 * Builds the stores that own the texts and arrays a reader shape points into, so each shape stays
 * valid while its store lives.
 */
#include "util/record_json.h"

#include "util/fmt.h"

namespace tq {

// shape_ points into spec_ and length_text_, so it must be declared after them; three fields give
// "struct Split with 3 elements".
RecordShapeStore::RecordShapeStore(RecordShapeSpec spec)
    : spec_(std::move(spec)),
      length_text_(
          fmt("{} with {} {}", spec_.expected, spec_.fields.size(), spec_.fields.size() == 1 ? "element" : "elements")),
      shape_{spec_.expected,      length_text_,          spec_.fields.data(),
             spec_.fields.size(), spec_.optional_fields, spec_.min_array_len} {}

EnumShapeStore::EnumShapeStore(const std::string_view* names, size_t n,
                               std::vector<std::optional<RecordShapeSpec>> structs)
    : structs_(n, nullptr), shape_{names, n, nullptr} {
  for (size_t v = 0; v < n; ++v) {
    if (!structs[v]) continue;
    stores_.push_back(std::make_unique<RecordShapeStore>(std::move(*structs[v])));
    // Each store lives on the heap, so this pointer survives stores_ growing.
    structs_[v] = &stores_.back()->shape();
  }
  shape_.struct_variants = structs_.data();
}

}  // namespace tq
