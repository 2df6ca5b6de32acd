/*
 * Turns Python arguments into native values for the module's wrappers. Each conversion answers
 * with a Conversion code instead of raising, and Accept turns a code other than kOk into the
 * matching Python exception, naming the function, argument number and declaration. Objects and
 * arrays are found through typed handles kept in a NativeRef. Strings come from bytes, a char
 * handle or a std::string handle, and numbers are range-checked before they are narrowed.
 */
#include "python/py-convert.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

namespace korvale {
namespace python {

Conversion ToObject(PyObject* obj, TypeIndex type, NativeRef* out) {
  // An empty handle means that `obj` is not a handle of this type.
  out->handle = FindTypedHandle(obj, ModuleType(type), &out->ptr);
  return out->handle ? Conversion::kOk : Conversion::kBadType;
}

Conversion ToArray(PyObject* obj, TypeIndex type, NativeRef* out) {
  // None is a valid array: a null pointer with no handle.
  if (obj == Py_None) {
    out->handle.reset();
    out->ptr = nullptr;
    return Conversion::kOk;
  }
  return ToObject(obj, type, out);
}

namespace {

// Where the text of a string argument lies, with the handle it belongs to
// held in `holder`.
Conversion FindText(PyObject* obj, const char** data, size_t* size,
                    NativeRef* holder) {
  // None is reported as kNull, so that Accept raises ValueError rather than TypeError.
  if (obj == Py_None) return Conversion::kNull;
  if (PyBytes_Check(obj)) {
    *data = PyBytes_AS_STRING(obj);
    *size = static_cast<size_t>(PyBytes_GET_SIZE(obj));
    return Conversion::kOk;
  }
  // A char handle's length is measured with strlen, so its text stops at the first NUL, unlike
  // bytes.
  if (ToObject(obj, kTypeChar, holder) == Conversion::kOk) {
    *data = static_cast<const char*>(holder->ptr);
    *size = std::strlen(*data);
    return Conversion::kOk;
  }
  // The std::string type is looked up by name on each call; if it is not known, this step is
  // skipped and the value is refused.
  PointerType* string_type = QueryType("std::string *");
  if (string_type != nullptr) {
    holder->handle = FindTypedHandle(obj, string_type, &holder->ptr);
    if (holder->handle) {
      const auto* text = static_cast<const std::string*>(holder->ptr);
      *data = text->data();
      *size = text->size();
      return Conversion::kOk;
    }
  }
  return Conversion::kBadType;
}

}  // namespace

Conversion CheckString(PyObject* obj) {
  const char* data = nullptr;
  size_t size = 0;
  // The holder is released on return, because only the code is wanted here.
  NativeRef holder;
  return FindText(obj, &data, &size, &holder);
}

Conversion ToString(PyObject* obj, std::string* out) {
  const char* data = nullptr;
  size_t size = 0;
  NativeRef holder;
  const Conversion found = FindText(obj, &data, &size, &holder);
  if (found != Conversion::kOk) return found;
  try {
    // The only copy of the text; running out of memory becomes kNoMemory instead of a thrown
    // bad_alloc.
    out->assign(data, size);
  } catch (const std::bad_alloc&) {
    return Conversion::kNoMemory;
  }
  return Conversion::kOk;
}

Conversion ToFloat(PyObject* obj, float* out) {
  double value = 0.0;
  if (PyFloat_Check(obj)) {
    value = PyFloat_AsDouble(obj);
  } else if (PyLong_Check(obj)) {
    value = PyLong_AsDouble(obj);
    // An int too large for a double raises inside PyLong_AsDouble. That error is cleared, so
    // Accept alone raises, here with TypeError.
    if (value == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return Conversion::kBadType;
    }
  } else {
    return Conversion::kBadType;
  }
  // Infinities and NaN pass through unchanged. A finite value beyond float range is refused: 1e39
  // gives kOverflow, while 3e38 fits.
  if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
    return Conversion::kOverflow;
  }
  *out = static_cast<float>(value);
  return Conversion::kOk;
}

Conversion ToBool(PyObject* obj, bool* out) {
  // Only bool objects convert; ints are refused.
  if (!PyBool_Check(obj)) return Conversion::kBadType;
  *out = obj == Py_True;
  return Conversion::kOk;
}

Conversion ToInt(PyObject* obj, int* out) {
  if (!PyLong_Check(obj)) return Conversion::kBadType;
  const long value = PyLong_AsLong(obj);
  // A value beyond the range of long makes PyLong_AsLong answer -1 with an error set, which is
  // cleared and reported as overflow.
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return Conversion::kOverflow;
  }
  // Needed where long is wider than int: 2**40 fits a 64-bit long but is above INT_MAX, so it
  // gives kOverflow.
  if (value < INT_MIN || value > INT_MAX) return Conversion::kOverflow;
  *out = static_cast<int>(value);
  return Conversion::kOk;
}

bool Accept(Conversion result, const char* function, int k,
            const char* decl) {
  switch (result) {
    case Conversion::kOk:
      return true;
    case Conversion::kNull:
      PyErr_Format(PyExc_ValueError,
                   "invalid null reference in method '%s', argument %d of "
                   "type '%s'",
                   function, k, decl);
      return false;
    case Conversion::kNoMemory:
      PyErr_NoMemory();
      return false;
    case Conversion::kOverflow:
      PyErr_Format(PyExc_OverflowError, "in method '%s', argument %d of type '%s'",
                   function, k, decl);
      return false;
    // kBadType and any unlisted code both give TypeError.
    case Conversion::kBadType:
    default:
      PyErr_Format(PyExc_TypeError, "in method '%s', argument %d of type '%s'",
                   function, k, decl);
      return false;
  }
}

}  // namespace python
}  // namespace korvale
