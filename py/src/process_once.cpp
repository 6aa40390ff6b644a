#include "process_once.h"

namespace tq::py {

PyObject* get_or_create(ProcessSlot& slot, PyObject* (*create)()) {
  if (PyObject* ready = slot.object.load(std::memory_order_acquire)) return ready;
  PyObject* made = create();
  if (made == nullptr) return nullptr;
  PyObject* published = nullptr;
  if (slot.object.compare_exchange_strong(published, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return made;
  }
  // Another thread published first (while `create` let the interpreter lock
  // go): no one has seen this one.
  Py_DECREF(made);
  return published;
}

}  // namespace tq::py
