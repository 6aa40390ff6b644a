/*
 * Implements the byte envelope entry points. Each overload forwards to one template that writes or
 * reads a document through ByteWriter or ByteReader, and std::bad_alloc becomes the out-of-memory
 * serialization error. Encoding works on the caller's vector. Decoding default-constructs the
 * document, fills it, and returns it with the reader's count of consumed bytes.
 */
#include "model/doc_bytes.h"

#include <new>

#include "util/core_error.h"

namespace tq {
namespace {

template <class Doc>
void encode_body(const Doc& doc, std::vector<uint8_t>& out) {
  try {
    ByteWriter w(out);
    encode_value(w, doc);
  } catch (const std::bad_alloc&) {
    throw_write_out_of_memory();
  }
}

template <class Doc>
DecodedDoc<Doc> decode_body(std::span<const uint8_t> in) {
  try {
    ByteReader r(in);
    Doc doc;
    decode_value(r, doc);
    // consumed() is read after decoding, so any bytes past the envelope stay untouched for the
    // caller.
    return {std::move(doc), r.consumed()};
  } catch (const std::bad_alloc&) {
    throw_read_out_of_memory();
  }
}

}  // namespace

void encode_model_doc_body(const ModelDoc& doc, std::vector<uint8_t>& out) { encode_body(doc, out); }
void encode_multiclass_doc_body(const MultiClassDoc& doc, std::vector<uint8_t>& out) { encode_body(doc, out); }
void encode_model_doc_body(const ModelDocView& doc, std::vector<uint8_t>& out) { encode_body(doc, out); }
void encode_multiclass_doc_body(const MultiClassDocView& doc, std::vector<uint8_t>& out) { encode_body(doc, out); }

DecodedDoc<ModelDoc> decode_model_doc_fields(std::span<const uint8_t> in) { return decode_body<ModelDoc>(in); }

DecodedDoc<MultiClassDoc> decode_multiclass_doc_fields(std::span<const uint8_t> in) {
  return decode_body<MultiClassDoc>(in);
}

}  // namespace tq
