/*
 * Moves models in and out of JSON text and compact bytes. Each writer runs inside writing() and
 * validates before encoding. Each reader runs inside reading(): it decodes, rejects leftover
 * bytes, checks versions, validation, layout and values, and ends with complete(), which builds
 * the label lookups. Because the whole road is wrapped, a std::bad_alloc anywhere on it, including
 * inside validation or lookup building, becomes a Serialization error. The multiclass byte form
 * puts the magic prefix in front, and its reader checks that prefix first.
 */
#include "model/model_doc.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <utility>

#include "model/doc_bytes.h"
#include "model/doc_json_read.h"
#include "model/doc_json_write.h"
#include "model/level_lookup.h"
#include "model/multiclass.h"
#include "model/validate.h"
#include "util/core_error.h"
#include "util/json_reader.h"
#include "util/quote.h"

namespace tq {
namespace {

// Both versions must equal this build's exactly; no older or newer version is accepted.
void check_versions(uint32_t format_version, uint32_t schema_version) {
  if (format_version != FORMAT_VERSION) {
    throw_serialization("unsupported format_version {} (this build supports exactly {})", format_version,
                        FORMAT_VERSION);
  }
  if (schema_version != SCHEMA_VERSION) {
    throw_serialization("unsupported schema_version {} (this build supports exactly {})", schema_version,
                        SCHEMA_VERSION);
  }
}

// The order matters: versions come before validation, and validation comes before the layout
// check, which indexes grids by each split's axis and relies on validate_model having put every
// axis in range.
Model checked_model(ModelDoc&& doc) {
  check_versions(doc.format_version, doc.schema_version);
  validate_model(doc.model);
  check_document_layout(doc.model);
  check_document_values(doc.model);
  return std::move(doc.model);
}

// A model read and checked, with what serving needs built (level_lookup.h):
// the last step of every reading road, so that a reader returns a complete
// model.
template <class M>
M complete(M&& model) {
  // Runs only after every check has passed, so a rejected document never builds lookups; for a
  // multiclass model, keep_level_lookups builds class 0's alone.
  keep_level_lookups(model);
  return std::move(model);
}

// Every document road ends in one of these: an exhausted allocation anywhere
// on it (validation messages included) is a Serialization error.
template <class F>
auto reading(F&& read) {
  // The result type is whatever read() returns, so each public reader keeps its own model type.
  try {
    return read();
  } catch (const std::bad_alloc&) {
    throw_read_out_of_memory();
  }
}

template <class F>
auto writing(F&& write) {
  try {
    return write();
  } catch (const std::bad_alloc&) {
    throw_write_out_of_memory();
  }
}

// Inputs shorter than the magic fail the size test before any byte is compared, so the comparison
// never reads past the end of the input.
bool has_magic(std::span<const uint8_t> bytes) {
  return bytes.size() >= MULTICLASS_MAGIC.size() &&
         std::equal(MULTICLASS_MAGIC.begin(), MULTICLASS_MAGIC.end(), bytes.begin(),
                    [](char m, uint8_t b) { return static_cast<uint8_t>(m) == b; });
}

}  // namespace

void throw_write_out_of_memory() { throw_serialization("out of memory while writing the document"); }

std::vector<uint8_t> model_to_bytes(const Model& model) {
  return writing([&] {
    validate_model(model);
    std::vector<uint8_t> out;
    // The envelope carries this build's FORMAT_VERSION and SCHEMA_VERSION, not the model's own
    // schema_version field.
    encode_model_doc_body(ModelDocView{FORMAT_VERSION, SCHEMA_VERSION, model}, out);
    return out;
  });
}

Model model_from_bytes(std::span<const uint8_t> bytes) {
  return reading([&] {
    DecodedDoc<ModelDoc> d = decode_model_doc_fields(bytes);
    // The decoder reports how many bytes it used; anything left over, for example 10 bytes decoded
    // from an input of 12, is rejected rather than ignored.
    if (d.consumed != bytes.size()) {
      throw_serialization("trailing bytes after ModelDoc: decoded {}, input {}", d.consumed, bytes.size());
    }
    return complete(checked_model(std::move(d.doc)));
  });
}

std::string model_to_json(const Model& model) {
  return writing([&] {
    validate_model(model);
    return write_model_doc_json(ModelDocView{FORMAT_VERSION, SCHEMA_VERSION, model});
  });
}

Model model_from_json(std::string_view text) {
  // The JSON road goes through the same checked_model and complete steps as the byte road.
  return reading([&] { return complete(checked_model(parse_model_doc_json(text))); });
}

std::vector<uint8_t> multiclass_to_bytes(const MultiClassModel& model) {
  return writing([&] {
    validate_multiclass_model(model);
    std::vector<uint8_t> body;
    encode_multiclass_doc_body(MultiClassDocView{MULTICLASS_KIND, FORMAT_VERSION, SCHEMA_VERSION, model}, body);
    // Sized once for magic plus body, and the body is then copied in just after the magic's bytes.
    std::vector<uint8_t> out(body.size() + MULTICLASS_MAGIC.size());
    std::copy(MULTICLASS_MAGIC.begin(), MULTICLASS_MAGIC.end(), out.begin());
    std::copy(body.begin(), body.end(), out.begin() + static_cast<std::ptrdiff_t>(MULTICLASS_MAGIC.size()));
    return out;
  });
}

MultiClassModel multiclass_from_bytes(std::span<const uint8_t> bytes) {
  return reading([&] {
    if (!has_magic(bytes)) throw_serialization("not a tal-quorn multiclass model (missing magic prefix)");
    // The body starts right after the magic, and the leftover-byte check below counts against this
    // body, not the whole input.
    const std::span<const uint8_t> body = bytes.subspan(MULTICLASS_MAGIC.size());
    DecodedDoc<MultiClassDoc> d = decode_multiclass_doc_fields(body);
    if (d.consumed != body.size()) {
      throw_serialization("trailing bytes after MultiClassDoc: decoded {}, body {}", d.consumed, body.size());
    }
    check_multiclass_envelope(d.doc);
    // Unlike the single-output roads, here the envelope check, not checked_model, does the
    // version, validation and per-class checks.
    return complete(std::move(d.doc.model));
  });
}

std::string multiclass_to_json(const MultiClassModel& model) {
  return writing([&] {
    validate_multiclass_model(model);
    return write_multiclass_doc_json(MultiClassDocView{MULTICLASS_KIND, FORMAT_VERSION, SCHEMA_VERSION, model});
  });
}

MultiClassModel multiclass_from_json(std::string_view text) {
  return reading([&] {
    MultiClassDoc doc = parse_multiclass_doc_json(text);
    check_multiclass_envelope(doc);
    return complete(std::move(doc.model));
  });
}

void check_multiclass_envelope(const MultiClassDoc& doc) {
  if (doc.kind != MULTICLASS_KIND) {
    throw_serialization("not a multiclass envelope: kind {} != {}", tq::quoted(doc.kind), tq::quoted(MULTICLASS_KIND));
  }
  if (doc.format_version != FORMAT_VERSION) {
    throw_serialization("unsupported multiclass format_version {} (this build supports exactly {})", doc.format_version,
                        FORMAT_VERSION);
  }
  if (doc.schema_version != SCHEMA_VERSION) {
    throw_serialization("unsupported schema_version {} (this build supports exactly {})", doc.schema_version,
                        SCHEMA_VERSION);
  }
  // validate_multiclass_model also compares the model's own schema_version field with the build's,
  // in addition to the envelope's check.
  validate_multiclass_model(doc.model);
  for (const Model& m : doc.model.classes) {
    check_document_layout(m);
    check_document_values(m);
  }
}

void check_document_layout(const Model& model) {
  for (size_t j = 0; j < model.provenance.size(); ++j) {
    const AxisProvenance& p = model.provenance[j];
    // Only Numeric axes are tied to their own index, while other kinds may carry any raw id; for
    // example, provenance[2] = {raw 5, Numeric} fails.
    if (p.kind.tag == AxisKind::Tag::Numeric && p.raw != j) {
      throw_invalid_input("provenance[{}] numeric raw {} != axis index {}", j, FeatureIdText{p.raw}, j);
    }
  }
  for (size_t t = 0; t < model.trees.size(); ++t) {
    const std::vector<Split>& splits = model.trees[t].second.splits;
    for (size_t d = 0; d < splits.size(); ++d) {
      const Split& s = splits[d];
      const unsigned n_bins = model.grids[s.axis].n_bins;  // axis checked by validate_model
      // With n_bins 5, only bin_le 1, 2 and 3 pass, and 0 and 4 are rejected; a grid with n_bins 1
      // or 2 rejects every split on its axis.
      if (s.bin_le == 0 || s.bin_le + 1u >= n_bins) {
        throw_invalid_input("tree {} split {} bin_le {} separates only the missing code of axis {} (n_bins {})", t, d,
                            s.bin_le, s.axis, n_bins);
      }
    }
  }
}

void check_document_values(const Model& model) {
  const std::vector<CatEncoder>& encoders = model.schema.cat_encoders.encoders;
  for (size_t i = 0; i < encoders.size(); ++i) {
    const CatEncoder& e = encoders[i];
    for (size_t l = 0; l < e.levels.size(); ++l) {
      const CatLevel& level = e.levels[l];
      // isfinite rejects NaN and both infinities; the first bad value, in encoder, then level,
      // then field order, is the one reported.
      if (!std::isfinite(level.encoding)) {
        throw_invalid_input("categorical encoder {} level {} encoding must be finite, got {}", i, l, level.encoding);
      }
      if (!std::isfinite(level.weight)) {
        throw_invalid_input("categorical encoder {} level {} weight must be finite, got {}", i, l, level.weight);
      }
    }
    if (!std::isfinite(e.base)) throw_invalid_input("categorical encoder {} base must be finite, got {}", i, e.base);
    const TsConfig& c = e.config;
    if (c.smooth.tag == Smooth::Tag::Fixed && !std::isfinite(c.smooth.m)) {
      throw_invalid_input("categorical encoder {} smoothing m must be finite, got {}", i, c.smooth.m);
    }
    if (!std::isfinite(c.min_data_per_group)) {
      throw_invalid_input("categorical encoder {} min_data_per_group must be finite, got {}", i, c.min_data_per_group);
    }
  }
  // An absent tweedie_rho passes; only a present, non-finite value is rejected.
  const std::optional<float>& rho = model.schema.objective.tweedie_rho;
  if (rho && !std::isfinite(*rho)) throw_invalid_input("objective tweedie_rho must be finite, got {}", *rho);
}

}  // namespace tq
