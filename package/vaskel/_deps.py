"""Optional dependencies: imported where they are used, with the extra that brings them."""
from __future__ import annotations

from typing import Any

__all__ = ["optional"]


def optional(module: str, extra: str, what: str) -> Any:
    """Import an optional dependency, or say which extra brings it."""
    try:
        return __import__(module)
    except ImportError as exc:
        raise ImportError(f"{what} needs the optional package {module!r}: pip install \"vaskel[{extra}]\" "
                          f"(or pip install {module})") from exc
    except Exception as exc:  # installed but broken here, e.g. built against another NumPy
        raise ImportError(f"{what} needs the optional package {module!r}, which is installed but cannot be "
                          f"imported ({type(exc).__name__}: {exc}): reinstall it for this environment "
                          f"(pip install --force-reinstall {module})") from exc
