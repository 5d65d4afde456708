"""calvora: signal-to-noise figures of a computed signal against its reference.

The native module :mod:`calvora.snr_lib` holds the functions; it is imported
on first use of ``calvora.snr_lib`` (``from calvora import snr_lib``).
"""

__all__ = ["snr_lib"]
__version__ = "0.1.0"
