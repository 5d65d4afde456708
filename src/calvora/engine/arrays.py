"""`layer_snr`: a reference and an output in memory, compared on every core."""

import numpy as np

from calvora.engine.comparison import ArraySource, Comparison, Layout
from calvora.engine.runner import LayerFailure, run, thread_count

# dtypes the kernels convert as they read (long double as numpy's cast
# does); others are converted here first.
_READABLE = frozenset(np.dtype(name).str.lstrip("<>|=")
                      for name in ("bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64",
                                   "uint64", "float16", "float32", "float64", "longdouble"))


def kernels_read(dtype):
    """Whether the kernels read values of `dtype` as they lie (in either
    byte order); others must be converted to float32 first."""
    return dtype.str.lstrip("<>|=") in _READABLE


def numeric_array(value, name):
    """`value` as an array the kernels read: real numbers of a dtype they
    convert as they read, or converted to float32 here first (long double,
    say), exactly as numpy converts it; TypeError for anything else."""
    array = np.asarray(value)
    if array.dtype.kind == "c":
        raise TypeError(f"{name} holds complex values ({array.dtype}), which are not supported")
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} holds {array.dtype}, not numbers")
    if not kernels_read(array.dtype):
        array = np.asarray(array, dtype=np.float32)  # long double, say: converted here, exactly as numpy does
    return array


def layer_snr(reference, output, *, channels=None, axis=None, threads=None):
    """The SNR record of `output` against `reference`, the error being
    output - reference in float32.

    Without `channels` and `axis`: the ten figures of the whole layer, every
    bit what ``snr_lib.cal_snr_parameters(r, np.subtract(o, r,
    dtype=np.float32), {}, "s", "e")`` gives for the inputs flattened in C
    order and converted to float32. ``channels=N``: one row per block of N
    equal consecutive blocks, as ``cal_snr_parameters_per_channel``; ``axis=A``:
    one row per index along axis A, of the values ``np.take(..., c, axis=A)``
    selects, in C order. A row is the channel index, then its ten figures.
    `threads`: how many threads to use (all cores by default); the figures
    are the same for every count.
    """
    reference = numeric_array(reference, "reference")
    output = numeric_array(output, "output")
    if reference.shape != output.shape:
        raise ValueError(f"reference and output differ in shape: {reference.shape} and {output.shape}")
    layout = Layout.of(reference.shape, channels, axis)
    comparison = Comparison(ArraySource(reference), ArraySource(output), layout)
    [rows] = run([comparison], thread_count(threads), variance_snr=False)
    if isinstance(rows, LayerFailure):
        raise rows
    if channels is None and axis is None:
        return rows[0][:10]
    return [(channel,) + row[:10] for channel, row in enumerate(rows)]
