#pragma once
// Model documents from JSON text: one forward pass that fills the records
// directly, driven by their field lists (doc_records.h). Keys may come in any
// order and unknown keys are skipped; every record may also be written as an
// array of its field values, every enum variant as a one-key object; integers
// are accepted where floats go; the optional `correction`, `class_labels` and
// `tweedie_rho` may be left out.
#include <optional>
#include <string_view>
#include <utility>

#include "model/doc_records.h"
#include "model/model_doc.h"
#include "util/json_reader.h"
#include "util/record_json.h"

namespace tq {

// One reader per record and enum, each reading one value at the reader's
// position.
inline ModelDoc deserialize_model_doc(JsonReader& r) { return read_json<ModelDoc>(r); }
inline MultiClassDoc deserialize_multiclass_doc(JsonReader& r) { return read_json<MultiClassDoc>(r); }
inline MultiClassModel deserialize_multiclass_model(JsonReader& r) { return read_json<MultiClassModel>(r); }
inline Model deserialize_model(JsonReader& r) { return read_json<Model>(r); }
// A tree pair: [alpha, tree].
inline std::pair<float, ObliviousTree> deserialize_tree_pair(JsonReader& r) {
  return read_json<std::pair<float, ObliviousTree>>(r);
}
inline ObliviousTree deserialize_oblivious_tree(JsonReader& r) { return read_json<ObliviousTree>(r); }
inline Split deserialize_split(JsonReader& r) { return read_json<Split>(r); }
inline BorderGrid deserialize_border_grid(JsonReader& r) { return read_json<BorderGrid>(r); }
inline AxisProvenance deserialize_axis_provenance(JsonReader& r) { return read_json<AxisProvenance>(r); }
inline ModelSchema deserialize_model_schema(JsonReader& r) { return read_json<ModelSchema>(r); }
inline ObjectiveTag deserialize_objective_tag(JsonReader& r) { return read_json<ObjectiveTag>(r); }
inline CatEncoderStore deserialize_cat_encoder_store(JsonReader& r) { return read_json<CatEncoderStore>(r); }
inline CatEncoder deserialize_cat_encoder(JsonReader& r) { return read_json<CatEncoder>(r); }
inline CatLevel deserialize_cat_level(JsonReader& r) { return read_json<CatLevel>(r); }
inline TsConfig deserialize_ts_config(JsonReader& r) { return read_json<TsConfig>(r); }
inline CorrectionBank deserialize_correction_bank(JsonReader& r) { return read_json<CorrectionBank>(r); }
// null gives no correction.
inline std::optional<CorrectionBank> deserialize_optional_correction_bank(JsonReader& r) {
  return read_json<std::optional<CorrectionBank>>(r);
}
inline CorrectionTable deserialize_correction_table(JsonReader& r) { return read_json<CorrectionTable>(r); }
inline Link deserialize_link(JsonReader& r) { return read_json<Link>(r); }
inline LossKind deserialize_loss_kind(JsonReader& r) { return read_json<LossKind>(r); }
inline ExactnessMode deserialize_exactness_mode(JsonReader& r) { return read_json<ExactnessMode>(r); }
inline AxisKind deserialize_axis_kind(JsonReader& r) { return read_json<AxisKind>(r); }
inline Smooth deserialize_smooth(JsonReader& r) { return read_json<Smooth>(r); }
inline TsTarget deserialize_ts_target(JsonReader& r) { return read_json<TsTarget>(r); }
inline LeakageScheme deserialize_leakage_scheme(JsonReader& r) { return read_json<LeakageScheme>(r); }

// The whole text as one envelope, nothing but whitespace after it. A refused
// text is a Serialization error carrying the reader's message and its
// " at line {} column {}", and so is running out of memory. The envelope's
// values are not judged here.
ModelDoc parse_model_doc_json(std::string_view text);
MultiClassDoc parse_multiclass_doc_json(std::string_view text);

}  // namespace tq
