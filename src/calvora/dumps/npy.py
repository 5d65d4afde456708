"""The .npy format: a header (parsed by the engine's one parser of it,
``calvora.engine.parse_npy_header``) and the values after it, as they lie. A .npy
file and an uncompressed .npz member are read in place; a compressed member
is read into memory."""

import errno
import functools

import numpy as np

from calvora.common import first_line
from calvora.dumps.files import UnreadableLayer, check_layer, checked_file_array, not_a_file, open_dump, reason
from calvora.engine import ArraySource, parse_npy_header, read_npy_headers

# What a header needs at most in the first read of a member: numpy writes a
# few hundred bytes; a longer header is read again, as far as it goes.
_HEAD = 512
# The magic string, version and length of the first format version: what
# a stream is read for first, before the header says how long it is.
_PREFIX = 10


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
    for path, found in zip(paths, read_npy_headers(list(paths), threads)):
        try:
            if found[0] is None:
                # The engine never opens what is no regular file for reading.
                raise not_a_file(path) if found[1] in (errno.ESPIPE, errno.EISDIR) else \
                    UnreadableLayer(f"{path}: {reason(found[1])}")
            if len(found) == 2:
                raise UnreadableLayer(f"{path}: not a readable .npy file ({found[0]})")
            descr, fortran_order, shape, offset, identity = found
            arrays.append(checked_file_array(path, offset, _dtype(descr, path), shape, fortran_order, identity))
        except UnreadableLayer as error:
            arrays.append(error)
    return arrays


@functools.lru_cache(maxsize=64)
def _known_dtype(descr):
    return np.dtype(descr)


def _dtype(descr, name):
    try:
        return _known_dtype(descr)
    except (TypeError, ValueError) as error:  # numpy's words for a descr it cannot read
        raise UnreadableLayer(f"{name}: not a readable .npy file ({first_line(error)})") from None


def _header(read, name, first=_HEAD):
    """The header of .npy bytes that `read(count)` gives from their start,
    `first` bytes read at once and the rest as the header says it needs:
    (dtype, fortran_order, shape, length of the header)."""
    head = read(first)
    try:
        parsed = parse_npy_header(head)
        while isinstance(parsed, int) and parsed > len(head):
            more = read(parsed - len(head))
            if not more:
                break
            head += more
            parsed = parse_npy_header(head)
    except ValueError as error:
        raise UnreadableLayer(f"{name}: not a readable .npy file ({error})") from None
    if isinstance(parsed, int):
        raise UnreadableLayer(f"{name}: not a readable .npy file (the member ends inside its header)")
    descr, fortran_order, shape, length = parsed
    return _dtype(descr, name), fortran_order, shape, length


def stored_npy(path, start, length, identity, name):
    """The FileArray of the .npy bytes that lie at [start, start + length)
    of the file `path` (an uncompressed archive member); `name` is what
    messages call it."""
    end = start + length
    try:
        with open_dump(path) as handle:
            handle.seek(start)
            dtype, fortran_order, shape, offset = _header(lambda count: handle.read(max(0, min(count, end - handle.tell()))),
                                                          name)
    except OSError as error:
        raise UnreadableLayer(f"{name}: cannot be read ({error.strerror or error})") from None
    array = checked_file_array(name, start + offset, dtype, shape, fortran_order, identity)
    array.path = path
    if offset + array.nbytes > length:
        raise UnreadableLayer(f"{name}: its array runs past the end of its member")
    return array


# A compressed member is decompressed into its array this many bytes at a
# time, so that no second copy of the whole array is ever made.
_CHUNK = 16 << 20


def streamed_npy(handle, name):
    """The array of the .npy bytes that the file object `handle` gives (a
    compressed archive member), read into memory."""
    # Only the header's own bytes are taken from the stream: the values follow.
    dtype, fortran_order, shape, _ = _header(handle.read, name, first=_PREFIX)
    check_layer(dtype, shape, name)
    values = np.empty(shape, dtype=dtype, order="F" if fortran_order else "C")
    view = memoryview(values.reshape(-1, order="A")).cast("B")
    done = 0
    while done < len(view):
        got = handle.readinto(view[done:done + _CHUNK])
        if not got:
            raise UnreadableLayer(f"{name}: holds {done} bytes of values, its array needs {len(view)}")
        done += got
    return ArraySource(values)
