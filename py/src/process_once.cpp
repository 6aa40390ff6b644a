#include "process_once.h"

namespace tq::py {

PyObject* get_or_create(ProcessSlot& slot, PyObject* (*create)()) {
  if (PyObject* ready = slot.object.load(std::memory_order_acquire)) return ready;

  // Wait for the creation lock without the interpreter lock, so that a thread
  // creating the object (which runs Python code and may hand the lock on)
  // can finish. Lock order: creation lock, then interpreter lock.
  std::unique_lock<std::mutex> lock(slot.creating, std::defer_lock);
  PyThreadState* saved = PyEval_SaveThread();
  try {
    lock.lock();
  } catch (...) {
    PyEval_RestoreThread(saved);
    PyErr_SetString(PyExc_SystemError, "could not take the creation lock of a process-wide object");
    return nullptr;
  }
  PyEval_RestoreThread(saved);

  PyObject* obj = slot.object.load(std::memory_order_relaxed);
  if (obj == nullptr) {
    obj = create();
    if (obj != nullptr) slot.object.store(obj, std::memory_order_release);
  }
  return obj;
}

}  // namespace tq::py
