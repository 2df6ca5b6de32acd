"""Hotword and voice-activity detection for Python programs.

KorvaleDetect answers each chunk of audio with the 1-based number of the
hotword detected in it, 0 when the chunk ended inside a voice segment, -2
when it ended outside one, or -1 when the chunk was refused. KorvaleVad
answers 0, -2 or -1. Audio is 16-bit signed little-endian mono PCM at
SampleRate() samples per second, given as bytes or as any buffer of 16-bit
samples (a numpy int16 array, array.array("h")). Calls on all objects of a
process must not overlap.
"""

import array
import numbers
import os
import sys

import _korvaledetect


def _path_bytes(path):
    """A file path (str, bytes or path object) as bytes. A NUL is refused as
    open() refuses it: the native reader would take what follows it for a
    byte offset into the file."""
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("embedded null byte")
    return encoded


def _list_bytes(value, convert):
    """A comma-separated list given as one item or as a sequence of them."""
    if isinstance(value, (list, tuple)):
        return b",".join(convert(item) for item in value)
    return convert(value)


def _is_real(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _text_bytes(value):
    if isinstance(value, str):
        return value.encode()
    if _is_real(value):
        return repr(float(value)).encode()
    return value


def _gain(value, function):
    """A gain for the module's `function`. A bool is refused as any other
    non-number is, although the module would take it for 0 or 1."""
    if isinstance(value, bool):
        raise TypeError("in method '%s', argument 2 of type 'float'"
                        % function)
    return float(value) if _is_real(value) else value


# The byte order of 16-bit samples for each mark a buffer format may begin
# with.
_BYTE_ORDERS = {"": sys.byteorder, "@": sys.byteorder, "=": sys.byteorder,
                "<": "little", ">": "big", "!": "big"}


_AUDIO_REFUSED = ("audio must be bytes or a buffer of bytes (format 'B', "
                  "'b' or 'c') or of 16-bit signed samples (format 'h'), "
                  "not %s")


def _audio_bytes(data):
    """Audio given as bytes or as any buffer of bytes or of 16-bit signed
    samples, as bytes of little-endian samples."""
    if isinstance(data, bytes):
        return data
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(_AUDIO_REFUSED % type(data).__name__) from None
    with view:
        order, item = view.format[:-1], view.format[-1:]
        if order in _BYTE_ORDERS:
            if item in ("B", "b", "c"):
                return view.tobytes()
            if item == "h":
                return _little_endian(view.tobytes(), _BYTE_ORDERS[order])
        raise TypeError(_AUDIO_REFUSED % ("of format %r" % view.format))


def _little_endian(samples, byte_order):
    if byte_order == "little":
        return samples
    swapped = array.array("h", samples)
    swapped.byteswap()
    return swapped.tobytes()


class KorvaleDetect:
    """A hotword detector built from a resource file and hotword models.

    `model_str` names the model files, separated by "," or as a sequence;
    hotwords are numbered from 1 in that order.
    """

    thisown = property(lambda self: self.this.own(),
                       lambda self, value: self.this.own(value))

    def __init__(self, resource_filename, model_str):
        self.this = _korvaledetect.new_KorvaleDetect(
            _path_bytes(resource_filename),
            _list_bytes(model_str, _path_bytes))

    __swig_destroy__ = _korvaledetect.delete_KorvaleDetect

    def Reset(self):
        return _korvaledetect.KorvaleDetect_Reset(self)

    def RunDetection(self, data, is_end=False):
        """One chunk: bytes of little-endian 16-bit samples, or a buffer of
        int16 samples."""
        return _korvaledetect.KorvaleDetect_RunDetection(
            self, _audio_bytes(data), bool(is_end))

    def SetSensitivity(self, sensitivities):
        """One value per hotword: "0.5,0.4", or a sequence of numbers."""
        _korvaledetect.KorvaleDetect_SetSensitivity(
            self, _list_bytes(sensitivities, _text_bytes))

    def SetHighSensitivity(self, sensitivities):
        _korvaledetect.KorvaleDetect_SetHighSensitivity(
            self, _list_bytes(sensitivities, _text_bytes))

    def GetSensitivity(self):
        """One value per hotword, joined by ", "."""
        return _korvaledetect.KorvaleDetect_GetSensitivity(self).decode()

    def SetAudioGain(self, audio_gain):
        _korvaledetect.KorvaleDetect_SetAudioGain(
            self, _gain(audio_gain, "KorvaleDetect_SetAudioGain"))

    def UpdateModel(self):
        _korvaledetect.KorvaleDetect_UpdateModel(self)

    def NumHotwords(self):
        return _korvaledetect.KorvaleDetect_NumHotwords(self)

    def ApplyFrontend(self, apply):
        _korvaledetect.KorvaleDetect_ApplyFrontend(self, bool(apply))

    def SampleRate(self):
        return _korvaledetect.KorvaleDetect_SampleRate(self)

    def NumChannels(self):
        return _korvaledetect.KorvaleDetect_NumChannels(self)

    def BitsPerSample(self):
        return _korvaledetect.KorvaleDetect_BitsPerSample(self)


_korvaledetect.KorvaleDetect_swigregister(KorvaleDetect)


class KorvaleVad:
    """A voice-activity detector built from a resource file."""

    thisown = property(lambda self: self.this.own(),
                       lambda self, value: self.this.own(value))

    def __init__(self, resource_filename):
        self.this = _korvaledetect.new_KorvaleVad(
            _path_bytes(resource_filename))

    __swig_destroy__ = _korvaledetect.delete_KorvaleVad

    def Reset(self):
        return _korvaledetect.KorvaleVad_Reset(self)

    def RunVad(self, data, is_end=False):
        """One chunk: bytes of little-endian 16-bit samples, or a buffer of
        int16 samples."""
        return _korvaledetect.KorvaleVad_RunVad(
            self, _audio_bytes(data), bool(is_end))

    def SetAudioGain(self, audio_gain):
        _korvaledetect.KorvaleVad_SetAudioGain(
            self, _gain(audio_gain, "KorvaleVad_SetAudioGain"))

    def ApplyFrontend(self, apply):
        _korvaledetect.KorvaleVad_ApplyFrontend(self, bool(apply))

    def SampleRate(self):
        return _korvaledetect.KorvaleVad_SampleRate(self)

    def NumChannels(self):
        return _korvaledetect.KorvaleVad_NumChannels(self)

    def BitsPerSample(self):
        return _korvaledetect.KorvaleVad_BitsPerSample(self)


_korvaledetect.KorvaleVad_swigregister(KorvaleVad)
