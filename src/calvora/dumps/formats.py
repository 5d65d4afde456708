"""Reading layer dumps, one reader per format, chosen by extension.

Where a format stores an array's values as they are (``.npy``, an
uncompressed ``.npz`` member, ``.bin`` and ``.raw``), the reader only finds
where they are: a :class:`~calvora.dumps.files.FileArray`, which the engine
reads in place, a chunk at a time. The other formats (one-column text,
``.pb`` tensors, ``.safetensors``, compressed ``.npz`` members) are read
into memory, one layer at a time. Whatever is wrong with a file is an
:class:`~calvora.dumps.files.UnreadableLayer` whose message says so in one
line; no reader runs pickle.
"""

import functools
import json

import numpy as np

from calvora.common import extra_hint, first_line
from calvora.dumps.files import (
    UnreadableLayer, check_numeric, checked_file_array, extension, file_identity,
)
from calvora.dumps.npy import read_npy, stored_npy, streamed_npy
from calvora.engine import ArraySource

RAW_DTYPES = ("float16", "float32", "float64", "int8", "uint8", "int16", "int32")

SINGLE_ARRAY_FORMATS = (".npy", ".txt", ".csv", ".pb", ".bin", ".raw")
ARCHIVE_FORMATS = (".npz", ".safetensors")
KNOWN_FORMATS = frozenset(SINGLE_ARRAY_FORMATS + ARCHIVE_FORMATS)


def is_archive(path):
    return extension(path) in ARCHIVE_FORMATS


def known_format(path):
    return extension(path) in KNOWN_FORMATS


# ---- raw binaries -------------------------------------------------------------------------

def read_raw(path, raw_dtype="float32"):
    """A raw file of little-endian values of `raw_dtype`, read in place."""
    dtype = np.dtype(raw_dtype).newbyteorder("<")
    identity = file_identity(path)
    size = identity[2]
    if size % dtype.itemsize:
        raise UnreadableLayer(f"{path}: {size} bytes are not a whole number of {raw_dtype} values "
                              "(see --raw-dtype)")
    return checked_file_array(path, 0, dtype, (size // dtype.itemsize,), False, identity)


# ---- text ------------------------------------------------------------------------------------

def read_text(path):
    """A one-column text file, one number per line, read whole."""
    file_identity(path)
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

def _needs(extra, what):
    return UnreadableLayer(f"{what} needs the {extra} package, which is not installed: {extra_hint(extra)}")


def read_tensor_proto(path):
    """An ONNX TensorProto (.pb), as ONNX test data and runtime dumps store them."""
    try:
        import onnx
        from onnx import numpy_helper
    except ImportError:
        raise _needs("onnx", f"{path}: reading .pb tensors") from None
    file_identity(path)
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
    identity = file_identity(path)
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
            return stored_npy(path, _member_start(path, info), info.file_size, identity, where)
        with zipfile.ZipFile(path) as archive, archive.open(info) as handle:
            return streamed_npy(handle, where)
    except UnreadableLayer:
        raise
    except MemoryError:
        raise UnreadableLayer(f"{where}: too large to read into memory") from None
    except Exception as error:  # zlib, zipfile and numpy's errors share no base class
        raise UnreadableLayer(f"{where}: not a readable array ({first_line(error)})") from None


def _member_start(path, info):
    """Where an uncompressed member's bytes start: after its local header."""
    with open(path, "rb") as handle:
        handle.seek(info.header_offset)
        local = handle.read(30)
    if len(local) != 30 or local[:4] != b"PK\x03\x04":
        raise ValueError("a damaged local header")
    return info.header_offset + 30 + int.from_bytes(local[26:28], "little") + int.from_bytes(local[28:30], "little")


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
