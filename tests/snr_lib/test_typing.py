"""The type stubs: mypy --strict accepts correct calls of every function and
rejects wrong argument types."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")

GOOD = """
    from typing import Any, Dict, List, Tuple
    import numpy as np
    import numpy.typing as npt
    from calvora import snr_lib

    sig: npt.NDArray[np.float32] = np.zeros(8, np.float32)
    cache: Dict[Any, Any] = {}
    stats: Tuple[float, float, float] = snr_lib.get_vector_stats(sig, cache, ("layer", 1))
    record = snr_lib.cal_snr_parameters(sig, sig, cache, "sig", "err")
    snr: float = record[0]
    snr_with_mean: float = record[9]
    rows = snr_lib.cal_snr_parameters_per_channel(sig, sig, cache, ("sig",), ("err",), 2)
    channel: int = rows[0][0]
    by_index = snr_lib.cal_snr_parameters_per_channel_v2(sig, sig, cache, ("s",), ("e",), [slice(0, 4), slice(4, 8)])
    figures: List[float] = [
        snr_lib.cal_snr(1.0, 2),
        snr_lib.cal_emnr(np.float32(1.0), np.float64(2.0)),
        snr_lib.cal_smnr(sigma_err=True, avg_sig=3),
    ]
    vector: npt.NDArray[np.float32] = snr_lib.load_txt("values.txt")
"""

BAD = {
    "str_for_float32": 'snr_lib.cal_snr("1.5", 1.0)',
    "str_for_float32_keyword": 'snr_lib.cal_emnr(sigma_err=1.0, avg_err="x")',
    "none_for_float32": "snr_lib.cal_smnr(None, 1.0)",
    "str_for_channel_count": 'snr_lib.cal_snr_parameters_per_channel(v, v, {}, ("s",), ("e",), "4")',
    "missing_argument": 'snr_lib.cal_snr_parameters(v, v, {}, "s")',
    "unknown_keyword": "snr_lib.cal_snr(1.0, 2.0, scale=3)",
    "record_is_not_a_str": 'text: str = snr_lib.cal_snr_parameters(v, v, {}, "s", "e")[0]',
    "generator_for_channel_subscripts":
        'snr_lib.cal_snr_parameters_per_channel_v2(v, v, {}, ("s",), ("e",), (slice(i, i + 1) for i in range(4)))',
}


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """Runs mypy --strict once over every snippet; errors by snippet name."""
    folder = tmp_path_factory.mktemp("typing")
    (folder / "good.py").write_text(textwrap.dedent(GOOD))
    for name, line in BAD.items():
        (folder / f"bad_{name}.py").write_text(
            "import numpy as np\nfrom calvora import snr_lib\nv = np.zeros(4, np.float32)\n" + line + "\n")
    cache = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), ".mypy_cache")
    process = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", cache, "--no-error-summary", "."],
        cwd=folder, capture_output=True, text=True)
    errors = {}
    for line in process.stdout.splitlines():
        match = re.match(r"(\w+)\.py:\d+: error: (.*)", line)
        if match:
            errors.setdefault(match.group(1), []).append(match.group(2))
    return errors


def test_correct_calls_type_check(mypy_errors):
    assert mypy_errors.get("good") is None


@pytest.mark.parametrize("name", sorted(BAD))
def test_wrong_calls_are_rejected(mypy_errors, name):
    assert mypy_errors.get(f"bad_{name}"), f"mypy accepted: {BAD[name]}"
