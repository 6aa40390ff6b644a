// Byte model documents from an untrusted source. Decoding, validation and
// scoring either succeed or fail with a CoreError; they never crash, hang or
// allocate without bound. A decoded document writes its canonical bytes
// (shortest varints), which read back and write again unchanged, and its
// JSON text can always be written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "model/doc_bytes.h"
#include "model/doc_json_write.h"
#include "model/model_doc.h"
#include "model/scoring.h"
#include "model/validate.h"
#include "one_row.h"
#include "util/core_error.h"

namespace {

using tq::CoreError;
using tq::Model;

void exercise(const Model& m, std::span<const uint8_t> in) {
  (void)tq::write_model_doc_json(tq::ModelDoc{tq::FORMAT_VERSION, tq::SCHEMA_VERSION, m});
  try {
    tq::validate_model(m);
  } catch (const CoreError&) {
    return;
  }
  try {
    (void)tq::model_predict(m, one_row(m, in));
  } catch (const CoreError&) {
  }
}

bool starts_with_magic(std::span<const uint8_t> in) {
  if (in.size() < tq::MULTICLASS_MAGIC.size()) return false;
  for (size_t i = 0; i < tq::MULTICLASS_MAGIC.size(); ++i) {
    if (in[i] != static_cast<uint8_t>(tq::MULTICLASS_MAGIC[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (starts_with_magic(in)) {
    const auto body = in.subspan(tq::MULTICLASS_MAGIC.size());
    tq::DecodedDoc<tq::MultiClassDoc> d;
    try {
      d = tq::decode_multiclass_doc_fields(body);
    } catch (const CoreError&) {
      return 0;
    }
    std::vector<uint8_t> canonical, again;
    tq::encode_multiclass_doc_body(d.doc, canonical);
    const auto back = tq::decode_multiclass_doc_fields(canonical);
    tq::encode_multiclass_doc_body(back.doc, again);
    if (back.consumed != canonical.size() || again != canonical || canonical.size() > d.consumed) std::abort();
    (void)tq::write_multiclass_doc_json(d.doc);
    for (const Model& m : d.doc.model.classes) exercise(m, in);
    return 0;
  }
  tq::DecodedDoc<tq::ModelDoc> d;
  try {
    d = tq::decode_model_doc_fields(in);
  } catch (const CoreError&) {
    return 0;
  }
  std::vector<uint8_t> canonical, again;
  tq::encode_model_doc_body(d.doc, canonical);
  const auto back = tq::decode_model_doc_fields(canonical);
  tq::encode_model_doc_body(back.doc, again);
  if (back.consumed != canonical.size() || again != canonical || canonical.size() > d.consumed) std::abort();
  exercise(d.doc.model, in);
  return 0;
}
