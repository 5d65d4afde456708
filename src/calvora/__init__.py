"""calvora: signal-to-noise figures of a computed signal against its reference.

The native module :mod:`calvora.snr_lib` holds the functions; it is imported
on first use of ``calvora.snr_lib`` (``from calvora import snr_lib``).
:func:`calvora.layer_snr` compares a reference with an output on every core
through the comparison engine (:mod:`calvora.engine`), bit for bit as
snr_lib does; :func:`calvora.compare_folders` compares every layer of two
runs' dumps (:mod:`calvora.dumps`). :mod:`calvora.onnx` compares ONNX
models, :mod:`calvora.report` shows the rows, and :mod:`calvora.cli` is the
calvora-snr command line.
"""

from calvora.common import VERSION as __version__

__all__ = ["snr_lib", "layer_snr", "compare_folders"]


def __getattr__(name):
    # Imported on first use, so that importing the package alone loads
    # neither numpy nor a native module.
    if name == "layer_snr":
        from calvora.engine import layer_snr
        return layer_snr
    if name == "compare_folders":
        from calvora.dumps import compare_folders
        return compare_folders
    raise AttributeError(f"module 'calvora' has no attribute {name!r}")
