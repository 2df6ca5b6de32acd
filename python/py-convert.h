// Conversions of Python arguments to the native argument types, and the
// exceptions with their fixed messages when one fails.
#ifndef KORVALE_PYTHON_PY_CONVERT_H_
#define KORVALE_PYTHON_PY_CONVERT_H_

#include <string>

#include "python/py-handle.h"

namespace korvale {
namespace python {

enum class Conversion { kOk, kNull, kBadType, kOverflow, kNoMemory };

// A native object found through an argument. Its handle is held with it:
// the handle may be one that nothing else keeps, such as a temporary that
// a "this" property made, and the object must outlive the call using it.
struct NativeRef {
  HandleRef handle;
  void* ptr = nullptr;
};

// None, and a handle whose object was deleted, are kBadType.
Conversion ToObject(PyObject* obj, TypeIndex type, NativeRef* out);
// None is a null pointer.
Conversion ToArray(PyObject* obj, TypeIndex type, NativeRef* out);
// What ToString would answer, short of running out of memory, without
// copying anything.
Conversion CheckString(PyObject* obj);
// Bytes whole, or the text of a "char *" or "std::string *" handle; None
// (or a null pointer) is kNull. A copy that finds no memory is kNoMemory.
Conversion ToString(PyObject* obj, std::string* out);
// A float or an int, to the nearest single-precision value.
Conversion ToFloat(PyObject* obj, float* out);
// Exactly a bool.
Conversion ToBool(PyObject* obj, bool* out);
// An int (bools included) in the 32-bit range.
Conversion ToInt(PyObject* obj, int* out);

// True for kOk; otherwise raises the exception of argument `k` of
// `function`, declared as `decl`, and answers false.
bool Accept(Conversion result, const char* function, int k, const char* decl);

}  // namespace python
}  // namespace korvale

#endif  // KORVALE_PYTHON_PY_CONVERT_H_
