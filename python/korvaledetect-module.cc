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
  Py_DECREF(message);
}

// Runs a native call; a failure becomes a Python exception carrying its
// text, and the answer is false.
template <typename Call>
bool CallNative(Call&& call) {
  try {
    call();
    return true;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const KorvaleError& e) {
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

// Unpacks exactly `count` arguments and converts the first to the object.
template <typename C>
bool ObjectAndArguments(PyObject* args, const char* function,
                        Py_ssize_t count, bool is_const, C** object,
                        PyObject** rest) {
  PyObject* first = nullptr;
  PyObject* second = nullptr;
  if (!PyArg_UnpackTuple(args, function, count, count, &first, &second)) {
    return false;
  }
  void* ptr = nullptr;
  if (!Accept(ToObject(first, ClassTraits<C>::kType, &ptr), function, 1,
              is_const ? ClassTraits<C>::kConstDecl : ClassTraits<C>::kDecl)) {
    return false;
  }
  *object = static_cast<C*>(ptr);
  if (rest != nullptr) *rest = second;
  return true;
}

template <typename C, typename Result>
PyObject* CallGetter(PyObject* args, const char* function, bool is_const,
                     Result (*get)(C*), PyObject* (*to_python)(Result)) {
  C* object = nullptr;
  if (!ObjectAndArguments(args, function, 1, is_const, &object, nullptr)) {
    return nullptr;
  }
  Result result{};
  if (!CallNative([&] { result = get(object); })) return nullptr;
  return to_python(result);
}

PyObject* IntToPython(int value) { return PyLong_FromLong(value); }
PyObject* BoolToPython(bool value) { return PyBool_FromLong(value); }
PyObject* StringToPython(std::string value) {
  return PyBytes_FromStringAndSize(value.data(),
                                   static_cast<Py_ssize_t>(value.size()));
}

template <typename C>
PyObject* CallWithObject(PyObject* args, const char* function, bool is_const,
                         void (*call)(C*)) {
  C* object = nullptr;
  if (!ObjectAndArguments(args, function, 1, is_const, &object, nullptr)) {
    return nullptr;
  }
  if (!CallNative([&] { call(object); })) return nullptr;
  Py_RETURN_NONE;
}

template <typename C>
PyObject* CallWithString(PyObject* args, const char* function,
                         void (*call)(C*, const std::string&)) {
  C* object = nullptr;
  PyObject* value = nullptr;
  if (!ObjectAndArguments(args, function, 2, false, &object, &value)) {
    return nullptr;
  }
  std::string text;
  if (!Accept(ToString(value, &text), function, 2, kString)) return nullptr;
  if (!CallNative([&] { call(object, text); })) return nullptr;
  Py_RETURN_NONE;
}

template <typename C>
PyObject* SetAudioGain(PyObject* args, const char* function) {
  C* object = nullptr;
  PyObject* value = nullptr;
  if (!ObjectAndArguments(args, function, 2, false, &object, &value)) {
    return nullptr;
  }
  float gain = 0.0f;
  if (!Accept(ToFloat(value, &gain), function, 2, "float")) return nullptr;
  if (!CallNative([&] { object->SetAudioGain(gain); })) return nullptr;
  Py_RETURN_NONE;
}

template <typename C>
PyObject* ApplyFrontend(PyObject* args, const char* function) {
  C* object = nullptr;
  PyObject* value = nullptr;
  if (!ObjectAndArguments(args, function, 2, false, &object, &value)) {
    return nullptr;
  }
  bool apply = false;
  if (!Accept(ToBool(value, &apply), function, 2, "bool")) return nullptr;
  if (!CallNative([&] { object->ApplyFrontend(apply); })) return nullptr;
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
  if (obj == Py_None) Py_RETURN_NONE;
  void* ptr = nullptr;
  Handle* handle = FindTypedHandle(obj, ModuleType(ClassTraits<C>::kType), &ptr);
  if (handle == nullptr) {
    Accept(Conversion::kBadType, function, 1, ClassTraits<C>::kDecl);
    return nullptr;
  }
  handle->own = 0;
  handle->ptr = nullptr;
  Py_DECREF(reinterpret_cast<PyObject*>(handle));
  if (!CallNative([&] { DeleteNative<C>(ptr); })) return nullptr;
  Py_RETURN_NONE;
}

template <typename C>
PyObject* Register(PyObject* args) {
  PyObject* klass = nullptr;
  if (!PyArg_UnpackTuple(args, "swigregister", 1, 1, &klass)) return nullptr;
  RegisterClass(ClassTraits<C>::kType, klass, DeleteNative<C>);
  Py_RETURN_NONE;
}

// Overloaded run functions ----------------------------------------------------

template <typename C>
struct RunOverloads {
  const char* function;
  const char* prototype_prefix;  // "korvale::KorvaleDetect::RunDetection("
  int (C::*bytes)(const std::string&, bool);
  int (C::*floats)(const float* const, const int, bool);
  int (C::*int16s)(const int16_t* const, const int, bool);
  int (C::*int32s)(const int32_t* const, const int, bool);
};

enum class SampleKind { kFloat, kInt16, kInt32 };

TypeIndex ArrayType(SampleKind kind) {
  switch (kind) {
    case SampleKind::kFloat: return kTypeFloat;
    case SampleKind::kInt16: return kTypeInt16;
    default: return kTypeInt32;
  }
}

const char* ArrayDecl(SampleKind kind) {
  switch (kind) {
    case SampleKind::kFloat: return "float const *const";
    case SampleKind::kInt16: return "int16_t const *const";
    default: return "int32_t const *const";
  }
}

template <typename C>
bool MatchesObject(PyObject* obj) {
  void* ptr = nullptr;
  return ToObject(obj, ClassTraits<C>::kType, &ptr) == Conversion::kOk;
}

// Whether (object, array, int[, bool]) all convert.
template <typename C>
bool MatchesArray(PyObject* const* argv, Py_ssize_t n, SampleKind kind) {
  void* ptr = nullptr;
  int length = 0;
  bool flag = false;
  return MatchesObject<C>(argv[0]) &&
         ToArray(argv[1], ArrayType(kind), &ptr) == Conversion::kOk &&
         ToInt(argv[2], &length) == Conversion::kOk &&
         (n < 4 || ToBool(argv[3], &flag) == Conversion::kOk);
}

// Whether (object, string[, bool]) all convert; None passes as a string so
// that it meets the null-reference error.
template <typename C>
bool MatchesBytes(PyObject* const* argv, Py_ssize_t n) {
  std::string data;
  bool flag = false;
  const Conversion text = ToString(argv[1], &data);
  return MatchesObject<C>(argv[0]) &&
         (text == Conversion::kOk || text == Conversion::kNull) &&
         (n < 3 || ToBool(argv[2], &flag) == Conversion::kOk);
}

template <typename C>
PyObject* RunBytes(const RunOverloads<C>& run, PyObject* const* argv,
                   Py_ssize_t n) {
  void* ptr = nullptr;
  std::string data;
  bool is_end = false;
  if (!Accept(ToObject(argv[0], ClassTraits<C>::kType, &ptr), run.function, 1,
              ClassTraits<C>::kDecl) ||
      !Accept(ToString(argv[1], &data), run.function, 2, kString) ||
      (n == 3 && !Accept(ToBool(argv[2], &is_end), run.function, 3, "bool"))) {
    return nullptr;
  }
  int result = 0;
  C* object = static_cast<C*>(ptr);
  if (!CallNative([&] { result = (object->*run.bytes)(data, is_end); })) {
    return nullptr;
  }
  return PyLong_FromLong(result);
}

template <typename C>
PyObject* RunArray(const RunOverloads<C>& run, PyObject* const* argv,
                   Py_ssize_t n, SampleKind kind) {
  void* ptr = nullptr;
  void* data = nullptr;
  int length = 0;
  bool is_end = false;
  if (!Accept(ToObject(argv[0], ClassTraits<C>::kType, &ptr), run.function, 1,
              ClassTraits<C>::kDecl) ||
      !Accept(ToArray(argv[1], ArrayType(kind), &data), run.function, 2,
              ArrayDecl(kind)) ||
      !Accept(ToInt(argv[2], &length), run.function, 3, "int") ||
      (n == 4 && !Accept(ToBool(argv[3], &is_end), run.function, 4, "bool"))) {
    return nullptr;
  }
  int result = 0;
  C* object = static_cast<C*>(ptr);
  const bool done = CallNative([&] {
    switch (kind) {
      case SampleKind::kFloat:
        result = (object->*run.floats)(static_cast<const float*>(data), length,
                                       is_end);
        break;
      case SampleKind::kInt16:
        result = (object->*run.int16s)(static_cast<const int16_t*>(data),
                                       length, is_end);
        break;
      case SampleKind::kInt32:
        result = (object->*run.int32s)(static_cast<const int32_t*>(data),
                                       length, is_end);
        break;
    }
  });
  if (!done) return nullptr;
  return PyLong_FromLong(result);
}

template <typename C>
PyObject* RaiseNoOverload(const RunOverloads<C>& run) {
  std::string text = std::string("Wrong number or type of arguments for ") +
                     "overloaded function '" + run.function + "'.\n" +
                     "  Possible C/C++ prototypes are:\n";
  for (const char* params :
       {"std::string const &,bool", "std::string const &",
        "float const *const,int const,bool", "float const *const,int const",
        "int16_t const *const,int const,bool", "int16_t const *const,int const",
        "int32_t const *const,int const,bool",
        "int32_t const *const,int const"}) {
    text += std::string("    ") + run.prototype_prefix + params + ")\n";
  }
  PyErr_SetString(PyExc_NotImplementedError, text.c_str());
  return nullptr;
}

// Candidates in a fixed order; the first whose arguments all convert runs.
template <typename C>
PyObject* Dispatch(const RunOverloads<C>& run, PyObject* args) {
  if (!PyTuple_Check(args)) return RaiseNoOverload(run);
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  PyObject* const* argv = &PyTuple_GET_ITEM(args, 0);
  if (n == 2) {
    if (MatchesBytes<C>(argv, n)) return RunBytes(run, argv, n);
  } else if (n == 3) {
    for (SampleKind kind :
         {SampleKind::kFloat, SampleKind::kInt16, SampleKind::kInt32}) {
      if (MatchesArray<C>(argv, n, kind)) return RunArray(run, argv, n, kind);
    }
    if (MatchesBytes<C>(argv, n)) return RunBytes(run, argv, n);
  } else if (n == 4) {
    for (SampleKind kind :
         {SampleKind::kFloat, SampleKind::kInt32, SampleKind::kInt16}) {
      if (MatchesArray<C>(argv, n, kind)) return RunArray(run, argv, n, kind);
    }
  }
  return RaiseNoOverload(run);
}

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
  return PyInstanceMethod_New(callable);
}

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
  if (!CallNative(
          [&] { object = new KorvaleDetect(resource_filename, model_str); })) {
    return nullptr;
  }
  PyObject* handle = NewHandle(object, ModuleType(kTypeDetect), true);
  if (handle == nullptr) delete object;
  return handle;
}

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

PyObject* DetectGetSensitivity(PyObject*, PyObject* args) {
  return CallGetter<KorvaleDetect, std::string>(
      args, "KorvaleDetect_GetSensitivity", true,
      [](KorvaleDetect* d) { return d->GetSensitivity(); }, StringToPython);
}

PyObject* DetectSetAudioGain(PyObject*, PyObject* args) {
  return SetAudioGain<KorvaleDetect>(args, "KorvaleDetect_SetAudioGain");
}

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
  if (!korvale::python::InitHandles()) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
