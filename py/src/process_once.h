#pragma once
// Objects created once per process on first use (exception classes, type
// objects) and kept for the life of the process.
#include <Python.h>

#include <atomic>
#include <type_traits>

namespace tq::py {

struct ProcessSlot {
  std::atomic<PyObject*> object{nullptr};
};
// Slots live at namespace scope; they must need neither a constructor nor a
// destructor call, so that loading the module runs no initialisers.
static_assert(std::is_trivially_destructible_v<ProcessSlot>);
// A child forked while another thread publishes reads the slot as it is:
// no lock may stand behind it.
static_assert(std::atomic<PyObject*>::is_always_lock_free);

// Returns the slot's object (a borrowed reference that stays valid for the
// life of the process), calling `create` (which returns a new reference, or
// null with a Python error set) when there is none yet. No lock is held
// while `create` runs (it runs Python code, which may hand the interpreter
// lock to other threads): threads that find the slot empty at once may each
// create an object; the first one published is kept, and the others drop
// their own and return it. So no thread waits for another's creation, and a
// child forked while a thread of its parent was creating creates its own. A
// failed creation leaves the slot empty and returns null with the Python
// error set. Needs the interpreter lock; `create` must not ask for the same
// slot.
PyObject* get_or_create(ProcessSlot& slot, PyObject* (*create)());

}  // namespace tq::py
