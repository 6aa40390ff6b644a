#include "model_documents.h"

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classes.h"
#include "convert.h"
#include "gil.h"
#include "guard.h"
#include "marshal.h"
#include "model/model_doc.h"

namespace tq::py {

namespace {

// The UTF-8 text of `s` (to_utf8_text: the str's own buffer when it is
// ASCII, else a copy the call holds and drops). Running out of memory for
// it fails the document.
Utf8Text document_text(PyObject* obj) {
  try {
    return to_utf8_text(obj);
  } catch (const CoreError& e) {
    throw CoreError::serialization(e.text());
  }
}

std::shared_ptr<const Model> shared_read_model(Model&& model) {
  try {
    return std::make_shared<const Model>(std::move(model));
  } catch (const std::bad_alloc&) {
    throw CoreError::serialization("model allocation failed");
  }
}

}  // namespace

PyObject* model_to_json_method(PyObject* self, PyObject*) {
  return call_guarded([&]() -> PyObject* {
    const std::shared_ptr<const Model> model = model_of(self);
    const std::string text = without_gil([&] { return model_to_json(*model); });
    return text_to_str(text);
  });
}

PyObject* model_to_bytes_method(PyObject* self, PyObject*) {
  return call_guarded([&]() -> PyObject* {
    const std::shared_ptr<const Model> model = model_of(self);
    return bytes_to_object(without_gil([&] { return model_to_bytes(*model); }));
  });
}

PyObject* model_from_json_method(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> kParams = {"s"};
    const auto a = bind_arguments("from_json", args, kwargs, kParams, 1);
    // The text is the str's own buffer, which stays as it is while the
    // argument tuple keeps the str alive, or a copy that `text` holds.
    const Utf8Text text = arg(a[0], "s", document_text);
    return wrap_model(without_gil([&] { return shared_read_model(model_from_json(text.text)); }));
  });
}

PyObject* model_from_bytes_method(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> kParams = {"bytes"};
    const auto a = bind_arguments("from_bytes", args, kwargs, kParams, 1);
    // The view borrows the bytes object, which the argument tuple keeps alive.
    const std::string_view data = arg(a[0], "bytes", to_bytes);
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    return wrap_model(
        without_gil([&] { return shared_read_model(model_from_bytes(std::span<const uint8_t>(p, data.size()))); }));
  });
}

}  // namespace tq::py
