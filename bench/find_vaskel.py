"""The one way the bench finds the package: the installed one, else the source tree's.

`make bench` installs the package into the bench's virtualenv; a bench script run by
hand also finds an in-place build (`make dev`, the extension copied into package/).
"""
from __future__ import annotations

import importlib
import sys
from pathlib import Path
from types import ModuleType
from typing import Optional, Tuple

SOURCE_PACKAGE = Path(__file__).resolve().parent.parent / "package"


def import_vaskel(name: str = "cfunc") -> Tuple[Optional[ModuleType], Optional[str]]:
    """(vaskel.<name>, None), or (None, why neither import worked)."""
    err = None
    for extra in (None, SOURCE_PACKAGE):
        if extra is not None and str(extra) not in sys.path:
            sys.path.insert(0, str(extra))
        try:
            return importlib.import_module(f"vaskel.{name}"), None
        except Exception as exc:
            err = f"{type(exc).__name__}: {exc}"
            for mod in [m for m in sys.modules if m == "vaskel" or m.startswith("vaskel.")]:
                del sys.modules[mod]
    return None, err


def require_vaskel(name: str = "cfunc") -> ModuleType:
    """vaskel.<name>, or ImportError saying why it could not be imported."""
    module, err = import_vaskel(name)
    if module is None:
        raise ImportError(f"vaskel.{name} is neither installed nor built in package/: {err}")
    return module


def child_module(name: str = "cfunc") -> Optional[ModuleType]:
    """For a bench script that run.py starts as a child process: BLAS held to one
    thread (as run.py holds it), then vaskel.<name>, or None with the reason on
    standard error."""
    try:
        from threadpoolctl import threadpool_limits
        threadpool_limits(1)
    except Exception:
        pass
    module, err = import_vaskel(name)
    if module is None:
        print(f"vaskel.{name} not importable: {err}", file=sys.stderr)
    return module
