#pragma once
// Model documents from JSON text: one forward pass that fills the records
// directly. Keys may come in any order and unknown keys are skipped; every
// record may also be written as an array of its field values, every enum
// variant as a one-key object; integers are accepted where floats go; the
// optional `correction`, `class_labels` and `tweedie_rho` may be left out.
#include <optional>
#include <string_view>
#include <utility>

#include "model/model_doc.h"
#include "util/json_reader.h"

namespace tq {

// One reader per record and enum, each reading one value at the reader's
// position.
ModelDoc deserialize_model_doc(JsonReader& r);
MultiClassDoc deserialize_multiclass_doc(JsonReader& r);
MultiClassModel deserialize_multiclass_model(JsonReader& r);
Model deserialize_model(JsonReader& r);
// A tree pair: [alpha, tree].
std::pair<float, ObliviousTree> deserialize_tree_pair(JsonReader& r);
ObliviousTree deserialize_oblivious_tree(JsonReader& r);
Split deserialize_split(JsonReader& r);
BorderGrid deserialize_border_grid(JsonReader& r);
AxisProvenance deserialize_axis_provenance(JsonReader& r);
ModelSchema deserialize_model_schema(JsonReader& r);
ObjectiveTag deserialize_objective_tag(JsonReader& r);
CatEncoderStore deserialize_cat_encoder_store(JsonReader& r);
CatEncoder deserialize_cat_encoder(JsonReader& r);
CatLevel deserialize_cat_level(JsonReader& r);
TsConfig deserialize_ts_config(JsonReader& r);
CorrectionBank deserialize_correction_bank(JsonReader& r);
// null gives no correction.
std::optional<CorrectionBank> deserialize_optional_correction_bank(JsonReader& r);
CorrectionTable deserialize_correction_table(JsonReader& r);
Link deserialize_link(JsonReader& r);
LossKind deserialize_loss_kind(JsonReader& r);
ExactnessMode deserialize_exactness_mode(JsonReader& r);
AxisKind deserialize_axis_kind(JsonReader& r);
Smooth deserialize_smooth(JsonReader& r);
TsTarget deserialize_ts_target(JsonReader& r);
LeakageScheme deserialize_leakage_scheme(JsonReader& r);

// The whole text as one envelope, nothing but whitespace after it. A refused
// text is a Serialization error carrying the reader's message and its
// " at line {} column {}". The envelope's values are not judged here.
ModelDoc parse_model_doc_json(std::string_view text);
MultiClassDoc parse_multiclass_doc_json(std::string_view text);

}  // namespace tq
