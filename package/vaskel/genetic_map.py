"""Genetic maps: centimorgan positions of the sites of a copying model.

A map turns site positions in base pairs into genetic positions in
centimorgans (cM) by linear interpolation between its points. It comes from a
map file (:meth:`GeneticMap.read`), from points given directly, or from a
constant rate (:meth:`GeneticMap.constant`). A site outside the range of a
map's points is an error, never an extrapolation.
"""
from __future__ import annotations

import gzip
import math
import os
import re
import zlib
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

__all__ = ["FloatSeq", "GeneticMap", "MapError", "NoSuchContig", "check_positions", "same_contig"]

FloatSeq = Union[Sequence[float], np.ndarray]


class MapError(ValueError):
    """A genetic map that cannot give the genetic positions asked of it."""


class NoSuchContig(MapError):
    """A map file without points on the chromosome asked for."""


def check_positions(positions: FloatSeq, what: str = "site positions") -> np.ndarray:
    """The positions as a float64 array, checked to be finite and strictly increasing.

    Raises
    ------
    ValueError
        When they are not one-dimensional, not finite, or not strictly
        increasing (the message names the first offending pair).
    """
    pos = np.asarray(positions, dtype=np.float64)
    if pos.ndim != 1:
        raise ValueError(f"{what} must be one-dimensional, not of shape {pos.shape}")
    if not np.all(np.isfinite(pos)):
        bad = int(np.flatnonzero(~np.isfinite(pos))[0])
        raise ValueError(f"{what}: entry {bad} is {pos[bad]}, not a finite number")
    steps = np.diff(pos)
    if np.any(steps <= 0):
        i = int(np.flatnonzero(steps <= 0)[0])
        kind = "duplicate" if steps[i] == 0 else "unsorted"
        raise ValueError(
            f"{what} must be strictly increasing: {kind} positions {pos[i]:g} "
            f"(entry {i}) and {pos[i + 1]:g} (entry {i + 1})"
        )
    return pos


class GeneticMap:
    """Piecewise-linear map from base pairs to centimorgans.

    Parameters
    ----------
    positions : sequence of float
        Base-pair positions of the map's points, strictly increasing.
    cm : sequence of float
        Genetic position of each point in cM, non-decreasing.
    name : str, optional
        Where the map came from, for messages.

    Attributes
    ----------
    positions, cm : numpy.ndarray
        The points.
    name : str
        Where the map came from (the path of a file read).
    contig : str or None
        The chromosome, as the file names it, of a map read from a file with
        a chromosome column.

    Examples
    --------
    >>> m = GeneticMap([0, 1_000_000, 2_000_000], [0.0, 1.0, 3.0])
    >>> m.cm_at([500_000, 1_500_000]).tolist()
    [0.5, 2.0]
    """

    def __init__(self, positions: FloatSeq, cm: FloatSeq, name: str = "genetic map"):
        pos = check_positions(positions, f"{name}: positions")
        cm_arr = np.asarray(cm, dtype=np.float64)
        if cm_arr.shape != pos.shape:
            raise MapError(f"{name}: {len(pos)} positions but {cm_arr.size} genetic positions")
        if pos.size == 0:
            raise MapError(f"{name} has no points")
        if not np.all(np.isfinite(cm_arr)) or np.any(np.diff(cm_arr) < 0):
            raise MapError(f"{name}: genetic positions must be finite and non-decreasing")
        self.positions = pos
        self.cm = cm_arr
        self.name = name
        self.contig: Optional[str] = None  # the chromosome taken from a file that names them
        self._rate: Optional[float] = None

    @classmethod
    def constant(cls, rate: float) -> "GeneticMap":
        """A map of constant rate, in cM per megabase, over every position >= 0."""
        rate = float(rate)
        if not np.isfinite(rate) or rate < 0:
            raise MapError(f"a constant map needs a finite rate >= 0 cM/Mb, not {rate}")
        m = cls([0.0, 1e6], [0.0, rate], name=f"constant map of {rate:g} cM/Mb")
        m._rate = rate
        return m

    @classmethod
    def read(cls, path: Union[str, "os.PathLike[str]"], contig: Optional[str] = None) -> "GeneticMap":
        """Read a map file, plain or gzipped (told by its first bytes, whatever its name).

        Layouts read (fields separated by spaces or tabs; blank lines and
        lines starting with ``#`` skipped):

        * With a header line naming the columns, which are found by name in
          any order: a position column (``Position(bp)``, ``position``,
          ``pos``, ``bp``), a genetic position column (``Map(cM)``,
          ``Genetic_Map(cM)``, ``cM``) and optionally a chromosome column
          (``Chromosome``, ``chr``, ``chrom``); others (``Rate(cM/Mb)``,
          ``COMBINED_rate(cM/Mb)``) are ignored. That covers HapMap's
          ``Chromosome Position(bp) Rate(cM/Mb) Map(cM)``, the HapMap/1000
          Genomes/IMPUTE ``position COMBINED_rate(cM/Mb) Genetic_Map(cM)``,
          SHAPEIT's ``pos chr cM`` and eagle's ``chr position
          COMBINED_rate(cM/Mb) Genetic_Map(cM)`` (all chromosomes in one
          file).
        * Without a header, three columns: position (bp), rate (cM/Mb), cM.
        * Without a header, four columns: PLINK's ``.map`` (and beagle's
          PLINK-format maps): chromosome, id, cM, bp. Lines with a negative bp
          are skipped, as PLINK skips them.

        Parameters
        ----------
        path : str or os.PathLike
            The map file.
        contig : str, optional
            The chromosome to take from a file with a chromosome column
            (needed when it has several). ``"chr20"`` and ``"20"`` name the same
            chromosome, and so do ``"X"`` and PLINK's ``"23"`` (``"Y"``/24,
            ``"XY"``/25, ``"MT"``/26). Ignored for a file without one.

        Raises
        ------
        MapError
            A file that is not a map of one of these layouts, naming the
            file and the line: a field that is not a number, a line with
            another number of fields, a position that does not increase or
            a genetic position that decreases; a map whose genetic
            positions are all the same (as in most PLINK ``.map`` files,
            whose cM column is 0); a chromosome not in the file.
        OSError
            The file cannot be read.
        """
        name = os.fspath(path)
        table = _read_table(path, name)
        return cls._from_table(table, name, contig)

    @classmethod
    def _from_table(cls, t: "_Table", name: str, contig: Optional[str]) -> "GeneticMap":
        pos, cm, lines = t.pos, t.cm, t.lines
        where = ""
        chosen: Optional[str] = None
        if t.chrom is not None and t.chrom.size:
            runs = np.concatenate(([0], np.flatnonzero(t.chrom[1:] != t.chrom[:-1]) + 1))
            names = list(dict.fromkeys(_text(c) for c in t.chrom[runs]))
            if contig is not None:
                want = str(contig).strip()
                hits = [c for c in names if c == want] or [c for c in names if same_contig(c, want)]
                if not hits:
                    raise NoSuchContig(f"{name} has no points on chromosome {contig!r} (it has {_listed(names)})")
                keep = np.isin(t.chrom, np.array([h.encode() for h in hits]))
                pos, cm, lines = pos[keep], cm[keep], lines[keep]
                chosen = hits[0]
            elif len(names) > 1:
                raise MapError(f"{name} covers chromosomes {_listed(names)}: say which one (contig=...); "
                               "a CopyingModel takes it from its panel when that is a HaplotypeSet")
            else:
                chosen = names[0]
            where = f" on chromosome {chosen}"
        if pos.size < 2:
            raise MapError(f"{name} has {'no points' if pos.size == 0 else 'one point'}{where}; "
                           "a map needs at least two")
        steps = np.diff(pos)
        if np.any(steps <= 0):
            i = int(np.flatnonzero(steps <= 0)[0])
            if steps[i] == 0:
                what = f"position {_bp(pos[i + 1])} bp repeats line {lines[i]}"
            else:
                what = f"position {_bp(pos[i + 1])} bp comes after {_bp(pos[i])} bp on line {lines[i]}"
            raise MapError(f"{name} line {lines[i + 1]}: {what}; a map's positions must increase "
                           "(sort it by position)")
        down = np.diff(cm) < 0
        if np.any(down):
            i = int(np.flatnonzero(down)[0])
            raise MapError(f"{name} line {lines[i + 1]}: genetic position {cm[i + 1]:g} cM comes after "
                           f"{cm[i]:g} cM on line {lines[i]}; genetic positions must not decrease")
        if cm[0] == cm[-1]:
            value = "0" if cm[0] == 0 else f"the same, {cm[0]:g} cM"
            raise MapError(
                f"{name}: every genetic position (cM){where} is {value}, so the file holds no genetic map "
                "(PLINK .map files usually leave that column 0). Give a map with genetic positions "
                "(HapMap, SHAPEIT, eagle, or a PLINK map with its cM filled in), or a constant rate in cM/Mb "
                "instead (genetic_map=1.0 or GeneticMap.constant(1.0), with ne= or switch_rate=)"
            )
        m = cls(pos, cm, name=name)
        m.contig = chosen
        return m

    def cm_at(self, positions: FloatSeq) -> np.ndarray:
        """The genetic positions (cM) at base-pair `positions`.

        Raises
        ------
        MapError
            When a position lies outside the map's points.
        """
        pos = np.asarray(positions, dtype=np.float64)
        if self._rate is not None:
            if pos.size and pos.min() < 0:
                raise MapError(f"{self.name} does not cover negative position {pos.min():g}")
            return pos * (self._rate / 1e6)
        lo, hi = self.positions[0], self.positions[-1]
        outside = (pos < lo) | (pos > hi)
        if np.any(outside):
            i = int(np.flatnonzero(outside)[0])
            raise MapError(
                f"{self.name} covers {lo:,.0f}-{hi:,.0f} bp; site {i} at {pos[i]:,.0f} bp "
                f"lies outside it ({int(outside.sum())} of {pos.size} sites)"
            )
        return np.interp(pos, self.positions, self.cm)

    def __repr__(self) -> str:
        if self._rate is not None:
            return f"GeneticMap.constant({self._rate!r})"
        return (f"GeneticMap({self.name!r}: {self.positions.size} points, "
                f"{self.positions[0]:,.0f}-{self.positions[-1]:,.0f} bp, {self.cm[-1] - self.cm[0]:.3f} cM)")


# ----------------------------------------------------------------------
# Reading map files. The file goes through in blocks of whole lines, each
# split into fields and parsed by NumPy at once: a map of millions of lines
# then reads in a second or two, with memory for the numbers only.

BLOCK_BYTES = 1 << 20
_FIELD = re.compile(rb"[^\x00-\x20]+")  # fields: runs of bytes above space, as the blocks are split
NUMBER_WIDTH, NAME_WIDTH = 64, 256  # longer fields are no number or chromosome name
GZIP_MAGIC = b"\x1f\x8b"
_PLINK_CODES = {"23": "X", "24": "Y", "25": "XY", "26": "MT", "M": "MT"}


class _FieldError(MapError):
    """A field that cannot be read, on a line of the file."""

    def __init__(self, line: int, message: str):
        super().__init__(message)
        self.line = int(line)


class _Layout(NamedTuple):
    n_fields: int
    pos: int
    cm: int
    chrom: Optional[int]
    what: str  # for messages: how the lines are read
    plink: bool


class _Table(NamedTuple):
    pos: np.ndarray
    cm: np.ndarray
    chrom: Optional[np.ndarray]  # bytes per line
    lines: np.ndarray  # the file's line number (from 1) of each point


def _bp(x: float) -> str:
    return f"{x:,.0f}" if x == int(x) else f"{x:,}"


def _text(raw: bytes) -> str:
    return raw.decode("utf-8", "replace")


def _listed(names: Sequence[str], most: int = 8) -> str:
    shown = ", ".join(names[:most])
    return shown + (f" and {len(names) - most} more" if len(names) > most else "")


def same_contig(a: str, b: str) -> bool:
    """Whether two names are of the same chromosome: ``"chr20"`` and ``"20"``, ``"X"`` and PLINK's ``"23"``."""
    return _contig_key(a) == _contig_key(b)


def _contig_key(name: str) -> str:
    """A chromosome's name without a "chr" prefix, PLINK's numeric codes as letters."""
    key = name.strip()
    if key[:3].lower() == "chr":
        key = key[3:]
    key = key.upper()
    if key.isdigit():
        key = key.lstrip("0") or "0"
    return _PLINK_CODES.get(key, key)


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _role(column: str) -> Optional[str]:
    c = column.lower().lstrip("#")
    if "rate" in c:
        return "rate"
    if c.endswith("(cm)") or c in ("cm", "map", "genetic_map", "gen_map", "genetic_position", "genetic_pos",
                                   "centimorgan", "centimorgans"):
        return "cm"
    if c.startswith("pos") or c in ("bp", "base_pair", "basepair", "physical_position", "physical_pos"):
        return "pos"
    if c.startswith("chr") or c in ("contig", "seqname", "seqid"):
        return "chrom"
    return None


def _header(fields: List[str], line: int, name: str, strict: bool = True) -> Optional[_Layout]:
    """The layout a header line names (None for a comment line that is no header, unless `strict`)."""
    roles: Dict[str, int] = {}
    for i, f in enumerate(fields):
        r = _role(f)
        if r is None:
            continue
        if r in roles:
            if not strict:
                return None
            raise MapError(f"{name} line {line}: the header names two {_ROLE_NAMES[r]} columns, "
                           f"{fields[roles[r]]!r} and {f!r}")
        roles[r] = i
    missing = [_ROLE_NAMES[r] for r in ("pos", "cm") if r not in roles]
    if missing:
        if not strict:
            return None
        raise MapError(
            f"{name} line {line}: {' '.join(fields)!r} is not a map line, nor a header with "
            f"{' and '.join(missing)} columns (such as 'Chromosome Position(bp) Rate(cM/Mb) Map(cM)', "
            "'position COMBINED_rate(cM/Mb) Genetic_Map(cM)' or 'pos chr cM')")
    what = f"the header on line {line} has {len(fields)} fields"
    return _Layout(len(fields), roles["pos"], roles["cm"], roles.get("chrom"), what, False)


def _layout(fields: List[str], line: int, name: str, comment: Optional[Tuple[List[str], int]]
            ) -> Tuple[_Layout, bool]:
    """How the lines of a map are read, from its first line that is no comment, and whether that line is
    a header. A comment line just before it that names the columns (``#chr pos cM``) is taken as the
    header."""
    n = len(fields)
    if not _is_number(fields[-1]):  # the last column is numeric on every data line of every layout
        return _header(fields, line, name), True  # type: ignore[return-value]
    if comment is not None and len(comment[0]) == n:
        named = _header(comment[0], comment[1], name, strict=False)
        if named is not None:
            return named, False
    if n == 3:
        return _Layout(3, 0, 2, None, f"three fields (position, rate, cM) from line {line}", False), False
    if n == 4:
        return _Layout(4, 3, 2, 0, f"four fields (PLINK: chromosome, id, cM, bp) from line {line}", True), False
    raise MapError(f"{name} line {line}: {n} fields; a map without a header has three (position, rate, cM) "
                   "or four (PLINK: chromosome, id, cM, bp), and one with a header names its columns "
                   "('Chromosome Position(bp) Rate(cM/Mb) Map(cM)', 'pos chr cM', ...)")


_ROLE_NAMES = {"pos": "position", "cm": "genetic position (cM)", "chrom": "chromosome", "rate": "rate"}


def _blocks(path: Union[str, "os.PathLike[str]"], name: str) -> Iterator[bytes]:
    """The file's bytes, decompressed, in blocks of whole lines (each ending with a newline)."""
    with open(path, "rb") as raw:
        gz = raw.read(2) == GZIP_MAGIC
        raw.seek(0)
        f: Any = gzip.GzipFile(fileobj=raw, mode="rb") if gz else raw
        rest = bytearray()  # the start of a line that goes on in the next block
        first = True
        while True:
            try:
                block = f.read(BLOCK_BYTES)
            except (OSError, EOFError, zlib.error) as exc:
                raise MapError(f"{name}: not a readable gzip file ({exc})") from None
            if first:
                first = False
                if block.startswith(b"\xef\xbb\xbf"):
                    block = block[3:]
                if b"\0" in block[:4096]:
                    raise MapError(f"{name}: not a text file (it holds NUL bytes)"
                                   + ("" if gz else "; a compressed map must be gzipped"))
            if not block:
                if rest:
                    yield bytes(rest) + b"\n"
                return
            cut = block.rfind(b"\n") + 1
            if cut == 0:
                rest += block  # each byte is copied once, however long the line
                continue
            yield bytes(rest) + block[:cut] if rest else block[:cut]
            rest = bytearray(block[cut:])


def _read_table(path: Union[str, "os.PathLike[str]"], name: str) -> _Table:
    layout: Optional[_Layout] = None
    line0 = 0  # lines before the block
    parts: List[Tuple[np.ndarray, np.ndarray, Optional[np.ndarray], np.ndarray]] = []
    comment: Optional[Tuple[List[str], int]] = None  # the last comment line before the first other one
    for block in _blocks(path, name):
        skip = 0
        if layout is None:
            # The first line that is not blank or a comment sets the layout.
            for i, text in enumerate(block.split(b"\n")[:-1]):
                fields = [_text(f) for f in _FIELD.findall(text)]
                if fields and fields[0].startswith("#"):
                    comment = ([f for f in [fields[0].lstrip("#")] + fields[1:] if f], line0 + i + 1)
                elif fields:
                    layout, header = _layout(fields, line0 + i + 1, name, comment)
                    if header:
                        skip = i + 1
                    break
            if layout is None:
                line0 += block.count(b"\n")
                continue
        parts.append(_parse_block(block, line0, skip, layout, name))
        line0 += block.count(b"\n")
    if layout is None:
        raise MapError(f"{name}: no map points (the file holds nothing but blank lines and comments)")
    pos = np.concatenate([p[0] for p in parts])
    cm = np.concatenate([p[1] for p in parts])
    lines = np.concatenate([p[3] for p in parts])
    chrom = None if layout.chrom is None else np.concatenate([p[2] for p in parts])  # type: ignore[misc]
    if layout.plink:
        bad = pos != np.floor(pos)
        if np.any(bad):
            i = int(np.flatnonzero(bad)[0])
            raise MapError(f"{name} line {lines[i]}: position {pos[i]:g} is not a whole number of base pairs "
                           f"(read as {layout.what}; a map of chromosome, position, rate and cM needs a "
                           "header line such as 'Chromosome Position(bp) Rate(cM/Mb) Map(cM)')")
        keep = pos >= 0  # PLINK leaves out variants of negative position
        if not np.all(keep):
            pos, cm, lines = pos[keep], cm[keep], lines[keep]
            chrom = None if chrom is None else chrom[keep]
    return _Table(pos, cm, chrom, lines)


def _parse_block(block: bytes, line0: int, skip: int, layout: _Layout, name: str
                 ) -> Tuple[np.ndarray, np.ndarray, Optional[np.ndarray], np.ndarray]:
    """(bp, cM, chromosome or None, line numbers) of the data lines of one block."""
    b = np.frombuffer(b"\n" + block, dtype=np.uint8)
    space = (b <= 32).view(np.int8)  # tab, CR, space, ... separate fields
    edge = np.diff(space)
    starts = np.flatnonzero(edge == -1) + 1
    ends = np.flatnonzero(edge == 1) + 1
    newlines = np.flatnonzero(b == 10)
    line = np.searchsorted(newlines, starts) - 1  # the block's line (from 0) of each field
    first = np.ones(line.size, dtype=bool)
    first[1:] = line[1:] != line[:-1]
    n_lines = newlines.size - 1
    dropped = np.zeros(n_lines, dtype=bool)  # comment lines and the header
    dropped[line[first & (b[starts] == ord("#"))]] = True
    dropped[:skip] = True
    keep = ~dropped[line]
    starts, ends, line = starts[keep], ends[keep], line[keep]
    counts = np.bincount(line, minlength=n_lines)
    wrong = (counts != layout.n_fields) & (counts > 0)
    if np.any(wrong):
        i = int(np.flatnonzero(wrong)[0])
        if i:  # a field that is no number on a line before is the first fault
            before = line < i
            _parse_fields(b, starts[before], ends[before], line[before], line0, layout, name)
        raise MapError(f"{name} line {line0 + i + 1}: {counts[i]} fields where {layout.what}")
    return _parse_fields(b, starts, ends, line, line0, layout, name)


def _parse_fields(b: np.ndarray, starts: np.ndarray, ends: np.ndarray, line: np.ndarray, line0: int,
                  layout: _Layout, name: str) -> Tuple[np.ndarray, np.ndarray, Optional[np.ndarray], np.ndarray]:
    k = layout.n_fields
    numbers = line0 + 1 + line[::k]
    columns = [(layout.pos, "position"), (layout.cm, "genetic position (cM)")]
    if layout.chrom is not None:
        columns.append((layout.chrom, "chromosome"))
    parsed: List[np.ndarray] = []
    faults: List[Tuple[int, int, _FieldError]] = []
    for col, what in columns:
        try:
            if what == "chromosome":
                parsed.append(_strings(b, starts[col::k], ends[col::k], numbers, what, name, NAME_WIDTH))
            else:
                parsed.append(_numbers(b, starts[col::k], ends[col::k], numbers, what, name))
        except _FieldError as exc:
            faults.append((exc.line, col, exc))
    if faults:
        raise min(faults, key=lambda f: f[:2])[2]  # the first in the file
    return parsed[0], parsed[1], parsed[2] if layout.chrom is not None else None, numbers


def _strings(b: np.ndarray, starts: np.ndarray, ends: np.ndarray, lines: np.ndarray, what: str, name: str,
             most: int) -> np.ndarray:
    """The fields from `starts` to `ends` of `b` as a NumPy bytes array."""
    if starts.size == 0:
        return np.zeros(0, dtype="S1")
    lengths = (ends - starts).astype(np.int32)
    width = int(lengths.max())
    if width > most:
        i = int(np.argmax(lengths > most))
        raise _FieldError(lines[i], f"{name} line {lines[i]}: a {what} of {lengths[i]:,} characters "
                          f"({_text(bytes(b[starts[i]:starts[i] + 20]))!r}...)")
    offsets = np.arange(width, dtype=np.int32)
    idx = np.add.outer(starts.astype(np.int32), offsets)  # a block is far below 2 GiB
    np.minimum(idx, b.size - 1, out=idx)
    chars = b[idx]
    chars *= offsets < lengths[:, None]  # NUL past the field's end, which a bytes array drops
    return chars.view(f"S{width}").ravel()


def _numbers(b: np.ndarray, starts: np.ndarray, ends: np.ndarray, lines: np.ndarray, what: str,
             name: str) -> np.ndarray:
    fields = _strings(b, starts, ends, lines, what, name, NUMBER_WIDTH)
    try:
        values = fields.astype(np.float64)
    except ValueError:
        for i, field in enumerate(fields.tolist()):  # only to name the first bad field
            try:
                finite = math.isfinite(float(field))
            except ValueError:
                raise _FieldError(lines[i], f"{name} line {lines[i]}: {what} {_text(field)!r} is not a number"
                                  ) from None
            if not finite:
                break
        else:
            raise _FieldError(lines[0], f"{name}: a {what} field between lines {lines[0]} and {lines[-1]} "
                              "is not a number") from None
        values = np.full(fields.size, np.nan)
        values[:i] = 0.0
    bad = ~np.isfinite(values)
    if np.any(bad):
        i = int(np.flatnonzero(bad)[0])
        raise _FieldError(lines[i], f"{name} line {lines[i]}: {what} {_text(fields[i])!r} is not a finite number")
    return values
