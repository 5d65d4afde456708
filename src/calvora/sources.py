"""Reading layer dumps, one reader per format, chosen by extension.

Where a format stores an array's values as they are (``.npy``, an
uncompressed ``.npz`` member, ``.bin`` and ``.raw``), the reader only finds
where they are: a :class:`FileArray`, which the engine reads in place, a
chunk at a time. The other formats (one-column text, ``.pb`` tensors,
``.safetensors``, compressed ``.npz`` members) are read into memory, one
layer at a time. Whatever is wrong with a file is an :class:`UnreadableLayer`
whose message says so in one line; no reader runs pickle.
"""

import errno
import functools
import json
import math
import os
import re
import stat

import numpy as np

from calvora import _engine
from calvora.capture import EXTRA_HINT, first_line
from calvora.engine import ArraySource

RAW_DTYPES = ("float16", "float32", "float64", "int8", "uint8", "int16", "int32")

SINGLE_ARRAY_FORMATS = (".npy", ".txt", ".csv", ".pb", ".bin", ".raw")
ARCHIVE_FORMATS = (".npz", ".safetensors")
KNOWN_FORMATS = frozenset(SINGLE_ARRAY_FORMATS + ARCHIVE_FORMATS)


class UnreadableLayer(Exception):
    """A file that cannot be read as a layer; the message says why, in one line."""


def extension(path):
    return os.path.splitext(path)[1].lower()


def is_archive(path):
    return extension(path) in ARCHIVE_FORMATS


def known_format(path):
    return extension(path) in KNOWN_FORMATS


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
            with open(self.path, "rb") as handle:
                handle.seek(self.offset)
                values = np.fromfile(handle, dtype=self.dtype, count=self.size)
        except MemoryError:
            raise UnreadableLayer(f"{self.path}: too large to read into memory") from None
        if values.size != self.size:
            raise UnreadableLayer(f"{self.path}: shrank while it was being read")
        return values.reshape(self.shape, order="F" if self.fortran_order else "C")


def check_numeric(dtype, path):
    if dtype.kind == "c":
        raise UnreadableLayer(f"{path}: holds complex values ({dtype}), which are not supported")
    if dtype.kind not in "biuf" or dtype.fields is not None or dtype.subdtype is not None:
        raise UnreadableLayer(f"{path}: holds {dtype}, not numbers")


def _checked_file_array(path, offset, dtype, shape, fortran_order, identity):
    check_numeric(dtype, path)
    if not shape:
        raise UnreadableLayer(f"{path}: holds a single number, not a vector")
    array = FileArray(path, offset, dtype, shape, fortran_order, identity)
    if offset + array.nbytes > identity[2]:
        raise UnreadableLayer(f"{path}: holds {identity[2]} bytes, its array needs {offset + array.nbytes} "
                              "(the file is truncated)")
    return array


def _reason(errno_value):
    if errno_value == errno.ENOENT:
        return "no such file"
    if errno_value == errno.EISDIR:
        return "is a folder, not a file"
    return f"cannot be read ({os.strerror(errno_value)})"


# ---- .npy -------------------------------------------------------------------------------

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
    for path, found in zip(paths, _engine.read_npy_headers(list(paths), threads)):
        try:
            if found[0] is None:
                raise UnreadableLayer(f"{path}: {_reason(found[1])}")
            if len(found) == 2:  # not as numpy writes it: numpy's own reader decides
                arrays.append(_npy_array(path, *found, 0))
            else:
                descr, fortran_order, shape, offset, identity = found
                arrays.append(_checked_file_array(path, offset, _dtype(descr, path), shape, fortran_order, identity))
        except UnreadableLayer as error:
            arrays.append(error)
    return arrays


@functools.lru_cache(maxsize=64)
def _known_dtype(descr):
    return np.dtype(descr)


def _dtype(descr, path):
    try:
        return _known_dtype(descr)
    except TypeError as error:
        raise UnreadableLayer(f"{path}: not a readable .npy file ({first_line(error)})") from None


def _npy_array(path, head, identity, start, name=None):
    """The array of the .npy bytes `head` that begin at byte `start` of the
    file `path`; `name` (the path by default) is what messages call it."""
    name = name or path
    try:
        header = _header_bytes(head)
        parsed = _parse_header(header) if header is not None else None
        if parsed is None:
            parsed = _numpy_parse(path, start)
        dtype, fortran_order, shape, offset = parsed  # both parsers give an np.dtype
    except OSError as error:
        raise UnreadableLayer(f"{name}: cannot be read ({error.strerror or error})") from None
    except Exception as error:  # numpy's header parser raises tokenize's, ast's and its own errors
        raise UnreadableLayer(f"{name}: not a readable .npy file ({first_line(error)})") from None
    array = _checked_file_array(name, start + offset, dtype, shape, fortran_order, identity)
    array.path = path
    return array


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
    return np.dtype(match.group(1).decode("ascii")), match.group(2) == b"True", shape, len(header)


def _numpy_parse(path, start):
    """Anything else numpy may have written: numpy's own header reader
    (a Python literal, read without running any code)."""
    with open(path, "rb") as handle:
        handle.seek(start)
        version = np.lib.format.read_magic(handle)
        if version == (1, 0):
            shape, fortran_order, dtype = np.lib.format.read_array_header_1_0(handle)
        else:
            shape, fortran_order, dtype = np.lib.format.read_array_header_2_0(handle)
        return dtype, fortran_order, shape, handle.tell() - start


def _identity(path):
    try:
        status = os.stat(path)
    except OSError as error:
        raise UnreadableLayer(f"{path}: {_reason(error.errno)}") from None
    if stat.S_ISDIR(status.st_mode):
        raise UnreadableLayer(f"{path}: is a folder, not a file")
    return (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns)


# ---- raw binaries -------------------------------------------------------------------------

def read_raw(path, raw_dtype="float32"):
    """A raw file of little-endian values of `raw_dtype`, read in place."""
    dtype = np.dtype(raw_dtype).newbyteorder("<")
    identity = _identity(path)
    size = identity[2]
    if size % dtype.itemsize:
        raise UnreadableLayer(f"{path}: {size} bytes are not a whole number of {raw_dtype} values "
                              "(see --raw-dtype)")
    return _checked_file_array(path, 0, dtype, (size // dtype.itemsize,), False, identity)


# ---- text ------------------------------------------------------------------------------------

def read_text(path):
    """A one-column text file, one number per line, read whole."""
    _identity(path)
    try:
        with open(path, "rb") as handle:
            for block in iter(lambda: handle.read(1 << 20), b""):
                if b"," in block:
                    # The module's loader would take the first column as an
                    # index and silently measure the second.
                    raise UnreadableLayer(f"{path}: has more than one column; one number per line is read")
    except OSError as error:
        raise UnreadableLayer(f"{path}: cannot be read ({error.strerror or error})") from None
    from calvora import snr_lib  # brings pandas, which only text files need
    try:
        return ArraySource(snr_lib.load_txt(path))
    except ValueError:
        raise UnreadableLayer(f"{path}: not a one-column file of numbers") from None
    except Exception as error:  # pandas' parser errors have no common base in older releases
        raise UnreadableLayer(f"{path}: cannot be read as a one-column file of numbers ({first_line(error)})") \
            from None


# ---- ONNX tensors ------------------------------------------------------------------------------

EXTRA_HINTS = {
    "onnx": EXTRA_HINT,
    "safetensors": "pip install 'calvora[safetensors]' (or pip install '.[safetensors]' in a clone)",
}


def _needs(extra, what):
    return UnreadableLayer(f"{what} needs the {extra} package, which is not installed: {EXTRA_HINTS[extra]}")


def read_tensor_proto(path):
    """An ONNX TensorProto (.pb), as ONNX test data and runtime dumps store them."""
    try:
        import onnx
        from onnx import numpy_helper
    except ImportError:
        raise _needs("onnx", f"{path}: reading .pb tensors") from None
    _identity(path)
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        raise UnreadableLayer(f"{path}: cannot be read ({error.strerror or error})") from None
    tensor = onnx.TensorProto()
    try:
        tensor.ParseFromString(data)
        if tensor.data_type == onnx.TensorProto.UNDEFINED:
            raise ValueError("no element type")
        if tensor.data_location == onnx.TensorProto.EXTERNAL:
            raise ValueError("its values are in an external file")
        array = numpy_helper.to_array(tensor)
    except Exception as error:  # protobuf's and onnx's errors share no base class
        raise UnreadableLayer(f"{path}: not an ONNX tensor ({first_line(error)})") from None
    check_numeric(array.dtype, path)
    if array.ndim == 0:
        array = array.reshape(1)
    return ArraySource(np.asarray(array))


# ---- archives: .npz and .safetensors ---------------------------------------------------------------

class Member:
    """One array of an archive, read when asked for."""

    def __init__(self, key, read, size=0):
        self.key, self._read, self.size = key, read, size

    def read(self):
        return self._read()


def archive_members(path):
    """The members of an archive, in archive order."""
    if extension(path) == ".npz":
        return _npz_members(path)
    return _safetensors_members(path)


def _npz_members(path):
    import zipfile  # only archives need it
    identity = _identity(path)
    try:
        with zipfile.ZipFile(path) as archive:
            infos = archive.infolist()
    except (zipfile.BadZipFile, OSError, ValueError, EOFError, NotImplementedError) as error:
        raise UnreadableLayer(f"{path}: not a readable .npz archive ({first_line(error)})") from None
    members = []
    for info in infos:
        if not info.filename or info.filename.endswith("/"):
            continue
        key = info.filename[:-4] if info.filename.endswith(".npy") else info.filename
        members.append(Member(key, functools.partial(_npz_member, path, info, identity), info.file_size))
    return members


def _npz_member(path, info, identity):
    import zipfile
    where = f"{path}/{info.filename}"
    if info.flag_bits & 0x1:
        raise UnreadableLayer(f"{where}: is encrypted")
    try:
        if info.compress_type == zipfile.ZIP_STORED:
            return _stored_member(path, info, identity)
        with zipfile.ZipFile(path) as archive, archive.open(info) as handle:
            array = np.lib.format.read_array(handle, allow_pickle=False)
    except UnreadableLayer:
        raise
    except MemoryError:
        raise UnreadableLayer(f"{where}: too large to read into memory") from None
    except Exception as error:  # zlib, zipfile and numpy's errors share no base class
        raise UnreadableLayer(f"{where}: not a readable array ({first_line(error)})") from None
    check_numeric(array.dtype, where)
    if array.ndim == 0:
        raise UnreadableLayer(f"{where}: holds a single number, not a vector")
    return ArraySource(array)


def _stored_member(path, info, identity):
    """An uncompressed member: its .npy bytes lie in the archive as they are."""
    with open(path, "rb") as handle:
        handle.seek(info.header_offset)
        local = handle.read(30)
        if len(local) != 30 or local[:4] != b"PK\x03\x04":
            raise ValueError("a damaged local header")
        start = info.header_offset + 30 + int.from_bytes(local[26:28], "little") + int.from_bytes(local[28:30], "little")
        handle.seek(start)
        head = handle.read(min(_HEAD, info.file_size))
    array = _npy_array(path, head, identity, start, name=f"{path}/{info.filename}")
    if array.offset + array.nbytes > start + info.file_size:
        raise UnreadableLayer(f"{path}/{info.filename}: its array runs past the end of its member")
    return array


def _safetensors_members(path):
    try:
        import safetensors.numpy  # noqa: F401
    except ImportError:
        raise _needs("safetensors", f"{path}: reading .safetensors") from None
    archive = _SafetensorsArchive(path)
    return [Member(key, functools.partial(archive.take, key), size) for key, size in archive.keys()]


class _SafetensorsArchive:
    """A .safetensors file, read from bytes in memory rather than mapped (the
    package maps files, and a mapped file that shrinks would end the
    process): the header lists the keys; the first member asked for reads
    the file and the package's numpy interface parses it; each member then
    takes its array, so that the memory goes as they are compared."""

    def __init__(self, path):
        self.path = path
        self.arrays = None
        self.error = None
        try:
            with open(path, "rb") as handle:
                length = int.from_bytes(handle.read(8), "little")
                if length > (100 << 20):
                    raise ValueError("a header of more than 100 MiB")
                header = json.loads(handle.read(length)) if length else None
        except OSError as error:
            raise UnreadableLayer(f"{path}: cannot be read ({error.strerror or error})") from None
        except ValueError as error:
            raise UnreadableLayer(f"{path}: not a readable .safetensors file ({first_line(error)})") from None
        if not isinstance(header, dict):
            raise UnreadableLayer(f"{path}: not a readable .safetensors file (no header)")
        self.header = {key: value for key, value in header.items() if key != "__metadata__"}

    def keys(self):
        def size(entry):
            offsets = entry.get("data_offsets") if isinstance(entry, dict) else None
            return offsets[1] - offsets[0] if isinstance(offsets, list) and len(offsets) == 2 and \
                all(isinstance(o, int) for o in offsets) else 0
        return [(key, size(entry)) for key, entry in self.header.items()]

    def take(self, key):
        where = f"{self.path}/{key}"
        if self.arrays is None and self.error is None:
            from safetensors.numpy import load
            try:
                with open(self.path, "rb") as handle:
                    self.arrays = load(handle.read())
            except MemoryError:
                self.error = "too large to read into memory"
            except Exception as error:  # safetensors' errors share no base class with Python's
                self.error = f"cannot be read ({first_line(error)})"
        if self.error is not None:
            raise UnreadableLayer(f"{where}: {self.error}")
        array = self.arrays.pop(key, None)
        if array is None:
            raise UnreadableLayer(f"{where}: not in the file")
        check_numeric(array.dtype, where)
        return ArraySource(array.reshape(1) if array.ndim == 0 else array)


# ---- one file ---------------------------------------------------------------------------------------

def read_layer(path, raw_dtype="float32"):
    """The source of a single-array dump, chosen by extension (any other
    extension is read as one-column text)."""
    suffix = extension(path)
    if suffix == ".npy":
        return read_npy(path)
    if suffix in (".bin", ".raw"):
        return read_raw(path, raw_dtype)
    if suffix == ".pb":
        return read_tensor_proto(path)
    return read_text(path)
