/*
 * Wraps the rating document conversions so failures come out as Serialization errors with a
 * per-call prefix. Writing an export as text or as a value rewraps out-of-memory and CoreError
 * failures, but when running_calls_stop() is true the CoreError is rethrown unchanged.
 */
#include "explain/rating_doc.h"

#include <new>

#include "util/call_stop.h"
#include "util/core_error.h"
#include "util/json_writer.h"
#include "util/record_json.h"
#include "util/record_value.h"
#include "util/text_blocks.h"

namespace tq {

namespace {

// Shared message for out-of-memory on both writing paths.
constexpr std::string_view kOutOfMemory = "out of memory while writing the document";

}  // namespace

std::string serialize_rating_export(const RatingExport& e) {
  try {
    TextBlocks text;
    JsonWriter w(text);
    write_json_value(w, e);
    return text.join();
  } catch (const std::bad_alloc&) {
    throw_serialization("could not serialize RatingExport JSON: {}", kOutOfMemory);
  } catch (const CoreError& err) {
    if (running_calls_stop()) throw;  // a stopped call ends with the stop error as it is
    throw_serialization("could not serialize RatingExport JSON: {}", err.display());
  }
}

JsonValue rating_export_to_value(const RatingExport& e) {
  try {
    return to_json_value(e);
  } catch (const std::bad_alloc&) {
    throw_serialization("rating export to JSON value: {}", kOutOfMemory);
  } catch (const CoreError& err) {
    if (running_calls_stop()) throw;
    throw_serialization("rating export to JSON value: {}", err.display());
  }
}

// Only reader errors and out-of-memory are rewrapped here; any other exception leaves as thrown.
RatingBasis deserialize_rating_basis(std::string_view text) {
  try {
    JsonReader r(text);
    RatingBasis basis;
    read_whole(r, [&] { read_json_value(r, basis); });
    return basis;
  } catch (const JsonReadError& err) {
    throw_serialization("could not parse RatingBasis JSON: {}", err.display(text));
  } catch (const std::bad_alloc&) {
    throw_serialization("could not parse RatingBasis JSON: {}", "out of memory while reading the input");
  }
}

// No rewrapping: reader errors reach the caller as thrown.
RatingReference deserialize_rating_reference(JsonReader& r) { return read_json<RatingReference>(r); }

}  // namespace tq
