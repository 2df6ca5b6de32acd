#!/usr/bin/python3
"""Generates the example data: speech synthesised with espeak-ng and sox,
the two hand-made networks, a resource file packing them and a personal
model of the hotword enrolled from three renditions.

    make-example-data.py [--test-voice VOICE] TOOLS_DIR OUT_DIR

TOOLS_DIR holds the built tools (korvale-make-example-nnets,
korvale-pack-resource, korvale-make-personal-model). OUT_DIR receives
resource.res, hotword.pmdl, the enrolment recordings, test.wav (sentences by
another voice that say the hotword a few times among other words, some of
them sounding alike, with pauses), test-hotwords.txt (one line per
occurrence of the hotword in test.wav: start and end in seconds) and
test-sentences.txt (the same for each sentence).
"""

import argparse
import os
import subprocess
import tempfile
import wave

RATE = 16000
HOTWORD = "marmalade"
# Three renditions at the speeds that the test speech may use, in words a
# minute; a template only matches speech of about its own length.
ENROL_VOICE = "en-us"
ENROL_SPEEDS = (140, 155, 170)
TEST_VOICE = "en-gb-x-rp"
TEST_SPEED = 160
# Sentences of the test recording, each a list of pieces; a piece equal to
# the hotword is said on its own so that its place is known exactly.
SENTENCES = [
    ["Good morning. Could you pass me the", HOTWORD, "please?"],
    ["The weather looks fine today, and the garden is full of flowers."],
    ["I saw a mermaid and a marmot near the lemonade stand."],
    ["Orange", HOTWORD, "is my favourite breakfast."],
    ["My mama made a lemonade for the parade."],
    ["Marvellous, said the mermaid, and she laughed."],
    ["Where did you put the", HOTWORD, "?"],
    ["Tomorrow we will walk along the river to the old mill."],
    [HOTWORD],
]
GAP_IN_SENTENCE = 0.12
# Longer than the second voice-activity stage needs to end a segment (100
# frames of non-voice).
GAP_BETWEEN_SENTENCES = 1.6
LEADING_SILENCE = 1.0
TRAILING_SILENCE = 2.0
# Quiet background hiss under the test recording, as a fraction of full
# scale, so that the voice-activity detectors face a real background.
NOISE_LEVEL = 0.002

# The resource: cosine distances over the normalised features with a band of
# 20 frames, a template compared at every frame. "raw-buffer-extra" keeps
# the energy detector's recent energies long enough to meet the records fed
# back to it whatever the chunk length (see the README).
CONFIG = """\
--detectp.feat.model-filename={feat}
--detectp.pdetect.distance-metric=cosine
--detectp.pdetect.band-width=20
--detectp.pdetect.slide-step=1
--detectp.vadr1.raw-buffer-extra=20
--detectp.vadr2.model-filename={vad}
--vadp.vadr1.raw-buffer-extra=20
--vadp.vadr2.model-filename={vad}
"""


def run(*args):
    subprocess.run([str(a) for a in args], check=True)


def speak(text, voice, speed, out):
    """Synthesises `text` into a 16 kHz mono 16-bit WAV file."""
    with tempfile.NamedTemporaryFile(suffix=".wav") as raw:
        run("espeak-ng", "-v", voice, "-s", speed, "-w", raw.name, text)
        run("sox", raw.name, "-r", RATE, "-c", 1, "-b", 16, out)


def read_samples(path):
    with wave.open(path, "rb") as w:
        return w.readframes(w.getnframes())


def silence(seconds):
    return b"\0\0" * int(round(seconds * RATE))


def write_intervals(path, intervals):
    with open(path, "w") as f:
        for start, end in intervals:
            f.write("%.3f %.3f\n" % (start, end))


def make_test_recording(out_dir, voice):
    """Writes test.wav, test-hotwords.txt and test-sentences.txt."""
    audio = bytearray(silence(LEADING_SILENCE))
    seconds = lambda: len(audio) / 2 / RATE
    hotwords = []
    sentences = []
    piece_wav = os.path.join(out_dir, "piece.wav")
    for n, sentence in enumerate(SENTENCES):
        if n:
            audio += silence(GAP_BETWEEN_SENTENCES)
        sentence_start = seconds()
        for i, piece in enumerate(sentence):
            if i:
                audio += silence(GAP_IN_SENTENCE)
            speak(piece, voice, TEST_SPEED, piece_wav)
            start = seconds()
            audio += read_samples(piece_wav)
            if piece == HOTWORD:
                hotwords.append((start, seconds()))
        sentences.append((sentence_start, seconds()))
    audio += silence(TRAILING_SILENCE)
    os.remove(piece_wav)
    clean = os.path.join(out_dir, "test-clean.wav")
    with wave.open(clean, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(audio))
    noise = os.path.join(out_dir, "noise.wav")
    run("sox", "-n", "-r", RATE, "-c", 1, "-b", 16, noise, "synth", seconds(),
        "whitenoise", "vol", NOISE_LEVEL)
    run("sox", "-m", clean, noise, os.path.join(out_dir, "test.wav"))
    os.remove(clean)
    os.remove(noise)
    write_intervals(os.path.join(out_dir, "test-hotwords.txt"), hotwords)
    write_intervals(os.path.join(out_dir, "test-sentences.txt"), sentences)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--test-voice", default=TEST_VOICE)
    parser.add_argument("tools")
    parser.add_argument("out_dir")
    args = parser.parse_args()
    tools, out_dir = args.tools, args.out_dir
    os.makedirs(out_dir, exist_ok=True)
    tool = lambda name: os.path.join(tools, name)
    path = lambda name: os.path.join(out_dir, name)

    enrolment = []
    for speed in ENROL_SPEEDS:
        enrolment.append(path("enrol-%d.wav" % speed))
        speak(HOTWORD, ENROL_VOICE, speed, enrolment[-1])
    make_test_recording(out_dir, args.test_voice)

    run(tool("korvale-make-example-nnets"), "vad", path("vad.nnet"))
    # The feature network normalises by statistics of the enrolment audio,
    # computed by the chain that the resource sets up: first a resource
    # without it, then the real one.
    config = CONFIG.format(feat=path("feat.nnet"), vad=path("vad.nnet"))
    items = config.split()
    run(tool("korvale-pack-resource"), path("features.res"),
        *[item for item in items if "feat.model-filename" not in item])
    run(tool("korvale-make-example-nnets"), "normalise", "--resource",
        path("features.res"), path("feat.nnet"), *enrolment)
    os.remove(path("features.res"))
    run(tool("korvale-pack-resource"), path("resource.res"), *items)
    # The enrolment tool picks the sensitivity from the renditions: the
    # hotword said by the test voice comes within about 0.14 of the
    # templates, other speech no closer than about 0.20; it picks 0.161.
    run(tool("korvale-make-personal-model"), "--resource", path("resource.res"),
        path("hotword.pmdl"), *enrolment)


if __name__ == "__main__":
    main()
