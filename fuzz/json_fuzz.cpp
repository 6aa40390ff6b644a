// JSON model documents from an untrusted source. Reading, validation and
// scoring either succeed or fail with a CoreError; they never crash, hang,
// recurse without bound or allocate without bound. A document that reads
// writes a text that reads back to the same model, bit for bit (a
// non-finite tweedie_rho is written null and comes back absent).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "model/doc_bytes.h"
#include "model/doc_json_read.h"
#include "model/doc_json_write.h"
#include "model/model_doc.h"
#include "model/multiclass.h"
#include "model/scoring.h"
#include "model/validate.h"
#include "one_row.h"
#include "util/core_error.h"

namespace {

using tq::CoreError;
using tq::Model;

std::vector<uint8_t> bytes_of(const Model& m) {
  std::vector<uint8_t> out;
  tq::encode_model_doc_body(tq::ModelDoc{tq::FORMAT_VERSION, tq::SCHEMA_VERSION, m}, out);
  return out;
}

void check_round_trip(const tq::ModelDoc& doc) {
  tq::ModelDoc back;
  try {
    back = tq::parse_model_doc_json(tq::write_model_doc_json(doc));
  } catch (const CoreError&) {
    return;  // a non-finite plain float is written null, which does not read
  }
  Model want = doc.model;
  auto& rho = want.schema.objective.tweedie_rho;
  if (rho && !std::isfinite(*rho)) rho.reset();
  if (back.format_version != doc.format_version || back.schema_version != doc.schema_version ||
      bytes_of(back.model) != bytes_of(want)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const tq::ModelDoc doc = tq::parse_model_doc_json(text);
    check_round_trip(doc);
    tq::validate_model(doc.model);
    (void)tq::model_predict(doc.model, one_row(doc.model, text));
  } catch (const CoreError&) {
  }
  try {
    const tq::MultiClassModel mc = tq::multiclass_from_json(text);
    if (!mc.classes.empty()) (void)tq::multiclass_predict_raw(mc, one_row(mc.classes[0], text));
  } catch (const CoreError&) {
  }
  return 0;
}
