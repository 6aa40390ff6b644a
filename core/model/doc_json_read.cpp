#include "model/doc_json_read.h"

#include <new>

#include "util/core_error.h"

namespace tq {
namespace {

template <class Doc>
Doc parse_whole(std::string_view text) {
  try {
    JsonReader r(text);
    Doc doc;
    read_whole(r, [&] { read_json_value(r, doc); });
    return doc;
  } catch (const JsonReadError& e) {
    throw CoreError::serialization(e.display(text));
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("model document");
  }
}

}  // namespace

ModelDoc parse_model_doc_json(std::string_view text) { return parse_whole<ModelDoc>(text); }

MultiClassDoc parse_multiclass_doc_json(std::string_view text) { return parse_whole<MultiClassDoc>(text); }

}  // namespace tq
