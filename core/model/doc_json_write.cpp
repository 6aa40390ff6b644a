/*
 * Renders a document or borrowed view to a string through one template. reserve(128) only presizes
 * the buffer, and std::bad_alloc from reserving or writing becomes the write out-of-memory
 * serialization error.
 */
#include "model/doc_json_write.h"

#include <new>

#include "util/core_error.h"

namespace tq {
namespace {

template <class Doc>
std::string write_document(const Doc& doc) {
  try {
    std::string out;
    out.reserve(128);
    JsonWriter w(out);
    write_json_value(w, doc);
    return out;
  } catch (const std::bad_alloc&) {
    throw_write_out_of_memory();
  }
}

}  // namespace

std::string write_model_doc_json(const ModelDoc& doc) { return write_document(doc); }
std::string write_multiclass_doc_json(const MultiClassDoc& doc) { return write_document(doc); }
std::string write_model_doc_json(const ModelDocView& doc) { return write_document(doc); }
std::string write_multiclass_doc_json(const MultiClassDocView& doc) { return write_document(doc); }

}  // namespace tq
