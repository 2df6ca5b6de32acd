"""A native host built against the shared library and its one header."""

import os
import subprocess
import sysconfig
import textwrap

from conftest import MODULE_DIR, ROOT

HOST = textwrap.dedent("""
    #include <iostream>
    #include <string>
    #include "api/korvale-detect.h"

    int main(int argc, char** argv) {
      korvale::KorvaleDetect detector(argv[1], argv[2]);
      korvale::KorvaleVad vad(argv[1]);
      const std::string silence(3200, '\\0');
      const float floats[2] = {0.5f, -0.25f};
      std::cout << detector.SampleRate() << " " << detector.NumHotwords()
                << " " << detector.RunDetection(silence) << " "
                << detector.RunDetection(floats, 2, true) << " "
                << vad.RunVad(silence) << "\\n";
      try {
        korvale::KorvaleVad missing(std::string(argv[1]) + ".none");
      } catch (const std::exception& e) {
        std::cout << "refused\\n";
      }
      return 0;
    }
""")


def test_native_host_links_and_runs(api_files, tmp_path):
    source = tmp_path / "host.cc"
    source.write_text(HOST)
    program = tmp_path / "host"
    # The library also holds the Python entry points, so a native host
    # links the interpreter's library too.
    python_lib = "python" + sysconfig.get_config_var("LDVERSION")
    command = ["g++", "-std=c++17", f"-I{ROOT}", str(source), "-o",
               str(program), f"-L{MODULE_DIR}", "-lkorvaledetect",
               f"-l{python_lib}", f"-Wl,-rpath,{MODULE_DIR}"]
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        command.insert(1, "-fsanitize=address,undefined")
    subprocess.run(command, check=True)
    done = subprocess.run([str(program), *api_files], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["16000", "1", "-2", "-2", "-2", "refused"]
