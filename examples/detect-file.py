#!/usr/bin/python3
"""Spots hotwords in a recording and prints a timeline.

    detect-file.py --resource RES --models M1[,M2...]
                   [--sensitivity S1[,S2...]] [--chunk-ms N] FILE

FILE is a WAV file of 16-bit PCM, mono, at the resource's sample rate
(16000 unless the resource sets another), or '-' for standard input: a WAV
stream there (it starts with "RIFF") is read as one, anything else as raw
16-bit little-endian PCM of that rate, so that live audio can be piped from
a recorder:

    arecord -q -f S16_LE -c 1 -r 16000 -t raw | detect-file.py ... -

Each line of the timeline is one event, its time in seconds first: where
the voice-activity detector found voice starting and ending, and each
hotword with its number (models are numbered from 1 in the order given).
Times are those of the end of the chunk in which the event was reported.
"""

import argparse
import math
import os
import re
import struct
import sys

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
# Longer chunks only delay the answers and cost memory.
MAX_CHUNK_MS = 10000
# Skipped chunks of a WAV header are read in pieces of this size.
SKIP_PIECE = 1 << 20


# A decimal number as the library reads one: optional sign, digits with an
# optional point, optional exponent.
NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


class InputError(Exception):
    pass


def bad_sensitivity(text):
    """The first value of a sensitivity list that is not a positive number,
    or None when all of them are. As the library reads the list, nothing
    between two commas is no value, but a blank is (it reads as 0)."""
    values = [value for value in text.split(",") if value]
    if not values:
        return text
    for value in values:
        value = value.strip()
        if not NUMBER.fullmatch(value):
            return value
        number = float(value)
        if not (math.isfinite(number) and number > 0):
            return value
    return None


def read_exactly(stream, count):
    """`count` bytes of the stream, or fewer at its end."""
    parts = []
    while count > 0:
        data = stream.read(count)
        if not data:
            break
        parts.append(data)
        count -= len(data)
    return b"".join(parts)


def skip(stream, count):
    """Drops `count` bytes of the stream; False when it ends first."""
    while count > 0:
        data = stream.read(min(count, SKIP_PIECE))
        if not data:
            return False
        count -= len(data)
    return True


class Rewound:
    """A stream with the bytes already read from it put back in front."""

    def __init__(self, head, stream):
        self.head = head
        self.stream = stream

    def read(self, count):
        if self.head:
            data, self.head = self.head[:count], self.head[count:]
            return data
        return self.stream.read(count)


def sample_chunks(stream, chunk_bytes, limit=None):
    """Sample bytes of the stream, chunk by chunk, at most `limit` bytes in
    all. A byte left over at the end is no whole sample and is dropped, so
    that the last chunk is still taken (with `is_end`)."""
    while limit is None or limit > 0:
        want = chunk_bytes if limit is None else min(chunk_bytes, limit)
        data = read_exactly(stream, want)
        if limit is not None:
            limit -= len(data)
        whole = data[:len(data) // 2 * 2]
        if whole:
            yield whole
        if len(data) < want:
            return


def wav_chunks(stream, name, rate, chunk_bytes):
    """The sample bytes of a WAV stream, chunk by chunk.

    The header is read by the rules of the enrolment tool: the chunks after
    "RIFF" and "WAVE" are walked in order, a "fmt " chunk of at least 16
    bytes must say PCM (1, or 0xFFFE, the extensible form) with one channel
    of 16 bits at `rate`, and the first "data" chunk after it holds the
    samples. A data size past the end of the stream (as a recorder writing
    to a pipe leaves it) takes what is there.
    """
    expected = ("%s: expected a WAV file of 16-bit PCM, mono, at %d samples "
                "per second" % (name, rate))
    head = read_exactly(stream, 12)
    if len(head) < 12 or head[:4] != b"RIFF" or head[8:] != b"WAVE":
        raise InputError(expected + "; this is not a WAV file")
    have_format = False
    while True:
        header = read_exactly(stream, 8)
        if len(header) < 8:
            raise InputError(expected + "; no audio data found")
        chunk_id = header[:4]
        (size,) = struct.unpack("<I", header[4:])
        if chunk_id == b"data":
            if not have_format:
                raise InputError(expected +
                                 "; its data comes before its format")
            yield from sample_chunks(stream, chunk_bytes, size)
            return
        body = b""
        if chunk_id == b"fmt ":
            body = read_exactly(stream, min(size, 16))
            if len(body) == 16:
                audio_format, channels, got_rate, bits = struct.unpack(
                    "<HHI6xH", body)
                if (audio_format not in (1, 0xFFFE) or channels != 1 or
                        got_rate != rate or bits != 16):
                    raise InputError(
                        "%s; got format %d, %d channel(s), %d samples per "
                        "second, %d bits per sample" %
                        (expected, audio_format, channels, got_rate, bits))
                have_format = True
        if not skip(stream, size - len(body)):
            raise InputError("%s; its %r chunk of %d bytes runs past the end "
                             "of the file" %
                             (expected, chunk_id.decode("latin-1"), size))
        # Chunks are padded to an even length.
        if size & 1 and not skip(stream, 1):
            raise InputError(expected + "; no audio data found")


def file_chunks(path, rate, chunk_bytes):
    try:
        stream = open(path, "rb")
    except OSError as error:
        raise InputError("%s: %s" % (path, error.strerror or error))
    with stream:
        yield from wav_chunks(stream, path, rate, chunk_bytes)


def stdin_chunks(stream, rate, chunk_bytes):
    """A WAV stream or raw PCM, told apart by the first four bytes."""
    head = read_exactly(stream, 4)
    stream = Rewound(head, stream)
    if head == b"RIFF":
        return wav_chunks(stream, "standard input", rate, chunk_bytes)
    return sample_chunks(stream, chunk_bytes)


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


def emit(line):
    """Prints one line of the timeline; an output failure is reported as
    such, not as a failure of the input."""
    try:
        print(line, flush=True)
    except BrokenPipeError:
        # The reader has gone (`| head`): stop quietly, and keep the
        # interpreter from complaining when it flushes at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
    except OSError as error:
        sys.exit("detect-file.py: standard output: %s" %
                 (error.strerror or error))


def reraise_unless_library(error):
    """The library fails with RuntimeError itself, after printing its
    message; a subclass (NotImplementedError, RecursionError) is a fault of
    its own and keeps its traceback."""
    if type(error) is not RuntimeError:
        raise error


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--resource", required=True)
    parser.add_argument("--models", required=True,
                        help="hotword model files separated by ','")
    parser.add_argument("--sensitivity",
                        help="one positive value per model, separated by "
                             "','")
    parser.add_argument(
        "--chunk-ms", type=int, default=DEFAULT_CHUNK_MS,
        help="milliseconds of audio a call, from 1 to %d (default %d);\n"
             "whole multiples of the frame shift (10 ms) find the\n"
             "same hotwords, and with the front end off give the\n"
             "same results" % (MAX_CHUNK_MS, DEFAULT_CHUNK_MS))
    parser.add_argument("file", metavar="FILE")
    args = parser.parse_args()
    if not 1 <= args.chunk_ms <= MAX_CHUNK_MS:
        parser.error("--chunk-ms must be from 1 to %d milliseconds" %
                     MAX_CHUNK_MS)
    if args.sensitivity is not None:
        bad = bad_sensitivity(args.sensitivity)
        if bad is not None:
            parser.error("--sensitivity \"%s\" is not a positive number" % bad)

    models = [m for m in args.models.split(",") if m]
    try:
        detector = korvaledetect.KorvaleDetect(args.resource, args.models)
        vad = korvaledetect.KorvaleVad(args.resource)
        if args.sensitivity is not None:
            detector.SetSensitivity(args.sensitivity)
    except RuntimeError as error:
        reraise_unless_library(error)
        sys.exit("detect-file.py: cannot set up the detectors (see above)")
    rate = detector.SampleRate()
    chunk_bytes = max(1, rate * args.chunk_ms // 1000) * 2
    try:
        if args.file == "-":
            chunks = stdin_chunks(sys.stdin.buffer, rate, chunk_bytes)
        else:
            chunks = file_chunks(args.file, rate, chunk_bytes)
        for seconds, event in timeline(detector, vad, chunks, rate, models):
            emit("%8.2f  %s" % (seconds, event))
    except InputError as error:
        sys.exit("detect-file.py: %s" % error)
    except RuntimeError as error:
        reraise_unless_library(error)
        sys.exit("detect-file.py: detection failed part way through the "
                 "input (see above)")
    except OSError as error:
        sys.exit("detect-file.py: %s: %s" % (
            "standard input" if args.file == "-" else args.file,
            error.strerror or error))


if __name__ == "__main__":
    main()
