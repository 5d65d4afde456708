"""A short demonstration: a generated signal, its 8-bit quantisation, and
the figures that calvora.snr_lib gives for the pair.

Run with ``python -m calvora.demo``.
"""

import numpy as np

from calvora import snr_lib

RECORD_FIELDS = (
    "snr", "emnr", "smnr", "sig_square_avg", "err_square_avg",
    "sig_variance", "err_variance", "sig_avg", "err_avg", "snr_with_mean",
)


def quantise(signal, bits=8):
    """Symmetric uniform quantisation, as an 8-bit layer would store it."""
    scale = float(np.max(np.abs(signal))) / (2 ** (bits - 1) - 1)
    return (np.round(signal / scale) * scale).astype(np.float32)


def main():
    rng = np.random.default_rng(2026)
    t = np.linspace(0.0, 8.0 * np.pi, 4096, dtype=np.float32)
    signal = (np.sin(t) + 0.25 * rng.standard_normal(t.size) + 0.1).astype(np.float32)
    error = (quantise(signal) - signal).astype(np.float32)

    cache = {}
    print("statistics (variance, mean, mean of squares)")
    for name, vector in (("signal", signal), ("error", error)):
        print(f"  {name:<7}", snr_lib.get_vector_stats(vector, cache, name))

    sig_var, sig_avg, sig_sq = cache["signal"]
    err_var, err_avg, err_sq = cache["error"]
    sigma_sig = float(np.float32(sig_sq) - np.float32(sig_avg) * np.float32(sig_avg))
    sigma_err = float(np.float32(err_sq) - np.float32(err_avg) * np.float32(err_avg))
    print("ratio metrics (dB)")
    print(f"  cal_snr   {snr_lib.cal_snr(sigma_sig, sigma_err)}")
    print(f"  cal_emnr  {snr_lib.cal_emnr(sigma_err, err_avg)}")
    print(f"  cal_smnr  {snr_lib.cal_smnr(sigma_err, sig_avg)}")

    record = snr_lib.cal_snr_parameters(signal, error, cache, "signal", "error")
    print("per-layer record (cal_snr_parameters)")
    for field, value in zip(RECORD_FIELDS, record):
        print(f"  {field:<15} {value}")

    print("per-channel snr, 4 channels (cal_snr_parameters_per_channel)")
    for row in snr_lib.cal_snr_parameters_per_channel(signal, error, cache, ("signal",), ("error",), 4):
        print(f"  channel {row[0]}: snr {row[1]:.3f} dB")


if __name__ == "__main__":
    main()
