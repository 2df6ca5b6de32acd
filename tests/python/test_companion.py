"""The companion classes of korvaledetect.py over the module."""

import array
import fractions
import gc
import os
import pathlib
import struct
import textwrap
import types

import pytest

import korvaledetect
from conftest import run_python


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("convert", [str, os.fsencode, pathlib.Path])
def test_paths_as_str_bytes_or_path_objects(api_files, convert):
    resource, model = (convert(p) for p in api_files)
    for models in (model, [model, model]):
        detector = korvaledetect.KorvaleDetect(resource, models)
        assert detector.NumHotwords() == (1 if models is model else 2)
    assert korvaledetect.KorvaleVad(resource).SampleRate() == 16000


@pytest.mark.parametrize("make", [
    lambda r, m: korvaledetect.KorvaleDetect(r + "\0", m),
    lambda r, m: korvaledetect.KorvaleDetect(r + "\0junk", m),
    lambda r, m: korvaledetect.KorvaleDetect(r, m + "\x000"),
    lambda r, m: korvaledetect.KorvaleDetect(r, [m, m + "\0"]),
    lambda r, m: korvaledetect.KorvaleDetect(os.fsencode(r) + b"\0", m),
    lambda r, m: korvaledetect.KorvaleDetect(pathlib.Path(r + "\0"), m),
    lambda r, m: korvaledetect.KorvaleVad(r + "\x000"),
], ids=["resource", "resource-junk", "model", "model-in-list", "bytes",
        "path-object", "vad"])
def test_paths_with_a_nul_are_refused_as_open_refuses_them(api_files, make):
    with pytest.raises(ValueError) as raised:
        make(*api_files)
    assert str(raised.value) == "embedded null byte"


def test_methods_forward_to_the_module(api_files):
    detector = korvaledetect.KorvaleDetect(*api_files)
    vad = korvaledetect.KorvaleVad(api_files[0])
    assert detector.Reset() is True and vad.Reset() is True
    assert detector.GetSensitivity() == "0.4"
    detector.SetSensitivity("0.3")
    assert detector.GetSensitivity() == "0.3"
    detector.SetSensitivity([0.35])
    assert detector.GetSensitivity() == "0.35"
    detector.SetHighSensitivity(b"0.5")
    detector.SetAudioGain(2)
    vad.SetAudioGain(1.5)
    detector.ApplyFrontend(True)
    vad.ApplyFrontend(0)
    assert (detector.SampleRate(), detector.NumChannels(),
            detector.BitsPerSample()) == (16000, 1, 16)
    assert (vad.SampleRate(), vad.NumChannels(), vad.BitsPerSample()) == (
        16000, 1, 16)
    silence = bytearray(3200)
    assert detector.RunDetection(silence) == -2
    assert detector.RunDetection(memoryview(silence), is_end=1) == -2
    assert vad.RunVad(bytes(silence)) == -2
    assert vad.RunVad(b"\x00") == -1
    with pytest.raises(RuntimeError):
        detector.SetAudioGain(float("nan"))
    with pytest.raises(RuntimeError):
        korvaledetect.KorvaleVad(api_files[1])


def test_dropped_objects_are_deleted_once_and_nothing_leaks(api_files):
    code = textwrap.dedent(f"""
        import gc, korvaledetect
        detector = korvaledetect.KorvaleDetect(*{list(api_files)!r})
        assert detector.thisown
        del detector
        vad = korvaledetect.KorvaleVad({api_files[0]!r})
        korvaledetect._korvaledetect.delete_KorvaleVad(vad)
        del vad
        kept = korvaledetect.KorvaleVad({api_files[0]!r})
        gc.collect()
        print("done")
    """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["done"]


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer holds freed memory back")
def test_repeated_create_and_delete_keeps_resident_memory(api_files):
    def cycle(count):
        for _ in range(count):
            detector = korvaledetect.KorvaleDetect(*api_files)
            detector.RunDetection(b"\x10\x00" * 1600)
            vad = korvaledetect.KorvaleVad(api_files[0])
            vad.RunVad(b"\x10\x00" * 1600)
            del detector, vad
        gc.collect()

    cycle(20)
    before = resident_bytes()
    kept = [korvaledetect.KorvaleDetect(*api_files) for _ in range(20)]
    per_object = max(1, (resident_bytes() - before) // len(kept))
    del kept
    gc.collect()
    cycle(20)
    before = resident_bytes()
    cycle(400)
    growth = resident_bytes() - before
    # Leaking one object in ten would show as 40 objects' worth.
    assert growth < max(40 * per_object, 1 << 20) , (growth, per_object)


@pytest.fixture
def np():
    return pytest.importorskip("numpy")


SAMPLES = [1, -2, 300, -32768, 32767, 0]
LITTLE_ENDIAN = struct.pack("<6h", *SAMPLES)


@pytest.mark.parametrize("make", [
    lambda np: LITTLE_ENDIAN,
    lambda np: bytearray(LITTLE_ENDIAN),
    lambda np: memoryview(LITTLE_ENDIAN),
    lambda np: memoryview(LITTLE_ENDIAN).cast("h"),
    lambda np: np.frombuffer(LITTLE_ENDIAN, dtype=np.uint8),
    lambda np: array.array("h", SAMPLES),
    lambda np: np.array(SAMPLES, dtype=np.int16),
    lambda np: np.array(SAMPLES, dtype=">i2"),
    lambda np: np.array(SAMPLES, dtype=np.int16).reshape(-1, 1),
    # Every other sample of a longer array: not contiguous.
    lambda np: np.repeat(np.array(SAMPLES, dtype=np.int16), 2)[::2],
], ids=["bytes", "bytearray", "memoryview", "memoryview-h", "uint8",
        "array-h", "int16", "int16-big-endian", "int16-column",
        "int16-strided"])
@pytest.mark.parametrize("klass,method,function", [
    (korvaledetect.KorvaleDetect, "RunDetection",
     "KorvaleDetect_RunDetection"),
    (korvaledetect.KorvaleVad, "RunVad", "KorvaleVad_RunVad"),
])
def test_audio_buffers_reach_the_module_as_little_endian_bytes(
        monkeypatch, np, make, klass, method, function):
    calls = []
    module = types.SimpleNamespace(
        **{function: lambda *args: calls.append(args) or -2})
    monkeypatch.setattr(korvaledetect, "_korvaledetect", module)
    detector = klass.__new__(klass)
    assert getattr(detector, method)(make(np), True) == -2
    assert calls == [(detector, LITTLE_ENDIAN, True)]
    assert type(calls[0][1]) is bytes


REFUSED = ("audio must be bytes or a buffer of bytes (format 'B', 'b' or "
           "'c') or of 16-bit signed samples (format 'h'), not of format %r")


@pytest.mark.parametrize("make,fmt", [
    (lambda np: memoryview(array.array("f", [0.5, -0.25])), "f"),
    (lambda np: np.zeros(4, dtype=np.float32), "f"),
    (lambda np: np.zeros(4, dtype=np.int32), "i"),
    (lambda np: np.zeros(4, dtype=np.uint16), "H"),
    (lambda np: array.array("d", [0.5]), "d"),
    (lambda np: np.zeros(4, dtype=np.complex64), "Zf"),
    (lambda np: np.zeros(4, dtype="S2"), "2s"),
])
def test_audio_buffers_of_other_items_are_refused(api_files, np, make, fmt):
    detector = korvaledetect.KorvaleDetect(*api_files)
    vad = korvaledetect.KorvaleVad(api_files[0])
    for run in (detector.RunDetection, vad.RunVad):
        with pytest.raises(TypeError) as raised:
            run(make(np))
        assert str(raised.value) == REFUSED % fmt


@pytest.mark.parametrize("audio,name", [
    (None, "NoneType"), ("abc", "str"), ([0] * 1600, "list"), (1.5, "float"),
    (iter(b"\0\0"), "bytes_iterator"),
])
def test_audio_that_is_no_buffer_is_refused(api_files, audio, name):
    detector = korvaledetect.KorvaleDetect(*api_files)
    vad = korvaledetect.KorvaleVad(api_files[0])
    for run in (detector.RunDetection, vad.RunVad):
        for args in ((audio,), (audio, True)):
            with pytest.raises(TypeError) as raised:
                run(*args)
            assert str(raised.value) == REFUSED.replace(
                "of format %r", name)


def test_gains_refuse_bool_as_other_non_numbers(api_files):
    detector = korvaledetect.KorvaleDetect(*api_files)
    vad = korvaledetect.KorvaleVad(api_files[0])
    for target, function in ((detector, "KorvaleDetect_SetAudioGain"),
                             (vad, "KorvaleVad_SetAudioGain")):
        for gain in (True, False, "2"):
            with pytest.raises(TypeError) as raised:
                target.SetAudioGain(gain)
            assert str(raised.value) == (
                f"in method '{function}', argument 2 of type 'float'")


@pytest.mark.parametrize("text", ["0.2e", "1e+", "."])
def test_sensitivity_that_does_not_convert_is_refused(api_files, text):
    detector = korvaledetect.KorvaleDetect(*api_files)
    with pytest.raises(RuntimeError) as raised:
        detector.SetSensitivity(text)
    assert ("ConvertStringToIntegerOrFloat: only part of the string can be "
            "converted to float or integer: " + text + "\n") in str(
                raised.value)
    assert detector.GetSensitivity() == "0.4"


def test_numbers_of_any_real_type(api_files, np):
    detector = korvaledetect.KorvaleDetect(*api_files)
    vad = korvaledetect.KorvaleVad(api_files[0])
    for gain in (np.float32(2), np.int64(2), np.float64(0.5),
                 fractions.Fraction(3, 2)):
        detector.SetAudioGain(gain)
        vad.SetAudioGain(gain)
    with pytest.raises(RuntimeError):
        detector.SetAudioGain(np.float32("nan"))
    for sensitivity, shown in ((np.float32(0.3), "0.3"),
                               ([np.float64(0.25)], "0.25"),
                               (np.int64(1), "1")):
        detector.SetSensitivity(sensitivity)
        assert detector.GetSensitivity() == shown
    detector.SetHighSensitivity(np.float32(0.5))


def test_numpy_is_not_needed(api_files):
    code = textwrap.dedent(f"""
        import array, sys
        sys.modules["numpy"] = None  # any import of it fails
        import korvaledetect
        vad = korvaledetect.KorvaleVad({api_files[0]!r})
        print(vad.RunVad(array.array("h", [0] * 1600)),
              vad.RunVad(b"\\0\\0" * 1600))
    """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["-2", "-2"]
