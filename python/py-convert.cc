#include "python/py-convert.h"

#include <cfloat>
#include <climits>
#include <cmath>

namespace korvale {
namespace python {

Conversion ToObject(PyObject* obj, TypeIndex type, void** ptr) {
  Handle* handle = FindTypedHandle(obj, ModuleType(type), ptr);
  if (handle == nullptr) return Conversion::kBadType;
  Py_DECREF(reinterpret_cast<PyObject*>(handle));
  return Conversion::kOk;
}

Conversion ToArray(PyObject* obj, TypeIndex type, void** ptr) {
  if (obj == Py_None) {
    *ptr = nullptr;
    return Conversion::kOk;
  }
  return ToObject(obj, type, ptr);
}

Conversion ToString(PyObject* obj, std::string* out) {
  if (obj == Py_None) return Conversion::kNull;
  if (PyBytes_Check(obj)) {
    out->assign(PyBytes_AS_STRING(obj),
                static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    return Conversion::kOk;
  }
  void* ptr = nullptr;
  if (ToObject(obj, kTypeChar, &ptr) == Conversion::kOk) {
    out->assign(static_cast<const char*>(ptr));
    return Conversion::kOk;
  }
  PointerType* string_type = QueryType("std::string *");
  if (string_type != nullptr) {
    Handle* handle = FindTypedHandle(obj, string_type, &ptr);
    if (handle != nullptr) {
      Py_DECREF(reinterpret_cast<PyObject*>(handle));
      *out = *static_cast<const std::string*>(ptr);
      return Conversion::kOk;
    }
  }
  return Conversion::kBadType;
}

Conversion ToFloat(PyObject* obj, float* out) {
  double value = 0.0;
  if (PyFloat_Check(obj)) {
    value = PyFloat_AsDouble(obj);
  } else if (PyLong_Check(obj)) {
    value = PyLong_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return Conversion::kBadType;
    }
  } else {
    return Conversion::kBadType;
  }
  if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
    return Conversion::kOverflow;
  }
  *out = static_cast<float>(value);
  return Conversion::kOk;
}

Conversion ToBool(PyObject* obj, bool* out) {
  if (!PyBool_Check(obj)) return Conversion::kBadType;
  *out = obj == Py_True;
  return Conversion::kOk;
}

Conversion ToInt(PyObject* obj, int* out) {
  if (!PyLong_Check(obj)) return Conversion::kBadType;
  const long value = PyLong_AsLong(obj);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return Conversion::kOverflow;
  }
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
    case Conversion::kOverflow:
      PyErr_Format(PyExc_OverflowError, "in method '%s', argument %d of type '%s'",
                   function, k, decl);
      return false;
    case Conversion::kBadType:
    default:
      PyErr_Format(PyExc_TypeError, "in method '%s', argument %d of type '%s'",
                   function, k, decl);
      return false;
  }
}

}  // namespace python
}  // namespace korvale
