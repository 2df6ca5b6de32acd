"""The contract of the extension module _korvaledetect."""

import math
import os
import shutil
import textwrap

import pytest

import _korvaledetect as m
from conftest import run_python

FUNCTIONS = [
    "SWIG_PyInstanceMethod_New",
    "new_KorvaleDetect",
    "KorvaleDetect_Reset",
    "KorvaleDetect_RunDetection",
    "KorvaleDetect_SetSensitivity",
    "KorvaleDetect_SetHighSensitivity",
    "KorvaleDetect_GetSensitivity",
    "KorvaleDetect_SetAudioGain",
    "KorvaleDetect_UpdateModel",
    "KorvaleDetect_NumHotwords",
    "KorvaleDetect_ApplyFrontend",
    "KorvaleDetect_SampleRate",
    "KorvaleDetect_NumChannels",
    "KorvaleDetect_BitsPerSample",
    "delete_KorvaleDetect",
    "KorvaleDetect_swigregister",
    "new_KorvaleVad",
    "KorvaleVad_Reset",
    "KorvaleVad_RunVad",
    "KorvaleVad_SetAudioGain",
    "KorvaleVad_ApplyFrontend",
    "KorvaleVad_SampleRate",
    "KorvaleVad_NumChannels",
    "KorvaleVad_BitsPerSample",
    "delete_KorvaleVad",
    "KorvaleVad_swigregister",
]

DETECT = "korvale::KorvaleDetect *"
DETECT_CONST = "korvale::KorvaleDetect const *"
VAD = "korvale::KorvaleVad *"
VAD_CONST = "korvale::KorvaleVad const *"
STRING = "std::string const &"


def arg_error(function, k, decl):
    return f"in method '{function}', argument {k} of type '{decl}'"


def null_error(function, k):
    return (f"invalid null reference in method '{function}', argument {k} "
            f"of type '{STRING}'")


def no_overload(function, klass, method):
    params = ["std::string const &,bool", "std::string const &",
              "float const *const,int const,bool",
              "float const *const,int const",
              "int16_t const *const,int const,bool",
              "int16_t const *const,int const",
              "int32_t const *const,int const,bool",
              "int32_t const *const,int const"]
    return ("Wrong number or type of arguments for overloaded function "
            f"'{function}'.\n  Possible C/C++ prototypes are:\n" +
            "".join(f"    korvale::{klass}::{method}({p})\n" for p in params))


@pytest.fixture
def files(api_files):
    return tuple(path.encode() for path in api_files)


def detector_handle(resource, model):
    handle = m.new_KorvaleDetect(resource, model)
    yield handle
    if int(handle) != 0:
        m.delete_KorvaleDetect(handle)


@pytest.fixture
def det(files):
    yield from detector_handle(*files)


@pytest.fixture
def det_own_model(files, tmp_path):
    """A detector on its own copy of the model, for a test that rewrites
    it."""
    model = shutil.copy(files[1], tmp_path / "own.pmdl")
    yield from detector_handle(files[0], os.fsencode(model))


@pytest.fixture
def vad(files):
    handle = m.new_KorvaleVad(files[0])
    yield handle
    if int(handle) != 0:
        m.delete_KorvaleVad(handle)


def test_namespace_is_exactly_the_functions_in_order():
    names = [n for n in vars(m) if not n.startswith("__")]
    assert names == FUNCTIONS
    for name in names:
        assert type(getattr(m, name)).__name__ == "builtin_function_or_method"
    assert m.__doc__ is None


@pytest.mark.parametrize("args", [
    (), ("det",), ("det", "str"), ("det", b"", 1), ("det", "str", True),
    ("det", b"", True, True), ("det", None, 0, 1), ("det", 1.5, 0),
    (None, b""), ("vad", b""), ("det", b"", True, True, True),
    ("det", None, 2**40), ("det", None, 0, True, False),
])
@pytest.mark.parametrize("function,klass,method,own", [
    ("KorvaleDetect_RunDetection", "KorvaleDetect", "RunDetection", "det"),
    ("KorvaleVad_RunVad", "KorvaleVad", "RunVad", "vad"),
])
def test_dispatchers_refuse_with_the_prototype_list(
        det, vad, args, function, klass, method, own):
    handles = {"det": det, "vad": vad}
    swap = {"det": own, "vad": "det" if own == "vad" else "vad"}
    real = tuple(handles[swap[a]] if a in swap else a for a in args)
    with pytest.raises(NotImplementedError) as raised:
        getattr(m, function)(*real)
    assert str(raised.value) == no_overload(function, klass, method)


@pytest.mark.parametrize("function,args,error,message", [
    ("KorvaleDetect_Reset", (None,), TypeError,
     arg_error("KorvaleDetect_Reset", 1, DETECT)),
    ("KorvaleDetect_SampleRate", (None,), TypeError,
     arg_error("KorvaleDetect_SampleRate", 1, DETECT_CONST)),
    ("KorvaleDetect_GetSensitivity", ("vad",), TypeError,
     arg_error("KorvaleDetect_GetSensitivity", 1, DETECT_CONST)),
    ("KorvaleDetect_UpdateModel", (object(),), TypeError,
     arg_error("KorvaleDetect_UpdateModel", 1, DETECT_CONST)),
    ("KorvaleVad_Reset", ("det",), TypeError,
     arg_error("KorvaleVad_Reset", 1, VAD)),
    ("KorvaleVad_BitsPerSample", (None,), TypeError,
     arg_error("KorvaleVad_BitsPerSample", 1, VAD_CONST)),
    ("delete_KorvaleVad", ("det",), TypeError,
     arg_error("delete_KorvaleVad", 1, VAD)),
    ("KorvaleDetect_SetSensitivity", ("det", "0.5"), TypeError,
     arg_error("KorvaleDetect_SetSensitivity", 2, STRING)),
    ("KorvaleDetect_SetHighSensitivity", ("det", None), ValueError,
     null_error("KorvaleDetect_SetHighSensitivity", 2)),
    ("new_KorvaleDetect", (None, b"m"), ValueError,
     null_error("new_KorvaleDetect", 1)),
    ("new_KorvaleDetect", (b"r", "m"), TypeError,
     arg_error("new_KorvaleDetect", 2, STRING)),
    ("new_KorvaleVad", (bytearray(b"r"),), TypeError,
     arg_error("new_KorvaleVad", 1, STRING)),
    ("KorvaleDetect_SetAudioGain", ("det", 1e39), OverflowError,
     arg_error("KorvaleDetect_SetAudioGain", 2, "float")),
    ("KorvaleVad_SetAudioGain", ("vad", -1e39), OverflowError,
     arg_error("KorvaleVad_SetAudioGain", 2, "float")),
    ("KorvaleDetect_SetAudioGain", ("det", "2"), TypeError,
     arg_error("KorvaleDetect_SetAudioGain", 2, "float")),
    ("KorvaleDetect_SetAudioGain", ("det", 10**400), TypeError,
     arg_error("KorvaleDetect_SetAudioGain", 2, "float")),
    ("KorvaleDetect_ApplyFrontend", ("det", 1), TypeError,
     arg_error("KorvaleDetect_ApplyFrontend", 2, "bool")),
    ("KorvaleVad_ApplyFrontend", ("vad", None), TypeError,
     arg_error("KorvaleVad_ApplyFrontend", 2, "bool")),
    ("KorvaleDetect_RunDetection", ("det", None), ValueError,
     null_error("KorvaleDetect_RunDetection", 2)),
    ("KorvaleVad_RunVad", ("vad", None), ValueError,
     null_error("KorvaleVad_RunVad", 2)),
    ("KorvaleDetect_Reset", (), TypeError,
     "KorvaleDetect_Reset expected 1 argument, got 0"),
    ("KorvaleDetect_SetAudioGain", ("det",), TypeError,
     "KorvaleDetect_SetAudioGain expected 2 arguments, got 1"),
    ("KorvaleDetect_swigregister", (), TypeError,
     "swigregister expected 1 argument, got 0"),
    ("KorvaleVad_swigregister", (1, 2), TypeError,
     "swigregister expected 1 argument, got 2"),
])
def test_conversion_failures_raise_their_messages(
        det, vad, function, args, error, message):
    handles = {"det": det, "vad": vad}
    real = tuple(handles.get(a, a) if isinstance(a, str) else a for a in args)
    with pytest.raises(error) as raised:
        getattr(m, function)(*real)
    assert str(raised.value) == message


def test_results_and_accepted_conversions(det_own_model, vad, capfd):
    det = det_own_model
    assert m.KorvaleDetect_Reset(det) is True
    assert m.KorvaleVad_Reset(vad) is True
    assert m.KorvaleDetect_GetSensitivity(det) == b"0.4"
    m.KorvaleDetect_SetSensitivity(det, b"0.25")
    assert m.KorvaleDetect_GetSensitivity(det) == b"0.25"
    assert m.KorvaleDetect_NumHotwords(det) == 1
    for get in (m.KorvaleDetect_SampleRate, m.KorvaleVad_SampleRate):
        assert get(det if "Detect" in get.__name__ else vad) == 16000
    assert m.KorvaleDetect_NumChannels(det) == m.KorvaleVad_NumChannels(vad) == 1
    assert m.KorvaleDetect_BitsPerSample(det) == 16
    assert m.KorvaleVad_BitsPerSample(vad) == 16
    assert m.KorvaleDetect_SetAudioGain(det, 2) is None
    assert m.KorvaleVad_SetAudioGain(vad, 0.5) is None
    assert m.KorvaleDetect_ApplyFrontend(det, False) is None
    assert m.KorvaleDetect_UpdateModel(det) is None

    assert m.KorvaleDetect_RunDetection(det, b"") == -2
    assert m.KorvaleVad_RunVad(vad, b"\x00\x00" * 160, True) == -2
    capfd.readouterr()
    assert m.KorvaleDetect_RunDetection(det, b"\x01") == -1
    assert m.KorvaleVad_RunVad(vad, b"\x01\x02\x03", False) == -1
    err = capfd.readouterr().err.splitlines()
    assert [line.split(") ", 1)[1] for line in err] == [
        "KorvaleDetect: input audio data is not block aligned.",
        "KorvaleVad: input audio data is not block aligned."]


def test_audio_bytes_are_taken_whole(det):
    # Cut at its first NUL, the first would be empty (aligned) and the second
    # one byte long (refused).
    assert m.KorvaleDetect_RunDetection(det, b"\x00\x01\x00") == -1
    assert m.KorvaleDetect_RunDetection(det, b"\x01\x00\x00\x00") == -2


@pytest.mark.parametrize("gain", [math.nan, math.inf, -math.inf, -1.0])
def test_native_failures_become_exceptions_with_their_text(det, vad, gain):
    for function, handle in ((m.KorvaleDetect_SetAudioGain, det),
                             (m.KorvaleVad_SetAudioGain, vad)):
        with pytest.raises(RuntimeError) as raised:
            function(handle, gain)
        assert "GainControlStream: audio gain must be " in str(raised.value)


def test_native_errors_carry_their_lines(det, vad, files, tmp_path):
    cases = [
        (lambda: m.KorvaleDetect_RunDetection(det, None, 0),
         "KorvaleDetect: data is NULL."),
        (lambda: m.KorvaleVad_RunVad(vad, None, 4, True),
         "KorvaleVad: data is NULL."),
        (lambda: m.KorvaleDetect_SetSensitivity(det, b"0.1,0.2"),
         "sensitivities mismatch"),
        (lambda: m.KorvaleDetect_SetSensitivity(det, b"0.2e"),
         "can be converted to float or integer: 0.2e\n"),
        (lambda: m.new_KorvaleDetect(str(tmp_path / "none").encode(), files[1]),
         "ERROR ("),
        (lambda: m.new_KorvaleDetect(files[0], b""), "no model detected"),
        (lambda: m.new_KorvaleVad(files[1]), "ERROR ("),
    ]
    for call, text in cases:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert text in str(raised.value)
        assert str(raised.value).startswith("ERROR (")


def test_is_end_needs_a_bool(det):
    assert m.KorvaleDetect_RunDetection(det, b"\x00\x00" * 800, True) == -2
    with pytest.raises(NotImplementedError):
        m.KorvaleDetect_RunDetection(det, b"\x00\x00", 1)


def test_ownership_of_handles(files):
    handle = m.new_KorvaleDetect(*files)
    assert type(handle).__name__ == "SwigPyObject"
    assert handle.own() is True
    assert int(handle) != 0
    assert repr(handle) == (
        f"<Swig Object of type 'korvale::KorvaleDetect *' at "
        f"0x{int(handle):x}>")
    assert m.delete_KorvaleDetect(None) is None
    assert m.delete_KorvaleDetect(handle) is None
    assert handle.own() is False and int(handle) == 0
    for function in ("delete_KorvaleDetect", "KorvaleDetect_Reset"):
        with pytest.raises(TypeError) as raised:
            getattr(m, function)(handle)
        assert str(raised.value) == arg_error(function, 1, DETECT)
    with pytest.raises(NotImplementedError):
        m.KorvaleDetect_RunDetection(handle, b"")
    del handle  # deletes nothing more


def test_handle_methods(files):
    first = m.new_KorvaleVad(files[0])
    second = m.new_KorvaleVad(files[0])
    assert first == first and first != second
    assert (first == 1) is False
    assert first.own(False) is True and first.own() is False
    first.acquire()
    assert first.own() is True
    second.disown()
    assert second.own() is False
    second.acquire()
    assert first.next() is None
    with pytest.raises(TypeError) as raised:
        first.append(object())
    assert str(raised.value) == "Attempt to append a non SwigPyObject"
    first.append(second)
    assert first.next() is second
    assert repr(first) == (
        f"<Swig Object of type 'korvale::KorvaleVad *' at 0x{int(first):x}>"
        f"<Swig Object of type 'korvale::KorvaleVad *' at 0x{int(second):x}>")
    with pytest.raises(ValueError):
        second.append(first)  # would close a cycle
    m.delete_KorvaleVad(second)
    m.delete_KorvaleVad(first)


def test_this_attributes_are_followed_a_bounded_number_of_times(det):
    class Holder:
        pass

    nested = Holder()
    nested.this = det
    for _ in range(10):
        outer = Holder()
        outer.this = nested
        nested = outer
    assert m.KorvaleDetect_SampleRate(nested) == 16000

    cyclic = Holder()
    cyclic.this = cyclic

    class Endless:
        @property
        def this(self):
            return Endless()

    class Raising:
        @property
        def this(self):
            raise KeyError("no")

    for bad in (cyclic, Endless(), Raising()):
        with pytest.raises(TypeError) as raised:
            m.KorvaleDetect_Reset(bad)
        assert str(raised.value) == arg_error("KorvaleDetect_Reset", 1, DETECT)
        with pytest.raises(NotImplementedError):
            m.KorvaleDetect_RunDetection(bad, b"")


def test_handle_that_only_the_lookup_holds_lives_through_the_call(
        api_files):
    # Each "this" makes a detector whose handle nothing else keeps.
    code = textwrap.dedent(f"""
        import korvaledetect
        R, M = {api_files[0]!r}, {api_files[1]!r}

        class LazyDetect(korvaledetect.KorvaleDetect):
            def __init__(self):
                pass

            @property
            def this(self):
                return korvaledetect.KorvaleDetect(R, M).this

        class LazyVad(korvaledetect.KorvaleVad):
            def __init__(self):
                pass

            @property
            def this(self):
                return korvaledetect.KorvaleVad(R).this

        detector, vad = LazyDetect(), LazyVad()
        for _ in range(3):
            print(detector.RunDetection(b"\\0\\0" * 1600, True),
                  detector.NumHotwords(), detector.GetSensitivity(),
                  vad.RunVad(b"\\0\\0" * 1600), vad.SampleRate())
    """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["-2 1 0.4 -2 16000"] * 3


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory needs more "
                           "address space than the limit leaves")
def test_running_out_of_memory_converting_an_argument_raises(api_files):
    # The limit leaves room for the chunk and one copy, not for a second
    # copy nor for the samples decoded from it.
    code = textwrap.dedent(f"""
        import resource, korvaledetect
        detector = korvaledetect.KorvaleDetect({api_files[0]!r},
                                               {api_files[1]!r})
        vad = korvaledetect.KorvaleVad({api_files[0]!r})
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) << 10 for line in status
                        if line.startswith("VmSize:"))
        limit = size + (1000 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        calls = [
            lambda: detector.RunDetection(bytes(700 << 20)),
            lambda: detector.RunDetection(bytes(700 << 20), True),
            lambda: detector.RunDetection(bytes(300 << 20)),
            lambda: vad.RunVad(bytes(700 << 20)),
            lambda: detector.SetSensitivity(bytes(700 << 20)),
            lambda: korvaledetect._korvaledetect.new_KorvaleVad(
                bytes(700 << 20)),
        ]
        for call in calls:
            try:
                call()
                print("returned")
            except MemoryError:
                print("MemoryError")
        print(detector.RunDetection(b"\\0\\0" * 1600),
              vad.RunVad(b"\\0\\0" * 1600))
    """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["MemoryError"] * 6 + ["-2 -2"]


def test_instance_method_wrapper():
    method = m.SWIG_PyInstanceMethod_New(len)
    assert type(method).__name__ == "instancemethod"

    class Sized:
        size = method

        def __len__(self):
            return 3

    assert Sized().size() == 3


def test_shared_type_table_capsule():
    code = textwrap.dedent("""
        import sys, _korvaledetect
        owner = sys.modules["swig_runtime_data4"]
        capsule = owner.type_pointer_capsule
        print(type(capsule).__name__)
        print(repr(capsule).split('"')[1])
    """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [
        "PyCapsule", "swig_runtime_data4.type_pointer_capsule"]


def test_second_module_shares_the_type_table(api_files, tmp_path):
    # A copy of the library is a second module of the same kind: it finds
    # the capsule, and each module takes the other's handles.
    code = textwrap.dedent(f"""
        import importlib.machinery, importlib.util, os, shutil, sys
        import _korvaledetect as first
        copy = shutil.copy(os.path.realpath(first.__file__),
                           {str(tmp_path / "_korvaledetect.so")!r})
        del sys.modules["_korvaledetect"]
        loader = importlib.machinery.ExtensionFileLoader("_korvaledetect",
                                                         copy)
        location = importlib.util.spec_from_file_location(
            "_korvaledetect", copy, loader=loader)
        second = importlib.util.module_from_spec(location)
        loader.exec_module(second)

        class Vad:
            __swig_destroy__ = first.delete_KorvaleVad

        second.KorvaleVad_swigregister(Vad)
        made_by_first = first.new_KorvaleVad({api_files[0].encode()!r})
        made_by_second = second.new_KorvaleVad({api_files[0].encode()!r})
        print(type(made_by_first) is not type(made_by_second))
        print(second.KorvaleVad_SampleRate(made_by_first),
              first.KorvaleVad_SampleRate(made_by_second))
        made_by_first.append(made_by_second)
        second.delete_KorvaleVad(made_by_first)
        del made_by_first, made_by_second
        print("done")
    """)
    # Two copies of one instrumented library define the same globals.
    options = os.environ.get("ASAN_OPTIONS", "")
    done = run_python(code, ASAN_OPTIONS=options + ":detect_odr_violation=0")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "16000", "16000", "done"]


def test_capsule_of_another_layout_is_left_alone(api_files):
    code = textwrap.dedent(f"""
        import ctypes, sys, types
        api = ctypes.pythonapi
        api.PyCapsule_New.restype = ctypes.py_object
        api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                      ctypes.c_void_p]
        block = ctypes.create_string_buffer(256)
        name = ctypes.create_string_buffer(
            b"swig_runtime_data4.type_pointer_capsule")
        owner = types.ModuleType("swig_runtime_data4")
        owner.type_pointer_capsule = api.PyCapsule_New(
            ctypes.addressof(block), name, None)
        sys.modules["swig_runtime_data4"] = owner
        import korvaledetect
        vad = korvaledetect.KorvaleVad({api_files[0]!r})
        print(vad.SampleRate())
    """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["16000"]


def test_owning_handles_destroy_through_the_registered_class(api_files):
    code = textwrap.dedent(f"""
        import _korvaledetect as m
        calls = []

        def destroy(handle):
            calls.append((int(handle), handle.own()))
            m.delete_KorvaleVad(handle)

        class Vad:
            __swig_destroy__ = destroy

        m.KorvaleVad_swigregister(Vad)
        h = m.new_KorvaleVad({api_files[0].encode()!r})
        address = int(h)
        del h
        print(calls == [(address, False)])
        h = m.new_KorvaleVad({api_files[0].encode()!r})
        h.disown()
        del h
        print(len(calls))

        def failing(handle):
            raise RuntimeError("destroy failed")

        class Failing:
            __swig_destroy__ = failing

        m.KorvaleVad_swigregister(Failing)
        h = m.new_KorvaleVad({api_files[0].encode()!r})
        del h
        print("alive")
    """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "1", "alive"]
    assert "destroy failed" in done.stderr


def test_unregistered_type_reports_the_leak(api_files):
    code = textwrap.dedent(f"""
        import _korvaledetect as m
        h = m.new_KorvaleDetect({api_files[0].encode()!r},
                                {api_files[1].encode()!r})
        del h
        print("after")
    """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "swig/python detected a memory leak of type "
        "'korvale::KorvaleDetect *', no destructor found.", "after"]


def test_no_bad_argument_ends_the_interpreter(api_files):
    code = textwrap.dedent(f"""
        import itertools, math
        import _korvaledetect as m
        import korvaledetect

        class SwigPyObject:
            this = None

        class Cyclic:
            pass

        cyclic = Cyclic()
        cyclic.this = cyclic
        res, model = {api_files[0].encode()!r}, {api_files[1].encode()!r}
        values = [None, 0, -1, 2**70, 1.5, math.nan, math.inf, "s", b"",
                  b"\\x00", True, object(), SwigPyObject(), cyclic, [],
                  korvaledetect.KorvaleVad(res),
                  korvaledetect.KorvaleDetect(res, model),
                  m.new_KorvaleVad(res), m.new_KorvaleDetect(res, model)]
        names = [n for n in dir(m) if not n.startswith("__")]
        calls = 0
        for name in names:
            function = getattr(m, name)
            for count in range(5):
                for args in itertools.product(values, repeat=min(count, 2)):
                    args = args + (values[1],) * (count - len(args))
                    try:
                        function(*args)
                    except Exception:
                        pass
                    calls += 1
        print("survived", calls)
    """)
    done = run_python(code, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines()[-1].startswith("survived")


@pytest.mark.parametrize("make_args,shown", [
    (lambda files, tmp: (b"/tmp/\xff\xfe-missing", files[1]),
     'Fail to open input file "/tmp/\\xff\\xfe-missing"'),
    (lambda files, tmp: (tmp, files[1]),
     'Expected token "<ResourceFileOffsets>", got instead "<Bad\\xff>"'),
], ids=["file-name", "resource-token"])
def test_undecodable_failure_text_is_kept_escaped(files, tmp_path, make_args,
                                                  shown):
    resource = tmp_path / "bad-resource"
    resource.write_bytes(b"<Bad\xff> 1 2")
    with pytest.raises(RuntimeError) as raised:
        m.new_KorvaleDetect(*make_args(files, bytes(resource)))
    assert shown in str(raised.value)
    assert "\n\n[stack trace: ]\n" in str(raised.value)


def test_failure_text_is_kept_past_a_nul(det):
    with pytest.raises(RuntimeError) as raised:
        m.KorvaleDetect_SetSensitivity(det, b"0.5\x00junk")
    assert ": 0.5\x00junk\n\n[stack trace: ]\n" in str(raised.value)


def in_use_at_exit(api_files, drop):
    """(heap bytes in use after the interpreter has shut down, bytes one
    detector takes) for a script that keeps detectors at module level beside
    a function, the cycle that the interpreter collects last, and drops them
    itself when `drop` is set."""
    code = textwrap.dedent(f"""
        import ctypes
        libc = ctypes.CDLL(None)
        # Reports the heap once the interpreter has finished its shut-down.
        ctypes.pythonapi.Py_AtExit.argtypes = [ctypes.c_void_p]
        ctypes.pythonapi.Py_AtExit(ctypes.cast(libc.malloc_stats,
                                               ctypes.c_void_p))

        class Info(ctypes.Structure):
            _fields_ = [(name, ctypes.c_size_t) for name in (
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks "
                "fordblks keepcost").split()]

        libc.mallinfo2.restype = Info

        def in_use():
            info = libc.mallinfo2()
            return info.uordblks + info.hblkhd

        import korvaledetect
        before = in_use()
        kept = [korvaledetect.KorvaleDetect({api_files[0]!r},
                                            {api_files[1]!r})
                for _ in range(100)]
        print((in_use() - before) // len(kept))

        def on_hotword(number):
            print("hit", number)

        if {drop!r}:
            del kept
    """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert "memory leak" not in done.stdout
    in_use = [line for line in done.stderr.splitlines()
              if line.startswith("in use bytes")]
    return int(in_use[-1].split("=")[1]), int(done.stdout.split()[0])


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator keeps its own books")
def test_objects_at_module_level_are_deleted_at_exit(api_files):
    left, size = in_use_at_exit(api_files, drop=False)
    dropped, _ = in_use_at_exit(api_files, drop=True)
    # Leaving all 100 undeleted would leave 100 detectors' worth.
    assert left - dropped < 25 * size, (left, dropped, size)


@pytest.mark.parametrize("code", [
    # The companion as a script uses it.
    """
    import korvaledetect
    d = korvaledetect.KorvaleDetect(RES, MODEL)
    def on_hotword(n): print("hit", n)
    print(d.RunDetection(b"\\0\\0" * 1600))
    """,
    # The shared table dropped by hand while the interpreter runs.
    """
    import gc, sys
    import korvaledetect
    d = korvaledetect.KorvaleDetect(RES, MODEL)
    del sys.modules["swig_runtime_data4"]
    gc.collect()
    v = korvaledetect.KorvaleVad(RES)
    print(v.RunVad(b"\\0\\0" * 1600))
    del v
    """,
], ids=["companion-script", "table-dropped-by-hand"])
def test_no_leak_line_for_registered_classes(api_files, code):
    code = textwrap.dedent(code).replace("RES", repr(api_files[0])).replace(
        "MODEL", repr(api_files[1]))
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "-2\n"


@pytest.mark.parametrize("again", ["Other", "Vad"])
def test_destroy_callable_that_registers_again_and_raises(api_files, again):
    # Registering again frees the registration whose callable is running.
    code = textwrap.dedent(f"""
        import _korvaledetect as m

        class Other:
            pass

        class Vad:
            @staticmethod
            def __swig_destroy__(handle):
                m.KorvaleVad_swigregister({again})
                raise RuntimeError("destroy failed")

        m.KorvaleVad_swigregister(Vad)
        m.new_KorvaleVad({api_files[0].encode()!r})  # dropped at once
        print("alive")
    """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["alive"]
    assert "destroy failed" in done.stderr


def test_dropping_a_long_chain_of_handles(api_files):
    # Dropped on a small thread stack, a few thousand links are deep enough
    # to overflow it if each handle released the next.
    code = textwrap.dedent(f"""
        import threading
        import _korvaledetect as m

        head = tail = m.new_KorvaleVad({api_files[0].encode()!r})
        for _ in range(3000):
            link = m.new_KorvaleVad({api_files[0].encode()!r})
            m.delete_KorvaleVad(link)
            tail.append(link)
            tail = link
        m.delete_KorvaleVad(head)
        held = [head]
        del head, tail, link

        def drop():
            held.clear()
            print("dropped")

        threading.stack_size(64 * 1024)
        worker = threading.Thread(target=drop)
        worker.start()
        worker.join()
    """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["dropped"]
