// Rating basis texts from an untrusted source. Reading either succeeds or
// fails with a CoreError; it never crashes, hangs, recurses without bound or
// allocates without bound. A basis that reads writes a text that reads back
// to the same basis, and applying it to a small bank either succeeds or fails
// with a CoreError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "explain/rating_doc.h"
#include "explain/rating_export.h"
#include "util/core_error.h"
#include "util/json_writer.h"
#include "util/record_json.h"

namespace {

tq::RawTable table_on(std::vector<tq::FeatureId> ids) {
  tq::RawTable t;
  t.feature_set = tq::FeatureSet::of(ids);
  for (tq::FeatureId id : ids) {
    t.axes.push_back({{0.5f, 1.5f}, id, 4});
    t.values.shape.push_back(4);
  }
  t.values.dense.assign(ids.size() == 1 ? 4 : 16, 0.25);
  t.support = t.values;
  return t;
}

// Tables [0], [0, 1] and [1]; three named numeric features.
struct Target {
  tq::TableBank bank;
  tq::ModelSchema schema;
  std::vector<tq::AxisProvenance> provenance;
  Target() {
    bank.raw_tables = {table_on({0}), table_on({0, 1}), table_on({1})};
    for (tq::FeatureId j = 0; j < 3; ++j) {
      schema.feature_names.push_back("f" + std::to_string(j));
      provenance.push_back({j, tq::AxisKind::numeric()});
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Target target;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tq::RatingBasis basis;
  try {
    basis = tq::deserialize_rating_basis(text);
  } catch (const tq::CoreError&) {
    return 0;
  }
  std::string written;
  tq::JsonWriter w(written);
  tq::write_json_value(w, basis);
  const tq::RatingBasis back = tq::deserialize_rating_basis(written);
  if (back.reference.size() != basis.reference.size()) std::abort();
  for (size_t i = 0; i < basis.reference.size(); ++i) {
    if (back.reference[i].feature_set != basis.reference[i].feature_set ||
        back.reference[i].coord != basis.reference[i].coord) {
      std::abort();
    }
  }
  try {
    (void)tq::rating_basis_export(target.bank, tq::Link::Log, {}, target.schema, target.provenance, &basis);
  } catch (const tq::CoreError&) {
  }
  return 0;
}
