"""The example script's input: every form of WAV header that the enrolment
tool takes, from a file or piped to standard input, and clear refusals of
malformed headers and chunk lengths.

The recordings are the start of the example's test recording (its first
sentence, with the hotword) under headers written here byte by byte.
"""

import re
import struct
import subprocess
import sys

import pytest

from conftest import ROOT, python_env, run_example, run_python

RATE = 16000
# The first sentence, the hotword in it and the pause after it.
SECONDS = 6.5


def fmt_chunk(audio_format=1, channels=1, rate=RATE, bits=16,
              extensible=False):
    body = struct.pack("<HHIIHH", audio_format, channels, rate,
                       rate * channels * bits // 8, channels * bits // 8, bits)
    if extensible:
        # Valid bits, channel mask and the PCM sub-format's GUID.
        body += struct.pack("<HHI", 22, bits, 4) + bytes.fromhex(
            "0100000000001000800000aa00389b71")
    return chunk(b"fmt ", body)


def chunk(chunk_id, body, size=None):
    """A RIFF chunk, padded to an even length."""
    size = len(body) if size is None else size
    return chunk_id + struct.pack("<I", size) + body + b"\0" * (len(body) & 1)


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


@pytest.fixture(scope="module")
def example(example_data, tmp_path_factory):
    """The example's files, the recording's samples and the timeline that
    the script prints for them under the plain 44-byte header."""
    data = example_data("en-gb-x-rp")
    samples = data["audio"][:int(SECONDS * RATE) * 2]
    plain = tmp_path_factory.mktemp("detect-file") / "plain.wav"
    plain.write_bytes(riff(fmt_chunk(), chunk(b"data", samples)))
    args = ["--resource", data["resource"], "--models", data["model"]]
    result = run_example(args + [str(plain)])
    assert result.returncode == 0, result.stderr
    assert "hotword 1" in result.stdout
    return {"args": args, "samples": samples, "timeline": result.stdout}


def run_on(example, tmp_path, wav, source):
    """Runs the script on the bytes of a WAV file, named or piped."""
    if source == "stdin":
        return run_example(example["args"] + ["-"], input=wav)
    path = tmp_path / "input.wav"
    path.write_bytes(wav)
    return run_example(example["args"] + [str(path)])


@pytest.mark.parametrize("source", ["file", "stdin"])
@pytest.mark.parametrize("form", ["extensible", "odd data length",
                                  "chunk before data"])
def test_example_reads_every_wav_form(example, tmp_path, form, source):
    samples = example["samples"]
    if form == "extensible":
        wav = riff(fmt_chunk(0xFFFE, extensible=True), chunk(b"data", samples))
    elif form == "odd data length":
        # The odd byte is no whole sample: it is dropped and the last chunk
        # still goes in, with the end of input.
        wav = riff(fmt_chunk(), chunk(b"data", samples + b"\x7f"))
    else:
        # Loud bytes that must not be taken for samples, of odd length so
        # that the padding counts.
        wav = riff(fmt_chunk(), chunk(b"LIST", b"\x7f" * 3201),
                   chunk(b"data", samples))
    result = run_on(example, tmp_path, wav, source)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == example["timeline"]


@pytest.mark.parametrize("source", ["file", "stdin"])
@pytest.mark.parametrize("wav,problem", [
    (riff(chunk(b"fmt ", fmt_chunk()[8:], size=0xFFFFFFF0)),
     "its 'fmt ' chunk of 4294967280 bytes runs past the end of the file"),
    (riff(fmt_chunk())[:-6], "its 'fmt ' chunk of 16 bytes runs past the end "
                             "of the file"),
    (riff(fmt_chunk())[:8] + b"AVI " + fmt_chunk(), "this is not a WAV file"),
    (b"RIFF", "this is not a WAV file"),
    (riff(chunk(b"data", b"\0\0"), fmt_chunk()),
     "its data comes before its format"),
    (riff(fmt_chunk()), "no audio data found"),
    (riff(fmt_chunk(rate=8000), chunk(b"data", b"\0\0")),
     "got format 1, 1 channel(s), 8000 samples per second, 16 bits per "
     "sample"),
    (riff(fmt_chunk(0xFFFE, channels=2, extensible=True),
          chunk(b"data", b"\0\0")),
     "got format 65534, 2 channel(s), 16000 samples per second, 16 bits per "
     "sample"),
], ids=["huge fmt", "short fmt", "no WAVE", "no header", "data first",
        "no data", "8 kHz", "stereo"])
def test_example_refuses_malformed_headers(example, tmp_path, wav, problem,
                                           source):
    result = run_on(example, tmp_path, wav, source)
    name = "standard input" if source == "stdin" else tmp_path / "input.wav"
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        "detect-file.py: %s: expected a WAV file of 16-bit PCM, mono, at "
        "16000 samples per second; %s\n" % (name, problem))


@pytest.mark.parametrize("chunk_ms", ["0", "10001", "1000000000"])
def test_example_bounds_the_chunk_length(example, chunk_ms):
    result = run_example(example["args"] + ["--chunk-ms", chunk_ms, "-"],
                         input=b"")
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1] == (
        "detect-file.py: error: --chunk-ms must be from 1 to 10000 "
        "milliseconds")


def test_a_reader_that_goes_is_no_input_failure(example, tmp_path):
    """`detect-file.py FILE | head`: once the reader has gone the script
    stops without blaming its input file. Here the reader goes before the
    script has started."""
    plain = tmp_path / "plain.wav"
    plain.write_bytes(riff(fmt_chunk(), chunk(b"data", example["samples"])))
    script = ROOT / "examples" / "detect-file.py"
    child = subprocess.Popen(
        [sys.executable, str(script)] + example["args"] + [str(plain)],
        env=python_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    child.stdout.close()
    stderr = child.stderr.read()
    child.stderr.close()
    assert child.wait() == 1
    assert stderr == b""


@pytest.mark.parametrize("sensitivity,shown", [
    (v, v) for v in ["", "abc", "0.1x", "-0.2", "0", "nan", "-1"]] + [
    ("0.5,-1", "-1"), (" ", ""), (",", ",")])
def test_example_refuses_what_is_no_positive_sensitivity(example,
                                                         sensitivity, shown):
    """As the enrolment tool refuses them: the value, and exit status 2."""
    result = run_example(
        example["args"] + ["--sensitivity", sensitivity, "-"], input=b"")
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.splitlines()[-1] == (
        "detect-file.py: error: --sensitivity \"%s\" is not a positive "
        "number" % shown)


def run_failing_in_third_chunk(example, tmp_path, failure):
    """Runs the script over the example with `failure`, a statement, run
    inside the third RunDetection call."""
    plain = tmp_path / "plain.wav"
    plain.write_bytes(riff(fmt_chunk(), chunk(b"data", example["samples"])))
    script = ROOT / "examples" / "detect-file.py"
    code = """
import runpy
import sys

import korvaledetect

run_detection = korvaledetect.KorvaleDetect.RunDetection
calls = []


def failing(self, data, is_end=False):
    calls.append(data)
    if len(calls) == 3:
        %s
    return run_detection(self, data, is_end)


korvaledetect.KorvaleDetect.RunDetection = failing
sys.argv = %r
runpy.run_path(sys.argv[0], run_name="__main__")
""" % (failure, [str(script)] + example["args"] + [str(plain)])
    return run_python(code)


def test_a_library_failure_mid_stream_is_reported_once(example, tmp_path):
    """Any failure of the library while the recording streams through: its
    ERROR line, then one line of the script's own, exit status 1. The
    failure is a real one of the library, provoked in the third chunk by a
    sensitivity list that the detector refuses, so the test holds whatever
    failure a resource may cause there."""
    result = run_failing_in_third_chunk(
        example, tmp_path, 'self.SetSensitivity("0.1,0.2,0.3")')
    assert (result.returncode, result.stdout) == (1, "")
    lines = result.stderr.splitlines()
    assert len(lines) == 2, result.stderr
    assert re.fullmatch(
        r"ERROR \(ClassifySensitivities\(\):/pipeline-detect\.cc:\d+\) "
        r"PipelineDetect: number of hotwords and number of sensitivities "
        r"mismatch, expecting sensitivities for 1 personal hotwords, and 0 "
        r"universal hotwords, got 3 sensitivities instead\.", lines[0])
    assert lines[1] == ("detect-file.py: detection failed part way through "
                        "the input (see above)")


def test_a_fault_that_is_not_the_library_keeps_its_traceback(example,
                                                            tmp_path):
    """Subclasses of RuntimeError (NotImplementedError, RecursionError)
    carry no library message, so they are not reported as one."""
    result = run_failing_in_third_chunk(
        example, tmp_path, 'raise NotImplementedError("not the library")')
    assert (result.returncode, result.stdout) == (1, "")
    assert "Traceback" in result.stderr
    assert result.stderr.splitlines()[-1] == (
        "NotImplementedError: not the library")
