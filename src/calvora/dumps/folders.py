"""The layers of a run: every dump in a folder (walked recursively) or every
array in an archive, by layer name.

In a folder, a layer's name is its file's path relative to the folder,
without extension, with / between parts; an archive inside the folder gives
one layer per array, FILE/KEY. Files of no known format are skipped and
named in one note; named pipes, sockets and devices are skipped, and never
opened, so that nothing blocks; a symbolic link is followed once, one that
leads back into a folder being walked is reported, not followed, and one to
a folder that the walk reaches by its own name too is left for that name.
"""

import operator
import os
import stat

from calvora.dumps import formats
from calvora.dumps.files import UnreadableLayer, extension


class Entry:
    """One layer of a run: how to read it."""

    __slots__ = ("path", "member", "size", "is_npy")

    def __init__(self, path, member=None, size=0):
        self.path, self.member, self.size = path, member, size
        self.is_npy = member is None and extension(path) == ".npy"

    def read(self, raw_dtype="float32"):
        if self.member is not None:
            return self.member.read()
        return formats.read_layer(self.path, raw_dtype)


class Run:
    """What a folder or an archive holds: entries and errors by layer name,
    and notes about what was skipped."""

    def __init__(self):
        self.entries = {}
        self.errors = {}
        self.notes = []
        self._claimed = {}  # layer name -> the files that give it

    def add(self, name, entry_or_error, source_name):
        files = self._claimed.get(name)
        if files is None:
            self._claimed[name] = [source_name]
        else:
            files.append(source_name)
            self.entries.pop(name, None)
            self.errors[name] = UnreadableLayer(f"{len(files)} files give this layer name: {', '.join(files)}")
            return
        if isinstance(entry_or_error, UnreadableLayer):
            self.errors[name] = entry_or_error
        else:
            self.entries[name] = entry_or_error

    def names(self):
        return set(self.entries) | set(self.errors)


def read_run(root):
    """The layers of a folder, or of an archive file."""
    if os.path.isdir(root):
        return _walk_folder(root)
    run = Run()
    if not os.path.exists(root):
        raise UnreadableLayer(f"{root}: no such file or folder")
    if not formats.is_archive(root):
        raise UnreadableLayer(f"{root}: neither a folder nor an archive (.npz, .safetensors)")
    for member in formats.archive_members(root):
        run.add(member.key, Entry(root, member, member.size), member.key)
    return run


_NAME = operator.attrgetter("name")
_SPECIAL = ((stat.S_ISFIFO, "named pipe"), (stat.S_ISSOCK, "socket"), (stat.S_ISCHR, "device"),
            (stat.S_ISBLK, "device"))


def _walk_folder(root):
    run = Run()
    unknown, special = [], []
    visited = set()

    def walk(folder, prefix, ancestors):
        try:
            with os.scandir(folder) as scan:
                found = sorted(scan, key=_NAME)
        except OSError as error:
            run.notes.append(f"{folder}: cannot be listed ({error.strerror or error}), not compared")
            return
        for item in found:
            relative = prefix + item.name
            try:
                kind, status = _kind_of(item)
            except OSError:
                if formats.known_format(item.name):
                    run.add(_layer_name(relative), UnreadableLayer(f"{item.path}: a broken symbolic link"), relative)
                continue
            if kind == "folder":
                identity = (status.st_dev, status.st_ino)
                if identity in ancestors:
                    run.notes.append(f"{item.path}: a symbolic link back into a folder being compared, not followed")
                elif item.is_symlink() and _inside(os.path.realpath(item.path), real_root):
                    # The walk reaches that folder by its own name too: its
                    # layers are named after its real path, whatever the order.
                    real = os.path.relpath(os.path.realpath(item.path), real_root).replace(os.sep, "/")
                    run.notes.append(f"{item.path}: a symbolic link to {real}, compared under that name")
                elif identity in visited:
                    run.notes.append(f"{item.path}: a folder already compared under another name, not followed "
                                     "again")
                else:
                    visited.add(identity)
                    walk(item.path, relative + "/", ancestors | {identity})
                continue
            suffix = extension(item.name)
            if kind != "file":
                special.append(f"{relative} ({kind})")
            elif suffix not in formats.KNOWN_FORMATS:
                unknown.append(relative)
            elif suffix in formats.ARCHIVE_FORMATS:
                _add_archive(run, item.path, relative)
            elif suffix == ".npy":
                run.add(_layer_name(relative), Entry(item.path), relative)  # its header gives its size
            else:
                run.add(_layer_name(relative), Entry(item.path, size=_size(item, status)), relative)

    top = os.stat(root)
    real_root = os.path.realpath(root)
    visited.add((top.st_dev, top.st_ino))
    walk(root, "", frozenset(visited))
    if special:
        run.notes.append(f"skipped in {root}, never opened: {', '.join(special)}")
    if unknown:
        run.notes.append(f"skipped in {root}, of no known format: {', '.join(unknown)}")
    return run


def _size(item, status):
    """The size of a plain file, for the progress bar."""
    try:
        return (status or item.stat()).st_size
    except OSError:
        return 0


def _inside(path, folder):
    return os.path.commonpath([path, folder]) == folder


def _kind_of(item):
    """'folder', 'file' or the kind of a special file, and the status of a
    folder or of what a symbolic link leads to (for the rest, scandir's file
    type is enough, and saves a system call per dump)."""
    if item.is_file(follow_symlinks=False):  # not a link: a plain file
        return "file", None
    if not item.is_symlink() and item.is_dir(follow_symlinks=False):
        return "folder", item.stat(follow_symlinks=False)
    status = os.stat(item.path)  # follows the link; a broken one raises
    if stat.S_ISDIR(status.st_mode):
        return "folder", status
    if stat.S_ISREG(status.st_mode):
        return "file", status
    return next((name for test, name in _SPECIAL if test(status.st_mode)), "special file"), status


def _layer_name(relative):
    return os.path.splitext(relative)[0]


def _add_archive(run, path, relative):
    prefix = _layer_name(relative)
    try:
        members = formats.archive_members(path)
    except UnreadableLayer as error:
        run.add(prefix, error, relative)
        return
    for member in members:
        name = f"{prefix}/{member.key}"
        run.add(name, Entry(path, member, member.size), f"{relative}:{member.key}")
