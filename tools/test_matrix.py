"""The test suite on each Python from 3.8 to 3.13 with the oldest and the newest NumPy it can
install.

    python tools/test_matrix.py [--matrix all|corners] [--pythons 3.8,3.13] [--jobs N]
                                [--pytest-args "..."]

For each Python found (on PATH as python3.X, or among pyenv's interpreters) the package is
built once as a test wheel (warnings as errors, test hooks on) and installed into two fresh
virtualenvs: one with the newest NumPy that has a wheel for that Python, one with the oldest
such release at or above the lower bound in pyproject.toml. The whole suite runs in each
(without lshmm where its numba does not install with that NumPy, the oldest or a release newer
than numba supports: its checks skip);
a table of the results is printed at the end and written to build/matrix/matrix.md.
`--matrix corners` runs only the oldest Python with its oldest NumPy and the newest Python
with its newest. The exit status is 1 if a run fails or a Python of the matrix is missing.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "build" / "matrix"
PYTHONS = ("3.8", "3.9", "3.10", "3.11", "3.12", "3.13")
PIP = ("-m", "pip", "--disable-pip-version-check", "-q")
# As the Makefile's TEST_BUILD: with the C++ test programs, found by the suite through
# VASKEL_BUILD_DIR.
TEST_BUILD = ("-Ccmake.define.VASKEL_WERROR=ON", "-Ccmake.define.VASKEL_TEST_HOOKS=ON",
              "-Ccmake.define.VASKEL_BUILD_TESTS=ON")
SUMMARY = re.compile(r"(\d+) (passed|failed|skipped|errors?|xfailed|xpassed)")


@dataclass
class Run:
    python: str
    numpy_end: str  # "oldest" or "newest"
    numpy: str = "-"
    counts: Optional[Dict[str, int]] = None
    seconds: float = 0.0
    status: str = "not run"  # "passed", "FAILED", or why it did not run
    log: Optional[Path] = None
    lshmm: bool = False  # the checks against lshmm installed (else they skip)


def numpy_floor() -> str:
    """The lowest NumPy that pyproject.toml allows."""
    text = (ROOT / "pyproject.toml").read_text()
    match = re.search(r'"numpy\s*>=\s*([0-9.]+)', text)
    if match is None:
        raise SystemExit("test_matrix.py: pyproject.toml states no lower bound for numpy")
    return match.group(1)


def find_python(version: str) -> Optional[str]:
    """The newest pyenv interpreter of that version, else a python3.X on PATH that runs
    (pyenv's shims are on PATH for versions that are not active, and then fail)."""
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = glob.glob(os.path.join(pyenv_root, "versions", f"{version}.*", "bin",
                                        f"python{version}"))

    def patch(path: str) -> int:
        match = re.search(rf"{re.escape(version)}\.(\d+)/bin", path)
        return int(match.group(1)) if match else -1

    candidates = [c for c in candidates if patch(c) >= 0]
    if candidates:
        return max(candidates, key=patch)
    found = shutil.which(f"python{version}")
    if found and subprocess.run([found, "-c", ""], capture_output=True).returncode == 0:
        return found
    return None


def run(cmd: Sequence[str], log, cwd: Optional[Path] = None) -> int:
    log.write(f"$ {shlex.join(map(str, cmd))}\n")
    log.flush()
    return subprocess.run(list(map(str, cmd)), cwd=cwd, stdout=log, stderr=subprocess.STDOUT,
                          text=True).returncode


def check(cmd: Sequence[str], log, cwd: Optional[Path] = None) -> None:
    if run(cmd, log, cwd) != 0:
        raise RuntimeError(f"failed: {shlex.join(map(str, cmd))}")


def make_venv(python: str, path: Path, log) -> Path:
    shutil.rmtree(path, ignore_errors=True)
    check([python, "-m", "venv", path], log)
    venv_python = path / "bin" / "python"
    check([venv_python, *PIP, "install", "--upgrade", "pip"], log)
    return venv_python


def version_key(v: str) -> Tuple[int, ...]:
    return tuple(int(p) for p in v.split("."))


def has_wheel(venv_python: Path, version: str, log) -> bool:
    return run([venv_python, *PIP, "install", "--dry-run", "--no-deps", "--only-binary=:all:",
                f"numpy=={version}"], log) == 0


def installed_numpy(venv_python: Path) -> str:
    done = subprocess.run([str(venv_python), "-c", "import numpy; print(numpy.__version__)"],
                          capture_output=True, text=True, check=True)
    return done.stdout.strip()


def oldest_numpy(venv_python: Path, floor: str, newest: str, log) -> str:
    """The oldest release in [floor, newest] with a wheel for this Python: the releases
    that have one form one run up to the newest, so a bisection finds its start."""
    done = subprocess.run([str(venv_python), "-m", "pip", "index", "versions", "numpy"],
                          capture_output=True, text=True, check=True)
    match = re.search(r"Available versions: (.*)", done.stdout)
    listed = match.group(1).split(", ") if match else []
    releases = sorted((v for v in listed if re.fullmatch(r"\d+(\.\d+)*", v)
                       and version_key(floor) <= version_key(v) <= version_key(newest)),
                      key=version_key)
    if not releases:
        return newest
    lo, hi = 0, len(releases) - 1  # releases[hi] (the newest) has a wheel
    while lo < hi:
        mid = (lo + hi) // 2
        if has_wheel(venv_python, releases[mid], log):
            hi = mid
        else:
            lo = mid + 1
    return releases[lo]


def suite(venv_python: Path, build_dir: Path, pytest_args: List[str],
          log) -> Tuple[int, Dict[str, int], float]:
    start = time.monotonic()
    log.write(f"$ cd tests && {venv_python} -m pytest -q -p no:cacheprovider . "
              f"{shlex.join(pytest_args)}\n")
    log.flush()
    done = subprocess.run([str(venv_python), "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           ".", *pytest_args], cwd=ROOT / "tests", capture_output=True,
                          text=True, env=dict(os.environ, VASKEL_BUILD_DIR=str(build_dir)))
    log.write(done.stdout + done.stderr)
    lines = [line for line in done.stdout.splitlines() if line.strip()]
    counts: Dict[str, int] = {}
    for n, what in SUMMARY.findall(lines[-1] if lines else ""):
        counts["errors" if what.startswith("error") else what] = int(n)
    return done.returncode, counts, time.monotonic() - start


def one_python(version: str, ends: List[str], floor: str, pytest_args: List[str]) -> List[Run]:
    runs = [Run(version, end) for end in ends]
    python = find_python(version)
    if python is None:
        for r in runs:
            r.status = "no interpreter"
        return runs
    OUT.mkdir(parents=True, exist_ok=True)
    log_path = OUT / f"python{version}.log"
    with open(log_path, "w") as log:
        try:
            # One test wheel for both NumPy versions.
            dist = OUT / f"dist-{version}"
            shutil.rmtree(dist, ignore_errors=True)
            builder = make_venv(python, OUT / f"venv-{version}-build", log)
            build_dir = OUT / f"build-{version}"
            check([builder, *PIP, "wheel", "--no-deps", "-w", dist,
                   f"-Cbuild-dir={build_dir}/{{wheel_tag}}", *TEST_BUILD, ROOT], log)
            wheel = next(dist.glob("vaskel-*.whl"))
            check([builder, *PIP, "install", "--only-binary=numpy", "numpy"], log)
            newest = installed_numpy(builder)
            for r in runs:
                r.log = log_path
                r.numpy = newest if r.numpy_end == "newest" else oldest_numpy(
                    builder, floor, newest, log)
                venv_python = make_venv(python, OUT / f"venv-{version}-{r.numpy_end}", log)
                # The oldest NumPy may be older than lshmm's numba needs, and the newest
                # newer than any numba release supports yet: those runs leave the checks
                # against lshmm out (they skip). --prefer-binary: old Pythons take the
                # last releases of the test dependencies that have wheels.
                install = [venv_python, *PIP, "install", "--prefer-binary", "--only-binary=numpy",
                           f"numpy=={r.numpy}"]
                r.lshmm = r.numpy_end == "newest" and run([*install, f"{wheel}[test]"], log) == 0
                if not r.lshmm:
                    if r.numpy_end == "newest":
                        log.write(f"lshmm's numba does not install with NumPy {r.numpy}: "
                                  "this run leaves lshmm out\n")
                    check([*install, f"{wheel}[test-without-lshmm]"], log)
                code, r.counts, r.seconds = suite(venv_python, build_dir, pytest_args, log)
                r.status = "passed" if code == 0 else "FAILED"
        except (RuntimeError, StopIteration, subprocess.CalledProcessError) as exc:
            log.write(f"{exc}\n")
            for r in runs:
                if r.status == "not run":
                    r.status, r.log = "set-up failed", log_path
    return runs


def table(runs: List[Run]) -> str:
    rows = ["| Python | NumPy | lshmm | result | passed | failed | skipped | errors | minutes |",
            "|---|---|---|---|---|---|---|---|---|"]
    for r in runs:
        c = r.counts or {}
        rows.append(f"| {r.python} | {r.numpy} ({r.numpy_end}) | {'yes' if r.lshmm else 'no'} | "
                    f"{r.status} | "
                    f"{c.get('passed', 0)} | {c.get('failed', 0)} | {c.get('skipped', 0)} | "
                    f"{c.get('errors', 0)} | {r.seconds / 60:.1f} |")
    return "\n".join(rows)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--matrix", choices=("all", "corners"), default="all")
    parser.add_argument("--pythons", default=",".join(PYTHONS),
                        help="comma-separated Python versions (default: 3.8 to 3.13)")
    parser.add_argument("--jobs", type=int, default=3, help="Pythons run at once")
    parser.add_argument("--pytest-args", default="", help="more arguments for pytest")
    args = parser.parse_args()

    versions = [v for v in args.pythons.split(",") if v]
    plan: Dict[str, List[str]] = {v: ["oldest", "newest"] for v in versions}
    if args.matrix == "corners":
        plan = {versions[0]: ["oldest"], versions[-1]: ["newest"]}
    floor = numpy_floor()
    pytest_args = shlex.split(args.pytest_args)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = [pool.submit(one_python, v, ends, floor, pytest_args)
                   for v, ends in plan.items()]
        runs = [r for f in futures for r in f.result()]

    report = table(runs)
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "matrix.md").write_text(report + "\n")
    print(f"NumPy at or above {floor} (pyproject.toml); compiler {os.environ.get('CXX', 'c++')}")
    print(report)
    for r in runs:
        if r.status != "passed" and r.log is not None:
            print(f"{r.python} / NumPy {r.numpy}: {r.status}, see {r.log}")
    return 0 if all(r.status == "passed" for r in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
