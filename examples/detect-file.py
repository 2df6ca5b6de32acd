#!/usr/bin/python3
"""Spots hotwords in a recording and prints a timeline.

    detect-file.py --resource RES --models M1[,M2...]
                   [--sensitivity S1[,S2...]] [--chunk-ms N] FILE

FILE is a WAV file of 16-bit PCM, mono, at the resource's sample rate
(16000 unless the resource sets another), or '-' for raw 16-bit
little-endian PCM of that rate on standard input, so that live audio can be
piped from a recorder:

    arecord -q -f S16_LE -c 1 -r 16000 -t raw | detect-file.py ... -

Each line of the timeline is one event, its time in seconds first: where
the voice-activity detector found voice starting and ending, and each
hotword with its number (models are numbered from 1 in the order given).
Times are those of the end of the chunk in which the event was reported.
"""

import argparse
import os
import sys
import wave

try:
    import korvaledetect
except ImportError as error:
    sys.exit("detect-file.py: cannot import korvaledetect (%s); add the "
             "folder holding korvaledetect.py and _korvaledetect to "
             "PYTHONPATH" % error)

# 100 ms chunks let the energy detector's background follow the audio even
# when the resource keeps "raw-buffer-extra" at 0; 10 ms chunks need the
# resource to set it (see the README).
DEFAULT_CHUNK_MS = 100


class InputError(Exception):
    pass


def wav_chunks(path, rate, chunk_bytes):
    """The sample bytes of a WAV file, chunk by chunk."""
    expected = ("%s: expected a WAV file of 16-bit PCM, mono, at %d samples "
                "per second" % (path, rate))
    try:
        reader = wave.open(path, "rb")
    except OSError as error:
        raise InputError("%s: %s" % (path, error.strerror or error))
    except (wave.Error, EOFError) as error:
        raise InputError("%s; cannot read it as one (%s)" % (expected, error))
    with reader:
        got = (reader.getnchannels(), reader.getsampwidth() * 8,
               reader.getframerate())
        if got != (1, 16, rate):
            raise InputError("%s; got %d channel(s), %d bits per sample, %d "
                              "samples per second" % ((expected,) + got))
        while True:
            data = reader.readframes(chunk_bytes // 2)
            if not data:
                return
            yield data


def raw_chunks(stream, chunk_bytes):
    """Raw sample bytes from a stream, chunk by chunk, whole samples only."""
    pending = b""
    while True:
        data = stream.read(chunk_bytes - len(pending))
        if not data:
            break
        pending += data
        if len(pending) == chunk_bytes:
            yield pending
            pending = b""
    pending = pending[:len(pending) // 2 * 2]
    if pending:
        yield pending


def with_last(chunks):
    """Pairs each chunk with whether it is the last one."""
    previous = None
    for chunk in chunks:
        if previous is not None:
            yield previous, False
        previous = chunk
    yield (previous if previous is not None else b""), True


def timeline(detector, vad, chunks, rate, models):
    """Runs both detectors over the chunks and yields (seconds, event)."""
    samples = 0
    in_voice = False
    for chunk, is_end in with_last(chunks):
        samples += len(chunk) // 2
        seconds = samples / rate
        voice = vad.RunVad(chunk, is_end)
        hotword = detector.RunDetection(chunk, is_end)
        if voice == -1 or hotword == -1:
            yield seconds, "chunk refused"
        if voice == 0 and not in_voice:
            in_voice = True
            yield seconds, "voice start"
        if hotword > 0:
            yield seconds, "hotword %d (%s)" % (
                hotword, os.path.basename(models[hotword - 1]))
        if voice == -2 and in_voice:
            in_voice = False
            yield seconds, "voice end"
    if in_voice:
        yield samples / rate, "voice end (end of input)"


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--resource", required=True)
    parser.add_argument("--models", required=True,
                        help="hotword model files separated by ','")
    parser.add_argument("--sensitivity",
                        help="one value per model, separated by ','")
    parser.add_argument("--chunk-ms", type=int, default=DEFAULT_CHUNK_MS)
    parser.add_argument("file", metavar="FILE")
    args = parser.parse_args()
    if args.chunk_ms < 1:
        parser.error("--chunk-ms must be positive")

    models = [m for m in args.models.split(",") if m]
    try:
        detector = korvaledetect.KorvaleDetect(args.resource, args.models)
        vad = korvaledetect.KorvaleVad(args.resource)
        if args.sensitivity:
            detector.SetSensitivity(args.sensitivity)
    except RuntimeError:
        # The library has printed its message already.
        sys.exit("detect-file.py: cannot set up the detectors (see above)")
    rate = detector.SampleRate()
    chunk_bytes = max(1, rate * args.chunk_ms // 1000) * 2
    if args.file == "-":
        chunks = raw_chunks(sys.stdin.buffer, chunk_bytes)
    else:
        chunks = wav_chunks(args.file, rate, chunk_bytes)
    try:
        for seconds, event in timeline(detector, vad, chunks, rate, models):
            print("%8.2f  %s" % (seconds, event), flush=True)
    except InputError as error:
        sys.exit("detect-file.py: %s" % error)


if __name__ == "__main__":
    main()
