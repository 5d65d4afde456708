"""What the engine compares: a layer's two sources and how its values split
into records (the whole layer, or channels)."""

import math

import numpy as np


class Layout:
    """How a layer of ``outer * records * inner`` values splits into
    records: record c holds, for each o below ``outer``, the ``inner``
    consecutive values (in C order) that start at (o * records + c) * inner."""

    __slots__ = ("outer", "records", "inner")

    def __init__(self, outer, records, inner):
        self.outer, self.records, self.inner = outer, records, inner

    @classmethod
    def whole(cls, size):
        return cls(1, 1, size)

    @classmethod
    def of(cls, shape, channels=None, axis=None):
        """The layout of `layer_snr`'s options for an array of `shape`."""
        size = math.prod(shape)
        if channels is not None and axis is not None:
            raise ValueError("channels and axis cannot be given together")
        if channels is not None:
            if isinstance(channels, bool) or not isinstance(channels, (int, np.integer)) or channels <= 0:
                raise ValueError(f"channels must be a positive integer, not {channels!r}")
            if size % channels:
                raise ValueError(f"{channels} channels do not divide the {size} values")
            return cls(1, int(channels), size // int(channels))
        if axis is not None:
            if isinstance(axis, bool) or not isinstance(axis, (int, np.integer)):
                raise TypeError(f"axis must be an integer, not {axis!r}")
            axis = int(axis)
            if not -len(shape) <= axis < len(shape):
                raise np.AxisError(axis, len(shape))
            axis %= len(shape)
            return cls(math.prod(shape[:axis]), shape[axis], math.prod(shape[axis + 1:]))
        return cls.whole(size)

    def cut(self, array, record):
        """Record `record` of `array` as the float32 vector snr_lib measures."""
        flat = np.asarray(array).reshape(-1)
        part = flat.reshape(self.outer, self.records, self.inner)[:, record, :].reshape(-1)
        return np.ascontiguousarray(part, dtype=np.float32)

    def __iter__(self):
        return iter((self.outer, self.records, self.inner))


class ArraySource:
    """An array in memory, read where it lies."""

    def __init__(self, array):
        self.array = array

    @property
    def shape(self):
        return self.array.shape

    @property
    def dtype(self):
        return self.array.dtype

    @property
    def nbytes(self):
        return self.array.nbytes

    def spec(self):
        return ("memory", self.array, self.array.dtype.str)

    def load(self):
        return self.array


class Comparison:
    """One layer to compare: a reference, and the compared output (the error
    is output - reference in float32) or, with ``error_given``, the error."""

    __slots__ = ("reference", "second", "layout", "error_given")

    def __init__(self, reference, second, layout, error_given=False):
        self.reference, self.second, self.layout, self.error_given = reference, second, layout, error_given


