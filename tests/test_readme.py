"""The examples in README.md and docs/cfunc.md run and print what they show.

Every ```python block is run in a fresh namespace with standard output
captured. When a ```text block follows it directly, the captured output must
match that text line by line, "..." standing for any run of characters (for
the figures that change from run to run, such as the resident memory).
"""
import contextlib
import io
import re
import textwrap
from pathlib import Path

import pytest

from conftest import FUNCTION_NAMES

ROOT = Path(__file__).resolve().parent.parent
DOCS = (ROOT / "README.md", ROOT / "docs" / "cfunc.md")
REFERENCE = ROOT / "docs" / "cfunc.md"  # the module's reference: a section and an example per function

# A fenced block, possibly indented (inside a list item): indent, language, body.
FENCE = re.compile(r"^([ \t]*)```(\w*)[ \t]*\n(.*?)^\1```[ \t]*$", re.M | re.S)


def readme_blocks(paths=DOCS):
    """(file:line, code, expected output or None) for every python block of the files."""
    return [b for path in paths for b in _blocks(path)]


def _blocks(path):
    text = path.read_text(encoding="utf-8")
    fences = list(FENCE.finditer(text))
    blocks = []
    for n, m in enumerate(fences):
        if m.group(2) != "python":
            continue
        expected = None
        if n + 1 < len(fences):
            after = fences[n + 1]
            if after.group(2) == "text" and text[m.end() : after.start()].strip() == "":
                expected = textwrap.dedent(after.group(3))
        line = text.count("\n", 0, m.start()) + 1
        blocks.append(pytest.param(textwrap.dedent(m.group(3)), expected,
                                   id=f"{path.relative_to(ROOT)}:{line}"))
    return blocks


def used_functions(code):
    return sorted(set(re.findall(r"\bcfunc\.(\w+)", code)) & set(FUNCTION_NAMES))


def matches(expected_line, line):
    pattern = ".*?".join(re.escape(part) for part in expected_line.split("..."))
    return re.fullmatch(pattern, line) is not None


@pytest.mark.parametrize("code, expected", readme_blocks())
def test_example_runs(code, expected):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        # Run as a script is: an example's `if __name__ == "__main__":` block runs too.
        exec(compile(code, "README", "exec"), {"__name__": "__main__"})
    if expected is not None:
        got = out.getvalue().splitlines()
        want = expected.splitlines()
        assert len(got) == len(want) and all(matches(w, g) for w, g in zip(want, got)), (
            "printed:\n" + out.getvalue() + "README shows:\n" + expected
        )


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_every_function_has_an_example(name):
    text = REFERENCE.read_text(encoding="utf-8")
    assert f"## `{name}`" in text
    assert any(name in used_functions(p.values[0]) for p in readme_blocks([REFERENCE]))


@pytest.mark.parametrize(
    "expected, line, ok",
    [
        ("Memory Usage: ... mB", "Memory Usage: 61.4 mB", True),
        ("Memory Usage: ... mB", "Memory Usage: 61.4 MB", False),
        ("Total Log likelihood: -3.223", "Total Log likelihood: -3.223", True),
        ("Total Log likelihood: -3.223", "Total Log likelihood: -3.2231", False),
        ("[0 1 2]", "[0 1 2]", True),
    ],
)
def test_output_pattern(expected, line, ok):
    assert matches(expected, line) is ok
