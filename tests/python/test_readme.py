"""The README's snippets, taken from README.md and run exactly as it shows
them from the repository's root: the Python snippet, and the native host
built with the README's g++ lines against the build tree and against an
install.

The root is a stand-in whose build/release leads to the build under test
(KORVALE_BUILD_DIR) and to example data made as the main job makes it.
"""

import re
import subprocess

import pytest

from conftest import BUILD_DIR, MODULE_DIR, ROOT

# How far from the spoken hotword its detection may be reported, beyond the
# 100 ms chunk that reports it.
TOLERANCE = 0.5


def readme_block(language, marker):
    """The one fenced block of `language` in README.md holding `marker`."""
    text = (ROOT / "README.md").read_text()
    blocks = re.findall(r"^```%s\n(.*?)^```$" % language, text,
                        re.MULTILINE | re.DOTALL)
    found = [b for b in blocks if marker in b]
    assert len(found) == 1, (language, marker, found)
    return found[0]


def run_shell(script, cwd):
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", script],
                          cwd=cwd, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def data(example_data):
    return example_data("en-gb-x-rp")


@pytest.fixture
def root(data, tmp_path):
    release = tmp_path / "build" / "release"
    release.mkdir(parents=True)
    (release / "include").symlink_to(BUILD_DIR / "include")
    (release / "python").symlink_to(MODULE_DIR)
    (release / "example").symlink_to(data["dir"])
    return tmp_path


def check_hotwords(output, data):
    """The hotword lines of `output` ("SECONDS hotword N") against the
    places where the test recording says the hotword."""
    found = re.findall(r"^([\d.]+) hotword (\d+)$", output, re.MULTILINE)
    assert [n for _, n in found] == ["1"] * len(data["hotwords"]), output
    for (t, _), (start, end) in zip(found, data["hotwords"]):
        assert start - TOLERANCE <= float(t) <= end + 0.1 + TOLERANCE


def test_python_snippet_runs_as_shown(root, data):
    (root / "spot.py").write_text(
        readme_block("python", "korvaledetect.KorvaleDetect("))
    output = run_shell(readme_block("sh", "spot.py"), root)
    check_hotwords(output, data)
    starts = re.findall(r"^[\d.]+ voice start$", output, re.MULTILINE)
    ends = re.findall(r"^[\d.]+ voice end$", output, re.MULTILINE)
    assert len(starts) == len(ends) == len(data["sentences"]), output


@pytest.mark.parametrize("against", ["build tree", "install"])
def test_native_snippet_builds_and_runs_as_shown(root, data, against):
    (root / "host.cc").write_text(readme_block("cpp", "int main("))
    if against == "build tree":
        build = readme_block("sh", "-Ibuild/release/include")
    else:
        prefix = root / "prefix"
        subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix",
                        str(prefix)], check=True, capture_output=True)
        build = readme_block("sh", "prefix=/usr/local\n")
        assert build.startswith("prefix=/usr/local\n")
        build = build.replace("prefix=/usr/local", "prefix=%s" % prefix, 1)
    run_shell(build, root)
    check_hotwords(run_shell(readme_block("sh", "./host build/"), root), data)
