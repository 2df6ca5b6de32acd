#include "python/py-handle.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace korvale {
namespace python {

namespace {

const char kCapsuleName[] = "swig_runtime_data4.type_pointer_capsule";
const char kCapsuleModule[] = "swig_runtime_data4";
const char kCapsuleAttribute[] = "type_pointer_capsule";
const uint64_t kTableMagic = 0x4b6f7276616c6531ULL;  // "Korvale1"

// A "this" that leads to another object with a "this" is followed this many
// times at most, so that a cycle ends in a refusal.
const int kMaxThisDepth = 64;

PointerType type_char = {"_p_char", "char *", nullptr, nullptr};
PointerType type_float = {"_p_float", "float *", nullptr, nullptr};
PointerType type_int16 = {"_p_int16_t", "int16_t *", nullptr, nullptr};
PointerType type_int32 = {"_p_int32_t", "int32_t *", nullptr, nullptr};
PointerType type_detect = {"_p_korvale__KorvaleDetect",
                           "korvale::KorvaleDetect *", nullptr, nullptr};
PointerType type_vad = {"_p_korvale__KorvaleVad", "korvale::KorvaleVad *",
                        nullptr, nullptr};

PointerType* module_types[kNumTypes] = {&type_char,  &type_float,
                                        &type_int16, &type_int32,
                                        &type_detect, &type_vad};
TypeTable module_table = {kTableMagic, module_types, kNumTypes, &module_table};
bool table_linked = false;

PyObject* this_name = nullptr;

// How this module deletes the objects of each of its types whose class
// ever registered a destroy callable; null for the others. It outlives the
// registrations, which the capsule releases before the interpreter
// collects the last cycles at shut-down.
NativeDelete native_deletes[kNumTypes] = {};

// The interned "this", made again after a release dropped it; null with a
// Python exception set on failure.
PyObject* ThisName() {
  if (this_name == nullptr) this_name = PyUnicode_InternFromString("this");
  return this_name;
}

void FreeClassData(ClassData* data) {
  if (data == nullptr) return;
  Py_XDECREF(data->klass);
  Py_XDECREF(data->destroy);
  delete data;
}

// Detached before it is freed: the references dropped may run Python code
// that reaches the type again.
void ReplaceClassData(PointerType* type, ClassData* data) {
  ClassData* previous = type->class_data;
  type->class_data = data;
  FreeClassData(previous);
}

// Releases what the modules of the ring registered once the capsule goes.
void ReleaseCapsule(PyObject* capsule) {
  auto* head =
      static_cast<TypeTable*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (head == nullptr) {
    PyErr_Clear();
    return;
  }
  TypeTable* table = head;
  do {
    for (size_t i = 0; i < table->size; ++i) {
      ReplaceClassData(table->types[i], nullptr);
    }
    table = table->next;
  } while (table != head);
  Py_CLEAR(this_name);
  table_linked = false;
}

NativeDelete NativeDeleteFor(PointerType* type) {
  for (size_t i = 0; i < kNumTypes; ++i) {
    if (module_types[i] == type) return native_deletes[i];
  }
  return nullptr;
}

PointerType* FindInRing(TypeTable* head, const char* name, bool by_str) {
  TypeTable* table = head;
  do {
    for (size_t i = 0; i < table->size; ++i) {
      const char* key = by_str ? table->types[i]->str : table->types[i]->name;
      if (std::strcmp(key, name) == 0) return table->types[i];
    }
    table = table->next;
  } while (table != head);
  return nullptr;
}

// Types of equal name become one: this module takes over those that an
// earlier module brought, then joins the ring.
void LinkInto(TypeTable* head) {
  for (size_t i = 0; i < module_table.size; ++i) {
    PointerType* existing = FindInRing(head, module_types[i]->name, false);
    if (existing != nullptr) module_types[i] = existing;
  }
  module_table.next = head->next;
  head->next = &module_table;
}

bool ShareTable() {
  PyObject* capsule_owner = nullptr;
  void* shared = PyCapsule_Import(kCapsuleName, 0);
  if (shared != nullptr) {
    auto* head = static_cast<TypeTable*>(shared);
    // A table of another layout is left alone; this module then keeps
    // its types to itself.
    if (head->magic == kTableMagic) LinkInto(head);
    return true;
  }
  PyErr_Clear();
  capsule_owner = PyImport_AddModule(kCapsuleModule);  // borrowed
  if (capsule_owner == nullptr) return false;
  PyObject* capsule =
      PyCapsule_New(&module_table, kCapsuleName, ReleaseCapsule);
  if (capsule == nullptr) return false;
  if (PyModule_AddObject(capsule_owner, kCapsuleAttribute, capsule) < 0) {
    // The capsule is not stored: release it without its destructor, which
    // would drop registrations that other holders still rely on.
    PyCapsule_SetDestructor(capsule, nullptr);
    Py_DECREF(capsule);
    return false;
  }
  return true;
}

// Handle type ---------------------------------------------------------------

// Calls the destroy callable registered for the handle's type with a handle
// that owns nothing, so the object goes exactly once.
void CallDestroy(Handle* handle, PyObject* destroy) {
  // The callable may register a class for this type again, which frees the
  // registration it came from.
  Py_INCREF(destroy);
  PyObject *error_type, *error_value, *error_traceback;
  PyErr_Fetch(&error_type, &error_value, &error_traceback);
  PyObject* temporary = NewHandle(handle->ptr, handle->type, false);
  PyObject* result =
      temporary != nullptr ? PyObject_CallOneArg(destroy, temporary) : nullptr;
  if (result == nullptr) PyErr_WriteUnraisable(destroy);
  Py_XDECREF(result);
  Py_XDECREF(temporary);
  Py_DECREF(destroy);
  PyErr_Restore(error_type, error_value, error_traceback);
}

void DestroyObject(Handle* handle) {
  ClassData* data =
      handle->type != nullptr ? handle->type->class_data : nullptr;
  if (data != nullptr && data->destroy != nullptr) {
    CallDestroy(handle, data->destroy);
    return;
  }
  // The registration is gone (or replaced by one without a destroy
  // callable), but the type had one.
  const NativeDelete native_delete = NativeDeleteFor(handle->type);
  if (native_delete != nullptr) {
    native_delete(handle->ptr);
    return;
  }
  std::printf(
      "swig/python detected a memory leak of type '%s', no destructor "
      "found.\n",
      handle->type != nullptr ? handle->type->str : "unknown");
  std::fflush(stdout);
}

// Takes the link out of `handle`, so that dropping the handle leaves the
// rest of its chain alone.
PyObject* Unlink(Handle* handle) {
  PyObject* next = handle->next;
  handle->next = nullptr;
  return next;
}

void HandleDealloc(PyObject* self) {
  auto* handle = reinterpret_cast<Handle*>(self);
  if (handle->own && handle->ptr != nullptr) DestroyObject(handle);
  // A chain is released link by link here, not by each handle releasing
  // the next, which would take stack in proportion to its length.
  PyObject* next = Unlink(handle);
  while (next != nullptr) {
    Handle* link = AsHandle(next);
    PyObject* after =
        link != nullptr && Py_REFCNT(next) == 1 ? Unlink(link) : nullptr;
    Py_DECREF(next);
    next = after;
  }
  Py_TYPE(self)->tp_free(self);
}

PyObject* HandleRepr(PyObject* self) {
  PyObject* result = PyUnicode_FromString("");
  for (auto* handle = reinterpret_cast<Handle*>(self);
       handle != nullptr && result != nullptr;
       handle = handle->next != nullptr ? AsHandle(handle->next) : nullptr) {
    PyObject* part = PyUnicode_FromFormat(
        "<Swig Object of type '%s' at %p>",
        handle->type != nullptr ? handle->type->str : "unknown", handle->ptr);
    if (part == nullptr) {
      Py_CLEAR(result);
      break;
    }
    PyUnicode_AppendAndDel(&result, part);
  }
  return result;
}

PyObject* HandleInt(PyObject* self) {
  return PyLong_FromVoidPtr(reinterpret_cast<Handle*>(self)->ptr);
}

PyObject* HandleCompare(PyObject* self, PyObject* other, int op) {
  Handle* right = AsHandle(other);
  if ((op != Py_EQ && op != Py_NE) || right == nullptr) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  const bool equal = reinterpret_cast<Handle*>(self)->ptr == right->ptr;
  return PyBool_FromLong(equal == (op == Py_EQ));
}

PyObject* HandleDisown(PyObject* self, PyObject*) {
  reinterpret_cast<Handle*>(self)->own = 0;
  Py_RETURN_NONE;
}

PyObject* HandleAcquire(PyObject* self, PyObject*) {
  reinterpret_cast<Handle*>(self)->own = 1;
  Py_RETURN_NONE;
}

PyObject* HandleOwn(PyObject* self, PyObject* args) {
  PyObject* value = nullptr;
  if (!PyArg_UnpackTuple(args, "own", 0, 1, &value)) return nullptr;
  auto* handle = reinterpret_cast<Handle*>(self);
  PyObject* previous = PyBool_FromLong(handle->own);
  if (value != nullptr) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) {
      Py_DECREF(previous);
      return nullptr;
    }
    handle->own = truth;
  }
  return previous;
}

PyObject* HandleAppend(PyObject* self, PyObject* other) {
  if (AsHandle(other) == nullptr) {
    PyErr_SetString(PyExc_TypeError, "Attempt to append a non SwigPyObject");
    return nullptr;
  }
  // A chain that led back to itself would make every walk along it endless.
  for (Handle* h = AsHandle(other); h != nullptr;
       h = h->next != nullptr ? AsHandle(h->next) : nullptr) {
    if (reinterpret_cast<PyObject*>(h) == self) {
      PyErr_SetString(PyExc_ValueError,
                      "Attempt to append a SwigPyObject that would form a "
                      "cycle");
      return nullptr;
    }
  }
  auto* handle = reinterpret_cast<Handle*>(self);
  Py_INCREF(other);
  Py_XSETREF(handle->next, other);
  Py_RETURN_NONE;
}

PyObject* HandleNext(PyObject* self, PyObject*) {
  auto* handle = reinterpret_cast<Handle*>(self);
  if (handle->next == nullptr) Py_RETURN_NONE;
  Py_INCREF(handle->next);
  return handle->next;
}

PyMethodDef handle_methods[] = {
    {"disown", HandleDisown, METH_NOARGS, nullptr},
    {"acquire", HandleAcquire, METH_NOARGS, nullptr},
    {"own", HandleOwn, METH_VARARGS, nullptr},
    {"append", HandleAppend, METH_O, nullptr},
    {"next", HandleNext, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyNumberMethods handle_number_methods = [] {
  PyNumberMethods methods = {};
  methods.nb_int = HandleInt;
  return methods;
}();

PyTypeObject handle_type = [] {
  PyTypeObject type{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
  type.tp_name = "SwigPyObject";
  type.tp_basicsize = sizeof(Handle);
  type.tp_dealloc = HandleDealloc;
  type.tp_repr = HandleRepr;
  type.tp_as_number = &handle_number_methods;
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_richcompare = HandleCompare;
  type.tp_methods = handle_methods;
  return type;
}();

// Whether `type` is one of the types that the shared table knows.
bool IsKnownType(PointerType* type) {
  TypeTable* table = &module_table;
  do {
    for (size_t i = 0; i < table->size; ++i) {
      if (table->types[i] == type) return true;
    }
    table = table->next;
  } while (table != &module_table);
  return false;
}

}  // namespace

bool InitHandles() {
  if (PyType_Ready(&handle_type) < 0) return false;
  if (ThisName() == nullptr) return false;
  if (table_linked) return true;
  if (!ShareTable()) return false;
  table_linked = true;
  return true;
}

PointerType* ModuleType(TypeIndex index) { return module_types[index]; }

PointerType* QueryType(const char* str) {
  return FindInRing(&module_table, str, true);
}

PyObject* NewHandle(void* ptr, PointerType* type, bool own) {
  Handle* handle = PyObject_New(Handle, &handle_type);
  if (handle == nullptr) return nullptr;
  handle->ptr = ptr;
  handle->type = type;
  handle->own = own ? 1 : 0;
  handle->next = nullptr;
  return reinterpret_cast<PyObject*>(handle);
}

Handle* AsHandle(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  if (type == &handle_type) return reinterpret_cast<Handle*>(obj);
  // Another module's handle type: only a static type of this name and
  // layout whose object carries a type of the shared table is taken, so
  // that a look-alike from Python code is never read as one.
  if (std::strcmp(type->tp_name, "SwigPyObject") != 0 ||
      (type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0 ||
      type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(Handle))) {
    return nullptr;
  }
  auto* handle = reinterpret_cast<Handle*>(obj);
  return IsKnownType(handle->type) ? handle : nullptr;
}

Handle* FindHandle(PyObject* obj) {
  PyObject* current = obj;
  Py_INCREF(current);
  for (int depth = 0; depth <= kMaxThisDepth; ++depth) {
    Handle* handle = AsHandle(current);
    if (handle != nullptr) return handle;
    if (depth == kMaxThisDepth) break;
    if (ThisName() == nullptr) {
      PyErr_Clear();
      break;
    }
    PyObject* next = PyObject_GetAttr(current, this_name);
    Py_DECREF(current);
    if (next == nullptr) {
      PyErr_Clear();
      return nullptr;
    }
    current = next;
  }
  Py_DECREF(current);
  return nullptr;
}

HandleRef FindTypedHandle(PyObject* obj, PointerType* type, void** ptr) {
  const HandleRef root(FindHandle(obj));
  Handle* found = nullptr;
  // The chain lives as long as its first handle does.
  for (Handle* handle = root.get(); handle != nullptr && found == nullptr;
       handle = handle->next != nullptr ? AsHandle(handle->next) : nullptr) {
    if (handle->ptr == nullptr) continue;
    if (handle->type == type) {
      *ptr = handle->ptr;
      found = handle;
      break;
    }
    for (TypeCast* cast = type->casts; cast != nullptr; cast = cast->next) {
      if (cast->from == handle->type) {
        *ptr = cast->convert != nullptr ? cast->convert(handle->ptr)
                                        : handle->ptr;
        found = handle;
        break;
      }
    }
  }
  Py_XINCREF(reinterpret_cast<PyObject*>(found));
  return HandleRef(found);
}

bool RegisterClass(TypeIndex index, PyObject* klass,
                   NativeDelete native_delete) {
  auto* data = new (std::nothrow) ClassData{klass, nullptr};
  if (data == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  Py_INCREF(klass);
  data->destroy = PyObject_GetAttrString(klass, "__swig_destroy__");
  if (data->destroy == nullptr) PyErr_Clear();
  if (data->destroy != nullptr) native_deletes[index] = native_delete;
  ReplaceClassData(module_types[index], data);
  return true;
}

}  // namespace python
}  // namespace korvale
