import ctypes
import json
import math
import os
import re
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest

from calvora import snr_lib

# The plain-Python baseline of the benchmarks is the tests' oracle too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))


@pytest.fixture
def snr():
    """The module, with its namespace restored after the test, so a test may
    delete or rebind np, pd or the functions."""
    saved = dict(vars(snr_lib))
    yield snr_lib
    namespace = vars(snr_lib)
    namespace.clear()
    namespace.update(saved)


_optimize_flag = ctypes.c_int.in_dll(ctypes.pythonapi, "Py_OptimizeFlag")


@pytest.fixture
def set_optimize_flag():
    """Sets the interpreter's optimisation flag (what ``python -O`` sets) for
    the test; the module reads it at every assertion."""
    saved = _optimize_flag.value

    def set_flag(value):
        _optimize_flag.value = value

    yield set_flag
    _optimize_flag.value = saved


@pytest.fixture(params=["assertions on", "assertions off"])
def assertion_mode(request, set_optimize_flag):
    """Runs a test once with assertions enabled and once with them disabled;
    yields True while they are enabled."""
    enabled = request.param == "assertions on"
    set_optimize_flag(0 if enabled else 1)
    return enabled


def run_python(code, *flags, env=None, check=True):
    """Runs `code` in a fresh interpreter (this one's executable); returns the
    completed process. The code may print one JSON line as its last output."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    process = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)],
                             capture_output=True, text=True, env=full_env, timeout=300)
    if check and process.returncode != 0:
        raise AssertionError(f"subprocess failed:\n{process.stdout}\n{process.stderr}")
    return process


def last_json(process):
    return json.loads(process.stdout.strip().splitlines()[-1])


def same_bits(a, b):
    """Equality that also holds for two NaNs and tells -0.0 from 0.0."""
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if isinstance(a, (tuple, list)) and isinstance(b, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(same_bits(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def f32(value):
    """A double rounded to float32 and widened back."""
    return float(np.float32(value))


def traceback_names(error):
    """The function names of the traceback entries of a caught exception."""
    names = []
    tb = error.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


class ForwardingNumpy:
    """A stand-in for `np` that forwards every attribute to numpy: not numpy
    itself, so the module's native fast paths stay off, while the calls it
    makes are exactly numpy's own."""

    def __getattr__(self, name):
        return getattr(np, name)


def outcome(call):
    """A call's result or exception (type and message), with the category and
    message of every warning that it issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("value", call())
        except Exception as error:  # the comparison is the point
            result = ("error", type(error), str(error))
    return result, [(w.category, str(w.message)) for w in caught]


def same_outcome(a, b):
    """Two outcomes: the same warnings, and the same result bit for bit or
    the same exception."""
    (result_a, warnings_a), (result_b, warnings_b) = a, b
    if result_a[0] != result_b[0] or warnings_a != warnings_b:
        return False
    return same_bits(result_a[1], result_b[1]) if result_a[0] == "value" else result_a == result_b


class Real:
    """A real number only through __float__."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Index:
    """A number only through __index__ (it has no __float__ and no __int__)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def run_cli(capsys, *argv):
    """calvora-snr's main() on `argv`: (exit status, stdout, stderr)."""
    from calvora import cli
    try:
        status = cli.main(list(argv))
    except SystemExit as exit:
        status = exit.code
    captured = capsys.readouterr()
    return status, captured.out, captured.err


def anonymous_peak_kib(argv):
    """The peak resident memory of a command that no file backs (RssAnon).

    Under AddressSanitizer, freed blocks wait in its quarantine (256 MiB by
    default) before they are reused: that memory is the sanitizer's, so the
    measured command runs with the quarantine off."""
    env = dict(os.environ)
    if "asan" in env.get("LD_PRELOAD", ""):
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    peak = 0
    while process.poll() is None:
        try:
            with open(f"/proc/{process.pid}/status") as status:
                for line in status:
                    if line.startswith("RssAnon:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            break
        time.sleep(0.002)
    assert process.wait() == 0, process.stderr.read()
    return peak


def html_payload(path):
    """The payload that an HTML report's page reads."""
    text = path.read_text(encoding="utf-8")
    blocks = re.findall(r'<script type="application/json" id="calvora-data">(.*?)</script>', text, flags=re.S)
    assert len(blocks) == 1
    return json.loads(blocks[0])
