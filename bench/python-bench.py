#!/usr/bin/python3
"""Speed of RunDetection called from Python with bytes chunks, in seconds of
audio per CPU second, through the companion class and through the module's
flat function. Run by hand, not by CI:

  /usr/bin/python3 bench/python-bench.py build/release \\
      build/release/example/resource.res build/release/example/hotword.pmdl \\
      build/release/example/test.wav

The audio is the 16-bit mono recording given, or else 60 s of computed
speech-like noise. Each figure is the best of several rounds over the whole
audio, so that a busy machine shows less in it.
"""

import argparse
import math
import os
import random
import struct
import sys
import time
import wave


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", help="the build whose module is measured")
    parser.add_argument("resource")
    parser.add_argument("model")
    parser.add_argument("wav", nargs="?", help="16-bit mono PCM recording")
    parser.add_argument("--chunk-ms", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=5)
    return parser.parse_args()


def computed_audio(seconds, rate):
    """Noise whose loudness rises and falls a few times a second."""
    draw = random.Random(5489)
    samples = [
        int(draw.gauss(0, 1) * 3000 * (1.2 + math.sin(2 * math.pi * 3 * i /
                                                       rate)))
        for i in range(seconds * rate)]
    return struct.pack("<%dh" % len(samples),
                       *(max(-32768, min(32767, s)) for s in samples))


def read_audio(path, rate):
    with wave.open(path, "rb") as recording:
        if (recording.getnchannels(), recording.getsampwidth(),
                recording.getframerate()) != (1, 2, rate):
            raise SystemExit("%s: expected 16-bit mono PCM at %d Hz" %
                             (path, rate))
        return recording.readframes(recording.getnframes())


def best_speed(run, chunks, seconds, rounds):
    """Seconds of audio per CPU second of the fastest round."""
    best = math.inf
    for _ in range(rounds):
        start = time.process_time()
        for chunk, is_end in chunks:
            run(chunk, is_end)
        best = min(best, time.process_time() - start)
    return seconds / best


def main():
    args = parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import korvaledetect
    import _korvaledetect

    detector = korvaledetect.KorvaleDetect(args.resource, args.model)
    # Never detecting, every call runs to its end.
    detector.SetSensitivity([0.0] * detector.NumHotwords())
    rate = detector.SampleRate()
    audio = (read_audio(args.wav, rate) if args.wav
             else computed_audio(60, rate))
    step = rate * args.chunk_ms // 1000 * 2
    chunks = [(audio[i:i + step], i + step >= len(audio))
              for i in range(0, len(audio), step)]
    seconds = len(audio) / 2 / rate

    flat = _korvaledetect.KorvaleDetect_RunDetection
    figures = [
        ("companion RunDetection", detector.RunDetection),
        ("module KorvaleDetect_RunDetection",
         lambda chunk, is_end: flat(detector, chunk, is_end)),
    ]
    print("%.1f s of audio in %d ms chunks" % (seconds, args.chunk_ms))
    for name, run in figures:
        print("%-34s %8.1f s of audio per CPU second" %
              (name, best_speed(run, chunks, seconds, args.rounds)))


if __name__ == "__main__":
    main()
