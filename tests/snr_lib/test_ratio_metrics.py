"""cal_snr, cal_emnr and cal_smnr: float32 screening, fixed figures and the
decibel figure through the namespace's np.log10."""

import math
import random
import struct
import warnings

import numpy as np
import pytest

import baseline as reference
from conftest import Index, Real, f32, same_bits

INF = math.inf
NAN = math.nan
EPS = 9.999999682655225e-21  # float32 1e-20, widened
ABOVE_EPS = struct.unpack("f", struct.pack("I", 0x1E3CE509))[0]  # the next float32 up


# Fixed figures, boundaries and worked figures: (function, arguments, result).
CASES = [
    ("cal_snr", (5.0, 0.0), 300.0),
    ("cal_snr", (0.0, 0.0), 222.0),
    ("cal_snr", (0.0, 5.0), 0.0),
    ("cal_snr", (NAN, 0.0), 222.0),
    ("cal_snr", (0.0, NAN), 0.0),
    ("cal_snr", (1.0, NAN), NAN),
    ("cal_snr", (2.0, 1.0), 3.0102999210357666),
    ("cal_snr", (1.0, 1e-20), 300.0),  # rounds to EPSILON; equality counts as zero here
    ("cal_snr", (1e-20, 1e-20), 222.0),
    ("cal_snr", (1e-20, 1.0), 0.0),
    ("cal_snr", (ABOVE_EPS, 1.0), f32(10 * math.log10(ABOVE_EPS))),
    ("cal_snr", (3.0, -1.0), NAN),
    ("cal_snr", (-3.0, -1.0), f32(10 * math.log10(3.0))),
    ("cal_snr", (INF, 1.0), INF),
    ("cal_snr", (1e39, 1.0), INF),  # beyond float32: infinity on entry
    ("cal_emnr", (1e-20, 1.0), 200.0),  # here EPSILON itself is not zero
    ("cal_emnr", (0.0, 0.0), 300.0),  # sigma_err is tested first
    ("cal_emnr", (1.0, 0.0), -20.0),
    ("cal_emnr", (1.0, 1e-21), -20.0),
    ("cal_emnr", (2.0, 3.0), 6.532124996185303),
    ("cal_emnr", (2.0, -3.0), 6.532124996185303),
    ("cal_emnr", (-2.0, 3.0), NAN),
    ("cal_emnr", (NAN, 0.0), -20.0),
    ("cal_emnr", (NAN, 1.0), NAN),
    ("cal_smnr", (1e-20, 1.0), 200.0),
    ("cal_smnr", (1.0, 0.0), 0.0),
    ("cal_smnr", (0.0, 0.0), 300.0),
    ("cal_smnr", (NAN, 0.0), 0.0),
    ("cal_smnr", (1.0, 2e19), INF),  # the float32 square overflows
    ("cal_smnr", (1e30, 1e-19), -INF),  # the float32 quotient underflows to 0
]


@pytest.mark.parametrize("name, arguments, expected", CASES)
def test_figures(snr, name, arguments, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = getattr(snr, name)(*arguments)
    assert same_bits(result, float(expected))


@pytest.mark.parametrize("name", ["cal_snr", "cal_emnr", "cal_smnr"])
def test_agrees_with_float32_arithmetic_bit_for_bit(snr, name):
    """Random magnitudes over the whole float32 range, both signs, and values
    at the EPSILON boundary, against float32 arithmetic done step by step."""
    rng = random.Random(name)
    special = [0.0, -0.0, EPS, -EPS, ABOVE_EPS, 1e-30, 3.4e38, INF, -INF, NAN]
    values = special + [rng.choice((-1, 1)) * 10 ** rng.uniform(-45, 39) for _ in range(400)]
    function, oracle = getattr(snr, name), getattr(reference, name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for _ in range(3000):
            a, b = rng.choice(values), rng.choice(values)
            assert same_bits(function(a, b), oracle(a, b)), (a, b)


@pytest.mark.parametrize("argument, as_float32", [
    (Real(2.5), 2.5),
    (Index(3), 3.0),
    (True, 1.0),
    (7, 7.0),
    (np.float64(0.1), f32(0.1)),
    (np.float32(0.1), f32(0.1)),
    (np.int64(-4), -4.0),
    (2 ** 200, INF),
])
def test_arguments_are_converted_to_float32(snr, argument, as_float32):
    # cal_snr(x, 1.0) is 10*log10(x) for x above EPSILON, 0 or NaN otherwise.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = reference.cal_snr(as_float32, 1.0)
        assert same_bits(snr.cal_snr(argument, 1.0), expected)


@pytest.mark.parametrize("bad, error", [
    ("1.5", TypeError),
    (None, TypeError),
    ([1.0], TypeError),
    (2 ** 2000, OverflowError),
])
@pytest.mark.parametrize("position", [0, 1])
def test_arguments_that_are_not_real_numbers_fail_before_any_test(snr, bad, error, position):
    del snr.np  # nothing past the conversion may run
    arguments = [1.0, 1.0]
    arguments[position] = bad
    with pytest.raises(error):
        snr.cal_emnr(*arguments)


def test_first_argument_is_converted_first(snr):
    with pytest.raises(OverflowError):
        snr.cal_smnr(2 ** 2000, "not a number")


def test_keywords_bind_like_positions(snr):
    assert snr.cal_snr(sigma_err=1.0, sigma_float=2.0) == snr.cal_snr(2.0, 1.0)
    assert snr.cal_emnr(avg_err=3.0, sigma_err=2.0) == 6.532124996185303
    assert snr.cal_smnr(2.0, avg_sig=3.0) == 6.532124996185303


class StandInNumpy:
    """Records what np.log10 is called with and answers a fixed value."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def log10(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer


def test_logarithm_comes_from_the_namespace_at_each_call(snr):
    stand_in = StandInNumpy(0.5)
    snr.np = stand_in
    assert snr.cal_emnr(2.0, 3.0) == 5.0
    (args, kwargs), = stand_in.calls
    assert kwargs == {} and type(args[0]) is float and args[0] == 4.5  # 9 / 2 in float32
    snr.np = np
    assert snr.cal_emnr(2.0, 3.0) == 6.532124996185303


def test_fixed_figures_do_not_touch_numpy(snr):
    del snr.np
    assert snr.cal_snr(5.0, 0.0) == 300.0
    assert snr.cal_emnr(1.0, 0.0) == -20.0
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        snr.cal_smnr(1.0, 1.0)


@pytest.mark.parametrize("answer, expected", [
    (0.1, f32(10 * 0.1)),  # 10 * value in double, then float32
    (1, 10.0),
    (np.float64(1e300), INF),
])
def test_product_is_rounded_to_float32(snr, answer, expected):
    snr.np = StandInNumpy(answer)
    result = snr.cal_snr(2.0, 1.0)
    assert type(result) is float and same_bits(result, expected)


def test_failures_of_the_logarithm_propagate(snr):
    class NoLog10:
        pass

    snr.np = NoLog10()
    with pytest.raises(AttributeError):
        snr.cal_snr(2.0, 1.0)
    snr.np = StandInNumpy("text")
    with pytest.raises(TypeError):  # 10 * "text" is a str, not a real number
        snr.cal_snr(2.0, 1.0)


@pytest.mark.parametrize("name, arguments, message, result", [
    ("cal_snr", (3.0, -1.0), "invalid value encountered in log10", NAN),
    ("cal_emnr", (1e30, 1e-10), "divide by zero encountered in log10", -INF),
])
def test_numpy_warnings_and_errors_pass_through(snr, name, arguments, message, result):
    function = getattr(snr, name)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert same_bits(function(*arguments), result)
    assert [str(w.message) for w in caught] == [message]
    assert caught[0].category is RuntimeWarning
    with np.errstate(all="raise"), pytest.raises(FloatingPointError, match=message):
        function(*arguments)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("error")
        assert same_bits(function(*arguments), result)


def test_results_are_builtin_floats(snr):
    for result in (snr.cal_snr(2.0, 1.0), snr.cal_snr(0.0, 0.0), snr.cal_emnr(1.0, 0.0),
                   snr.cal_smnr(np.float32(1.0), np.float32(2.0))):
        assert type(result) is float
