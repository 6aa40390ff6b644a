/*
 * Parses a whole JSON text into a document through one template. Reader errors become
 * Serialization CoreErrors carrying display's position text. The outer catch also covers
 * std::bad_alloc thrown while that message is built.
 */
#include "model/doc_json_read.h"

#include <new>

#include "util/byte_io.h"
#include "util/core_error.h"

namespace tq {
namespace {

template <class Doc>
Doc parse_whole(std::string_view text) {
  try {
    try {
      JsonReader r(text);
      Doc doc;
      read_whole(r, [&] { read_json_value(r, doc); });
      return doc;
    } catch (const JsonReadError& e) {
      throw CoreError::serialization(e.display(text));
    }
  } catch (const std::bad_alloc&) {
    throw_read_out_of_memory();
  }
}

}  // namespace

ModelDoc parse_model_doc_json(std::string_view text) { return parse_whole<ModelDoc>(text); }

MultiClassDoc parse_multiclass_doc_json(std::string_view text) { return parse_whole<MultiClassDoc>(text); }

}  // namespace tq
