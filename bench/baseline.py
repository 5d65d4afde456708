"""Plain-Python counterparts of the functions of :mod:`calvora.snr_lib`.

Each function here makes the same numpy calls, in the same order, and rounds
to float32 at the same places as the native module, so it returns the same
bits; it is far slower. It is the baseline of the benchmarks and the oracle
of the test suite, and it shows in a few lines what the native code computes.

Differences that are deliberate: argument binding, traceback entries and the
module-namespace lookups of the native module are not reproduced; numpy is
used directly, and assertions are those of this file (so ``python -O`` skips
them too).
"""

import math
import struct

import numpy as np
import pandas as pd

EPSILON = float(np.float32(1e-20))
SNR_PERFECT = 300.0
SNR_SINGLE_POINT = 222.0


_FLOAT32 = struct.Struct("f")


def f32(value):
    """The host's real-number conversion, then rounding to float32 (to the
    nearest; beyond the float32 range, an infinity of the same sign)."""
    if isinstance(value, (str, bytes)):
        raise TypeError(f"must be real number, not {type(value).__name__}")
    value = float(value)
    try:
        return _FLOAT32.unpack(_FLOAT32.pack(value))[0]
    except OverflowError:
        return math.copysign(math.inf, value)


def load_txt(filename):
    return np.array(pd.read_csv(filename, names=["fx"])["fx"], dtype=np.float32)


def get_vector_stats(sig_list, result_cache, sig_name):
    if sig_name in result_cache:
        return result_cache[sig_name]
    assert sig_list.dtype == np.float32
    if np.sum(np.abs(sig_list)) < EPSILON or len(sig_list) == 0:
        variance, avg_sig, avg_sig_square = 0.0, 0.0, EPSILON
    else:
        avg_sig = f32(np.mean(sig_list))
        avg_sig_square = f32(np.mean(np.square(sig_list)))
        variance = f32(np.var(sig_list))
    results = (variance, avg_sig, avg_sig_square)
    result_cache[sig_name] = results
    return results


def _decibels(ratio):
    return f32(10 * np.log10(ratio))


def cal_snr(sigma_float, sigma_err):
    sigma_float, sigma_err = f32(sigma_float), f32(sigma_err)
    if abs(sigma_err) <= EPSILON:
        return SNR_PERFECT if abs(sigma_float) > EPSILON else SNR_SINGLE_POINT
    if abs(sigma_float) <= EPSILON:
        return 0.0
    return _decibels(f32(sigma_float / sigma_err))


def _mean_ratio(sigma_err, mean, zero_mean_figure):
    sigma_err, mean = f32(sigma_err), f32(mean)
    if abs(sigma_err) < EPSILON:
        return SNR_PERFECT
    if abs(mean) < EPSILON:
        return zero_mean_figure
    # A double product or quotient of float32 values rounded once to float32
    # is the float32 operation's result.
    return _decibels(f32(f32(mean * mean) / sigma_err))


def cal_emnr(sigma_err, avg_err):
    return _mean_ratio(sigma_err, avg_err, -20.0)


def cal_smnr(sigma_err, avg_sig):
    return _mean_ratio(sigma_err, avg_sig, 0.0)


def _spread(mean, mean_square):
    return f32(mean_square - f32(mean * mean))


def cal_snr_parameters(sig, err, snr_cache, sig_key, err_key, *, stats=None, metrics=None):
    """``stats`` and ``metrics`` stand in for the module-level lookups of
    get_vector_stats and (cal_snr, cal_emnr, cal_smnr)."""
    stats = stats or get_vector_stats
    snr_fn, emnr_fn, smnr_fn = metrics or (cal_snr, cal_emnr, cal_smnr)
    if len(sig) == 0 and len(err) == 0:
        return (np.nan,) * 10
    sig_variance, sig_avg, sig_square_avg = (f32(x) for x in _three(stats(sig, snr_cache, sig_key)))
    err_variance, err_avg, err_square_avg = (f32(x) for x in _three(stats(err, snr_cache, err_key)))
    sigma_float = _spread(sig_avg, sig_square_avg)
    sigma_err = _spread(err_avg, err_square_avg)
    snr = f32(snr_fn(sigma_float, sigma_err))
    snr_with_mean = f32(snr_fn(sig_square_avg, err_square_avg))
    emnr = f32(emnr_fn(sigma_err, err_avg))
    smnr = f32(smnr_fn(sigma_err, sig_avg))
    return (snr, emnr, smnr, sig_square_avg, err_square_avg,
            sig_variance, err_variance, sig_avg, err_avg, snr_with_mean)


def _three(result):
    a, b, c = result
    return a, b, c


def _check_channels(sig, err, n_c):
    if __debug__:  # the checks are assertions, skipped under python -O
        if n_c == 0:  # the module's own wording, whatever Python's % says
            raise ZeroDivisionError("integer division or modulo by zero")
        assert len(sig) % n_c == 0
        assert len(sig) == len(err)
    len(sig)
    if n_c == 0:
        raise ZeroDivisionError("float division")


def cal_snr_parameters_per_channel(sig, err, snr_cache, sig_key, err_key, n_c):
    n_c = int(n_c)
    _check_channels(sig, err, n_c)
    n_per_channel = int(len(sig) / n_c)
    snrs = []
    for i_c in range(n_c):
        start, stop = n_per_channel * i_c, n_per_channel * (i_c + 1)
        snrs.append((i_c,) + cal_snr_parameters(sig[start:stop], err[start:stop], snr_cache,
                                                 sig_key + (i_c,), err_key + (i_c,)))
    return snrs


def cal_snr_parameters_per_channel_v2(sig, err, snr_cache, sig_key, err_key, ch_idx):
    n_c = len(ch_idx)
    _check_channels(sig, err, n_c)
    snrs = []
    for i_c, idx in enumerate(ch_idx):
        snrs.append((i_c,) + cal_snr_parameters(sig[idx], err[idx], snr_cache,
                                                 sig_key + (i_c,), err_key + (i_c,)))
    return snrs
