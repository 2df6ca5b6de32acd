"""The companion classes of korvaledetect.py over the module."""

import gc
import os
import pathlib
import textwrap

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
