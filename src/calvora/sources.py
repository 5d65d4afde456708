"""Reading layer dumps: where each array's values are, without reading them.

A ``.npy`` file becomes a :class:`FileArray`, the place of its array in the
file, which the engine maps and reads itself, a chunk at a time; a
one-column text file is read whole (by :func:`calvora.snr_lib.load_txt`).
"""

import errno
import functools
import math
import os
import re

import numpy as np

from calvora import _engine
from calvora.engine import ArraySource


class UnreadableLayer(Exception):
    """A file that cannot be read as a layer; the message says why, in one line."""


class FileArray:
    """An array stored in a file from byte `offset` on: the engine maps and
    reads it in place; `identity` is what the file was when its header was
    read (device, inode, size, modification time), so that a file replaced
    or rewritten since is refused rather than misread."""

    def __init__(self, path, offset, dtype, shape, fortran_order, identity):
        self.path, self.offset, self.dtype = path, offset, np.dtype(dtype)
        self.shape, self.fortran_order, self.identity = tuple(shape), fortran_order, identity

    @property
    def size(self):
        return math.prod(self.shape)

    @property
    def nbytes(self):
        return self.size * self.dtype.itemsize

    def spec(self):
        return ("file", self.path, self.offset, self.dtype.str, self.shape, self.fortran_order, self.identity)

    def load(self):
        """The whole array in memory, read (not mapped), for the rare layer
        whose figures numpy's own calls must give."""
        with open(self.path, "rb") as handle:
            handle.seek(self.offset)
            values = np.fromfile(handle, dtype=self.dtype, count=self.size)
        if values.size != self.size:
            raise UnreadableLayer(f"{self.path}: the file is truncated")
        return values.reshape(self.shape, order="F" if self.fortran_order else "C")


# The header numpy writes: {'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }
_NPY_HEADER = re.compile(rb"\{'descr': '([<>|=]?[a-zA-Z]\d+)', 'fortran_order': (True|False), "
                         rb"'shape': \(((?:\d+, ?)*\d*)\), \} *\n")
_NPY_MAGIC = b"\x93NUMPY"
_HEAD = 512  # the header of any array of a plain dtype and a few dimensions fits


def read_npy(path):
    """The FileArray of a .npy file, from its header alone."""
    [array] = read_npy_files([path], threads=1)
    if isinstance(array, UnreadableLayer):
        raise array
    return array


def read_npy_files(paths, threads):
    """The FileArray of each .npy file, or the UnreadableLayer that says why
    it cannot be read; the files are opened on several threads."""
    arrays = []
    for path, (head, identity) in zip(paths, _engine.read_heads(list(paths), _HEAD, threads)):
        try:
            if head is None:
                raise UnreadableLayer(f"{path}: {_reason(identity)}")
            arrays.append(_npy_array(path, head, identity))
        except UnreadableLayer as error:
            arrays.append(error)
    return arrays


def _reason(errno_value):
    if errno_value == errno.ENOENT:
        return "no such file"
    if errno_value == errno.EISDIR:
        return "is a folder, not a file"
    return f"cannot be read ({os.strerror(errno_value)})"


def _npy_array(path, head, identity):
    try:
        header = _header_bytes(head)
        parsed = _parse_header(header) if header is not None else None
        if parsed is None:
            parsed = _numpy_parse(path)
    except OSError as error:
        raise UnreadableLayer(f"{path}: cannot be read ({error.strerror or error})") from None
    except (ValueError, TypeError, SyntaxError, EOFError) as error:
        raise UnreadableLayer(f"{path}: not a readable .npy file ({_first_line(error)})") from None
    descr, fortran_order, shape, offset = parsed
    dtype = np.dtype(descr)
    check_numeric(dtype, path)
    if not shape:
        raise UnreadableLayer(f"{path}: holds a single number, not a vector")
    return FileArray(path, offset, dtype, shape, fortran_order, identity)


def _header_bytes(head):
    """The magic, version, length and header dict of a .npy file, or None
    when they do not fit in the bytes read."""
    if len(head) < 10 or head[:6] != _NPY_MAGIC:
        raise ValueError("no .npy magic number")
    major = head[6]
    if major == 1:
        end = 10 + int.from_bytes(head[8:10], "little")
    elif major in (2, 3):
        end = 12 + int.from_bytes(head[8:12], "little")
    else:
        raise ValueError(f"format version {major}.{head[7]} is unknown")
    return head[:end] if end <= len(head) else None


# The dumps of one run tend to share headers (and the two runs' dumps of a
# layer always do): each is parsed once.
@functools.lru_cache(maxsize=4096)
def _parse_header(header):
    match = _NPY_HEADER.fullmatch(header, 12 if header[6] != 1 else 10)
    if match is None:
        return None
    shape = tuple(int(extent) for extent in match.group(3).split(b",") if extent.strip())
    return match.group(1).decode("ascii"), match.group(2) == b"True", shape, len(header)


def _numpy_parse(path):
    """Anything else numpy may have written: numpy's own reader."""
    with open(path, "rb") as handle:
        version = np.lib.format.read_magic(handle)
        if version == (1, 0):
            shape, fortran_order, dtype = np.lib.format.read_array_header_1_0(handle)
        else:
            shape, fortran_order, dtype = np.lib.format.read_array_header_2_0(handle)
        return dtype, fortran_order, shape, handle.tell()


def check_numeric(dtype, path):
    if dtype.kind == "c":
        raise UnreadableLayer(f"{path}: holds complex values ({dtype}), which are not supported")
    if dtype.kind not in "biuf" or dtype.fields is not None or dtype.subdtype is not None:
        raise UnreadableLayer(f"{path}: holds {dtype}, not numbers")


def read_text(path):
    """A one-column text file, one number per line, read whole."""
    from calvora import snr_lib  # brings pandas, which only text files need
    try:
        return ArraySource(snr_lib.load_txt(path))
    except ValueError:
        raise UnreadableLayer(f"{path}: not a one-column file of numbers") from None
    except Exception as error:  # pandas' parser errors have no common base in older releases
        raise UnreadableLayer(f"{path}: cannot be read as a one-column file of numbers ({_first_line(error)})") \
            from None


def read_layer(path):
    """The source of one layer dump, chosen by extension."""
    if path.endswith(".npy"):
        return read_npy(path)
    if not os.path.exists(path):
        raise UnreadableLayer(f"{path}: no such file")
    if os.path.isdir(path):
        raise UnreadableLayer(f"{path}: is a folder, not a file")
    return read_text(path)


def _first_line(error):
    text = str(error).strip().splitlines()
    return text[0] if text else type(error).__name__
