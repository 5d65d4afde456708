"""Signal-to-noise figures in decibels, per layer and per channel, with the
costly vector statistics memoised in a dictionary the caller owns."""

from typing import Any, Hashable, Iterable, List, Protocol, Sized, SupportsFloat, SupportsIndex, SupportsInt, Tuple, Union

import numpy as np
import numpy.typing as npt

# Converted to float32 on entry: a float, an int, a numpy scalar, or any
# object with __float__ or __index__.
_Float32 = Union[SupportsFloat, SupportsIndex]

# (variance, mean, mean of squares)
StatisticsTriple = Tuple[float, float, float]

# snr, emnr, smnr, sig_square_avg, err_square_avg, sig_variance,
# err_variance, sig_avg, err_avg, snr_with_mean
SnrRecord = Tuple[float, float, float, float, float, float, float, float, float, float]

# The channel index followed by that channel's record.
ChannelRecord = Tuple[int, float, float, float, float, float, float, float, float, float, float]

class StatisticsCache(Protocol):
    """What the cache must support: a dict serves."""

    def __contains__(self, key: object, /) -> bool: ...
    def __getitem__(self, key: Any, /) -> Any: ...
    def __setitem__(self, key: Any, value: Any, /) -> None: ...

class _Subscripts(Sized, Iterable[Any], Protocol):
    """One subscript per channel: its length is taken before it is iterated,
    so a generator will not do."""

class _Vector(Sized, Protocol):
    """A vector: a float32 numpy array, or what numpy's functions accept."""

    def __getitem__(self, index: Any, /) -> Any: ...

def load_txt(filename: Any) -> npt.NDArray[np.float32]: ...
def get_vector_stats(sig_list: Any, result_cache: StatisticsCache, sig_name: Hashable) -> StatisticsTriple:
    """ simple stats for given vector.

    * stats are: mean, variance, avg of square
    * use global caceh to accelerate. because different modes are checked against each other. same function on same input will be called multiple times.

    # TODO: use lru_cache?

    """

def cal_snr(sigma_float: _Float32, sigma_err: _Float32) -> float: ...
def cal_emnr(sigma_err: _Float32, avg_err: _Float32) -> float: ...
def cal_smnr(sigma_err: _Float32, avg_sig: _Float32) -> float: ...
def cal_snr_parameters_per_channel_v2(
    sig: _Vector,
    err: _Vector,
    snr_cache: StatisticsCache,
    sig_key: Tuple[Hashable, ...],
    err_key: Tuple[Hashable, ...],
    ch_idx: _Subscripts,
) -> List[ChannelRecord]:
    """Calculate snr on a per channel basis.
    version 2: sig / err are numpy arrays
    """

def cal_snr_parameters(
    sig: _Vector, err: _Vector, snr_cache: StatisticsCache, sig_key: Hashable, err_key: Hashable
) -> SnrRecord:
    """Calculate snr on a per layer basis.

    Args:
      sig (array): the signal to measure.
      err (array): the error
      snr_cache (dict): snr calculation is computing intense, try to cache.
      sig_key (str): a unique key for this sig.
      err_key (str): a unique key for this err.

    Returns:
      Parameters for ostrel snr analysis.
    """

def cal_snr_parameters_per_channel(
    sig: _Vector,
    err: _Vector,
    snr_cache: StatisticsCache,
    sig_key: Tuple[Hashable, ...],
    err_key: Tuple[Hashable, ...],
    n_c: SupportsInt,
) -> List[ChannelRecord]:
    """ calculate snr on a per channel basis.
    """
