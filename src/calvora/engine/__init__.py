"""The comparison engine's front end: SNR records of whole layers, computed
from a reference and an output (or an error) directly, on several threads,
bit for bit what :mod:`calvora.snr_lib` gives for the reference and the
difference.

The native module :mod:`calvora._engine` reads every array once per pass,
converting it to float32 a chunk at a time, and adds the chunks' sums in
numpy's order whatever the number of threads. Whatever it cannot decide
exactly (a value that is NaN or infinite, a floating-point exception, a
figure whose logarithm would make numpy warn) it hands back, and the
record comes from snr_lib's own path here.

- :mod:`.comparison`: what a comparison is (`Comparison`, its sources and
  its `Layout` of records);
- :mod:`.runner`: running comparisons (`run`, `stream` and `feed_streams`,
  `complete_rows`);
- :mod:`.arrays`: :func:`layer_snr`, arrays in memory;
- the one parser of .npy headers (`parse_npy_header`, and
  `read_npy_headers` for many files at once, on several threads), for the
  readers of dumps.

A row of the engine is the ten figures of a record followed by `snr_var`,
``cal_snr(sig_variance, err_variance)``.
"""

from calvora._engine import parse_npy_header, read_npy_headers
from calvora.engine.arrays import kernels_read, layer_snr, numeric_array
from calvora.engine.comparison import ArraySource, Comparison, Layout
from calvora.engine.runner import (
    LayerFailure, complete_rows, default_threads, feed_streams, kernel, run, stream, thread_count,
)

# Its public home, as help() and pickle name it.
layer_snr.__module__ = __name__

__all__ = ["ArraySource", "Comparison", "Layout", "LayerFailure", "complete_rows", "default_threads", "feed_streams",
           "kernel", "kernels_read", "layer_snr", "numeric_array", "parse_npy_header", "read_npy_headers", "run",
           "stream", "thread_count"]
