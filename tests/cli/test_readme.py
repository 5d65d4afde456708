"""The README's Python examples run as they stand, in the project root,
after the bundled example is generated."""

import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def python_examples():
    with open(os.path.join(ROOT, "README.md")) as readme:
        return re.findall(r"```python\n(.*?)```", readme.read(), flags=re.S)


@pytest.fixture(scope="module")
def example_dumps(tmp_path_factory):
    root = tmp_path_factory.mktemp("readme")
    subprocess.run([sys.executable, os.path.join(ROOT, "examples", "make_example.py"),
                    str(root / "examples" / "output")], check=True)
    return root


def test_the_readme_has_python_examples():
    assert len(python_examples()) >= 3


def needs_onnx(example):
    return "calvora import onnx" in example


@pytest.mark.parametrize("index", range(len(python_examples())))
def test_a_readme_example_runs(example_dumps, index):
    example = python_examples()[index]
    if needs_onnx(example):
        pytest.importorskip("onnxruntime")
    process = subprocess.run([sys.executable, "-c", example], cwd=example_dumps,
                             capture_output=True, text=True, timeout=300)
    assert process.returncode == 0, process.stderr
