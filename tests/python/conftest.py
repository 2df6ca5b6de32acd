"""Puts the built module on the path and makes the detector files.

KORVALE_BUILD_DIR names the build to test (default build/release).
"""

import os
import pathlib
import subprocess
import sys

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


def run_python(code, timeout=120):
    """Runs `code` in a fresh interpreter; returns the finished process."""
    return subprocess.run([sys.executable, "-c", code], env=python_env(),
                          capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="session")
def api_files(tmp_path_factory):
    """(resource path, personal model path) of a working detector."""
    prefix = tmp_path_factory.mktemp("api") / "files"
    tool = BUILD_DIR / "tests" / "api" / "make-api-fixture"
    out = subprocess.run([str(tool), str(prefix)], check=True,
                         capture_output=True, text=True).stdout.split("\n")
    return out[0], out[1]
