"""A Zarr store of a cohort's results, written as they arrive and safe to resume.

Layout of the store (a directory; a Zarr group):

* arrays ``path``, ``post0``, ``best``, ``best_post`` (queries x sites) and
  ``score``, ``tot_ll`` (queries), one chunk per query, with the fields of
  :class:`vaskel.cohort.QueryResult`; ``done`` (bool, queries) says which
  rows hold results;
* ``positions`` (float64, sites): the sites' base-pair positions, when the
  model knows them, written once when the store is made;
* the group's attribute ``"vaskel"``: the contig of the sites (or None), the version of vaskel, the panel
  (fingerprint, size, haplotype names), the model (fingerprint and
  parameters as given), the queries (fingerprint, names), and whether the
  haplotype posterior is kept.

A query's row is written chunk by chunk and its ``done`` flag last, so a
process killed at any moment leaves only finished rows marked done (Zarr
writes every chunk to a temporary file and renames it into place); a rerun
decodes the others again. The store is made in a temporary directory and
renamed into place, so it never exists half-made. What the kernel has not yet
written to disk when the machine itself goes down is not covered.

Works with Zarr 2 (``zarr>=2.11``, the versions for Python 3.8 to 3.10) and
Zarr 3; a store keeps the format of the Zarr that made it.
"""
from __future__ import annotations

import hashlib
import json
import os
import shutil
import uuid
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Type, Union

import numpy as np

from .copying import CopyingModel

if TYPE_CHECKING:
    from .cohort import CohortResult, QueryResult

__all__ = ["ResultsStore", "StoreMismatch", "package_version"]

FORMAT = 1
ROWS = ("path", "post0", "best", "best_post")  # (queries, sites)
SCALARS = ("score", "tot_ll")  # (queries,)
DTYPES = {"path": "int32", "best": "int32", "post0": "float64", "best_post": "float64",
          "score": "float64", "tot_ll": "float64"}
FILL = {"int32": -1, "float64": float("nan")}


class StoreMismatch(ValueError):
    """A results store was made by another panel, model, set of queries or version of vaskel."""


def package_version() -> str:
    """The installed version of vaskel (``vaskel.__version__``)."""
    from . import __version__

    return __version__


def _zarr() -> Any:
    from .cohort import optional

    return optional("zarr", "cohort", "a results store")


def _major(zarr: Any) -> int:
    return int(str(zarr.__version__).split(".")[0])


def _describe(model: CopyingModel, names: Sequence[str], queries: np.ndarray, hp: bool) -> Dict[str, Any]:
    fp = model.fingerprint()
    qfp = hashlib.sha256(json.dumps(list(names)).encode())
    qfp.update(np.ascontiguousarray(queries).tobytes())
    meta = {
        "format": FORMAT,
        "vaskel_version": package_version(),
        "panel": {"fingerprint": fp["panel"], "n_haplotypes": model.n_haplotypes, "n_sites": model.n_sites,
                  "haplotype_names": list(model.names)},
        "model": {"fingerprint": fp["model"], "parameters": model.parameters},
        "queries": {"fingerprint": qfp.hexdigest(), "names": list(names)},
        "haplotype_posterior": bool(hp),
        "functions": ["fwd_bkwd_scaled" if hp else "fwd_bkwd_lowmem", "viterbi_path"],
    }
    return json.loads(json.dumps(meta))  # as the store will give it back


def _differences(stored: Dict[str, Any], now: Dict[str, Any]) -> List[str]:
    out = []
    if stored.get("vaskel_version") != now["vaskel_version"]:
        out.append(f"vaskel version: the store's {stored.get('vaskel_version')}, this one {now['vaskel_version']}")
    sp, np_ = stored.get("panel", {}), now["panel"]
    if sp.get("fingerprint") != np_["fingerprint"]:
        sizes = f"{sp.get('n_haplotypes')} x {sp.get('n_sites')} then, {np_['n_haplotypes']} x {np_['n_sites']} now"
        out.append(f"panel (haplotypes x sites {sizes}; fingerprint {_short(sp.get('fingerprint'))} "
                   f"then, {_short(np_['fingerprint'])} now)")
    sm, nm = stored.get("model", {}), now["model"]
    if sm.get("fingerprint") != nm["fingerprint"]:
        old, new = sm.get("parameters", {}), nm["parameters"]
        changed = [f"{k}={old.get(k)!r} then, {new.get(k)!r} now" for k in sorted(set(old) | set(new))
                   if old.get(k) != new.get(k)]
        out.append("model parameters (" + ("; ".join(changed) if changed else
                   "the same as given, but the transitions or mismatch probabilities differ") + ")")
    sq, nq = stored.get("queries", {}), now["queries"]
    if sq.get("fingerprint") != nq["fingerprint"]:
        old_n, new_n = sq.get("names", []), nq["names"]
        what = (f"{len(old_n)} queries then, {len(new_n)} now" if old_n != new_n
                else "the same names, other alleles")
        out.append(f"queries ({what})")
    if stored.get("haplotype_posterior") != now["haplotype_posterior"]:
        out.append(f"haplotype_posterior: {stored.get('haplotype_posterior')} then, "
                   f"{now['haplotype_posterior']} now")
    return out


def _short(fp: Any) -> str:
    return str(fp)[:12]


class ResultsStore:
    """One cohort's results in a Zarr group; see the module's notes."""

    def __init__(self, group: Any, meta: Dict[str, Any]) -> None:
        self.group = group
        self.meta = meta
        self.fields = [f for f in ROWS + SCALARS if meta["haplotype_posterior"] or not f.startswith("best")]
        self.arrays = {name: group[name] for name in self.fields + ["done"]}

    # -- opening ---------------------------------------------------------

    @classmethod
    def open(cls, path: Union[str, "os.PathLike[str]"], model: CopyingModel, names: Sequence[str],
             queries: np.ndarray, haplotype_posterior: bool, contig: Optional[str] = None) -> "ResultsStore":
        """Resume the store at `path`, or make it; refuse one made by other inputs.

        A new store keeps the sites' positions (when the model knows them) and
        `contig`, for the files made from it (``vaskel segments``).
        """
        zarr = _zarr()
        path = Path(path)
        now = _describe(model, names, queries, haplotype_posterior)
        if not path.exists():
            cls._create(zarr, path, now, len(names), model.n_sites, model.positions, contig)
        group = cls._group(zarr, path, "r+")
        stored = group.attrs["vaskel"]
        diff = _differences(stored, now)
        if diff:
            raise StoreMismatch(
                f"the results store {str(path)!r} holds results made by other inputs; it is left as it is. "
                "What differs:\n  - " + "\n  - ".join(diff) + "\nDecode into a new store, or delete this one "
                "to start again.")
        return cls(group, stored)

    @staticmethod
    def _group(zarr: Any, path: Path, mode: str) -> Any:
        if not path.is_dir():
            raise ValueError(f"{str(path)!r} is not a results store of vaskel (not a directory)")
        if not any((path / name).is_file() for name in ("zarr.json", ".zgroup")):
            raise ValueError(f"{str(path)!r} is not a results store of vaskel (not a Zarr group)")
        try:
            group = zarr.open_group(str(path), mode=mode)
            attrs = group.attrs.asdict() if hasattr(group.attrs, "asdict") else dict(group.attrs)
        except Exception as exc:  # a directory of something else
            raise ValueError(f"{str(path)!r} is not a results store of vaskel ({exc})") from exc
        if "vaskel" not in attrs:
            raise ValueError(f"{str(path)!r} is a Zarr group but not a results store of vaskel")
        return group

    @classmethod
    def _create(cls, zarr: Any, path: Path, meta: Dict[str, Any], q: int, m: int,
                positions: Optional[np.ndarray] = None, contig: Optional[str] = None) -> None:
        tmp = path.with_name(f".{path.name}.{uuid.uuid4().hex[:8]}.partial")
        try:
            group = zarr.open_group(str(tmp), mode="w")
            meta = dict(meta, contig=None if contig is None else str(contig))
            if positions is not None:  # written once, whole: one chunk
                _array(zarr, group, "positions", (m,), (max(m, 1),), "float64", FILL["float64"])[:] = positions
            fields = [f for f in ROWS + SCALARS if meta["haplotype_posterior"] or not f.startswith("best")]
            for name in fields:
                shape, chunks = ((q, m), (1, m)) if name in ROWS else ((q,), (1,))
                _array(zarr, group, name, shape, chunks, DTYPES[name], FILL[DTYPES[name]])
            _array(zarr, group, "done", (q,), (1,), "bool", False)
            group.attrs["vaskel"] = meta  # last: a group with this attribute is complete
            try:
                os.rename(tmp, path)
            except OSError:
                if not path.exists():
                    raise
                # Another run made it first; use that one (its inputs are checked next).
        finally:
            if tmp.exists():
                shutil.rmtree(tmp, ignore_errors=True)

    # -- rows --------------------------------------------------------------

    def done(self) -> np.ndarray:
        """Which queries hold results. A flag that cannot be read counts as not done."""
        arr = self.arrays["done"]
        try:
            return np.asarray(arr[:], dtype=bool)
        except Exception:
            flags = np.zeros(arr.shape[0], dtype=bool)
            for i in range(arr.shape[0]):
                try:
                    flags[i] = bool(arr[i])
                except Exception:
                    pass
            return flags

    def load_into(self, result: "CohortResult") -> None:
        """Copy the finished rows into `result` (and mark them done there)."""
        done = self.done()
        if not done.any():
            return
        rows = np.flatnonzero(done)
        for name in self.fields:
            target, arr = getattr(result, name), self.arrays[name]
            try:
                target[rows] = np.asarray(arr[:])[rows]
            except Exception:  # a chunk of an unfinished row that cannot be read: the finished ones alone
                for i in rows:
                    target[i] = arr[i]
        result.done[rows] = True

    def write(self, i: int, r: "QueryResult") -> None:
        """Write the results of query i, then its done flag."""
        for name in self.fields:
            self.arrays[name][i] = getattr(r, name)
        self.arrays["done"][i] = True

    @classmethod
    def read(cls, path: Union[str, "os.PathLike[str]"], result_type: "Type[CohortResult]") -> "CohortResult":
        zarr = _zarr()
        group = cls._group(zarr, Path(path), "r")
        meta = group.attrs["vaskel"]
        store = cls(group, meta)
        result = result_type.empty(meta["queries"]["names"], meta["panel"]["haplotype_names"],
                                   meta["panel"]["n_sites"], meta["haplotype_posterior"])
        store.load_into(result)
        result.contig = meta.get("contig")
        if "positions" in _members(group):
            result.positions = np.asarray(group["positions"][:], dtype=np.float64)
        return result


def _members(group: Any) -> List[str]:
    keys = getattr(group, "array_keys", None)
    return list(keys()) if keys is not None else list(group.keys())


def _array(zarr: Any, group: Any, name: str, shape: Any, chunks: Any, dtype: str, fill: Any) -> Any:
    if _major(zarr) >= 3:
        return group.create_array(name, shape=shape, chunks=chunks, dtype=dtype, fill_value=fill)
    return group.create_dataset(name, shape=shape, chunks=chunks, dtype=dtype, fill_value=fill)
