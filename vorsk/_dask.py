"""Data on a Dask cluster for the fast method.

A Dask DataFrame (or Dask arrays) is fitted where its partitions are: each pass is one task
per partition, which runs the core's job on the partition's rows and returns its sums
(p x p at most); the client merges them in partition order, solves the p x p step and sends
the coefficients with the next job. Nothing of size n reaches the client, so its memory
does not grow with the rows. The first pass checks the partitions' columns and types and
gathers the levels of the categorical columns and a seeded sample of rows for plots; the
core's two set-up passes then place knots and constraints by the rule of data in chunks.
Dask reruns the task of a worker that dies; the partition gives the same sums again.
"""

from __future__ import annotations

import functools
import hashlib
import threading
from collections import OrderedDict
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

import numpy as np

from . import _engine
from ._chunks import SAMPLE_ROWS, LevelFacts, level_facts, levels_of, merge_level_facts
from ._frame import Table, as_table
from ._optional import import_optional

# Partition results the client holds at once (each p x p at most): its memory is bounded
# by this, whatever the number of rows or partitions.
BATCH_PARTITIONS = 64
# Seeds each partition's share of the row sample, with the partition's index.
SAMPLE_SEED = 20261214
# Plans a worker keeps built (a fit uses three in turn).
_KEPT_PLANS = 4

Arrays = tuple[np.ndarray, np.ndarray, Optional[np.ndarray], Optional[np.ndarray]]


class PartitionError(ValueError):
    """A partition that the fit cannot read or refuses; the message names it."""


def is_dask_collection(data: Any) -> bool:
    """Whether ``data`` is a Dask collection (checked without importing Dask)."""
    return not isinstance(data, type) and callable(getattr(data, "__dask_graph__", None))


def is_dask_frame(data: Any) -> bool:
    """Whether ``data`` is a Dask DataFrame."""
    return is_dask_collection(data) and hasattr(data, "columns") and hasattr(data, "npartitions")


def require_dask(purpose: str) -> Any:
    """The dask module, or an ImportError naming the extra that installs it."""
    return import_optional("dask", purpose, extra="dask")


def compute_in_order(tasks: list[Any]) -> Iterator[Any]:
    """The tasks' results in order, computed a batch at a time on the active scheduler."""
    dask = require_dask("a Dask collection")
    for start in range(0, len(tasks), BATCH_PARTITIONS):
        yield from dask.compute(*tasks[start : start + BATCH_PARTITIONS])


# ------------------------------------------------------------------ on the workers

_plans: OrderedDict[bytes, Any] = OrderedDict()
_plans_lock = threading.Lock()


def _plan(plan: bytes) -> Any:
    """The built plan of these bytes, kept for the passes that follow."""
    key = hashlib.sha256(plan).digest()
    with _plans_lock:
        found = _plans.get(key)
        if found is not None:
            _plans.move_to_end(key)
            return found
    built = _engine.PiecePlan(plan)
    with _plans_lock:
        _plans[key] = built
        while len(_plans) > _KEPT_PLANS:
            _plans.popitem(last=False)
    return built


def _frame_piece(plan: bytes, job: bytes, frame: Any, index: int, reader: Callable[[Table], Arrays]) -> Optional[bytes]:
    try:
        table = as_table(frame)
        if table.n_rows == 0:
            return None
        x, y, weights, offset = reader(table)
        result: bytes = _plan(plan).run(job, x, y, weights, offset)
        return result
    except ValueError as exc:
        raise PartitionError(f"partition {index}: {exc}") from None


def _array_piece(plan: bytes, job: bytes, x: np.ndarray, y: np.ndarray, weights: Optional[np.ndarray],
                 offset: Optional[np.ndarray], index: int) -> Optional[bytes]:
    if x.shape[0] == 0:
        return None
    try:
        result: bytes = _plan(plan).run(job, np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64),
                                        None if weights is None else np.asarray(weights, dtype=np.float64),
                                        None if offset is None else np.asarray(offset, dtype=np.float64))
        return result
    except ValueError as exc:
        raise PartitionError(f"partition {index}: {exc}") from None


def runner(parts: list[Any], piece: Callable[..., Optional[bytes]]) -> Callable[[bytes, bytes], Iterator[Optional[bytes]]]:
    """What the core calls for a pass: the job on every partition, results in partition
    order. ``parts`` are each partition's arguments (delayed objects or tuples of them)."""
    dask = require_dask("a Dask collection")

    def run(plan: bytes, job: bytes) -> Iterator[Optional[bytes]]:
        # One key each for the plan and the job, which every task reads.
        plan_key = dask.delayed(plan, pure=True)
        job_key = dask.delayed(job, pure=True)
        call = dask.delayed(piece, pure=True)
        tasks = [call(plan_key, job_key, *(part if isinstance(part, tuple) else (part,)), i) for i, part in enumerate(parts)]
        return compute_in_order(tasks)

    return run


# ------------------------------------------------------------------ the first pass

@dataclass
class _Facts:
    """What one partition tells the first pass."""

    rows: int
    names: list[str]
    signature: dict[str, tuple[bool, str]]
    levels: LevelFacts
    sample: Any  # the partition's rows of smallest key, and its extreme rows
    keys: np.ndarray  # each sample row's key; +inf for an extreme row outside the sample
    type_error: str = ""  # a column of another type than its use, told after the types are compared


def _frame_facts(frame: Any, index: int, columns: list[str], categorical: list[str], numeric: list[str],
                 undeclared: frozenset[str]) -> _Facts:
    try:
        table = as_table(frame)
        names = list(table.names)
        if any(name not in table for name in columns):
            return _Facts(table.n_rows, names, {}, LevelFacts({}, {}, {}), None, np.empty(0))
        signature = {name: (table.is_categorical(name), table.dtype(name)) for name in columns}
        try:
            return _facts_of(frame, table, index, names, signature, columns, categorical, numeric, undeclared)
        except TypeError as exc:
            return _Facts(table.n_rows, names, signature, LevelFacts({}, {}, {}), None, np.empty(0), str(exc))
    except ValueError as exc:
        raise PartitionError(f"partition {index}: {exc}") from None


def _facts_of(frame: Any, table: Table, index: int, names: list[str], signature: dict[str, tuple[bool, str]],
              columns: list[str], categorical: list[str], numeric: list[str], undeclared: frozenset[str]) -> _Facts:
    levels = level_facts(table, categorical)
    for name in undeclared:  # categories Dask does not know: the levels present decide
        levels.declared.pop(name, None)
    keys = np.random.default_rng([SAMPLE_SEED, index]).random(table.n_rows)
    chosen = set(np.argsort(keys, kind="stable")[:SAMPLE_ROWS].tolist())
    in_sample = np.zeros(table.n_rows, dtype=bool)
    in_sample[list(chosen)] = True
    for name in numeric:
        values = table.numeric(name)
        if values.size and np.isfinite(values).any():
            chosen.update((int(np.nanargmin(values)), int(np.nanargmax(values))))
    rows = np.array(sorted(chosen), dtype=np.int64)
    sample = frame.iloc[rows][columns]
    return _Facts(table.n_rows, names, signature, levels, sample, np.where(in_sample[rows], keys[rows], np.inf))


@dataclass
class FramePass:
    """The first pass over a Dask DataFrame's partitions, merged in partition order."""

    columns: list[str]
    categorical: list[str]
    rows: int = 0
    levels: dict[str, list[str]] = field(default_factory=dict)
    _sample: Any = None
    _keys: np.ndarray = field(default_factory=lambda: np.empty(0))

    def sample_rows(self, reader: Callable[[Table], Arrays]) -> np.ndarray:
        """A seeded sample of at most SAMPLE_ROWS rows of the design in key order, then each
        column's smallest and largest rows (as the sample of data in chunks)."""
        x = reader(as_table(self._sample))[0]
        order = np.argsort(self._keys, kind="stable")
        sampled = x[order[np.isfinite(self._keys[order])]]
        low = x[np.argmin(x, axis=0)]
        high = x[np.argmax(x, axis=0)]
        return np.concatenate([sampled, low, high])


def frame_pass(frame: Any, columns: list[str], categorical: list[str], numeric: list[str],
               undeclared: frozenset[str]) -> FramePass:
    """Columns and types checked, levels and the row sample gathered, partition by partition."""
    dask = require_dask("a Dask DataFrame")
    pd = import_optional("pandas", "a Dask DataFrame", extra="dask")
    facts_of = dask.delayed(_frame_facts, pure=True)
    tasks = [facts_of(part, i, columns, categorical, numeric, undeclared) for i, part in enumerate(frame.to_delayed())]
    out = FramePass(columns, categorical)
    merged = LevelFacts({name: set() for name in categorical}, {}, {name: {} for name in categorical})
    first: Optional[dict[str, tuple[bool, str]]] = None
    for index, facts in enumerate(compute_in_order(tasks)):
        where = f"partition {index}"
        missing = [name for name in columns if name not in facts.names]
        if missing:
            raise PartitionError(f"{where}: column '{missing[0]}' is missing; columns: {', '.join(facts.names)}")
        if first is None:
            first = facts.signature
        for name in columns:
            if facts.signature[name] != first[name]:
                raise PartitionError(
                    f"{where}: column '{name}' has type {facts.signature[name][1]} but {first[name][1]} in "
                    f"partition 0; every partition must have the types of the first"
                )
        if facts.type_error:
            raise TypeError(f"{where}: {facts.type_error}")
        merge_level_facts(merged, facts.levels, where, "partition 0")
        out.rows += facts.rows
        if facts.rows:
            sample = facts.sample if out._sample is None else pd.concat([out._sample, facts.sample])
            keys = np.concatenate([out._keys, facts.keys])
            out._sample, out._keys = _trim(sample, keys, numeric)
    if out.rows == 0:
        raise ValueError("the Dask DataFrame has no rows; a fit needs observations")
    out.levels = levels_of(merged)
    return out


def _trim(sample: Any, keys: np.ndarray, numeric: list[str]) -> tuple[Any, np.ndarray]:
    """The SAMPLE_ROWS rows of smallest key and the extreme rows of each numeric column."""
    keep = set(np.argsort(keys, kind="stable")[:SAMPLE_ROWS].tolist())
    in_sample = np.zeros(len(keys), dtype=bool)
    in_sample[list(keep)] = True
    table = as_table(sample)
    for name in numeric:
        values = table.numeric(name)
        if np.isfinite(values).any():
            keep.update((int(np.nanargmin(values)), int(np.nanargmax(values))))
    rows = np.array(sorted(keep), dtype=np.int64)
    return sample.iloc[rows], np.where(in_sample[rows], keys[rows], np.inf)


def frame_runner(frame: Any, reader: Callable[[Table], Arrays]) -> Callable[[bytes, bytes], Iterator[Optional[bytes]]]:
    """The passes over a Dask DataFrame's partitions, read by ``reader``."""
    return runner(list(frame.to_delayed()), functools.partial(_frame_piece, reader=reader))


def array_parts(x: Any, y: Any, weights: Any, offset: Any) -> list[tuple[Any, ...]]:
    """Dask arrays as partitions of rows: x's blocks of rows (its columns in one block), and
    y, weights and offset cut alike (each a Dask array, a NumPy array or None)."""
    da = import_optional("dask.array", "Dask arrays", extra="dask")
    if x.ndim != 2:
        raise ValueError(f"x must be 2-dimensional; got a Dask array of {x.ndim} dimensions")
    x = x.rechunk({1: -1})
    rows = x.chunks[0]
    parts: list[list[Any]] = [[block] for block in x.to_delayed().ravel()]
    for name, v in (("y", y), ("weights", weights), ("offset", offset)):
        if v is None:
            for part in parts:
                part.append(None)
            continue
        v = da.asarray(v)
        if v.ndim != 1 or v.shape[0] != x.shape[0]:
            raise ValueError(f"{name} must have one value per row of x ({x.shape[0]}); got shape {v.shape}")
        for part, block in zip(parts, v.rechunk((rows,)).to_delayed().ravel()):
            part.append(block)
    return [tuple(part) for part in parts]


def array_runner(parts: list[tuple[Any, ...]]) -> Callable[[bytes, bytes], Iterator[Optional[bytes]]]:
    """The passes over Dask arrays' blocks of rows."""
    return runner(parts, _array_piece)
