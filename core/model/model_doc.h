#pragma once
// Model documents: the envelopes that carry a model out of the process, as
// JSON text or compact bytes, with their format and schema version checks.
//
// Writers validate the model first and write nothing for an invalid one.
// Readers check, in this order: the multiclass magic (bytes), the document
// itself (reader errors), bytes left after the envelope, the kind
// (multiclass), the format version, the envelope's schema version, the
// model's validation, and last the values a document cannot carry (below).
// Document checks fail as Serialization errors, and so does running out of
// memory anywhere on these roads; a validation error keeps its own kind. A
// reader returns a complete model: its last step builds the label lookups
// that serving codes with (keep_level_lookups, model/level_lookup.h).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace tq {

inline constexpr uint32_t FORMAT_VERSION = 1;
inline constexpr uint32_t SCHEMA_VERSION = 2;
inline constexpr std::string_view MULTICLASS_KIND = "tal-quorn-multiclass";
inline constexpr std::string_view MULTICLASS_MAGIC = "TQMC";

struct ModelDoc {
  uint32_t format_version = FORMAT_VERSION;
  uint32_t schema_version = SCHEMA_VERSION;
  Model model;
};

struct MultiClassDoc {
  std::string kind{MULTICLASS_KIND};
  uint32_t format_version = FORMAT_VERSION;
  uint32_t schema_version = SCHEMA_VERSION;
  MultiClassModel model;
};

// Single-output documents: the byte form of the envelope with nothing before
// or after it, or its pretty JSON text.
std::vector<uint8_t> model_to_bytes(const Model& model);
Model model_from_bytes(std::span<const uint8_t> bytes);
std::string model_to_json(const Model& model);
Model model_from_json(std::string_view text);

// Multiclass documents: "TQMC" followed by the byte form of the envelope, or
// its pretty JSON text (no magic).
std::vector<uint8_t> multiclass_to_bytes(const MultiClassModel& model);
MultiClassModel multiclass_from_bytes(std::span<const uint8_t> bytes);
std::string multiclass_to_json(const MultiClassModel& model);
MultiClassModel multiclass_from_json(std::string_view text);

// Kind, format version, schema version, the model's validation, then
// check_document_layout and check_document_values of every class.
void check_multiclass_envelope(const MultiClassDoc& doc);

// What every fitted model holds and serving and explanation rely on, judged
// in a document read on either road after model validation (so split axes are
// known to be in range):
//   - every Numeric axis carries its own axis index as raw id, so that column
//     j of x feeds axis j both when x is served alone and when columns are
//     matched by raw id: InvalidInput "provenance[{}] numeric raw {} != axis
//     index {}";
//   - every split has an interior border, bin_le 1 to n_bins - 2: InvalidInput
//     "tree {} split {} bin_le {} separates only the missing code of axis {}
//     (n_bins {})" for bin_le 0 or n_bins - 1.
void check_document_layout(const Model& model);

// The floats that the JSON form writes as null and that model validation does
// not judge must be finite in a document read on either road: each categorical
// encoder's levels' `encoding` and `weight`, its `base`, its fixed smoothing
// `m` and its `min_data_per_group`, then `tweedie_rho`. InvalidInput naming
// the first that is not.
void check_document_values(const Model& model);

// Running out of memory while writing a document: a Serialization error, as
// when reading one (throw_read_out_of_memory).
[[noreturn]] void throw_write_out_of_memory();

}  // namespace tq
