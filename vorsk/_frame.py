"""Columns by name from a pandas DataFrame, a polars DataFrame or a mapping of arrays.

Every column comes out either numeric (float64) or categorical (one text label per row
and the natural order of its levels). pandas and polars are never imported here unless
the data already is one of their frames.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

__all__ = ["Table", "as_table", "level_label"]


def level_label(value: Any) -> str:
    """The text label of one categorical value.

    Whole numbers print without a decimal point, so that ``3``, ``3.0`` and ``np.int64(3)``
    are the same level in fitting and in prediction.

    Parameters
    ----------
    value : object
        A string, bool or number.

    Returns
    -------
    str
    """
    if isinstance(value, str):
        return value
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, (float, np.floating)):
        v = float(value)
        return str(int(v)) if v.is_integer() and abs(v) < 2**53 else repr(v)
    return str(value)


def _library(obj: Any) -> str:
    """The top-level package of the type of ``obj`` (e.g. "pandas", "polars", "numpy")."""
    return type(obj).__module__.split(".")[0]


def _is_missing(value: Any) -> bool:
    if value is None:
        return True
    if isinstance(value, (float, np.floating)):
        return math.isnan(value)
    return type(value).__name__ in ("NAType", "NaTType")


@dataclass(frozen=True)
class _Raw:
    """A column as read: numeric values, or labels with an optional declared level order."""

    numeric: Optional[np.ndarray]  # float64, may hold NaN/inf (checked when used)
    labels: Optional[np.ndarray]  # object array of str
    categories: Optional[list[str]]  # declared order (pandas categorical, polars Enum)
    ordered: bool
    is_bool: bool
    dtype: str


def _from_numpy(name: str, values: Any) -> _Raw:
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"column '{name}' must be one-dimensional; got shape {array.shape}")
    kind = array.dtype.kind
    if kind in "biuf":
        return _Raw(array.astype(np.float64), None, None, False, kind == "b", str(array.dtype))
    if kind == "U":
        return _Raw(None, array.astype(object), None, False, False, str(array.dtype))
    if kind == "O":
        items = array.tolist()
        for row, item in enumerate(items):
            if _is_missing(item):
                raise ValueError(f"column '{name}' has a missing value at row {row}")
        if all(isinstance(v, str) for v in items):
            return _Raw(None, array.astype(object), None, False, False, "str")
        if all(isinstance(v, (bool, np.bool_, int, np.integer, float, np.floating)) for v in items):
            is_bool = all(isinstance(v, (bool, np.bool_)) for v in items)
            return _Raw(np.array(items, dtype=np.float64), None, None, False, is_bool, "object")
        for row, item in enumerate(items):
            if not isinstance(item, (str, bool, np.bool_, int, np.integer, float, np.floating)):
                raise TypeError(
                    f"column '{name}' holds a value of type {type(item).__name__} at row {row}; "
                    f"columns must be numeric or text"
                )
        row = next(i for i, v in enumerate(items) if not isinstance(v, str))
        raise TypeError(f"column '{name}' mixes text and numbers ({items[row]!r} at row {row})")
    raise TypeError(f"column '{name}' has dtype {array.dtype}; columns must be numeric, bool or text")


def _from_pandas(name: str, series: Any) -> _Raw:
    import pandas as pd

    dtype = series.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        codes = np.asarray(series.cat.codes)
        bad = np.flatnonzero(codes < 0)
        if bad.size:
            raise ValueError(f"column '{name}' has a missing value at row {int(bad[0])}")
        categories = [level_label(c) for c in series.cat.categories]
        labels = np.array(categories, dtype=object)[codes] if categories else np.empty(0, dtype=object)
        return _Raw(None, labels, categories, bool(series.cat.ordered), False, str(dtype))
    if pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_numeric_dtype(dtype):
        if pd.api.types.is_complex_dtype(dtype):
            raise TypeError(f"column '{name}' has dtype {dtype}; columns must be numeric, bool or text")
        values = series.to_numpy(dtype=np.float64, na_value=np.nan)
        return _Raw(values, None, None, False, pd.api.types.is_bool_dtype(dtype), str(dtype))
    if pd.api.types.is_string_dtype(dtype) or dtype == object:
        return _from_numpy(name, series.to_numpy(dtype=object, na_value=None))
    raise TypeError(f"column '{name}' has dtype {dtype}; columns must be numeric, bool or text")


def _from_polars(name: str, series: Any) -> _Raw:
    import polars as pl

    dtype = series.dtype
    nulls = series.is_null().to_numpy()
    if nulls.any():
        raise ValueError(f"column '{name}' has a missing value at row {int(np.flatnonzero(nulls)[0])}")
    if isinstance(dtype, pl.Enum):
        categories = [str(c) for c in dtype.categories.to_list()]
        return _Raw(None, np.array(series.cast(pl.String).to_list(), dtype=object), categories, True, False, str(dtype))
    if dtype == pl.Categorical or dtype == pl.String:
        return _Raw(None, np.array(series.cast(pl.String).to_list(), dtype=object), None, False, False, str(dtype))
    if dtype == pl.Boolean or dtype.is_numeric():
        values = series.cast(pl.Float64).to_numpy()
        return _Raw(np.asarray(values, dtype=np.float64), None, None, False, dtype == pl.Boolean, str(dtype))
    raise TypeError(f"column '{name}' has dtype {dtype}; columns must be numeric, bool or text")


class Table:
    """Read access to named columns, whatever kind of frame holds them.

    Parameters
    ----------
    data : pandas.DataFrame, polars.DataFrame or mapping of str to array_like
        The data.
    """

    def __init__(self, data: Any) -> None:
        module = _library(data)
        self._cache: dict[str, _Raw] = {}
        if module == "pandas" and hasattr(data, "columns") and hasattr(data, "iloc"):
            self._kind = "pandas"
            self.names = [str(c) for c in data.columns]
            self._columns = {str(c): data[c] for c in data.columns}
            self.n_rows = len(data)
        elif module == "polars" and hasattr(data, "columns") and hasattr(data, "get_column"):
            self._kind = "polars"
            self.names = list(data.columns)
            self._columns = {c: data.get_column(c) for c in data.columns}
            self.n_rows = data.height
        elif isinstance(data, Mapping):
            self._kind = "mapping"
            self.names = [str(c) for c in data]
            self._columns = {str(c): v for c, v in data.items()}
            lengths = {c: len(v) for c, v in self._columns.items() if hasattr(v, "__len__")}
            self.n_rows = next(iter(lengths.values()), 0)
            for c, size in lengths.items():
                if size != self.n_rows:
                    raise ValueError(f"columns differ in length: '{self.names[0]}' has {self.n_rows} rows, '{c}' has {size}")
        else:
            raise TypeError(
                f"data must be a pandas DataFrame, a polars DataFrame or a mapping of column name to "
                f"array; got {type(data).__name__}"
            )

    def __contains__(self, name: str) -> bool:
        return name in self._columns

    def _raw(self, name: str) -> _Raw:
        if name not in self._cache:
            column = self._columns[name]
            source = _library(column)
            if source == "pandas" and hasattr(column, "dtype"):
                raw = _from_pandas(name, column)
            elif source == "polars" and hasattr(column, "dtype"):
                raw = _from_polars(name, column)
            else:
                raw = _from_numpy(name, column)
            self._cache[name] = raw
        return self._cache[name]

    def dtype(self, name: str) -> str:
        """The column's type as read (``"float64"``, ``"category"``, ``"str"``, ...)."""
        return self._raw(name).dtype

    def numeric_label(self, name: str, value: float) -> str:
        """The level label of one value of a numeric column, as :meth:`labels` gives it."""
        return str(bool(value)) if self._raw(name).is_bool else level_label(value)

    def has_declared_levels(self, name: str) -> bool:
        """Whether the column declares its levels (pandas categorical, polars Enum)."""
        return self._raw(name).categories is not None

    def is_categorical(self, name: str) -> bool:
        """Whether the column ``name`` holds labels (text or a categorical type) rather than numbers."""
        return self._raw(name).labels is not None

    def is_ordered(self, name: str) -> bool:
        """Whether the column ``name`` is a categorical with a declared order (ordered or Enum)."""
        raw = self._raw(name)
        return raw.categories is not None and raw.ordered

    def numeric(self, name: str, usage: str = "") -> np.ndarray:
        """The column as finite float64 values.

        Parameters
        ----------
        name : str
            The column.
        usage : str
            Where it is used, for messages (e.g. ``"in term 's(age)'"``).

        Returns
        -------
        numpy.ndarray

        Raises
        ------
        TypeError
            If the column holds labels.
        ValueError
            At the first missing or non-finite value.
        """
        raw = self._raw(name)
        where = f" {usage}" if usage else ""
        if raw.numeric is None:
            raise TypeError(
                f"column '{name}' is categorical ({raw.dtype}) and cannot be used as a number{where}; "
                f"use it as a factor (a bare name or C({name})) or in re({name})"
            )
        bad = np.flatnonzero(~np.isfinite(raw.numeric))
        if bad.size:
            row = int(bad[0])
            raise ValueError(f"column '{name}' has a missing or non-finite value ({raw.numeric[row]}) at row {row}{where}")
        return raw.numeric

    def labels(self, name: str) -> tuple[np.ndarray, list[str]]:
        """The column's labels per row and all its levels in their natural order.

        The order is the declared one for a pandas categorical or a polars Enum, sorted
        text for strings and numeric order for numbers.

        Parameters
        ----------
        name : str
            The column.

        Returns
        -------
        labels : numpy.ndarray
            Object array of str, one per row.
        levels : list of str
            Every level; for a declared order also the levels no row has.

        Raises
        ------
        ValueError
            At the first missing value.
        """
        raw = self._raw(name)
        if raw.labels is not None:
            levels = raw.categories if raw.categories is not None else sorted(set(raw.labels.tolist()))
            return raw.labels, list(levels)
        values = self.numeric(name)
        unique = np.unique(values)
        levels = [str(bool(v)) if raw.is_bool else level_label(v) for v in unique]
        lookup = dict(zip(unique.tolist(), levels))
        return np.array([lookup[v] for v in values.tolist()], dtype=object), levels


def as_table(data: Any) -> Table:
    """Wrap ``data`` for reading columns by name.

    Parameters
    ----------
    data : pandas.DataFrame, polars.DataFrame or mapping of str to array_like
        The data.

    Returns
    -------
    Table
    """
    return data if isinstance(data, Table) else Table(data)
