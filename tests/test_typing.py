"""The typing stubs against real use: the examples and the code blocks of the README and docs/cfunc.md
type-check under mypy (bodies of unannotated functions included) with the
installed package's stubs."""

import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]

pytest.importorskip("mypy")


def readme_blocks():
    text = (ROOT / "README.md").read_text() + (ROOT / "docs" / "cfunc.md").read_text()
    return [textwrap.dedent(b) for b in re.findall(r"```python\n(.*?)```", text, flags=re.S)]


def run_mypy(paths, tmp_path):
    cmd = [sys.executable, "-m", "mypy", "--check-untyped-defs", "--ignore-missing-imports",
           "--no-error-summary",
           "--cache-dir", str(tmp_path / "cache"), *map(str, paths)]
    return subprocess.run(cmd, capture_output=True, text=True, cwd=tmp_path)


def test_stubs_accept_the_examples_and_readme(tmp_path):
    files = []
    for i, block in enumerate(readme_blocks()):
        f = tmp_path / f"readme_block_{i}.py"
        f.write_text(block)
        files.append(f)
    examples = tmp_path / "examples"
    shutil.copytree(ROOT / "examples", examples, ignore=shutil.ignore_patterns("out", "__pycache__"))
    files += sorted(examples.glob("*.py"))
    result = run_mypy(files, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubs_reject_a_misuse(tmp_path):
    bad = tmp_path / "bad.py"
    bad.write_text(
        "import numpy as np\n"
        "from vaskel import cfunc\n"
        "post = cfunc.fwd_bkwd_fast(np.ones((2, 3)), np.ones((3, 3, 3)))\n"
        "post.upper()\n"  # an array has no upper(): the result type is known
        "cfunc.viterbi_path(np.ones((2, 3)), np.ones((3, 3, 3)))\n"  # missing end_p0
    )
    result = run_mypy([bad], tmp_path)
    assert result.returncode != 0
    assert "upper" in result.stdout and "viterbi_path" in result.stdout
