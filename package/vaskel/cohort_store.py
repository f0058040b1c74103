"""A Zarr store of a cohort's results, written as they arrive and safe to resume.

Layout of the store (a directory; a Zarr group):

* arrays ``path``, ``post0``, ``best``, ``best_post`` (queries x sites) and
  ``score``, ``tot_ll`` (queries), one chunk per query, with the fields of
  :class:`vaskel.cohort.QueryResult`; ``checksum`` (uint64, queries x
  fields, one chunk per query): for each field of a row, a 64-bit BLAKE2b
  hash of the field's name, the row's index and the row's values as written
  (little-endian); ``done`` (bool, queries) says which rows hold results;
* ``positions`` (float64, sites, one chunk): the sites' base-pair positions,
  when the model knows them, written once when the store is made;
* the group's attribute ``"vaskel"``: the contig of the sites (the model's,
  or None), the store's format, the version of
  vaskel, the panel (fingerprint, size, haplotype names), the model
  (fingerprint and parameters as given), the queries (fingerprint, names),
  whether the haplotype posterior is kept, the engine that made the store and
  the functions whose results it holds (``"engine"``, ``"functions"``:
  :func:`functions`), the checksummed fields, and under
  ``"run"`` what the caller said of the run (``run_info``; never compared).

A query's row is written chunk by chunk, then its checksums, and its
``done`` flag last, so a process killed at any moment leaves only finished
rows marked done (Zarr writes every chunk to a temporary file and renames it
into place); a rerun decodes the others again. The store never passes off
damage as results: before a row counts as done on resume, and whenever it is
read, its values are checked against its checksums. A chunk that is missing
(Zarr would give fill values), truncated or changed makes the row damaged:
a resumed run decodes it again with a warning, and :meth:`vaskel.cohort.CohortResult.read`
raises :class:`StoreDamaged`; both name the store, the array and the query.
The store is made in a temporary directory and renamed into place, so it
never exists half-made. What the kernel has not yet written to disk when the
machine itself goes down is not covered (it shows as damage, then).

Works with Zarr 2 (``zarr>=2.11``, the versions for Python 3.8 to 3.10) and
Zarr 3; a store keeps the format of the Zarr that made it.
"""
from __future__ import annotations

import hashlib
import json
import os
import shutil
import uuid
import warnings
from pathlib import Path
from typing import Any, Dict, List, Literal, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from ._deps import optional
from .copying import CopyingModel

__all__ = ["ResultsStore", "StoreDamaged", "StoreMismatch", "package_version"]

FORMAT = 2  # 2: rows carry checksums
ROWS = ("path", "post0", "best", "best_post")  # (queries, sites)
SCALARS = ("score", "tot_ll")  # (queries,)
DTYPES = {"path": "int32", "best": "int32", "post0": "float64", "best_post": "float64",
          "score": "float64", "tot_ll": "float64"}
FILL = {"int32": -1, "float64": float("nan")}
HASH = "blake2b-64 of the field name, the row index (8 bytes, little-endian) and the row's values (little-endian)"
SHOWN = 3  # damaged rows named in a message


class StoreMismatch(ValueError):
    """A results store was made by another panel, model, set of queries or version of vaskel."""


class StoreDamaged(ValueError):
    """A row of a results store marked done cannot be read or does not match its checksums."""


def package_version() -> str:
    """The installed version of vaskel (``vaskel.__version__``)."""
    from . import __version__

    return __version__


def _zarr() -> Any:
    return optional("zarr", "cohort", "a results store")


def _major(zarr: Any) -> int:
    return int(str(zarr.__version__).split(".")[0])


def _fields(hp: bool) -> List[str]:
    return [f for f in ROWS + SCALARS if hp or not f.startswith("best")]


def _checksum(i: int, name: str, value: Any) -> int:
    """The checksum of field `name` of row `i` holding `value` (never 0, the fill of a missing chunk)."""
    data = np.ascontiguousarray(np.asarray(value, dtype=np.dtype(DTYPES[name]).newbyteorder("<")))
    h = hashlib.blake2b(digest_size=8)
    h.update(name.encode())
    h.update(int(i).to_bytes(8, "little"))
    h.update(data.tobytes())
    return int.from_bytes(h.digest(), "little") or 1


def functions(hp: bool, engine: str) -> List[str]:
    """The functions whose results a store holds: what decides whether a row made by one engine may
    stand beside a row made by the other.

    The engine computes the statements of ``fwd_bkwd_scaled`` and
    ``viterbi_path`` with or without the haplotype posterior; ``engine="cfunc"``
    takes ``fwd_bkwd_lowmem`` without it, whose ``post0`` and ``tot_ll`` can
    differ in the last bits. So with the haplotype posterior either engine
    resumes the other's store (the same bits), and without it neither does.
    """
    first = "fwd_bkwd_lowmem" if engine == "cfunc" and not hp else "fwd_bkwd_scaled"
    return [first, "viterbi_path"]


def _describe(model: CopyingModel, names: Sequence[str], queries: np.ndarray, hp: bool,
              engine: str = "engine") -> Dict[str, Any]:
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
        "engine": engine,
        "functions": functions(hp, engine),
        "checksum": {"fields": _fields(hp), "hash": HASH},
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
    elif stored.get("functions") != now["functions"]:
        then = stored.get("engine", "cfunc")  # stores made before the engine existed: cfunc's
        out.append(f"functions: {', '.join(map(str, stored.get('functions') or []))} then (engine={then!r}), "
                   f"{', '.join(now['functions'])} now (engine={now['engine']!r}): without the haplotype "
                   f"posterior their post0 and tot_ll can differ in the last bits; resume with engine={then!r} "
                   f"(vaskel decode --engine {then})")
    return out


def _short(fp: Any) -> str:
    return str(fp)[:12]


def _format_check(path: Path, stored: Dict[str, Any]) -> None:
    fmt = stored.get("format")
    if fmt == FORMAT:
        return
    if isinstance(fmt, int) and fmt > FORMAT:
        raise StoreMismatch(f"the results store {str(path)!r} was made by a newer vaskel (store format {fmt}; "
                            f"this vaskel {package_version()} reads format {FORMAT}): read it with that vaskel, "
                            "or decode into a new store")
    raise StoreMismatch(f"the results store {str(path)!r} was made by an older vaskel (store format {fmt}, "
                        f"vaskel {stored.get('vaskel_version')}; this vaskel {package_version()} writes format "
                        f"{FORMAT}, whose rows carry checksums) and is left as it is: read it with that vaskel, "
                        "or decode into a new store (or delete this one to start again)")


class ResultsStore:
    """One cohort's results in a Zarr group; see the module's notes."""

    def __init__(self, group: Any, meta: Dict[str, Any], path: Path) -> None:
        self.group = group
        self.meta = meta
        self.path = path
        self.fields = _fields(meta["haplotype_posterior"])
        self.arrays = {name: group[name] for name in self.fields + ["checksum", "done"]}

    # -- opening ---------------------------------------------------------

    @classmethod
    def open(cls, path: Union[str, "os.PathLike[str]"], model: CopyingModel, names: Sequence[str],
             queries: np.ndarray, haplotype_posterior: bool, *,
             run_info: Optional[Mapping[str, Any]] = None, engine: str = "engine") -> "ResultsStore":
        """Resume the store at `path`, or make it (keeping `run_info`); refuse one made by other inputs
        (or by the other `engine` where its results differ: :func:`functions`)."""
        zarr = _zarr()
        path = Path(path)
        now = _describe(model, names, queries, haplotype_posterior, engine)
        if not path.exists():
            meta = dict(now)
            if run_info is not None:
                meta["run"] = _json_able(run_info)
            contig = getattr(model, "contig", None)  # for the files made from the store (vaskel segments)
            meta["contig"] = None if contig is None else str(contig)
            cls._create(zarr, path, meta, len(names), model.n_sites, model.positions)
        group = cls._group(zarr, path, "r+")
        stored = _attrs(group)["vaskel"]
        _format_check(path, stored)
        diff = _differences(stored, now)
        if diff:
            raise StoreMismatch(
                f"the results store {str(path)!r} holds results made by other inputs; it is left as it is. "
                "What differs:\n  - " + "\n  - ".join(diff) + "\nDecode into a new store, or delete this one "
                "to start again.")
        return cls(group, stored, path)

    @classmethod
    def open_existing(cls, path: Union[str, "os.PathLike[str]"]) -> "ResultsStore":
        """The store at `path`, to read (StoreMismatch when made by another format)."""
        zarr = _zarr()
        path = Path(path)
        group = cls._group(zarr, path, "r")
        meta = _attrs(group)["vaskel"]
        _format_check(path, meta)
        try:
            return cls(group, meta, path)
        except Exception as exc:  # an array of the layout missing altogether
            raise StoreDamaged(f"the results store {str(path)!r} is damaged: {exc}") from exc

    @classmethod
    def describe(cls, path: Union[str, "os.PathLike[str]"]) -> Dict[str, Any]:
        """What made the store at `path`: its attribute ``"vaskel"`` (format, version, panel, model,
        queries, ``haplotype_posterior``, ``run``...), as a plain dict. Any format."""
        group = cls._group(_zarr(), Path(path), "r")
        meta: Dict[str, Any] = json.loads(json.dumps(_attrs(group)["vaskel"]))
        return meta

    @classmethod
    def progress(cls, path: Union[str, "os.PathLike[str]"]) -> Tuple[int, int]:
        """(rows marked done, queries) of the store at `path`, from the done flags alone (quick;
        ``CohortResult.read`` and a resumed run check each row's checksums)."""
        group = cls._group(_zarr(), Path(path), "r")
        try:
            arr = group["done"]
        except Exception as exc:
            raise StoreDamaged(f"the results store {str(path)!r} is damaged: no array 'done' ({exc})") from exc
        flags, _ = _flags(arr)
        return int(np.count_nonzero(flags)), int(arr.shape[0])

    @staticmethod
    def _group(zarr: Any, path: Path, mode: str) -> Any:
        if not path.is_dir():
            raise ValueError(f"{str(path)!r} is not a results store of vaskel (not a directory)")
        if not any((path / name).is_file() for name in ("zarr.json", ".zgroup")):
            raise ValueError(f"{str(path)!r} is not a results store of vaskel (not a Zarr group)")
        try:
            group = zarr.open_group(str(path), mode=mode)
            attrs = _attrs(group)
        except Exception as exc:  # a directory of something else
            raise ValueError(f"{str(path)!r} is not a results store of vaskel ({exc})") from exc
        if not isinstance(attrs.get("vaskel"), dict):
            raise ValueError(f"{str(path)!r} is a Zarr group but not a results store of vaskel")
        return group

    @classmethod
    def _create(cls, zarr: Any, path: Path, meta: Dict[str, Any], q: int, m: int,
                positions: Optional[np.ndarray] = None) -> None:
        tmp = path.with_name(f".{path.name}.{uuid.uuid4().hex[:8]}.partial")
        try:
            group = zarr.open_group(str(tmp), mode="w")
            if positions is not None:  # written once, whole
                _array(zarr, group, "positions", (m,), (max(m, 1),), "float64", FILL["float64"])[:] = positions
            fields = _fields(meta["haplotype_posterior"])
            for name in fields:
                shape, chunks = ((q, m), (1, m)) if name in ROWS else ((q,), (1,))
                _array(zarr, group, name, shape, chunks, DTYPES[name], FILL[DTYPES[name]])
            _array(zarr, group, "checksum", (q, len(fields)), (1, len(fields)), "uint64", 0)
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

    def positions(self) -> Optional[np.ndarray]:
        """The sites' base-pair positions, or None for a store without them (made from a model without)."""
        if "positions" not in _members(self.group):
            return None
        try:
            return np.asarray(self.group["positions"][:], dtype=np.float64)
        except Exception as exc:
            raise StoreDamaged(f"the results store {str(self.path)!r} is damaged: its array 'positions' "
                               f"{_cannot(exc)}") from exc

    def done(self) -> np.ndarray:
        """Which rows are marked done (not yet checked). A flag that cannot be read counts as not done."""
        return _flags(self.arrays["done"])[0]

    def load_into(self, targets: Dict[str, np.ndarray], done: np.ndarray, *,
                  on_damage: Literal["raise", "redo"]) -> None:
        """Copy the intact finished rows into `targets` (arrays by field name) and mark them in `done`.

        A row marked done that cannot be read or does not match its
        checksums is damaged: with ``on_damage="redo"`` it is left out (its
        done flag in the store cleared) with a warning, so that it is decoded
        again; with ``"raise"``, :class:`StoreDamaged`. Both name the store,
        the array and the query.
        """
        flags, unreadable = _flags(self.arrays["done"])
        damage: Dict[int, Tuple[str, str]] = {i: ("done", _cannot(exc)) for i, exc in unreadable.items()}
        rows = np.flatnonzero(flags)
        if len(rows):
            sums = np.zeros((len(flags), len(self.fields)), np.uint64)
            for i, exc in _read_rows(self.arrays["checksum"], sums, rows).items():
                damage.setdefault(i, ("checksum", _cannot(exc)))
            for name in self.fields:
                for i, exc in _read_rows(self.arrays[name], targets[name], rows).items():
                    damage.setdefault(i, (name, _cannot(exc)))
            for row in rows:
                i = int(row)
                if i in damage:
                    continue
                if not sums[i].all():
                    damage[i] = ("checksum", "is missing (a chunk missing)")
                    continue
                for k, name in enumerate(self.fields):
                    if _checksum(i, name, targets[name][i]) != int(sums[i, k]):
                        damage[i] = (name, "does not match its checksum (a chunk missing or changed)")
                        break
        good = np.zeros(len(flags), bool)
        good[rows] = True
        bad = sorted(damage)
        good[bad] = False
        for name in self.fields:  # damaged rows keep the fill values of an empty result, never the store's
            target = targets[name]
            for i in bad:
                target[i] = FILL[DTYPES[name]]
        done[good] = True
        if not bad:
            return
        what = self._damage_text(damage, bad)
        if on_damage == "raise":
            raise StoreDamaged(f"the results store {str(self.path)!r} is damaged: {what}. Its other rows are "
                               "intact; run decode_cohort again with the same inputs and store to decode the "
                               "damaged rows again")
        for i in bad:
            try:
                self.arrays["done"][i:i + 1] = np.zeros(1, bool)
            except Exception:  # a flag that cannot be written is read back as damage again next time
                pass
        warnings.warn(f"the results store {str(self.path)!r} is damaged, decoding again: {what}", UserWarning,
                      stacklevel=3)

    def _damage_text(self, damage: Dict[int, Tuple[str, str]], bad: List[int]) -> str:
        names = self.meta["queries"]["names"]
        parts = [f"array {damage[i][0]!r} of query {names[i]!r} (row {i}) {damage[i][1]}" for i in bad[:SHOWN]]
        more = f"; and {len(bad) - SHOWN} more damaged rows" if len(bad) > SHOWN else ""
        return "; ".join(parts) + more

    def write(self, i: int, r: Any) -> None:
        """Write the results of query i (a QueryResult), then its checksums, then its done flag."""
        # Whole chunks written as slices: Zarr then never reads the chunk that is
        # there (which may be a damaged one, being replaced).
        sums = np.zeros(len(self.fields), np.uint64)
        for k, name in enumerate(self.fields):
            value = np.asarray(getattr(r, name), dtype=DTYPES[name])
            self.arrays[name][i:i + 1] = value[None]
            sums[k] = _checksum(i, name, value)
        self.arrays["checksum"][i:i + 1] = sums[None]
        self.arrays["done"][i:i + 1] = np.ones(1, bool)


def _members(group: Any) -> List[str]:
    keys = getattr(group, "array_keys", None)
    return list(keys()) if keys is not None else list(group.keys())


def _attrs(group: Any) -> Dict[str, Any]:
    attrs = group.attrs.asdict() if hasattr(group.attrs, "asdict") else dict(group.attrs)
    return dict(attrs)


def _json_able(run_info: Mapping[str, Any]) -> Dict[str, Any]:
    try:
        value = json.loads(json.dumps(dict(run_info)))
    except (TypeError, ValueError) as exc:
        raise ValueError(f"run_info must be a mapping of JSON values (str, numbers, lists, dicts): {exc}") from exc
    out: Dict[str, Any] = value
    return out


def _cannot(exc: BaseException) -> str:
    text = f"{type(exc).__name__}: {exc}".splitlines()[0] if str(exc) else type(exc).__name__
    return f"cannot be read ({text[:200]})"


def _flags(arr: Any) -> Tuple[np.ndarray, Dict[int, BaseException]]:
    """The done flags, and the errors of those that cannot be read (counted as not done)."""
    try:
        return np.asarray(arr[:], dtype=bool), {}
    except Exception:
        flags = np.zeros(arr.shape[0], dtype=bool)
        errors: Dict[int, BaseException] = {}
        for i in range(arr.shape[0]):
            try:
                flags[i] = bool(arr[i])
            except Exception as exc:
                errors[i] = exc
        return flags, errors


def _read_rows(arr: Any, target: np.ndarray, rows: np.ndarray) -> Dict[int, BaseException]:
    """Copy `rows` of the Zarr array into `target`; the errors of the rows whose chunks cannot be read."""
    try:
        target[rows] = np.asarray(arr[:])[rows]
        return {}
    except Exception:  # one chunk that cannot be read: row by row
        errors: Dict[int, BaseException] = {}
        for i in rows:
            try:
                target[i] = arr[int(i)]
            except Exception as exc:
                errors[int(i)] = exc
        return errors


def _array(zarr: Any, group: Any, name: str, shape: Any, chunks: Any, dtype: str, fill: Any) -> Any:
    if _major(zarr) >= 3:
        return group.create_array(name, shape=shape, chunks=chunks, dtype=dtype, fill_value=fill)
    return group.create_dataset(name, shape=shape, chunks=chunks, dtype=dtype, fill_value=fill)
