/*
 * Creates the module's four Python heap types on demand and builds, reads and frees their
 * instances. Each accessor passes its process slot and a creator to get_or_create; the creator
 * fills a slot array and calls PyType_FromSpec. booster_new and wrap allocate a zero-filled
 * instance through the type's tp_alloc and then construct the C++ payload in place, and
 * dealloc_instance destroys that payload before handing the memory to tp_free. The payload readers
 * cast without checking, while is_model and is_multiclass_model compare an object's exact type
 * with the stored type object.
 */
#include "classes.h"

#include <new>
#include <type_traits>
#include <utility>

#include "errors.h"
#include "fit.h"
#include "guard.h"
#include "model_methods.h"
#include "multiclass_fit.h"
#include "multiclass_methods.h"
#include "process_once.h"
#include "table_bank.h"

namespace tq::py {

namespace {

// One slot per class, holding its type object once created; the accessors fill it and has_type
// reads it.
ProcessSlot booster_slot;
ProcessSlot model_slot;
ProcessSlot multiclass_model_slot;
ProcessSlot table_bank_slot;

// The classes are final, keep no instance dictionary and no weak-reference
// slot, and cannot be changed from Python.
constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
// Instances of these classes are made by the module only.
constexpr unsigned long kWrapperFlags = kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// The interpreter calls it from C, through which no exception may pass: a
// payload's destructor does not throw (py_ref_holders.h).
template <class Obj, class Payload, Payload Obj::*member>
void dealloc_instance(PyObject* self) {
  static_assert(std::is_nothrow_destructible_v<Payload>,
                "an instance's payload is a value whose destructor may throw, destroyed where no exception may leave");
  // The type is read before tp_free releases the instance's memory, because the reference that the
  // instance holds on its heap type is dropped last, below.
  PyTypeObject* type = Py_TYPE(self);
  (reinterpret_cast<Obj*>(self)->*member).~Payload();
  // Freed through the type's own slot, the counterpart of the tp_alloc used in alloc_instance.
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// A zero-filled instance of `type` whose payload is still to be constructed.
PyObject* alloc_instance(PyObject* type) {
  // No custom tp_alloc is set, so this is the default allocator, which zeroes the memory; the
  // payload member holds no constructed object until placement new runs on it.
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  return check(alloc(tp, 0));
}

PyObject* booster_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    // The options are parsed and validated before any allocation, so a refused option leaves no
    // instance behind.
    BoosterConfig config = validate_booster_config(parse_booster_options(args, kwargs));
    PyObject* self = alloc_instance(reinterpret_cast<PyObject*>(type));
    // Constructed in place in the zeroed member; only from here is the destructor call in
    // dealloc_instance valid for this instance.
    new (&reinterpret_cast<BoosterObject*>(self)->config) BoosterConfig(std::move(config));
    return self;
  });
}

// `name` is "builtins.<class>": a heap type takes its __module__ from the
// part before the dot, and "builtins" is what a class declared without a
// module of its own reports. `name` must be a literal (the type keeps it);
// the slot array is copied.
PyObject* create_type(const char* name, int basic_size, unsigned long flags, PyType_Slot* slots) {
  // Item size 0: every instance has the fixed size basic_size.
  PyType_Spec spec{name, basic_size, 0, static_cast<unsigned int>(flags), slots};
  return PyType_FromSpec(&spec);
}

PyMethodDef booster_methods[] = {
    {"fit", TQ_KEYWORD_METHOD(booster_fit), METH_VARARGS | METH_KEYWORDS, kBoosterFitDoc},
    {"fit_multiclass", TQ_KEYWORD_METHOD(booster_fit_multiclass), METH_VARARGS | METH_KEYWORDS,
     kBoosterFitMulticlassDoc},
    {nullptr, nullptr, 0, nullptr},
};

// _Booster alone has a tp_new and lacks the no-instantiation flag, so calling it from Python runs
// booster_new.
PyObject* create_booster_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kBoosterDoc)},
      {Py_tp_methods, booster_methods},
      {Py_tp_new, reinterpret_cast<void*>(booster_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<BoosterObject, BoosterConfig, &BoosterObject::config>)},
      {0, nullptr},
  };
  return create_type("builtins._Booster", sizeof(BoosterObject), kClassFlags, slots);
}

PyObject* create_model_type() {
  using Payload = std::shared_ptr<const tq::Model>;
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Low-level Python model wrapper.")},
      {Py_tp_methods, model_method_table()},
      {Py_tp_getset, model_getset_table()},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<ModelObject, Payload, &ModelObject::model>)},
      {0, nullptr},
  };
  // Without tp_new and with instantiation disallowed, a _Model comes only from wrap_model.
  return create_type("builtins._Model", sizeof(ModelObject), kWrapperFlags, slots);
}

PyObject* create_multiclass_model_type() {
  using Payload = std::shared_ptr<const tq::MultiClassModel>;
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Low-level Python native-softmax multiclass model wrapper (`K` per-class "
                                    "exact logits).")},
      {Py_tp_methods, multiclass_method_table()},
      {Py_tp_getset, multiclass_getset_table()},
      {Py_tp_dealloc,
       reinterpret_cast<void*>(dealloc_instance<MultiClassModelObject, Payload, &MultiClassModelObject::model>)},
      {0, nullptr},
  };
  return create_type("builtins._MultiClassModel", sizeof(MultiClassModelObject), kWrapperFlags, slots);
}

PyObject* create_table_bank_type() {
  using Payload = std::shared_ptr<const TableBankData>;
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Low-level Python table-bank wrapper.")},
      {Py_tp_methods, table_bank_method_table()},
      {Py_tp_getset, table_bank_getset_table()},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<TableBankObject, Payload, &TableBankObject::bank>)},
      {0, nullptr},
  };
  return create_type("builtins._TableBank", sizeof(TableBankObject), kWrapperFlags, slots);
}

bool has_type(PyObject* obj, const ProcessSlot& slot) {
  // A null slot means the class was never created, so no object can be its instance and the test
  // is false without creating the type.
  PyObject* type = slot.object.load(std::memory_order_acquire);
  return type != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(obj)) == type;
}

template <class Obj, class Payload, Payload Obj::*member>
PyObject* wrap(PyObject* type, Payload payload) {
  // A null type is a failed creation whose Python error is already set, so it is passed on as
  // PyErrAlreadySet.
  if (type == nullptr) throw PyErrAlreadySet{};
  PyObject* self = alloc_instance(type);
  // Same order as booster_new: the memory is allocated first, then the moved payload is
  // constructed into the member.
  new (&(reinterpret_cast<Obj*>(self)->*member)) Payload(std::move(payload));
  return self;
}

}  // namespace

// Each returns the borrowed type object, creating it on the first call through its slot.
PyObject* booster_type() { return get_or_create(booster_slot, create_booster_type); }
PyObject* model_type() { return get_or_create(model_slot, create_model_type); }
PyObject* multiclass_model_type() { return get_or_create(multiclass_model_slot, create_multiclass_model_type); }
PyObject* table_bank_type() { return get_or_create(table_bank_slot, create_table_bank_type); }

PyObject* wrap_model(std::shared_ptr<const tq::Model> model) {
  return wrap<ModelObject, std::shared_ptr<const tq::Model>, &ModelObject::model>(model_type(), std::move(model));
}

PyObject* wrap_multiclass_model(std::shared_ptr<const tq::MultiClassModel> model) {
  return wrap<MultiClassModelObject, std::shared_ptr<const tq::MultiClassModel>, &MultiClassModelObject::model>(
      multiclass_model_type(), std::move(model));
}

PyObject* wrap_table_bank(std::shared_ptr<const TableBankData> bank) {
  return wrap<TableBankObject, std::shared_ptr<const TableBankData>, &TableBankObject::bank>(table_bank_type(),
                                                                                             std::move(bank));
}

// The cast is unchecked; when an object may be of another class, is_model or is_multiclass_model
// is the test to make first.
const std::shared_ptr<const tq::Model>& model_of(PyObject* self) { return reinterpret_cast<ModelObject*>(self)->model; }
const std::shared_ptr<const tq::MultiClassModel>& multiclass_model_of(PyObject* self) {
  return reinterpret_cast<MultiClassModelObject*>(self)->model;
}
const std::shared_ptr<const TableBankData>& table_bank_of(PyObject* self) {
  return reinterpret_cast<TableBankObject*>(self)->bank;
}
const BoosterConfig& booster_config_of(PyObject* self) { return reinterpret_cast<BoosterObject*>(self)->config; }

// Exact type test against the stored slot; because the classes cannot be subclassed, no other
// object shares this type.
bool is_model(PyObject* obj) { return has_type(obj, model_slot); }
bool is_multiclass_model(PyObject* obj) { return has_type(obj, multiclass_model_slot); }

}  // namespace tq::py
