"""End to end on speech made at test time with espeak-ng and sox: a hotword
enrolled from three renditions is found in sentences said by other voices
at each place it was said and nowhere else (some sentences hold phrases
that sound like it), with the same result for chunks of 10, 100 and 1000
ms; the voice-activity detector marks the sentences; the example script
prints the timeline and refuses audio in another format.

The tools come from the build under test (KORVALE_BUILD_DIR, see
conftest.py).
"""

import itertools
import json
import subprocess

import pytest

import korvaledetect
from conftest import run_example, run_python

# Voices other than the enrolment voice (en-us).
VOICES = ["en-gb-x-rp", "en-us-nyc"]
# How far from the spoken hotword its detection may be reported.
TOLERANCE = 0.5


@pytest.fixture(scope="module", params=VOICES)
def data(request, example_data):
    return example_data(request.param)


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


# A detector's answers for the test recording cut into chunks of the given
# byte counts, in a fresh interpreter so that the dither every framer draws
# from the process-wide generator starts from the same place in each run.
# The audio goes in as the object that `form` makes of its bytes.
CHUNKED_RUN = """
import array, json, wave
import korvaledetect
detector = korvaledetect.KorvaleDetect({resource!r}, {model!r})
with wave.open({recording!r}, "rb") as w:
    audio = w.readframes(w.getnframes())
whole = {form}
item = memoryview(whole).itemsize
sizes = {sizes!r}
answers, start = [], 0
for size in sizes:
    answers.append(detector.RunDetection(
        whole[start // item:(start + size) // item], start + size >= len(audio)))
    start += size
print(json.dumps(answers))
"""


def chunked_timeline(data, sizes, form="audio"):
    """{end of chunk in bytes: answer} for the given chunk sizes."""
    done = run_python(CHUNKED_RUN.format(
        resource=data["resource"], model=data["model"],
        recording=str(data["dir"] / "test.wav"), sizes=sizes, form=form))
    assert done.returncode == 0, done.stderr
    ends = [min(end, len(data["audio"]))
            for end in itertools.accumulate(sizes)]
    return dict(zip(ends, json.loads(done.stdout)))


def test_frame_aligned_chunks_agree_after_a_detection(data):
    """A detection resets the detector and drops the rest of its chunk, so
    the next frame starts with the next chunk. When chunks are whole
    multiples of the frame shift (10 ms), that start lies on the frame grid
    of the audio, and what follows a detection depends only on where the
    detecting chunk ended: 30 ms chunks cut to end where 10 ms chunks
    detected answer exactly as those do, before and after every
    detection."""
    audio = len(data["audio"])
    ten_ms = 320
    fine = chunked_timeline(data, [ten_ms] * -(-audio // ten_ms))
    hits = [end for end, answer in fine.items() if answer > 0]
    assert len(hits) == len(data["hotwords"]), fine
    sizes, start = [], 0
    for cut in hits + [audio]:
        while start < cut:
            sizes.append(min(3 * ten_ms, cut - start))
            start += sizes[-1]
    coarse = chunked_timeline(data, sizes)
    assert coarse == {end: fine[end] for end in coarse}


@pytest.mark.parametrize("form", [
    "__import__('numpy').frombuffer(audio, dtype='<i2').copy()",
    "array.array('h', audio)",
    "memoryview(audio)",
])
def test_audio_forms_give_the_same_answers(data, form):
    pytest.importorskip("numpy")
    sizes = [3200] * -(-len(data["audio"]) // 3200)
    expected = chunked_timeline(data, sizes)
    assert sum(a > 0 for a in expected.values()) == len(data["hotwords"])
    assert chunked_timeline(data, sizes, form) == expected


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
    (["-r", "8000"], "got format 1, 1 channel(s), 8000 samples per second, "
                     "16 bits per sample"),
    (["-c", "2"], "got format 1, 2 channel(s), 16000 samples per second, 16 "
                  "bits per sample"),
    (["-b", "8"], "got format 1, 1 channel(s), 16000 samples per second, 8 "
                  "bits per sample"),
    (["-e", "floating-point", "-b", "32"],
     "got format 3, 1 channel(s), 16000 samples per second, 32 bits per "
     "sample"),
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
