#pragma once
// Objects created once per process on first use (exception classes, type
// objects) and kept for the life of the process.
#include <Python.h>

#include <atomic>
#include <mutex>
#include <type_traits>

namespace tq::py {

struct ProcessSlot {
  std::atomic<PyObject*> object{nullptr};
  std::mutex creating;
};
// Slots live at namespace scope; they must need neither a constructor nor a
// destructor call, so that loading the module runs no initialisers.
static_assert(std::is_trivially_destructible_v<ProcessSlot>);

// Returns the slot's object (a borrowed reference that stays valid for the
// life of the process), calling `create` (which returns a new reference, or
// null with a Python error set) when there is none yet. Creation happens at
// most once; a thread arriving while another one creates waits for it with
// the interpreter lock released. A failed creation leaves the slot empty
// and returns null with the Python error set. Needs the interpreter lock;
// `create` must not ask for the same slot.
PyObject* get_or_create(ProcessSlot& slot, PyObject* (*create)());

}  // namespace tq::py
