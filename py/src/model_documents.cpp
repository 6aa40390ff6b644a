#include "model_documents.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "classes.h"
#include "convert.h"
#include "model/model_doc.h"
#include "guard.h"

namespace tq::py {

PyObject* model_to_json_method(PyObject* self, PyObject*) {
  return call_guarded([&]() -> PyObject* {
    const std::string text = model_to_json(*model_of(self));
    return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
  });
}

PyObject* model_to_bytes_method(PyObject* self, PyObject*) {
  return call_guarded([&]() -> PyObject* {
    const std::vector<uint8_t> bytes = model_to_bytes(*model_of(self));
    return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<Py_ssize_t>(bytes.size())));
  });
}

PyObject* model_from_json_method(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> kParams = {"s"};
    const auto a = bind_arguments("from_json", args, kwargs, kParams, 1);
    const std::string text = arg(a[0], "s", to_str);
    return wrap_model(std::make_shared<const Model>(model_from_json(text)));
  });
}

PyObject* model_from_bytes_method(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> kParams = {"bytes"};
    const auto a = bind_arguments("from_bytes", args, kwargs, kParams, 1);
    // The view borrows the bytes object, which the argument tuple keeps alive.
    const std::string_view data = arg(a[0], "bytes", to_bytes);
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    return wrap_model(std::make_shared<const Model>(model_from_bytes(std::span<const uint8_t>(p, data.size()))));
  });
}

}  // namespace tq::py
