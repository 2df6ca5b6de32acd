// The Python module "_korvaledetect": the public classes as flat functions
// that take the object first, for the companion file korvaledetect.py to
// wrap into classes. Strings cross as bytes. The interpreter lock is held
// throughout every call, which serialises the callers as the process-wide
// state requires.
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "api/korvale-detect.h"
#include "python/py-convert.h"
#include "python/py-handle.h"
#include "utils/korvale-utils.h"

namespace korvale {
namespace python {

namespace {

// Declarations named in argument errors, spelled like the prototypes that RaiseNoOverload lists.
const char kString[] = "std::string const &";
const char kDetectDecl[] = "korvale::KorvaleDetect *";
const char kDetectConstDecl[] = "korvale::KorvaleDetect const *";
const char kVadDecl[] = "korvale::KorvaleVad *";
const char kVadConstDecl[] = "korvale::KorvaleVad const *";

// Raises RuntimeError with the failure's text. The text may hold NUL bytes
// and bytes of a file name or model file that are not UTF-8: all of it is
// kept, the undecodable bytes as backslash escapes.
void RaiseFailure(const char* text, size_t size) {
  PyObject* message = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(size),
                                           "backslashreplace");
  if (message == nullptr) return;  // the decoder's own failure stands
  PyErr_SetObject(PyExc_RuntimeError, message);
  // PyErr_SetObject keeps its own reference to the message, so the local reference is released
  // here.
  Py_DECREF(message);
}

// Runs a native call; a failure becomes a Python exception carrying its
// text, and the answer is false.
template <typename Call>
bool CallNative(Call&& call) {
  // Every handler leaves a Python exception set, and the false answer tells the module function to
  // return nullptr. bad_alloc is caught before std::exception, from which it derives, so it raises
  // MemoryError rather than RuntimeError.
  try {
    call();
    return true;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const KorvaleError& e) {
    // Text comes with its own size, so embedded NUL bytes are kept, unlike what(), which is
    // measured with strlen.
    RaiseFailure(e.Text().data(), e.Text().size());
  } catch (const std::exception& e) {
    RaiseFailure(e.what(), std::strlen(e.what()));
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native failure");
  }
  return false;
}

// What distinguishes the two classes in the shared function bodies.
template <typename C>
struct ClassTraits;

// Gives KorvaleDetect its handle type index and the two declarations its argument errors name.
template <>
struct ClassTraits<KorvaleDetect> {
  static constexpr TypeIndex kType = kTypeDetect;
  static constexpr const char* kDecl = kDetectDecl;
  static constexpr const char* kConstDecl = kDetectConstDecl;
};

template <>
struct ClassTraits<KorvaleVad> {
  static constexpr TypeIndex kType = kTypeVad;
  static constexpr const char* kDecl = kVadDecl;
  static constexpr const char* kConstDecl = kVadConstDecl;
};

// The object argument of a class, held until the call that uses it
// returns.
template <typename C>
class ObjectArgument {
 public:
  // Raises the argument-1 error of `function` when `obj` is refused.
  bool Convert(PyObject* obj, const char* function, bool is_const) {
    // `ref` stays in this object, so the handle is held for as long as get() is used. `is_const`
    // changes only the declaration named in the error.
    return Accept(ToObject(obj, ClassTraits<C>::kType, &ref), function, 1,
                  is_const ? ClassTraits<C>::kConstDecl
                           : ClassTraits<C>::kDecl);
  }
  // Whether `obj` converts; nothing is raised.
  bool Matches(PyObject* obj) {
    // Dispatch uses this to test the object without raising, so a mismatch ends in the overload
    // error instead of an argument error.
    return ToObject(obj, ClassTraits<C>::kType, &ref) == Conversion::kOk;
  }
  // Valid only after Convert or Matches has succeeded.
  C* get() const { return static_cast<C*>(ref.ptr); }

 private:
  NativeRef ref;
};

// Unpacks exactly `count` arguments and converts the first to the object.
template <typename C>
bool ObjectAndArguments(PyObject* args, const char* function,
                        Py_ssize_t count, bool is_const,
                        ObjectArgument<C>* object, PyObject** rest) {
  // Callers pass a count of 1 or 2. With 2, `second` receives the argument after the object; with
  // 1 it stays null. PyArg_UnpackTuple raises its own error when the tuple has another length.
  PyObject* first = nullptr;
  PyObject* second = nullptr;
  if (!PyArg_UnpackTuple(args, function, count, count, &first, &second)) {
    return false;
  }
  if (!object->Convert(first, function, is_const)) return false;
  if (rest != nullptr) *rest = second;
  return true;
}

// Unpacks only the object, runs `get` inside the failure handling and converts the result. When
// to_python fails, its nullptr and exception go straight back to Python.
template <typename C, typename Result>
PyObject* CallGetter(PyObject* args, const char* function, bool is_const,
                     Result (*get)(C*),
                     PyObject* (*to_python)(const Result&)) {
  ObjectArgument<C> object;
  if (!ObjectAndArguments(args, function, 1, is_const, &object, nullptr)) {
    return nullptr;
  }
  // Value-initialised, so the variable is defined even if the call throws before assigning.
  Result result{};
  if (!CallNative([&] { result = get(object.get()); })) return nullptr;
  return to_python(result);
}

PyObject* IntToPython(const int& value) { return PyLong_FromLong(value); }
PyObject* BoolToPython(const bool& value) { return PyBool_FromLong(value); }
// Strings go back to Python as bytes, not str, with their exact length, so NUL bytes survive.
PyObject* StringToPython(const std::string& value) {
  return PyBytes_FromStringAndSize(value.data(),
                                   static_cast<Py_ssize_t>(value.size()));
}

// For methods with no argument and no result; Python receives None.
template <typename C>
PyObject* CallWithObject(PyObject* args, const char* function, bool is_const,
                         void (*call)(C*)) {
  ObjectArgument<C> object;
  if (!ObjectAndArguments(args, function, 1, is_const, &object, nullptr)) {
    return nullptr;
  }
  if (!CallNative([&] { call(object.get()); })) return nullptr;
  Py_RETURN_NONE;
}

// The object is argument 1, so the string's conversion errors name argument 2. It is always
// checked against the non-const declaration.
template <typename C>
PyObject* CallWithString(PyObject* args, const char* function,
                         void (*call)(C*, const std::string&)) {
  ObjectArgument<C> object;
  PyObject* value = nullptr;
  if (!ObjectAndArguments(args, function, 2, false, &object, &value)) {
    return nullptr;
  }
  std::string text;
  // Python None gives the null-reference ValueError; other types that are not text give TypeError.
  if (!Accept(ToString(value, &text), function, 2, kString)) return nullptr;
  if (!CallNative([&] { call(object.get(), text); })) return nullptr;
  Py_RETURN_NONE;
}

// ToFloat accepts Python floats and ints; a finite value beyond float range gives OverflowError
// instead of being narrowed.
template <typename C>
PyObject* SetAudioGain(PyObject* args, const char* function) {
  ObjectArgument<C> object;
  PyObject* value = nullptr;
  if (!ObjectAndArguments(args, function, 2, false, &object, &value)) {
    return nullptr;
  }
  float gain = 0.0f;
  if (!Accept(ToFloat(value, &gain), function, 2, "float")) return nullptr;
  if (!CallNative([&] { object.get()->SetAudioGain(gain); })) return nullptr;
  Py_RETURN_NONE;
}

template <typename C>
PyObject* ApplyFrontend(PyObject* args, const char* function) {
  ObjectArgument<C> object;
  PyObject* value = nullptr;
  if (!ObjectAndArguments(args, function, 2, false, &object, &value)) {
    return nullptr;
  }
  bool apply = false;
  // Only True and False convert; 0 and 1 are refused with TypeError.
  if (!Accept(ToBool(value, &apply), function, 2, "bool")) return nullptr;
  if (!CallNative([&] { object.get()->ApplyFrontend(apply); })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

template <typename C>
void DeleteNative(void* ptr) {
  delete static_cast<C*>(ptr);
}

// The handle is found as for any object argument; it then no longer owns
// nor refers to the object, which is deleted.
template <typename C>
PyObject* Delete(PyObject* args, const char* function) {
  PyObject* obj = nullptr;
  if (!PyArg_UnpackTuple(args, function, 1, 1, &obj)) return nullptr;
  // None is accepted and nothing is deleted.
  if (obj == Py_None) Py_RETURN_NONE;
  NativeRef ref;
  if (!Accept(ToObject(obj, ClassTraits<C>::kType, &ref), function, 1,
              ClassTraits<C>::kDecl)) {
    return nullptr;
  }
  // Ownership and the pointer are cleared before the delete, so the handle can neither delete nor
  // reach the object again. `ref.ptr` still holds the address for the delete below.
  ref.handle->own = 0;
  ref.handle->ptr = nullptr;
  // This reference to the handle is dropped before the object goes.
  ref.handle.reset();
  if (!CallNative([&] { DeleteNative<C>(ref.ptr); })) return nullptr;
  Py_RETURN_NONE;
}

template <typename C>
PyObject* Register(PyObject* args) {
  PyObject* klass = nullptr;
  if (!PyArg_UnpackTuple(args, "swigregister", 1, 1, &klass)) return nullptr;
  if (!RegisterClass(ClassTraits<C>::kType, klass, DeleteNative<C>)) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Overloaded run functions ----------------------------------------------------

template <typename C>
struct RunOverloads {
  // Each member-pointer field names one native overload by its parameter types. The initialisers
  // use the same member name for every field, and the field's type picks the overload.
  const char* function;
  const char* prototype_prefix;  // "korvale::KorvaleDetect::RunDetection("
  int (C::*bytes)(const std::string&, bool);
  int (C::*floats)(const float* const, const int, bool);
  int (C::*int16s)(const int16_t* const, const int, bool);
  int (C::*int32s)(const int32_t* const, const int, bool);
};

// The element type an array argument is tried as, which also picks the overload to run.
enum class SampleKind { kFloat, kInt16, kInt32 };

// The default branch covers kInt32, the only value left.
TypeIndex ArrayType(SampleKind kind) {
  switch (kind) {
    case SampleKind::kFloat: return kTypeFloat;
    case SampleKind::kInt16: return kTypeInt16;
    default: return kTypeInt32;
  }
}

// The arguments after the object of an array candidate.
struct ArrayArguments {
  // A null handle and a null pointer when the array argument was None.
  NativeRef data;
  int length = 0;
  bool is_end = false;
};

// Whether (array, int[, bool]) all convert, into `out`.
bool MatchesArray(PyObject* const* rest, Py_ssize_t count, SampleKind kind,
                  ArrayArguments* out) {
  // The conversions stop at the first failure. With count 2, `is_end` is never set and keeps its
  // default of false.
  return ToArray(rest[0], ArrayType(kind), &out->data) == Conversion::kOk &&
         ToInt(rest[1], &out->length) == Conversion::kOk &&
         (count < 3 || ToBool(rest[2], &out->is_end) == Conversion::kOk);
}

// Whether (string[, bool]) convert. The string is not copied here, so that
// a chunk is copied once, and inside the call's failure handling; None
// passes so that it meets the null-reference error.
bool MatchesBytes(PyObject* const* rest, Py_ssize_t count) {
  // `flag` is thrown away; this call only checks that the value would convert.
  bool flag = false;
  // Finds the text without copying it; kNull (None) still counts as a match.
  const Conversion text = CheckString(rest[0]);
  return (text == Conversion::kOk || text == Conversion::kNull) &&
         (count < 2 || ToBool(rest[1], &flag) == Conversion::kOk);
}

// Converts for real after MatchesBytes. The one copy of the chunk happens here, and None now gives
// the null-reference ValueError. The text is argument 2 and the flag argument 3; an omitted flag
// means false.
template <typename C>
PyObject* RunBytes(const RunOverloads<C>& run, C* object,
                   PyObject* const* rest, Py_ssize_t count) {
  std::string data;
  bool is_end = false;
  if (!Accept(ToString(rest[0], &data), run.function, 2, kString) ||
      (count == 2 && !Accept(ToBool(rest[1], &is_end), run.function, 3,
                             "bool"))) {
    return nullptr;
  }
  int result = 0;
  if (!CallNative([&] { result = (object->*run.bytes)(data, is_end); })) {
    return nullptr;
  }
  return PyLong_FromLong(result);
}

template <typename C>
PyObject* RunArray(const RunOverloads<C>& run, C* object,
                   const ArrayArguments& args, SampleKind kind) {
  int result = 0;
  // A None array reaches the native call as a null pointer together with the given length.
  const void* data = args.data.ptr;
  const bool done = CallNative([&] {
    switch (kind) {
      case SampleKind::kFloat:
        result = (object->*run.floats)(static_cast<const float*>(data),
                                       args.length, args.is_end);
        break;
      case SampleKind::kInt16:
        result = (object->*run.int16s)(static_cast<const int16_t*>(data),
                                       args.length, args.is_end);
        break;
      case SampleKind::kInt32:
        result = (object->*run.int32s)(static_cast<const int32_t*>(data),
                                       args.length, args.is_end);
        break;
    }
  });
  if (!done) return nullptr;
  return PyLong_FromLong(result);
}

template <typename C>
PyObject* RaiseNoOverload(const RunOverloads<C>& run) {
  try {
    std::string text = std::string("Wrong number or type of arguments for ") +
                       "overloaded function '" + run.function + "'.\n" +
                       "  Possible C/C++ prototypes are:\n";
    for (const char* params :
         {"std::string const &,bool", "std::string const &",
          "float const *const,int const,bool", "float const *const,int const",
          "int16_t const *const,int const,bool",
          "int16_t const *const,int const",
          "int32_t const *const,int const,bool",
          "int32_t const *const,int const"}) {
      text += std::string("    ") + run.prototype_prefix + params + ")\n";
    }
    PyErr_SetString(PyExc_NotImplementedError, text.c_str());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  return nullptr;
}

// Candidates in a fixed order; the first whose arguments all convert runs.
// Every candidate takes the object first, so it is converted once.
template <typename C>
PyObject* Dispatch(const RunOverloads<C>& run, PyObject* args) {
  if (!PyTuple_Check(args)) return RaiseNoOverload(run);
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  ObjectArgument<C> object;
  // Two to four items: the object plus one to three arguments. Any other size, or an object of the
  // wrong type, gives the overload error.
  if (n < 2 || n > 4 || !object.Matches(PyTuple_GET_ITEM(args, 0))) {
    return RaiseNoOverload(run);
  }
  // `rest` points into the tuple's own item array and holds the `count` arguments after the
  // object.
  PyObject* const* rest = &PyTuple_GET_ITEM(args, 1);
  const Py_ssize_t count = n - 1;
  ArrayArguments arrays;
  // One argument fits only the bytes overload without a flag.
  if (n == 2) {
    if (MatchesBytes(rest, count)) {
      return RunBytes(run, object.get(), rest, count);
    }
  } else if (n == 3) {
    for (SampleKind kind :
         {SampleKind::kFloat, SampleKind::kInt16, SampleKind::kInt32}) {
      if (MatchesArray(rest, count, kind, &arrays)) {
        return RunArray(run, object.get(), arrays, kind);
      }
    }
    if (MatchesBytes(rest, count)) {
      return RunBytes(run, object.get(), rest, count);
    }
  } else {
    for (SampleKind kind :
         {SampleKind::kFloat, SampleKind::kInt32, SampleKind::kInt16}) {
      if (MatchesArray(rest, count, kind, &arrays)) {
        return RunArray(run, object.get(), arrays, kind);
      }
    }
  }
  return RaiseNoOverload(run);
}

// Each &KorvaleDetect::RunDetection resolves to the overload whose type matches its field in
// RunOverloads.
const RunOverloads<KorvaleDetect> kDetectRun = {
    "KorvaleDetect_RunDetection",
    "korvale::KorvaleDetect::RunDetection(",
    &KorvaleDetect::RunDetection,
    &KorvaleDetect::RunDetection,
    &KorvaleDetect::RunDetection,
    &KorvaleDetect::RunDetection};

const RunOverloads<KorvaleVad> kVadRun = {
    "KorvaleVad_RunVad",       "korvale::KorvaleVad::RunVad(",
    &KorvaleVad::RunVad,       &KorvaleVad::RunVad,
    &KorvaleVad::RunVad,       &KorvaleVad::RunVad};

// Module functions ------------------------------------------------------------

PyObject* InstanceMethodNew(PyObject*, PyObject* callable) {
  // Wraps the callable in an instance-method object, so that a class attribute binds like a
  // method.
  return PyInstanceMethod_New(callable);
}

// Takes two string arguments: the resource file name, then the model string.
PyObject* NewDetect(PyObject*, PyObject* args) {
  const char* function = "new_KorvaleDetect";
  PyObject* resource = nullptr;
  PyObject* models = nullptr;
  if (!PyArg_UnpackTuple(args, function, 2, 2, &resource, &models)) {
    return nullptr;
  }
  std::string resource_filename;
  std::string model_str;
  if (!Accept(ToString(resource, &resource_filename), function, 1, kString) ||
      !Accept(ToString(models, &model_str), function, 2, kString)) {
    return nullptr;
  }
  KorvaleDetect* object = nullptr;
  // Construction runs inside CallNative, so a constructor failure becomes a Python exception and
  // no handle is made.
  if (!CallNative(
          [&] { object = new KorvaleDetect(resource_filename, model_str); })) {
    return nullptr;
  }
  PyObject* handle = NewHandle(object, ModuleType(kTypeDetect), true);
  // If no handle is made, nothing else refers to the new object, so it is deleted here.
  if (handle == nullptr) delete object;
  return handle;
}

// Passes is_const false, so its argument error names the non-const declaration. The bool result
// returns as True or False.
PyObject* DetectReset(PyObject*, PyObject* args) {
  return CallGetter<KorvaleDetect, bool>(
      args, "KorvaleDetect_Reset", false,
      [](KorvaleDetect* d) { return d->Reset(); }, BoolToPython);
}

PyObject* DetectRunDetection(PyObject*, PyObject* args) {
  return Dispatch(kDetectRun, args);
}

PyObject* DetectSetSensitivity(PyObject*, PyObject* args) {
  return CallWithString<KorvaleDetect>(
      args, "KorvaleDetect_SetSensitivity",
      [](KorvaleDetect* d, const std::string& s) { d->SetSensitivity(s); });
}

PyObject* DetectSetHighSensitivity(PyObject*, PyObject* args) {
  return CallWithString<KorvaleDetect>(
      args, "KorvaleDetect_SetHighSensitivity",
      [](KorvaleDetect* d, const std::string& s) { d->SetHighSensitivity(s); });
}

// The sensitivity string comes back as bytes.
PyObject* DetectGetSensitivity(PyObject*, PyObject* args) {
  return CallGetter<KorvaleDetect, std::string>(
      args, "KorvaleDetect_GetSensitivity", true,
      [](KorvaleDetect* d) { return d->GetSensitivity(); }, StringToPython);
}

PyObject* DetectSetAudioGain(PyObject*, PyObject* args) {
  return SetAudioGain<KorvaleDetect>(args, "KorvaleDetect_SetAudioGain");
}

// is_const only changes the declaration named in argument errors; the call itself goes through a
// non-const pointer.
PyObject* DetectUpdateModel(PyObject*, PyObject* args) {
  return CallWithObject<KorvaleDetect>(
      args, "KorvaleDetect_UpdateModel", true,
      [](KorvaleDetect* d) { d->UpdateModel(); });
}

PyObject* DetectNumHotwords(PyObject*, PyObject* args) {
  return CallGetter<KorvaleDetect, int>(
      args, "KorvaleDetect_NumHotwords", true,
      [](KorvaleDetect* d) { return d->NumHotwords(); }, IntToPython);
}

PyObject* DetectApplyFrontend(PyObject*, PyObject* args) {
  return ApplyFrontend<KorvaleDetect>(args, "KorvaleDetect_ApplyFrontend");
}

PyObject* DetectSampleRate(PyObject*, PyObject* args) {
  return CallGetter<KorvaleDetect, int>(
      args, "KorvaleDetect_SampleRate", true,
      [](KorvaleDetect* d) { return d->SampleRate(); }, IntToPython);
}

PyObject* DetectNumChannels(PyObject*, PyObject* args) {
  return CallGetter<KorvaleDetect, int>(
      args, "KorvaleDetect_NumChannels", true,
      [](KorvaleDetect* d) { return d->NumChannels(); }, IntToPython);
}

PyObject* DetectBitsPerSample(PyObject*, PyObject* args) {
  return CallGetter<KorvaleDetect, int>(
      args, "KorvaleDetect_BitsPerSample", true,
      [](KorvaleDetect* d) { return d->BitsPerSample(); }, IntToPython);
}

PyObject* DeleteDetect(PyObject*, PyObject* args) {
  return Delete<KorvaleDetect>(args, "delete_KorvaleDetect");
}

PyObject* RegisterDetect(PyObject*, PyObject* args) {
  return Register<KorvaleDetect>(args);
}

// Takes a single string argument: the resource file name.
PyObject* NewVad(PyObject*, PyObject* args) {
  const char* function = "new_KorvaleVad";
  PyObject* resource = nullptr;
  if (!PyArg_UnpackTuple(args, function, 1, 1, &resource)) return nullptr;
  std::string resource_filename;
  if (!Accept(ToString(resource, &resource_filename), function, 1, kString)) {
    return nullptr;
  }
  KorvaleVad* object = nullptr;
  if (!CallNative([&] { object = new KorvaleVad(resource_filename); })) {
    return nullptr;
  }
  // If no handle is made, the new object is deleted here, because nothing else refers to it.
  PyObject* handle = NewHandle(object, ModuleType(kTypeVad), true);
  if (handle == nullptr) delete object;
  return handle;
}

PyObject* VadReset(PyObject*, PyObject* args) {
  return CallGetter<KorvaleVad, bool>(
      args, "KorvaleVad_Reset", false,
      [](KorvaleVad* v) { return v->Reset(); }, BoolToPython);
}

PyObject* VadRunVad(PyObject*, PyObject* args) {
  return Dispatch(kVadRun, args);
}

PyObject* VadSetAudioGain(PyObject*, PyObject* args) {
  return SetAudioGain<KorvaleVad>(args, "KorvaleVad_SetAudioGain");
}

PyObject* VadApplyFrontend(PyObject*, PyObject* args) {
  return ApplyFrontend<KorvaleVad>(args, "KorvaleVad_ApplyFrontend");
}

PyObject* VadSampleRate(PyObject*, PyObject* args) {
  return CallGetter<KorvaleVad, int>(
      args, "KorvaleVad_SampleRate", true,
      [](KorvaleVad* v) { return v->SampleRate(); }, IntToPython);
}

PyObject* VadNumChannels(PyObject*, PyObject* args) {
  return CallGetter<KorvaleVad, int>(
      args, "KorvaleVad_NumChannels", true,
      [](KorvaleVad* v) { return v->NumChannels(); }, IntToPython);
}

PyObject* VadBitsPerSample(PyObject*, PyObject* args) {
  return CallGetter<KorvaleVad, int>(
      args, "KorvaleVad_BitsPerSample", true,
      [](KorvaleVad* v) { return v->BitsPerSample(); }, IntToPython);
}

PyObject* DeleteVad(PyObject*, PyObject* args) {
  return Delete<KorvaleVad>(args, "delete_KorvaleVad");
}

PyObject* RegisterVad(PyObject*, PyObject* args) {
  return Register<KorvaleVad>(args);
}

// Each entry maps a flat module-level name to its handler. The handler for
// "SWIG_PyInstanceMethod_New" takes one object (METH_O) and the others an argument tuple. The
// all-null entry ends the table.
PyMethodDef module_methods[] = {
    {"SWIG_PyInstanceMethod_New", InstanceMethodNew, METH_O, nullptr},
    {"new_KorvaleDetect", NewDetect, METH_VARARGS, nullptr},
    {"KorvaleDetect_Reset", DetectReset, METH_VARARGS, nullptr},
    {"KorvaleDetect_RunDetection", DetectRunDetection, METH_VARARGS, nullptr},
    {"KorvaleDetect_SetSensitivity", DetectSetSensitivity, METH_VARARGS,
     nullptr},
    {"KorvaleDetect_SetHighSensitivity", DetectSetHighSensitivity,
     METH_VARARGS, nullptr},
    {"KorvaleDetect_GetSensitivity", DetectGetSensitivity, METH_VARARGS,
     nullptr},
    {"KorvaleDetect_SetAudioGain", DetectSetAudioGain, METH_VARARGS, nullptr},
    {"KorvaleDetect_UpdateModel", DetectUpdateModel, METH_VARARGS, nullptr},
    {"KorvaleDetect_NumHotwords", DetectNumHotwords, METH_VARARGS, nullptr},
    {"KorvaleDetect_ApplyFrontend", DetectApplyFrontend, METH_VARARGS,
     nullptr},
    {"KorvaleDetect_SampleRate", DetectSampleRate, METH_VARARGS, nullptr},
    {"KorvaleDetect_NumChannels", DetectNumChannels, METH_VARARGS, nullptr},
    {"KorvaleDetect_BitsPerSample", DetectBitsPerSample, METH_VARARGS,
     nullptr},
    {"delete_KorvaleDetect", DeleteDetect, METH_VARARGS, nullptr},
    {"KorvaleDetect_swigregister", RegisterDetect, METH_VARARGS, nullptr},
    {"new_KorvaleVad", NewVad, METH_VARARGS, nullptr},
    {"KorvaleVad_Reset", VadReset, METH_VARARGS, nullptr},
    {"KorvaleVad_RunVad", VadRunVad, METH_VARARGS, nullptr},
    {"KorvaleVad_SetAudioGain", VadSetAudioGain, METH_VARARGS, nullptr},
    {"KorvaleVad_ApplyFrontend", VadApplyFrontend, METH_VARARGS, nullptr},
    {"KorvaleVad_SampleRate", VadSampleRate, METH_VARARGS, nullptr},
    {"KorvaleVad_NumChannels", VadNumChannels, METH_VARARGS, nullptr},
    {"KorvaleVad_BitsPerSample", VadBitsPerSample, METH_VARARGS, nullptr},
    {"delete_KorvaleVad", DeleteVad, METH_VARARGS, nullptr},
    {"KorvaleVad_swigregister", RegisterVad, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// m_size -1 gives the module no per-module state, and it has no slots, traverse, clear or free
// functions.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_korvaledetect", nullptr, -1, module_methods,
    nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace python
}  // namespace korvale

PyMODINIT_FUNC PyInit__korvaledetect() {
  PyObject* module =
      PyModule_Create2(&korvale::python::module_definition, 1013);
  if (module == nullptr) return nullptr;
  // Handle support is set up only after the module exists. If that setup fails, the module is
  // released and the import fails.
  if (!korvale::python::InitHandles()) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
