// Handle objects that tie a native object's lifetime to a Python object, and
// the pointer-type table that extension modules of this kind share through
// one capsule, so that a handle made by one module is accepted by another.
#ifndef KORVALE_PYTHON_PY_HANDLE_H_
#define KORVALE_PYTHON_PY_HANDLE_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvale {
namespace python {

// What a companion class registered for a pointer type.
struct ClassData {
  PyObject* klass;
  PyObject* destroy;  // the class's "__swig_destroy__", or null
};

struct PointerType;

// Declares that pointers of `from` convert to the type holding this entry.
struct TypeCast {
  PointerType* from;
  void* (*convert)(void* ptr);
  TypeCast* next;
};

struct PointerType {
  const char* name;  // "_p_float"
  const char* str;   // printable form, "float *"
  TypeCast* casts;
  ClassData* class_data;
};

// The types one module brings; the modules sharing the capsule form a ring
// through `next`. `magic` tells a table of this layout from anyone else's.
struct TypeTable {
  uint64_t magic;
  PointerType** types;
  size_t size;
  TypeTable* next;
};

// The Python type "SwigPyObject".
struct Handle {
  PyObject_HEAD
  void* ptr;
  PointerType* type;
  int own;
  PyObject* next;  // a further handle, or null
};

// Drops the reference that a HandleRef holds.
struct HandleRelease {
  void operator()(Handle* handle) const {
    Py_DECREF(reinterpret_cast<PyObject*>(handle));
  }
};

// One reference to a handle, held for as long as its object is in use.
using HandleRef = std::unique_ptr<Handle, HandleRelease>;

// Indices into this module's table.
enum TypeIndex : size_t {
  kTypeChar = 0,
  kTypeFloat,
  kTypeInt16,
  kTypeInt32,
  kTypeDetect,
  kTypeVad,
  kNumTypes
};

// Readies the handle type and links this module's types into the shared
// table (creating the capsule when no module made it yet). False with a
// Python exception set on failure.
bool InitHandles();

// This module's type at `index`, possibly one that another module brought
// under the same name.
PointerType* ModuleType(TypeIndex index);

// The type of printable form `str` anywhere in the shared table, or null.
PointerType* QueryType(const char* str);

// A new handle; null with a Python exception set on failure.
PyObject* NewHandle(void* ptr, PointerType* type, bool own);

// `obj` as a handle when it is one (also one made by another module that
// shares the table), else null. Never raises.
Handle* AsHandle(PyObject* obj);

// A new reference to the handle of `obj`: `obj` itself, or found through
// its "this" attribute (a bounded number of times). Null when there is
// none; never raises.
Handle* FindHandle(PyObject* obj);

// The first handle in the chain of `obj` whose object converts to `type`,
// with the converted address in `ptr`; empty when none fits. Handles whose
// object was deleted fit nothing. Never raises.
HandleRef FindTypedHandle(PyObject* obj, PointerType* type, void** ptr);

// Deletes a native object of one of this module's types.
using NativeDelete = void (*)(void* ptr);

// Records `klass` and its destroy callable for the type at `index`. Once
// the type has had a destroy callable, an owning handle that finds none
// when it dies deletes its object with `native_delete`: the interpreter's
// shut-down releases the registrations before it collects the last cycles.
// False with MemoryError set when the record cannot be made.
bool RegisterClass(TypeIndex index, PyObject* klass,
                   NativeDelete native_delete);

}  // namespace python
}  // namespace korvale

#endif  // KORVALE_PYTHON_PY_HANDLE_H_
