"""Drawing a query's painting: the panel haplotypes it copies along the sites, and how sure that is.

:func:`plot_painting` draws, for one query haplotype or every haplotype of a
sample in a :class:`vaskel.cohort.CohortResult`, its Viterbi path (the panel
haplotype copied at each site, the background stretches shaded, the donors of
long segments labelled) above its posteriors: of the background state, and of
the copied haplotype as :mod:`vaskel.segments` defines it (when the haplotype
posterior was kept). ``vaskel plot`` writes it to a file.

Needs matplotlib (``pip install "vaskel[plot]"``), imported when called; the
figure is made without pyplot, so no backend is chosen for the caller.
"""
from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, List, Optional, Union

import numpy as np

if TYPE_CHECKING:
    from .cohort import CohortResult

__all__ = ["plot_painting", "query_names"]

BACKGROUND_COLOUR = "tab:orange"
PATH_COLOUR = "tab:blue"


def query_names(result: "CohortResult", name: str) -> List[str]:
    """The query haplotypes that `name` means: itself if it is one, else every haplotype of that sample.

    Raises
    ------
    KeyError
        When no query is called so and no query belongs to such a sample (the
        message shows a few names).
    """
    if name in result.names:
        return [name]
    from .segments import split_name

    own = [n for n in result.names if split_name(n)[0] == name]
    if own:
        return own
    shown = ", ".join(result.names[:4]) + (", ..." if len(result.names) > 4 else "")
    raise KeyError(f"no query haplotype or sample named {name!r} (the queries are {shown})")


def plot_painting(result: "CohortResult", name: str, *, path: Union[str, "os.PathLike[str]", None] = None,
                  title: Optional[str] = None, dpi: int = 110) -> Any:
    """Draw the painting of a query haplotype, or of every haplotype of a sample.

    Parameters
    ----------
    result : CohortResult
    name : str
        A query haplotype (``"SAMPLE:0"``) or a sample (all its haplotypes,
        one pair of panels each).
    path : str or path, optional
        Write the figure there (the format from the suffix, e.g. ``.png``,
        ``.pdf``, ``.svg``); the file appears whole or not at all.
    title : str, optional
    dpi : int
        Resolution of raster formats.

    Returns
    -------
    matplotlib.figure.Figure

    Raises
    ------
    KeyError
        For an unknown name.
    ValueError
        When a haplotype has not been decoded yet (a store of an unfinished run).
    """
    from .cohort import optional

    optional("matplotlib", "plot", "a plot")
    from matplotlib.figure import Figure

    if path is not None:
        _check_format(path)
    names = query_names(result, name)
    rows = [result.names.index(n) for n in names]
    missing = [n for n, r in zip(names, rows) if not result.done[r]]
    if missing:
        raise ValueError(f"{', '.join(missing)} not decoded yet: finish the run first (run the same "
                         "decode again to continue it)")
    m = result.path.shape[1]
    if result.positions is not None:
        x, xlabel = np.asarray(result.positions, dtype=np.float64) / 1e6, "position (Mb)"
    else:
        x, xlabel = np.arange(m, dtype=np.float64), "site"
    n_panel = len(result.haplotype_names)
    fig = Figure(figsize=(13, 1.0 + 4.2 * len(names)))
    grid = fig.add_gridspec(2 * len(names), 1, height_ratios=[3, 2] * len(names), hspace=0.15)
    top = None
    for i, (qname, r) in enumerate(zip(names, rows)):
        top = fig.add_subplot(grid[2 * i], sharex=top)
        bottom = fig.add_subplot(grid[2 * i + 1], sharex=top)
        _draw_path(top, bottom, result, r, x, n_panel)
        if i == 0:
            top.legend(loc="lower left", bbox_to_anchor=(0, 1.0), fontsize=8, ncol=2, frameon=False)
        top.set_ylabel(f"{qname}\npanel haplotype")
        bottom.set_ylabel("posterior")
        bottom.set_ylim(-0.03, 1.03)
        bottom.legend(loc="lower left", fontsize=8, ncol=2)
        top.tick_params(labelbottom=False)
        if i < len(names) - 1:
            bottom.tick_params(labelbottom=False)
    assert top is not None
    bottom.set_xlabel(xlabel)
    top.set_xlim(x[0], x[-1] if m > 1 else x[0] + 1)
    fig.suptitle(title or f"{name}: copying {n_panel} panel haplotypes over {m} sites"
                 + (f" (contig {result.contig})" if result.contig else ""))
    if path is not None:
        _save(fig, path, dpi)
    return fig


def _draw_path(top: Any, bottom: Any, result: "CohortResult", r: int, x: np.ndarray, n_panel: int) -> None:
    from .segments import copying_segments

    path = result.path[r]
    span = (x[-1] - x[0]) or 1.0
    single = _one_row(result, r)
    segments = copying_segments(single)
    for s in segments:
        x0, x1 = x[s.first_site], x[min(s.end_site, x.size - 1)]
        if s.copied < 0:
            for ax in (top, bottom):
                ax.axvspan(x0, x1, color=BACKGROUND_COLOUR, alpha=0.2, lw=0)
        elif x1 - x0 > span / 40:
            top.annotate(s.copied_name, ((x0 + x1) / 2, s.copied), xytext=(0, 6), textcoords="offset points",
                         ha="center", fontsize=7)
    hap = np.where(path >= 0, path, np.nan).astype(np.float64)
    top.step(x, hap, where="post", color=PATH_COLOUR, lw=1.1, label="Viterbi path: the haplotype copied")
    top.axvspan(x[0], x[0], color=BACKGROUND_COLOUR, alpha=0.2, label="background (no close copy)")
    top.set_ylim(-0.04 * n_panel - 1, n_panel * 1.06)
    bottom.plot(x, result.post0[r], color="tab:red", lw=0.8, label="P(background)")
    if result.best is not None and result.best_post is not None:
        copied = np.where(path < 0, np.nan, np.where(result.best[r] == path, result.best_post[r], 0.0))
        bottom.plot(x, copied, color=PATH_COLOUR, lw=0.8,
                    label="P(copied haplotype) where it is the most probable, else 0")


def _one_row(result: "CohortResult", r: int) -> "CohortResult":
    """A result holding only row r (views), for copying_segments."""
    import dataclasses

    def pick(a: Optional[np.ndarray]) -> Optional[np.ndarray]:
        return None if a is None else a[r:r + 1]

    return dataclasses.replace(
        result, names=(result.names[r],), path=result.path[r:r + 1], score=result.score[r:r + 1],
        tot_ll=result.tot_ll[r:r + 1], post0=result.post0[r:r + 1], best=pick(result.best),
        best_post=pick(result.best_post), done=result.done[r:r + 1])


def _check_format(path: Union[str, "os.PathLike[str]"]) -> None:
    from matplotlib.figure import Figure

    fmt = os.path.splitext(os.fspath(path))[1][1:].lower() or "png"
    formats = Figure().canvas.get_supported_filetypes()
    if fmt not in formats:
        raise ValueError(f"cannot write a figure as .{fmt} ({os.fspath(path)}): give a file name ending in "
                         f"one of {', '.join('.' + f for f in sorted(formats))}")


def _save(fig: Any, path: Union[str, "os.PathLike[str]"], dpi: int) -> None:
    """Write the figure to a temporary file beside `path`, then rename it into place."""
    target = os.fspath(path)
    root, ext = os.path.splitext(target)
    fmt = ext[1:].lower() or "png"
    tmp = os.path.join(os.path.dirname(target) or ".", f".{os.path.basename(root)}.{os.getpid()}.partial{ext}")
    try:
        fig.savefig(tmp, dpi=dpi, format=fmt)
        os.replace(tmp, target)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
