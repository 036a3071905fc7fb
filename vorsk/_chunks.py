"""Data in chunks for the fast method: a Parquet file or dataset, or a callable of frames.

A source is read once for the levels of its categorical columns (when the model has
any), then once per pass of the fit: the core asks for the chunks again on every pass and
never holds more than one of them. Every pass must give the same chunks in the same order,
with the columns and types of the first; that is checked as the chunks arrive.
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

import numpy as np

from ._frame import Table, as_table
from ._optional import import_optional

# Rows of the training sample a model from chunks keeps for plots and partial effects.
SAMPLE_ROWS = 10_000
# Rows per chunk read from Parquet: a row group, in batches of at most this many rows.
PARQUET_BATCH_ROWS = 1 << 18


# Rows per slice when data in memory are fitted as chunks (``keep_rows=False``).
SLICE_ROWS = 1 << 18


def is_chunk_source(data: Any) -> bool:
    """Whether ``data`` is a source of chunks rather than a frame."""
    return isinstance(data, (str, os.PathLike)) or (callable(data) and not hasattr(data, "columns"))


class ChunkError(ValueError):
    """A chunk that cannot be read as the first one was."""


def frame_slices(data: Any) -> Callable[[], Iterator[Any]]:
    """A frame in memory as a source of chunks: views of SLICE_ROWS rows each."""
    if hasattr(data, "iloc"):  # pandas
        n, cut = len(data), lambda a, b: data.iloc[a:b]
    elif hasattr(data, "slice") and hasattr(data, "columns"):  # polars
        n, cut = data.height, lambda a, b: data.slice(a, b - a)
    else:
        table = {str(k): np.asarray(v) for k, v in dict(data).items()}
        n = min((len(v) for v in table.values()), default=0)
        if any(len(v) != n for v in table.values()):
            as_table(table)  # refuses columns of different lengths, naming them
        cut = lambda a, b: {k: v[a:b] for k, v in table.items()}  # noqa: E731
    return lambda: (cut(a, min(a + SLICE_ROWS, n)) for a in range(0, n, SLICE_ROWS))


def rows_over_slices(exc: ValueError) -> Optional[ValueError]:
    """An error about row r of slice c, restated about row c * SLICE_ROWS + r of the data."""
    found = re.fullmatch(r"chunk (\d+): (.*\brow )(\d+)(.*)", str(exc), re.DOTALL)
    if found is None:
        return None
    return ValueError(f"{found[2]}{int(found[1]) * SLICE_ROWS + int(found[3])}{found[4]}")


def _parquet_frames(path: str, columns: list[str]) -> Iterator[dict[str, np.ndarray]]:
    ds = import_optional("pyarrow.dataset", "reading a Parquet source")
    dataset = ds.dataset(path, format="parquet")
    missing = [c for c in columns if c not in dataset.schema.names]
    if missing:
        raise ChunkError(
            f"column '{missing[0]}' is not in the Parquet data at {path}; columns: {', '.join(dataset.schema.names)}"
        )
    # Fragments in path order and batches in row order: the same chunks on every pass.
    for fragment in sorted(dataset.get_fragments(), key=lambda f: str(f.path)):
        for batch in fragment.to_batches(columns=columns, batch_size=PARQUET_BATCH_ROWS, use_threads=False):
            if batch.num_rows:
                yield {name: batch.column(name).to_numpy(zero_copy_only=False) for name in columns}


@dataclass
class ChunkSource:
    """A source of chunks, each read as a :class:`Table`, checked against the first."""

    data: Any
    columns: list[str]
    _signature: Optional[dict[str, tuple[bool, str]]] = None
    _rows: list[int] = field(default_factory=list)
    _passes: int = 0

    def tables(self) -> Iterator[tuple[int, Table]]:
        """Every chunk of one pass, with its index."""
        self._passes += 1
        if isinstance(self.data, (str, os.PathLike)):
            frames: Any = _parquet_frames(os.fspath(self.data), self.columns)
        else:
            frames = self.data()
            if frames is None or not hasattr(frames, "__iter__"):
                raise TypeError(f"a chunk source must return an iterable of frames; got {type(frames).__name__}")
        index = -1
        for index, frame in enumerate(frames):
            table = as_table(frame)
            self._check(index, table)
            yield index, table
        if self._passes > 1 and index + 1 != len(self._rows):
            raise ChunkError(
                f"the source gave {index + 1} chunks in this pass but {len(self._rows)} in the first; "
                f"it must give the same chunks on every pass"
            )

    def _check(self, index: int, table: Table) -> None:
        for name in self.columns:
            if name not in table:
                raise ChunkError(f"chunk {index}: column '{name}' is missing; columns: {', '.join(table.names)}")
        signature = {name: (table.is_categorical(name), table.dtype(name)) for name in self.columns}
        if self._signature is None:
            self._signature = signature
        else:
            for name in self.columns:
                if signature[name] != self._signature[name]:
                    raise ChunkError(
                        f"chunk {index}: column '{name}' has type {signature[name][1]} but "
                        f"{self._signature[name][1]} in chunk 0; every chunk must have the types of the first"
                    )
        if self._passes == 1:
            self._rows.append(table.n_rows)
        elif index >= len(self._rows) or self._rows[index] != table.n_rows:
            first = self._rows[index] if index < len(self._rows) else 0
            raise ChunkError(
                f"chunk {index} has {table.n_rows} rows in this pass but {first} in the first; "
                f"the source must give the same chunks on every pass"
            )


@dataclass
class LevelFacts:
    """What some rows tell of each categorical column's levels: the labels present, the
    categories a column declares, and the numeric value of each numeric label."""

    present: dict[str, set[str]]
    declared: dict[str, list[str]]
    numeric: dict[str, dict[str, float]]


def level_facts(table: Table, categorical: list[str]) -> LevelFacts:
    """The level facts of one table (a chunk or a partition)."""
    facts = LevelFacts({name: set() for name in categorical}, {}, {name: {} for name in categorical})
    for name in categorical:
        if table.is_categorical(name):
            labels, natural = table.labels(name)
            facts.present[name].update(np.unique(labels.astype(str)).tolist())
            if table.has_declared_levels(name):
                facts.declared[name] = natural
        else:
            for value in np.unique(table.numeric(name)).tolist():
                label = table.numeric_label(name, value)
                facts.present[name].add(label)
                facts.numeric[name][label] = value
    return facts


def merge_level_facts(into: LevelFacts, facts: LevelFacts, where: str, first: str) -> None:
    """Adds the next piece's facts; `where` and `first` name it and the first piece."""
    for name, labels in facts.present.items():
        into.present[name].update(labels)
        into.numeric[name].update(facts.numeric[name])
        if name in facts.declared:
            if name in into.declared and into.declared[name] != facts.declared[name]:
                raise ChunkError(
                    f"{where}: column '{name}' declares categories {facts.declared[name]} but {first} declares "
                    f"{into.declared[name]}; every {where.split()[0]} must have the types of the first"
                )
            into.declared[name] = facts.declared[name]


def levels_of(facts: LevelFacts) -> dict[str, list[str]]:
    """The natural order of :meth:`Table.labels` (declared, then sorted text or numeric
    order), restricted to the levels some row has, as for data in memory."""
    out: dict[str, list[str]] = {}
    for name, present in facts.present.items():
        order = facts.declared.get(name)
        if order is None:
            numeric = facts.numeric[name]
            order = sorted(numeric, key=lambda label: numeric[label]) if numeric else sorted(present)
        out[name] = [level for level in order if level in present]
    return out


def chunk_levels(source: ChunkSource, categorical: list[str]) -> dict[str, list[str]]:
    """Each categorical column's levels over all chunks, in the order of one frame's."""
    merged = LevelFacts({name: set() for name in categorical}, {}, {name: {} for name in categorical})
    rows = 0
    for index, table in source.tables():
        rows += table.n_rows
        try:
            facts = level_facts(table, categorical)
        except ValueError as exc:
            raise ChunkError(f"chunk {index}: {exc}") from exc
        merge_level_facts(merged, facts, f"chunk {index}", "chunk 0")
    if rows == 0:
        raise ValueError("the source gave no rows; a fit needs observations")
    return levels_of(merged)


def level_codes(table: Table, name: str, levels: list[str]) -> np.ndarray:
    """The code (index into ``levels``) of every row's level, without a loop over rows."""
    if table.is_categorical(name):
        labels, _ = table.labels(name)
        distinct, inverse = np.unique(labels.astype(str), return_inverse=True)
    else:
        distinct_values, inverse = np.unique(table.numeric(name), return_inverse=True)
        distinct = np.array([table.numeric_label(name, v) for v in distinct_values.tolist()], dtype=object)
    lookup = {label: code for code, label in enumerate(levels)}
    codes = np.array([lookup.get(str(label), -1) for label in distinct.tolist()], dtype=np.float64)
    out = codes[inverse.reshape(-1)]
    if (out < 0).any():  # the same rows in every pass: only a source that changed gets here
        raise ChunkError(f"column '{name}' has a level this pass that the first pass did not see")
    return out


class RowSample:
    """A seeded sample of at most SAMPLE_ROWS rows of the design, the same for any chunking
    of the same rows, with each column's smallest and largest rows added."""

    def __init__(self, width: int) -> None:
        self._rng = np.random.default_rng(20261214)
        self._keys = np.empty(0)
        self._rows = np.empty((0, width))
        self._low = np.full(width, np.inf)
        self._high = np.full(width, -np.inf)
        self._low_rows = np.zeros((width, width))
        self._high_rows = np.zeros((width, width))

    def add(self, x: np.ndarray) -> None:
        keys = np.concatenate([self._keys, self._rng.random(x.shape[0])])
        rows = np.concatenate([self._rows, x])
        keep = np.argsort(keys, kind="stable")[:SAMPLE_ROWS]
        self._keys, self._rows = keys[keep], rows[keep]
        for j in range(x.shape[1]):
            lo, hi = int(np.argmin(x[:, j])), int(np.argmax(x[:, j]))
            if x[lo, j] < self._low[j]:
                self._low[j], self._low_rows[j] = x[lo, j], x[lo]
            if x[hi, j] > self._high[j]:
                self._high[j], self._high_rows[j] = x[hi, j], x[hi]

    def rows(self) -> np.ndarray:
        """The sample in row order, then the extreme rows of each column."""
        order = np.argsort(self._keys, kind="stable")
        extremes = np.concatenate([self._low_rows, self._high_rows]) if np.isfinite(self._low).all() else np.empty((0, self._rows.shape[1]))
        return np.concatenate([self._rows[order], extremes])


ChunkArrays = tuple[np.ndarray, np.ndarray, Optional[np.ndarray], Optional[np.ndarray]]


def core_chunks(source: ChunkSource, convert: Callable[[int, Table], ChunkArrays], sample: RowSample) -> Callable[[], Iterator[ChunkArrays]]:
    """The callable the core reads on every pass: (x, y, weights, offset) per chunk; the
    first pass also fills the row sample."""
    passes = [0]

    def chunks() -> Iterator[ChunkArrays]:
        passes[0] += 1
        for index, table in source.tables():
            try:
                arrays = convert(index, table)
            except ChunkError:
                raise
            except ValueError as exc:
                raise ChunkError(f"chunk {index}: {exc}") from exc
            if passes[0] == 1:
                sample.add(arrays[0])
            yield arrays

    return chunks
