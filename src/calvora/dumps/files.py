"""What every reader of dumps shares: the error of a layer that cannot be
read, the test that an array holds numbers, and arrays that lie in files."""

import errno
import math
import os
import stat

import numpy as np


class UnreadableLayer(Exception):
    """A file that cannot be read as a layer; the message says why, in one line."""


class NotAFile(UnreadableLayer):
    """What lies under a dump's name is no regular file (a named pipe put
    there since the folder was walked, say): it is skipped, never read."""

    def __init__(self, path, kind):
        super().__init__(f"{path}: is a {kind}, not a file")
        self.kind = kind


_KINDS = ((stat.S_ISFIFO, "named pipe"), (stat.S_ISSOCK, "socket"), (stat.S_ISCHR, "device"),
          (stat.S_ISBLK, "device"), (stat.S_ISDIR, "folder"))


def kind_of(mode):
    """What a file of `mode` is, in a word or two: 'file', 'folder', 'named pipe', ..."""
    if stat.S_ISREG(mode):
        return "file"
    return next((name for test, name in _KINDS if test(mode)), "special file")


def open_dump(path):
    """A dump opened for reading that never blocks: opened non-blocking,
    then refused (NotAFile) unless it is a regular file, on which
    O_NONBLOCK does nothing."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise UnreadableLayer(f"{path}: {reason(error.errno)}") from None
    try:
        kind = kind_of(os.fstat(descriptor).st_mode)
        if kind != "file":
            raise NotAFile(path, kind)
        return os.fdopen(descriptor, "rb")
    except BaseException:
        os.close(descriptor)
        raise


def extension(path):
    return os.path.splitext(path)[1].lower()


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
        try:
            with open_dump(self.path) as handle:
                handle.seek(self.offset)
                values = np.fromfile(handle, dtype=self.dtype, count=self.size)
        except MemoryError:
            raise UnreadableLayer(f"{self.path}: too large to read into memory") from None
        if values.size != self.size:
            raise UnreadableLayer(f"{self.path}: shrank while it was being read")
        return values.reshape(self.shape, order="F" if self.fortran_order else "C")


class Bfloat16FileArray(FileArray):
    """bfloat16 values in a file, as checkpoints often store them. numpy has
    no such dtype: here they are 16-bit words; the engine widens them to
    float32 as it reads (exactly: the bits become the high half), and so
    does `load`."""

    def __init__(self, path, offset, shape, identity):
        super().__init__(path, offset, "<u2", shape, False, identity)

    def spec(self):
        kind, path, offset, _, *rest = super().spec()
        return (kind, path, offset, "<bfloat16", *rest)

    def load(self):
        return (super().load().astype("<u4") << 16).view("<f4")


def check_numeric(dtype, path):
    if dtype.kind == "c":
        raise UnreadableLayer(f"{path}: holds complex values ({dtype}), which are not supported")
    if dtype.kind not in "biuf" or dtype.fields is not None or dtype.subdtype is not None:
        raise UnreadableLayer(f"{path}: holds {dtype}, not numbers")


# The most dimensions an array of numpy has.
MAX_DIMENSIONS = 32


def check_layer(dtype, shape, path):
    """That an array of `dtype` and `shape` is a layer: numbers, not a
    scalar, in no more dimensions than numpy holds."""
    check_numeric(dtype, path)
    if not shape:
        raise UnreadableLayer(f"{path}: holds a single number, not a vector")
    if len(shape) > MAX_DIMENSIONS:
        raise UnreadableLayer(f"{path}: has {len(shape)} dimensions, more than numpy's {MAX_DIMENSIONS}")


def checked_file_array(path, offset, dtype, shape, fortran_order, identity):
    """The FileArray of a layer whose header has been read, once its dtype,
    shape and extent in the file are known to make sense."""
    check_layer(dtype, shape, path)
    array = FileArray(path, offset, dtype, shape, fortran_order, identity)
    if offset + array.nbytes > identity[2]:
        raise UnreadableLayer(f"{path}: holds {identity[2]} bytes, its array needs {offset + array.nbytes} "
                              "(the file is truncated)")
    return array


def reason(errno_value):
    """What a failed open or stat means for a dump, in a few words."""
    if errno_value == errno.ENOENT:
        return "no such file"
    if errno_value == errno.EISDIR:
        return "is a folder, not a file"
    return f"cannot be read ({os.strerror(errno_value)})"


def file_identity(path):
    """(device, inode, size, modification time) of a file, as FileArray
    keeps it; NotAFile for a folder or anything else that is no file."""
    try:
        status = os.stat(path)
    except OSError as error:
        raise UnreadableLayer(f"{path}: {reason(error.errno)}") from None
    kind = kind_of(status.st_mode)
    if kind != "file":
        raise NotAFile(path, kind)
    return (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns)


def not_a_file(path):
    """The NotAFile of a path that the engine found to be no regular file
    (without saying what it is, which a stat, that never blocks, tells)."""
    try:
        return NotAFile(path, kind_of(os.stat(path).st_mode))
    except OSError:
        return NotAFile(path, "special file")
