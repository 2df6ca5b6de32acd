"""Puts the built module on the path and makes the detector files and the
example data.

KORVALE_BUILD_DIR names the build to test (default build/release).
"""

import os
import pathlib
import subprocess
import sys
import wave

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(
    os.environ.get("KORVALE_BUILD_DIR", ROOT / "build" / "release"))
MODULE_DIR = BUILD_DIR / "python"
sys.path.insert(0, str(MODULE_DIR))


def python_env():
    """The environment for a child interpreter that imports the module."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(MODULE_DIR)] + [p for p in [env.get("PYTHONPATH")] if p])
    return env


def run_python(code, timeout=120, **env):
    """Runs `code` in a fresh interpreter, with `env` added to its
    environment; returns the finished process."""
    return subprocess.run([sys.executable, "-c", code],
                          env={**python_env(), **env}, capture_output=True,
                          text=True, timeout=timeout)


@pytest.fixture(scope="session")
def api_files(tmp_path_factory):
    """(resource path, personal model path) of a working detector."""
    prefix = tmp_path_factory.mktemp("api") / "files"
    tool = BUILD_DIR / "tests" / "api" / "make-api-fixture"
    out = subprocess.run([str(tool), str(prefix)], check=True,
                         capture_output=True, text=True).stdout.split("\n")
    return out[0], out[1]


def read_intervals(path):
    with open(path) as f:
        return [tuple(float(v) for v in line.split()) for line in f]


@pytest.fixture(scope="session")
def example_data(tmp_path_factory):
    """make(voice): the example data with a test recording said by `voice`,
    made once a session by the example's own generator."""
    made = {}

    def make(voice):
        if voice not in made:
            out = tmp_path_factory.mktemp(voice)
            # The tools carry their own sanitizer runtime, if any; espeak-ng
            # and sox need none preloaded.
            env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
            subprocess.run(
                [sys.executable, str(ROOT / "examples" /
                                     "make-example-data.py"),
                 "--test-voice", voice, str(BUILD_DIR / "tools"), str(out)],
                check=True, env=env)
            with wave.open(str(out / "test.wav"), "rb") as w:
                audio = w.readframes(w.getnframes())
            made[voice] = {
                "dir": out,
                "resource": str(out / "resource.res"),
                "model": str(out / "hotword.pmdl"),
                "audio": audio,
                "hotwords": read_intervals(out / "test-hotwords.txt"),
                "sentences": read_intervals(out / "test-sentences.txt"),
            }
        return made[voice]

    return make


def run_example(args, input=None):
    """Runs the example script; its output and errors come back as text."""
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "detect-file.py")] + args,
        env=python_env(), capture_output=True, input=input)
    result.stdout = result.stdout.decode()
    result.stderr = result.stderr.decode()
    return result
