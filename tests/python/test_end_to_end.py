"""End to end on speech made at test time with espeak-ng and sox: a hotword
enrolled from three renditions is found in sentences said by other voices
at each place it was said and nowhere else (some sentences hold phrases
that sound like it), with the same result for chunks of 10, 100 and 1000
ms; the voice-activity detector marks the sentences; the example script
prints the timeline and refuses audio in another format.

The tools come from the build under test (KORVALE_BUILD_DIR, see
conftest.py).
"""

import array
import os
import subprocess
import sys
import wave

import pytest

import korvaledetect
from conftest import BUILD_DIR, ROOT, python_env

# Voices other than the enrolment voice (en-us).
VOICES = ["en-gb-x-rp", "en-us-nyc"]
# How far from the spoken hotword its detection may be reported.
TOLERANCE = 0.5


def read_intervals(path):
    with open(path) as f:
        return [tuple(float(v) for v in line.split()) for line in f]


@pytest.fixture(scope="module", params=VOICES)
def data(request, tmp_path_factory):
    out = tmp_path_factory.mktemp(request.param)
    # The tools carry their own sanitizer runtime, if any; espeak-ng and sox
    # need none preloaded.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(
        [sys.executable, str(ROOT / "examples" / "make-example-data.py"),
         "--test-voice", request.param, str(BUILD_DIR / "tools"), str(out)],
        check=True, env=env)
    with wave.open(str(out / "test.wav"), "rb") as w:
        audio = w.readframes(w.getnframes())
    return {
        "dir": out,
        "resource": str(out / "resource.res"),
        "model": str(out / "hotword.pmdl"),
        "audio": audio,
        "hotwords": read_intervals(out / "test-hotwords.txt"),
        "sentences": read_intervals(out / "test-sentences.txt"),
    }


def answers(run, audio, chunk_ms):
    """(end of chunk in seconds, answer) for each chunk of the audio."""
    chunk = 16000 * chunk_ms // 1000 * 2
    result = []
    for start in range(0, len(audio), chunk):
        piece = audio[start:start + chunk]
        is_end = start + chunk >= len(audio)
        result.append(((start + len(piece)) / 2 / 16000, run(piece, is_end)))
    return result


@pytest.mark.parametrize("chunk_ms", [10, 100, 1000])
def test_hotword_found_where_said_and_nowhere_else(data, chunk_ms):
    detector = korvaledetect.KorvaleDetect(data["resource"], data["model"])
    assert detector.NumHotwords() == 1
    found = [(t, a) for t, a in answers(detector.RunDetection, data["audio"],
                                        chunk_ms) if a not in (0, -2)]
    assert all(a == 1 for _, a in found), found
    times = [t for t, _ in found]
    assert len(times) == len(data["hotwords"]), (times, data["hotwords"])
    for t, (start, end) in zip(times, data["hotwords"]):
        # The chunk that answered overlaps the hotword, give or take the
        # tolerance.
        assert start - TOLERANCE <= t, (t, start, end)
        assert t - chunk_ms / 1000 <= end + TOLERANCE, (t, start, end)


def test_audio_forms_give_the_same_answers(data):
    np = pytest.importorskip("numpy")
    audio = data["audio"]
    forms = [np.frombuffer(audio, dtype="<i2").copy(), array.array("h"),
             memoryview(audio)]
    forms[1].frombytes(audio)
    expected = answers(korvaledetect.KorvaleDetect(
        data["resource"], data["model"]).RunDetection, audio, 100)
    assert sum(a > 0 for _, a in expected) == len(data["hotwords"])
    for form in forms:
        detector = korvaledetect.KorvaleDetect(data["resource"], data["model"])
        step = 1600 * 2 // memoryview(form).itemsize
        got = [detector.RunDetection(form[start:start + step],
                                     start + step >= len(form))
               for start in range(0, len(form), step)]
        assert got == [a for _, a in expected], type(form)


def voiced_stretches(timeline):
    """(start, end) of each run of 0 answers."""
    stretches = []
    start = None
    for t, answer in timeline:
        assert answer in (0, -2), answer
        if answer == 0 and start is None:
            start = t
        elif answer == -2 and start is not None:
            stretches.append((start, t))
            start = None
    assert start is None, "voice still open at the end"
    return stretches


@pytest.mark.parametrize("chunk_ms", [10, 100])
def test_vad_marks_each_sentence(data, chunk_ms):
    vad = korvaledetect.KorvaleVad(data["resource"])
    stretches = voiced_stretches(answers(vad.RunVad, data["audio"], chunk_ms))
    sentences = data["sentences"]
    assert len(stretches) == len(sentences), (stretches, sentences)
    for (start, end), (said_start, said_end) in zip(stretches, sentences):
        # Voice starts within a few tenths of a second of the speech; it
        # ends after the second state stage has counted a second of
        # non-voice, at most.
        assert said_start <= start <= said_start + 0.5, (start, said_start)
        assert said_end <= end <= said_end + 1.5, (end, said_end)


def run_example(args, input=None):
    """Runs the example script; its output and errors come back as text."""
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "detect-file.py")] + args,
        env=python_env(), capture_output=True, input=input)
    result.stdout = result.stdout.decode()
    result.stderr = result.stderr.decode()
    return result


def test_example_prints_the_timeline(data):
    args = ["--resource", data["resource"], "--models", data["model"],
            "--sensitivity", "0.16", "--chunk-ms", "100"]
    result = run_example(args + [str(data["dir"] / "test.wav")])
    assert result.returncode == 0, result.stderr
    events = [line.split(None, 1) for line in result.stdout.splitlines()]
    hotwords = [float(t) for t, e in events if e.startswith("hotword 1 ")]
    assert len(hotwords) == len(data["hotwords"])
    for t, (start, end) in zip(hotwords, data["hotwords"]):
        assert start - TOLERANCE <= t <= end + 0.1 + TOLERANCE
    starts = [e for _, e in events if e == "voice start"]
    ends = [e for _, e in events if e == "voice end"]
    assert len(starts) == len(ends) == len(data["sentences"])
    times = [float(t) for t, _ in events]
    assert times == sorted(times)

    # Raw PCM on standard input gives the same timeline.
    piped = run_example(args + ["-"], input=data["audio"])
    assert piped.returncode == 0, piped.stderr
    assert piped.stdout == result.stdout


@pytest.mark.parametrize("sox_args,got", [
    (["-r", "8000"], "got 1 channel(s), 16 bits per sample, 8000 samples "
                     "per second"),
    (["-c", "2"], "got 2 channel(s), 16 bits per sample, 16000 samples per "
                  "second"),
    (["-b", "8"], "got 1 channel(s), 8 bits per sample, 16000 samples per "
                  "second"),
    (["-e", "floating-point", "-b", "32"],
     "cannot read it as one (unknown format: 3)"),
])
def test_example_refuses_other_formats(data, tmp_path, sox_args, got):
    wav = tmp_path / "other.wav"
    subprocess.run(["sox", str(data["dir"] / "enrol-155.wav")] + sox_args +
                   [str(wav)], check=True)
    result = run_example(["--resource", data["resource"], "--models",
                          data["model"], str(wav)])
    assert result.returncode != 0
    assert result.stderr == (
        "detect-file.py: %s: expected a WAV file of 16-bit PCM, mono, at "
        "16000 samples per second; %s\n" % (wav, got))
