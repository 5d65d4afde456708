"""Reading layer dumps, one reader per format, chosen by extension.

Where a format stores an array's values as they are (``.npy``, an
uncompressed ``.npz`` member, a ``.safetensors`` tensor, ``.bin`` and
``.raw``), the reader only finds where they are: a
:class:`~calvora.dumps.files.FileArray`, which the engine reads in place, a
chunk at a time. The other formats (one-column text, ``.pb`` tensors,
compressed ``.npz`` members) are read into memory, one layer at a time. Whatever is wrong with a file is an
:class:`~calvora.dumps.files.UnreadableLayer` whose message says so in one
line; no reader runs pickle.
"""

import functools
import json
import math
import os
import warnings

import numpy as np

from calvora.common import extra_hint, first_line
from calvora.dumps.files import (
    Bfloat16FileArray, UnreadableLayer, check_numeric, checked_file_array, extension, file_identity, open_dump,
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
    from calvora import snr_lib  # brings pandas, which only text files need
    with open_dump(path) as handle:
        try:
            for block in iter(lambda: handle.read(1 << 20), b""):
                if b"," in block:
                    # The module's loader would take the first column as an
                    # index and silently measure the second.
                    raise UnreadableLayer(f"{path}: has more than one column; one number per line is read")
        except OSError as error:
            raise UnreadableLayer(f"{path}: cannot be read ({error.strerror or error})") from None
        try:
            # The loader opens the file this handle holds, not whatever the
            # name may lead to by now. A value beyond float32 becomes an
            # infinity, which the layer's note counts: numpy's warning of the
            # cast would only repeat it.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                return ArraySource(snr_lib.load_txt(f"/proc/self/fd/{handle.fileno()}"))
        except ValueError:
            raise UnreadableLayer(f"{path}: not a one-column file of numbers") from None
        except Exception as error:  # pandas' parser errors have no common base in older releases
            raise UnreadableLayer(f"{path}: cannot be read as a one-column file of numbers "
                                  f"({first_line(error)})") from None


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
    try:
        with open_dump(path) as handle:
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
        with open_dump(path) as handle, zipfile.ZipFile(handle) as archive:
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
        with open_dump(path) as file, zipfile.ZipFile(file) as archive, archive.open(info) as handle:
            return streamed_npy(handle, where)
    except UnreadableLayer:
        raise
    except MemoryError:
        raise UnreadableLayer(f"{where}: too large to read into memory") from None
    except Exception as error:  # zlib, zipfile and numpy's errors share no base class
        raise UnreadableLayer(f"{where}: not a readable array ({first_line(error)})") from None


def _member_start(path, info):
    """Where an uncompressed member's bytes start: after its local header."""
    with open_dump(path) as handle:
        handle.seek(info.header_offset)
        local = handle.read(30)
    if len(local) != 30 or local[:4] != b"PK\x03\x04":
        raise ValueError("a damaged local header")
    return info.header_offset + 30 + int.from_bytes(local[26:28], "little") + int.from_bytes(local[28:30], "little")


# The element types of .safetensors that numpy holds, little-endian.
_SAFETENSORS_DTYPES = {
    "BOOL": "|b1", "U8": "|u1", "I8": "|i1", "U16": "<u2", "I16": "<i2", "F16": "<f2", "U32": "<u4",
    "I32": "<i4", "F32": "<f4", "U64": "<u8", "I64": "<i8", "F64": "<f8",
    "BF16": "<u2",  # 16-bit words here, widened to float32 as they are read
}
# A header larger than this is no header of tensors.
_SAFETENSORS_HEADER_LIMIT = 100 << 20


def _safetensors_members(path):
    """The tensors of a .safetensors file, each read in place where its
    header says its values lie (little-endian, C order), never mapped by a
    package of its own and never through pickle."""
    identity = file_identity(path)
    header, start = _safetensors_header(path, identity[2])
    members = []
    for key, entry in header.items():
        if key == "__metadata__":
            continue
        size = _safetensors_extent(entry)
        members.append(Member(key, functools.partial(_safetensors_tensor, path, key, entry, start, identity), size))
    return members


def _safetensors_header(path, file_size):
    """The header of a .safetensors file, and where its values start."""
    try:
        with open_dump(path) as handle:
            prefix = handle.read(8)
            length = int.from_bytes(prefix, "little")
            if len(prefix) < 8 or length > min(_SAFETENSORS_HEADER_LIMIT, file_size - 8):
                raise ValueError("no header of tensors" if len(prefix) < 8 else f"a header of {length} bytes")
            header = json.loads(handle.read(length).decode("utf-8"))
    except OSError as error:
        raise UnreadableLayer(f"{path}: cannot be read ({error.strerror or error})") from None
    except RecursionError:
        raise UnreadableLayer(f"{path}: not a readable .safetensors file (its header nests too deep)") from None
    except ValueError as error:  # the JSON and UTF-8 decoders' errors too
        raise UnreadableLayer(f"{path}: not a readable .safetensors file ({first_line(error)})") from None
    if not isinstance(header, dict):
        raise UnreadableLayer(f"{path}: not a readable .safetensors file (its header is no object)")
    return header, 8 + length


def _safetensors_offsets(entry):
    """The [begin, end) of a header entry's values, None where it gives none."""
    offsets = entry.get("data_offsets") if isinstance(entry, dict) else None
    if isinstance(offsets, list) and len(offsets) == 2 and all(type(o) is int for o in offsets) \
            and 0 <= offsets[0] <= offsets[1]:
        return offsets
    return None


def _safetensors_extent(entry):
    """The bytes a header entry says its tensor takes, 0 where it cannot tell."""
    offsets = _safetensors_offsets(entry)
    return 0 if offsets is None else offsets[1] - offsets[0]


def _safetensors_tensor(path, key, entry, start, identity):
    where = f"{path}/{key}"
    file_identity(path)  # still a regular file: what was put in its place since the walk is skipped
    if not isinstance(entry, dict):
        raise UnreadableLayer(f"{where}: its header entry is no object")
    kind, shape, offsets = entry.get("dtype"), entry.get("shape"), _safetensors_offsets(entry)
    if not isinstance(kind, str) or kind not in _SAFETENSORS_DTYPES:
        raise UnreadableLayer(f"{where}: holds {kind!r} values, which numpy cannot hold" if isinstance(kind, str)
                              else f"{where}: its header gives no dtype")
    if not isinstance(shape, list) or not all(type(d) is int and d >= 0 for d in shape):
        raise UnreadableLayer(f"{where}: its header gives no shape")
    if offsets is None:
        raise UnreadableLayer(f"{where}: its header gives no data_offsets")
    dtype = np.dtype(_SAFETENSORS_DTYPES[kind])
    shape = tuple(shape) or (1,)  # a scalar is a layer of one value
    needed = math.prod(shape) * dtype.itemsize
    if offsets[1] - offsets[0] != needed:
        raise UnreadableLayer(f"{where}: its data_offsets span {offsets[1] - offsets[0]} bytes, its shape needs "
                              f"{needed}")
    array = checked_file_array(where, start + offsets[0], dtype, shape, False, identity)
    if kind == "BF16":
        return Bfloat16FileArray(path, array.offset, shape, identity)
    array.path = path
    return array


# ---- one file ---------------------------------------------------------------------------------------

def read_layer(path, raw_dtype="float32"):
    """The source of a single-array dump, chosen by extension (any other
    extension is read as one-column text): a file, an archive member named
    `FILE.npz:KEY` (or `FILE.safetensors:KEY`), or an archive of one array."""
    archive, key = archive_member_name(path)
    if archive is not None:
        return _archive_member(archive, key)
    suffix = extension(path)
    if suffix == ".npy":
        return read_npy(path)
    if suffix in (".bin", ".raw"):
        return read_raw(path, raw_dtype)
    if suffix == ".pb":
        return read_tensor_proto(path)
    return read_text(path)


_FORMS = "a file of one array, FILE.npz:KEY (or FILE.safetensors:KEY) for an archive member, or an archive of one"


def archive_member_name(path):
    """(archive, key) for `FILE.npz:KEY`, (archive, None) for an archive
    named alone, else (None, None). A file that exists under the whole name
    is that file."""
    if is_archive(path):
        return path, None
    lowered = path.lower()
    for suffix in ARCHIVE_FORMATS:
        at = lowered.find(suffix + ":")
        if at > 0 and not os.path.exists(path):
            return path[:at + len(suffix)], path[at + len(suffix) + 1:]
    return None, None


def _archive_member(archive, key):
    members = archive_members(archive)
    if key is None:
        if len(members) != 1:
            keys = ", ".join(member.key for member in members[:8]) + (", ..." if len(members) > 8 else "")
            raise UnreadableLayer(f"{archive}: holds {len(members)} arrays ({keys}): name one as {archive}:KEY, or "
                                  "give two archives to compare them key by key")
        return members[0].read()
    found = [member for member in members if member.key == key]
    if not found:
        raise UnreadableLayer(f"{archive}: holds no array {key!r}; a dump is {_FORMS}")
    return found[0].read()
