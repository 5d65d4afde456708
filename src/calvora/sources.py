"""Reading layer dumps: where each array's values are, without reading them.

A ``.npy`` file becomes a :class:`FileArray`, the place of its array in the
file, which the engine maps and reads itself, a chunk at a time; a
one-column text file is read whole (by :func:`calvora.snr_lib.load_txt`).
"""

import os
import re

import numpy as np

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
        return int(np.prod(self.shape, dtype=np.int64))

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


def file_identity(status):
    return (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns)


# The header numpy writes: {'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }
_NPY_HEADER = re.compile(rb"\{'descr': '([<>|=]?[a-zA-Z]\d+)', 'fortran_order': (True|False), "
                         rb"'shape': \(((?:\d+, ?)*\d*)\), \} *\n")
_NPY_MAGIC = b"\x93NUMPY"
_HEAD = 4096


def read_npy(path):
    """The FileArray of a .npy file, from its header alone."""
    try:
        with open(path, "rb") as handle:
            head = handle.read(_HEAD)
            identity = file_identity(os.fstat(handle.fileno()))
            descr, fortran_order, shape, offset = _npy_header(handle, head)
    except OSError as error:
        raise UnreadableLayer(f"{path}: cannot be read ({error.strerror or error})") from None
    except (ValueError, TypeError, SyntaxError, EOFError) as error:
        raise UnreadableLayer(f"{path}: not a readable .npy file ({_first_line(error)})") from None
    dtype = np.dtype(descr)
    check_numeric(dtype, path)
    if not shape:
        raise UnreadableLayer(f"{path}: holds a single number, not a vector")
    return FileArray(path, offset, dtype, shape, fortran_order, identity)


def _npy_header(handle, head):
    if head[:6] != _NPY_MAGIC or len(head) < 10:
        raise ValueError("no .npy magic number")
    major = head[6]
    if major == 1:
        length, start = int.from_bytes(head[8:10], "little"), 10
    elif major in (2, 3):
        length, start = int.from_bytes(head[8:12], "little"), 12
    else:
        raise ValueError(f"format version {major}.{head[7]} is unknown")
    match = _NPY_HEADER.fullmatch(head, start, start + length) if start + length <= len(head) else None
    if match is not None:
        descr = match.group(1).decode("ascii")
        shape = tuple(int(extent) for extent in match.group(3).split(b",") if extent.strip())
        return descr, match.group(2) == b"True", shape, start + length
    # Anything else numpy may have written: numpy's own reader.
    handle.seek(0)
    version = np.lib.format.read_magic(handle)
    if version == (1, 0):
        shape, fortran_order, dtype = np.lib.format.read_array_header_1_0(handle)
    else:
        shape, fortran_order, dtype = np.lib.format.read_array_header_2_0(handle)
    return dtype.str if dtype.fields is None and dtype.subdtype is None else dtype, fortran_order, shape, handle.tell()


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
    if not os.path.exists(path):
        raise UnreadableLayer(f"{path}: no such file")
    if os.path.isdir(path):
        raise UnreadableLayer(f"{path}: is a folder, not a file")
    if path.endswith(".npy"):
        return read_npy(path)
    return read_text(path)


def _first_line(error):
    text = str(error).strip().splitlines()
    return text[0] if text else type(error).__name__
