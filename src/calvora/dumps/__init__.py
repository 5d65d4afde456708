"""Layer dumps: reading them in every format, and comparing two runs.

- :mod:`.files`: what the readers share (:class:`UnreadableLayer`,
  :class:`FileArray`: an array read in place);
- :mod:`.npy`: the .npy format, in files and archive members;
- :mod:`.formats`: a reader per format, chosen by extension, and the
  members of archives (.npz, .safetensors);
- :mod:`.folders`: the layers of a run, a folder walked or an archive;
- :mod:`.compare`: one pair of dumps, or every layer two runs share, through
  the engine (:func:`compare_folders` for Python callers).
"""

from calvora.dumps.compare import CompareError, Options, compare_folders, compare_pair, compare_runs
from calvora.dumps.files import FileArray, UnreadableLayer
from calvora.dumps.formats import RAW_DTYPES, archive_members, is_archive, read_layer
from calvora.dumps.folders import read_run

__all__ = ["CompareError", "FileArray", "Options", "RAW_DTYPES", "UnreadableLayer", "archive_members",
           "compare_folders", "compare_pair", "compare_runs", "is_archive", "read_layer", "read_run"]
