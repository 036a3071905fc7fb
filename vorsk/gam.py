"""Models by formula over named data: ``vorsk.gam("y ~ s(age) + plan", frame)``.

Everything here is bookkeeping between names and the index-based core: the formula
becomes a list of terms over the columns of one float64 matrix, categorical columns
become integer codes, and every name needed to go back (columns, levels, terms, the
response, the offset) travels in the fitted model's metadata, so that a saved model
reads new data by name exactly as the model that was fitted.
"""

from __future__ import annotations

import base64
import dataclasses
import functools
import json
import os
import warnings
from dataclasses import dataclass
from statistics import NormalDist
from typing import TYPE_CHECKING, Any, Callable, Generic, Optional, TypeVar, Union, cast, overload

import numpy as np

from ._chunks import (
    ChunkSource,
    RowSample,
    chunk_levels,
    core_chunks,
    frame_slices,
    is_chunk_source,
    level_codes,
    rows_over_slices,
)
from ._frame import Table, _library, as_table
from ._progress import ProgressArg
from ._working import training_offset, weighted_gram, working_weights
from .formula import FormulaError, ParsedFormula, TermSpec, VariableExpr, parse_formula
from . import _dask
from .model import FittedModel, check_pieces, fit_model, fit_model_chunks, fit_model_pieces
from ._families import all_families, family_info, family_route
from .ordinal import _category_probabilities, ocat_cutpoints

if TYPE_CHECKING:  # pragma: no cover
    import pandas

    from ._summary import GamSummary

__all__ = ["GamModel", "PartialEffect", "TermInfo", "gam", "load", "FormulaError"]

_METADATA_KEY = "vorsk.gam"
_FORMAT = 1
_FORMAT_OFFSETS = 2  # the same with several offsets
_FORMAT_INTERACTIONS = 3  # the same with interactions of parametric terms
_SMOOTH_KINDS = ("cr", "cr_stable", "cc", "ps", "te", "ti", "re", "fs", "tp")
_KIND_OF_FUNCTION = {"cc": "cc", "te": "te", "ti": "ti", "re": "re", "C": "factor", "factor": "factor"}


@dataclass(frozen=True)
class TermInfo:
    """One term of a formula model.

    Parameters
    ----------
    label : str
        The term's name, e.g. ``"s(age)"``, ``"te(lat,lon)"``, ``"re(site)"``, ``"plan"``.
    kind : str
        ``"cr"``, ``"cr_stable"``, ``"ps"``, ``"cc"``, ``"te"``, ``"ti"``, ``"re"``, ``"linear"``,
        ``"factor"`` or ``"interaction"`` (``a:b``).
    variables : tuple of str
        The columns the term reads.
    index : int
        Position of the term in ``fitted.terms`` of the core model.
    by : str, optional
        The by-variable of a smooth written with ``by=``: its values multiply the smooth
        (a numeric column), or the term is the curve of one of its levels (a categorical
        column).
    by_level : str, optional
        That level, for one level's curve of a smooth by a factor.
    """

    label: str
    kind: str
    variables: tuple[str, ...]
    index: int
    by: Optional[str] = None
    by_level: Optional[str] = None


@dataclass(frozen=True)
class PartialEffect:
    """A term's own contribution to the linear predictor over a grid, with its band.

    Parameters
    ----------
    term : TermInfo
        The term.
    grid : dict of str to numpy.ndarray
        The term's variables at the grid points (level labels as an object array for
        factor and random-effect terms).
    effect, se, lower, upper : numpy.ndarray
        The contribution on the link scale, its standard error and the pointwise interval.
    """

    term: TermInfo
    grid: dict[str, np.ndarray]
    effect: np.ndarray
    se: np.ndarray
    lower: np.ndarray
    upper: np.ndarray

    def to_frame(self) -> pandas.DataFrame:
        """The grid and the effect as a pandas DataFrame.

        Returns
        -------
        pandas.DataFrame
            One column per variable, then ``effect``, ``se``, ``lower`` and ``upper``.

        Raises
        ------
        ImportError
            If pandas is not installed.
        """
        from ._optional import import_optional

        pd = import_optional("pandas", "PartialEffect.to_frame")
        columns: dict[str, np.ndarray] = dict(self.grid)
        columns.update(effect=self.effect, se=self.se, lower=self.lower, upper=self.upper)
        frame: pandas.DataFrame = pd.DataFrame(columns)
        return frame


@dataclass(frozen=True)
class TermPredictions:
    """Each term's contribution to the linear predictor at new rows, with its standard error.

    The contributions add up, with ``constant`` and the offset, to
    ``predict(new_data, scale="link")``.

    Parameters
    ----------
    fit, se : numpy.ndarray, pandas.DataFrame or polars.DataFrame
        Shape (n, number of terms), one column per term in the order of
        :attr:`GamModel.terms`: a DataFrame with the terms' labels as its columns (and the
        input's index for pandas) when the new data were one, otherwise an array.
    constant : float
        The intercept, which belongs to no term.
    labels : tuple of str
        The terms' labels, the columns' names.
    """

    fit: Any
    se: Any
    constant: float
    labels: tuple[str, ...]


# Rows of the lp-matrix formed at a time by predictions of terms: a few megabytes at any n.
_TERM_ROWS = 1 << 14


def _encode_matrix(x: np.ndarray) -> str:
    return base64.b64encode(np.ascontiguousarray(x, dtype="<f8").tobytes()).decode("ascii")


def _decode_matrix(text: str, shape: list[int]) -> np.ndarray:
    flat = np.frombuffer(base64.b64decode(text.encode("ascii")), dtype="<f8")
    return flat.astype(np.float64).reshape(shape[0], shape[1])


_T = TypeVar("_T")


def _from_core(call: Callable[..., _T], *args: Any) -> _T:
    """``call(*args)`` with the core's warnings re-issued at the caller of the public method.

    The extension warns from inside itself (an unseen random-effect level), which would
    point at this module; re-issued here, the warning names the line that asked.
    """
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call(*args)
    for warning in caught:
        warnings.warn(warning.message, warning.category, stacklevel=3)
    return result


def _column_vector(table: Table, value: Any, name: str, n: int) -> Optional[np.ndarray]:
    """A per-row vector given as a column name or as an array."""
    if value is None:
        return None
    if isinstance(value, str):
        if value not in table:
            raise ValueError(f"{name} column '{value}' is not in data; columns: {', '.join(table.names)}")
        return table.numeric(value, f"as {name}")
    array = np.asarray(value, dtype=np.float64)
    if array.shape != (n,):
        raise ValueError(f"{name} must have one value per row ({n}); got shape {array.shape}")
    return array


def _expression(table: Table, expr: VariableExpr, what: str) -> np.ndarray:
    if expr.name not in table:
        raise ValueError(f"{what} column '{expr.name}' is not in data; columns: {', '.join(table.names)}")
    values = expr.evaluate(table.numeric(expr.name, f"in {what} {expr.text}"))
    bad = np.flatnonzero(~np.isfinite(values))
    if bad.size:
        raise ValueError(f"{what} {expr.text} is not finite at row {int(bad[0])} ({expr.name} = {table.numeric(expr.name)[bad[0]]})")
    return values


def _offset_sum(table: Table, offsets: tuple[VariableExpr, ...]) -> Optional[np.ndarray]:
    """The sum of the offset expressions' values, or None without one."""
    total: Optional[np.ndarray] = None
    for expr in offsets:
        values = _expression(table, expr, "the offset")
        total = values if total is None else total + values
    return total


def _resolve_terms(parsed: ParsedFormula, table: Table) -> tuple[list[tuple[TermSpec, str]], list[str], dict[str, str]]:
    """Each term's kind, the columns in order of first appearance and each column's use."""
    resolved: list[tuple[TermSpec, str]] = []
    columns: list[str] = []
    use: dict[str, str] = {}
    first_user: dict[str, TermSpec] = {}

    def claim(name: str, role: str, term: TermSpec) -> None:
        # A column is either numeric or categorical in one model, in the order first used.
        if name in use and use[name] != role:
            raise parsed.error(
                term,
                f"column '{name}' is used as {role} here but as {use[name]} in '{first_user[name].text}'; "
                f"a column is either numeric or categorical in one model",
            )
        if name not in use:
            use[name] = role
            first_user[name] = term
            columns.append(name)

    for term in parsed.terms:
        for name in term.variables:
            if name not in table:
                raise parsed.error(term, f"column '{name}' is not in data; columns: {', '.join(table.names)}")
        if term.function == "":
            kind = "factor" if table.is_categorical(term.variables[0]) else "linear"
        elif term.function == "s":
            bs = str(term.options["bs"])
            kind = "tp" if bs != "fs" and len(term.variables) > 1 else bs
        elif term.function == ":":
            kind = "interaction"
        else:
            kind = _KIND_OF_FUNCTION[term.function]
        role = "categorical" if kind in ("factor", "re") else "numeric"
        if kind == "fs" and not table.is_categorical(term.variables[1]):
            raise parsed.error(
                term, f"the second column of an fs smooth must be categorical (a factor); '{term.variables[1]}' is "
                "numeric")
        for position, name in enumerate(term.variables):
            if kind == "interaction":
                role = "categorical" if table.is_categorical(name) else "numeric"
            if kind == "fs":
                role = "numeric" if position == 0 else "categorical"
            if role == "numeric" and table.is_categorical(name):
                table.numeric(name, f"in term '{term.text}'")  # raises the TypeError naming it
            claim(name, role, term)
        by = term.options.get("by")
        if by is not None:
            if by not in table:
                raise parsed.error(term, f"by-variable '{by}' is not a column of data; columns: {', '.join(table.names)}")
            role = "categorical" if table.is_categorical(by) else "numeric"
            if role == "numeric" and table.n_rows:
                table.numeric(by, f"as the by-variable of term '{term.text}'")  # raises at a missing value
            claim(by, role, term)
        resolved.append((term, kind))
    if not parsed.intercept and not any(kind == "factor" for _, kind in resolved):
        assert parsed.dropped is not None
        raise parsed.error(
            parsed.dropped, "a model without an intercept needs a factor to take its place (a coefficient for each "
            "of its levels); this formula has no factor term")
    return resolved, columns, use


def _by_levels(
    resolved: list[tuple[TermSpec, str]], use: dict[str, str], levels: dict[str, list[str]]
) -> list[tuple[TermSpec, str]]:
    """Each smooth by a factor as one term per level, ``s(x):f[a]``, each the curve of
    the level's rows (centred over them, so the factor's own term holds the level means);
    they share one smoothing parameter only when the formula gives an ``id``."""
    out: list[tuple[TermSpec, str]] = []
    for term, kind in resolved:
        if kind == "fs":
            # One random curve per level of the factor, all under one set of smoothing
            # parameters; an unseen level at prediction is the population curve.
            x, g = term.variables
            for code, name in enumerate(levels[g]):
                options = {**term.options, "by": g, "by_level": code, "id": f"fs:{term.label}"}
                out.append((dataclasses.replace(term, label=f"{term.label}[{name}]", variables=(x,), options=options),
                            kind))
            continue
        by = term.options.get("by")
        if by is None or use[by] != "categorical":
            out.append((term, kind))
            continue
        for code, name in enumerate(levels[by]):
            options = {**term.options, "by_level": code}
            out.append((dataclasses.replace(term, label=f"{term.label}[{name}]", options=options), kind))
    return out


def _check_by(
    parsed: ParsedFormula, resolved: list[tuple[TermSpec, str]], x: Optional[np.ndarray], columns: list[str],
    levels: dict[str, list[str]],
) -> None:
    """A level of a smooth by a factor needs rows of its own (counted here when the rows
    are, ``x``; by the core from the set-up sums otherwise), and the smooth without a
    by-variable cannot stand beside its level curves and the factor: the curves, centred
    over each level's rows, hold together every function of the column it holds."""
    factors = {t.variables[0] for t, kind in resolved if kind == "factor"}
    splines = ("cr", "cr_stable", "ps")
    for term, kind in resolved:
        by = term.options.get("by")
        if term.options.get("by_level") is None or by not in factors or kind not in splines + ("cc",):
            continue
        v = term.variables[0]
        for other, other_kind in resolved:
            if other.options.get("by") is not None:
                continue
            same = other_kind == kind and other.variables == term.variables
            holds = kind in splines and ((other_kind in splines and other.variables == (v,))
                                         or (other_kind == "te" and v in other.variables))
            if same or holds:
                hint = " (ti() holds the interaction alone)" if other_kind == "te" else ""
                raise parsed.error(
                    other,
                    f"this term holds the functions of '{v}' that the level curves of "
                    f"'{term.label.rsplit('[', 1)[0]}' hold with the factor '{by}' in the model; drop one of them{hint}")
    for term, _ in resolved:
        by = term.options.get("by")
        if by is None or x is None:
            continue
        column = x[:, columns.index(by)]
        level = term.options.get("by_level")
        if level is not None:
            count = int(np.count_nonzero(column == level))
            if count < 2:
                raise parsed.error(
                    term, f"level '{levels[by][level]}' of by-variable '{by}' has {count} row(s); a smooth by a "
                    f"factor needs at least two rows of each level")


# An interaction's column: the product of its variables' values (None) and level
# indicators (a level's code).
_Part = tuple[str, Optional[int]]


def _interaction_columns(
    resolved: list[tuple[TermSpec, str]], use: dict[str, str], levels: dict[str, list[str]]
) -> dict[str, list[list[_Part]]]:
    """The columns of each interaction term, coded as a formula with an intercept codes
    them: a factor of the term takes its contrasts against the first level where the
    term without it is in the model (the intercept for a single factor), all its levels
    where it is not, so that the columns add what the lower-order terms do not hold."""
    present = {frozenset(t.variables) for t, _ in resolved}
    out: dict[str, list[list[_Part]]] = {}
    for term, kind in resolved:
        if kind != "interaction":
            continue
        choices: list[list[_Part]] = []
        for name in term.variables:
            if use[name] == "numeric":
                choices.append([(name, None)])
                continue
            codes = range(len(levels[name]))
            contrasts = frozenset(term.variables) - {name} in present
            choices.append([(name, c) for c in codes if not (contrasts and c == 0)])
        columns: list[list[_Part]] = [[]]
        for options in choices:
            columns = [column + [part] for column in columns for part in options]
        out[term.label] = columns
    return out


def _interaction_label(parts: list[_Part], levels: dict[str, list[str]]) -> str:
    return ":".join(name if code is None else f"{name}[{levels[name][code]}]" for name, code in parts)


def _with_interactions(x: np.ndarray, columns: list[str], derived: dict[str, list[list[_Part]]]) -> np.ndarray:
    """The core's input: the columns the terms read, then each interaction's columns."""
    extra = []
    for parts_list in derived.values():
        for parts in parts_list:
            column = np.ones(x.shape[0])
            for name, code in parts:
                values = x[:, columns.index(name)]
                column = column * (values if code is None else (values == code).astype(np.float64))
            extra.append(column)
    return np.column_stack([x, *extra]) if extra else x


def _check_interactions(
    parsed: ParsedFormula, resolved: list[tuple[TermSpec, str]], x: np.ndarray, width: int,
    derived: dict[str, list[list[_Part]]], levels: dict[str, list[str]],
) -> None:
    """An interaction column without variation (a combination of levels no row has) is
    refused naming the term and the combination."""
    j = width
    by_label = {t.label: t for t, _ in resolved}
    for label, parts_list in derived.items():
        for parts in parts_list:
            column = x[:, j]
            if column.size and column.min() == column.max():
                raise parsed.error(
                    by_label[label],
                    f"the column {_interaction_label(parts, levels)} of this interaction is constant "
                    f"({column[0]:g} in every row): a combination of levels that no row has, or a product "
                    f"that does not vary",
                )
            j += 1


def _core_term(term: TermSpec, kind: str, columns: list[str], derived: Optional[dict[str, list[list[_Part]]]] = None) -> dict[str, Any]:
    if kind == "interaction":
        assert derived is not None
        first = len(columns)
        for label, parts_list in derived.items():
            if label == term.label:
                return {"kind": "linear", "cols": list(range(first, first + len(parts_list))), "name": term.label}
            first += len(parts_list)
        raise AssertionError(f"no columns for the interaction {term.label}")
    core: dict[str, Any] = {"kind": kind, "cols": [columns.index(v) for v in term.variables], "name": term.label}
    if kind in ("cr", "cr_stable", "cc", "ps", "te", "ti", "fs", "tp"):
        core["k"] = term.options["k"]
    if kind == "cc":
        for key in ("start", "period"):
            if term.options[key] is not None:
                core[key] = float(term.options[key])
    if term.options.get("by") is not None:
        core["by"] = columns.index(term.options["by"])
        if term.options.get("by_level") is not None:
            core["by_level"] = float(term.options["by_level"])
    if term.options.get("id") is not None:
        core["id"] = str(term.options["id"])
    return core


def _design(table: Table, columns: list[str], use: dict[str, str]) -> tuple[np.ndarray, dict[str, list[str]]]:
    """The columns the terms read, as the core's float matrix, with each factor's levels."""
    levels: dict[str, list[str]] = {}
    x = np.empty((table.n_rows, len(columns)), dtype=np.float64)
    for j, name in enumerate(columns):
        if use[name] == "numeric":
            x[:, j] = table.numeric(name)
        else:
            labels, natural = table.labels(name)
            present = set(labels.tolist())
            # Only the levels that occur: the core numbers the levels it sees, and an
            # unused category would shift every code after it.
            kept = [level for level in natural if level in present]
            lookup = {level: code for code, level in enumerate(kept)}
            x[:, j] = np.array([lookup[v] for v in labels.tolist()], dtype=np.float64)
            levels[name] = kept
    return x, levels


def _response(
    parsed: ParsedFormula, table: Table, formula: str, family: str, options: dict[str, Any]
) -> tuple[np.ndarray, Optional[list[str]]]:
    """The response as numbers and, for an ordered categorical one, its categories; sets
    ``r`` in ``options`` for the ordered-categorical family when it is not given."""
    response = parsed.response
    if response.name not in table:
        raise FormulaError(
            f"column '{response.name}' is not in data; columns: {', '.join(table.names)}",
            formula,
            response.text,
            formula.index(response.name),
            len(response.name),
        )
    if table.is_categorical(response.name):
        if family_route(family) != "ordinal" or response.func is not None:
            raise TypeError(
                f"the response '{response.text}' is a categorical column; only family='ocat' takes one "
                f"(an ordered categorical), other families need numbers"
            )
        if not table.is_ordered(response.name):
            raise TypeError(
                f"the response '{response.name}' of an ordered categorical model must be an ordered "
                f"categorical (pandas ordered Categorical or polars Enum) or integers 1..r"
            )
        labels, response_levels = table.labels(response.name)
        lookup = {level: code + 1 for code, level in enumerate(response_levels)}
        y = np.array([lookup[v] for v in labels.tolist()], dtype=np.float64)
        if options.setdefault("r", len(response_levels)) != len(response_levels):
            raise ValueError(f"r={options['r']} but the response '{response.name}' has {len(response_levels)} categories")
        return y, response_levels
    y = _expression(table, response, "the response")
    if family_route(family) == "ordinal" and "r" not in options:
        options["r"] = int(np.max(np.round(y))) if table.n_rows else 0
    return y, None


def _trials(
    table: Table, trials: str, family: str, response: VariableExpr, y: np.ndarray, prior: Optional[np.ndarray]
) -> tuple[np.ndarray, np.ndarray]:
    """Binomial counts as proportions, with the trials (times the weights) as prior weights."""
    info = family_info(family)
    if info is None or info.response != "unit interval":
        binomial = ", ".join(name for f in all_families() if f.response == "unit interval" for name in f.names)
        raise ValueError(f"trials is for the binomial families ({binomial}); got family={family!r}")
    counts = _column_vector(table, trials, "trials", table.n_rows)
    assert counts is not None
    bad = np.flatnonzero(counts < 0)
    if bad.size:
        raise ValueError(f"trials column '{trials}' is negative at row {int(bad[0])} ({counts[bad[0]]})")
    bad = np.flatnonzero((y > counts) | (y < 0))
    if bad.size:
        row = int(bad[0])
        raise ValueError(
            f"the response '{response.text}' must be a count of successes in 0..{trials}; "
            f"got {y[row]} successes of {counts[row]} trials at row {row}"
        )
    safe = np.where(counts > 0, counts, 1.0)
    proportions = np.where(counts > 0, y / safe, 0.0)
    return proportions, counts if prior is None else counts * prior


def _term_metadata(term: TermSpec, kind: str, levels: dict[str, list[str]]) -> dict[str, Any]:
    out: dict[str, Any] = {"label": term.label, "kind": kind, "variables": list(term.variables)}
    # Only with a by-variable, so that the metadata of other models keeps its bytes.
    by = term.options.get("by")
    if by is not None:
        out["by"] = by
        level = term.options.get("by_level")
        if level is not None:
            out["by_level"] = levels[by][level]
    return out


def _metadata(
    formula: str,
    family: str,
    parsed: ParsedFormula,
    resolved: list[tuple[TermSpec, str]],
    columns: list[str],
    levels: dict[str, list[str]],
    response_levels: Optional[list[str]],
    trials: Optional[str],
    weights: Any,
    options: dict[str, Any],
    x: np.ndarray,
    derived: Optional[dict[str, list[list[_Part]]]] = None,
) -> dict[str, Any]:
    """Everything a loaded model needs to read new data by name, saved with the fit."""
    response = parsed.response
    # Older readers know one offset and no interactions: a model with either is of a
    # format they refuse.
    version = _FORMAT_INTERACTIONS if derived else (_FORMAT if len(parsed.offsets) <= 1 else _FORMAT_OFFSETS)
    return {
        "format": version,
        "formula": formula,
        "family": family,
        "response": response.name,
        "response_function": response.func,
        "response_levels": response_levels,
        "columns": columns,
        "levels": levels,
        "factor_columns": sorted({t.variables[0] for t, kind in resolved if kind == "factor"}),
        "terms": [_term_metadata(t, kind, levels) for t, kind in resolved],
        "offset": None if parsed.offset is None else {"name": parsed.offset.name, "function": parsed.offset.func},
        "offsets": [{"name": o.name, "function": o.func} for o in parsed.offsets],
        "trials": trials,
        "weights": weights if isinstance(weights, str) else None,
        "family_options": options,
        "x_shape": list(x.shape),
        "x": _encode_matrix(x),
        # Only with interactions, so that the metadata of other models keeps its bytes.
        **({"interactions": {label: [[list(part) for part in parts] for parts in columns]
                             for label, columns in derived.items()}} if derived else {}),
    }


def gam(
    formula: str,
    data: Any,
    family: str = "gaussian",
    weights: Any = None,
    trials: Optional[str] = None,
    sp: Any = None,
    n_jobs: int = 1,
    method: str = "exact",
    discrete: bool = False,
    discrete_values: int = 1000,
    progress: ProgressArg = None,
    keep_rows: bool = True,
    **family_options: Any,
) -> GamModel:
    """Fit a penalised GAM given by a formula over named data.

    Parameters
    ----------
    formula : str
        ``"response ~ term + term + ..."``. Terms: ``s(x, k=10, bs="cr" | "cr_stable" | "ps")``
        (a spline), ``cc(x, k=10, start=None, period=None)`` (a cyclic spline),
        ``te(a, b, k=(5, 5))`` (a tensor product), ``ti(a, b, k=(5, 5))`` (its interaction
        without main effects), ``re(g)`` (a random effect), a bare column name (a slope if
        numeric or bool, a factor if categorical or text), ``C(x)`` or ``factor(x)`` (a
        factor, also of a numeric column), ``a:b`` and ``a*b`` (interactions of those) and
        ``offset(x)`` or ``offset(log(x))`` (``log``, ``exp``, ``sqrt``, ``log1p``; several
        offsets are added together). The response is a column name, optionally through
        one of those functions.
    data : pandas.DataFrame, polars.DataFrame, mapping of str to array_like, path, callable or dask.dataframe.DataFrame
        The columns by name. Numeric columns may be float, integer or bool; categorical
        ones pandas categoricals, polars Categorical, Enum or String, or arrays of str.
        With ``method="fast"``, a source of chunks instead: a path to a Parquet file or
        data set (read by pyarrow in row groups), or a callable that returns a fresh
        iterable of frames on every call. The fit then reads the source once per pass and
        holds one chunk at a time; ``weights`` must name a column, and the model keeps no
        training rows (see the user guide, "Large data"). A Dask DataFrame is fitted
        where its partitions are, on the active Dask scheduler, with the same rules
        (see the user guide, "Scaling out").
    family : str
        Any family of :func:`vorsk.fit_model`. For ``"ocat"`` the response may be an
        ordered categorical column, whose categories become 1..r (``r`` then follows).
    weights : str or array_like, optional
        Prior weights: a column name or one value per row.
    trials : str, optional
        For binomial counts: the column of trials. The response is then the count of
        successes; the model is fitted to the proportions with the trials as prior
        weights (times ``weights``). Rows with no trials keep weight 0.
    sp : sequence, optional
        Smoothing parameters, one per penalty in term order (a te term has two); None or
        NaN selects that one by REML.
    n_jobs : int
        Threads for the fit.
    method : {"exact", "fast"}
        How the smoothing parameters are selected, as for :func:`vorsk.fit_model`:
        ``"fast"`` makes one pass over the rows per iteration of penalised IRLS and selects
        them on each iteration's working linear model.
    discrete, discrete_values : bool, int
        With ``method="fast"``: fit at covariates rounded to at most ``discrete_values``
        distinct values each, as for :func:`vorsk.fit_model`.
    progress : None, bool or callable
        What the fit shows while it runs, as for :func:`vorsk.fit_model`: by default the
        steps of a fit longer than about a second; ``False`` nothing.
    keep_rows : bool
        ``False`` (with ``method="fast"``) fits a frame in memory as data in chunks of
        2^18 rows, as for :func:`vorsk.fit_model`: no copy of its columns and no per-row
        vectors, and a model that keeps a sample of the rows as one from chunks does.
    **family_options
        The family's own parameters: ``theta``, ``nu``, ``sigma2``, ``tweedie_p``,
        ``tweedie_phi``, ``r``, ``tau``, ``elf_sigma``, ``elf_lambda``.

    Returns
    -------
    GamModel

    Raises
    ------
    FormulaError
        For a formula that cannot be read or a term whose column is not in the data; the
        message points at the term.
    TypeError
        For a categorical column used as a number.
    ValueError
        For missing or non-finite values (naming the column and the first bad row, and the
        chunk of a source of chunks), more successes than trials, a chunk whose columns or
        types differ from the first one's, an empty source, and everything the core refuses.

    Examples
    --------
    >>> import numpy as np, vorsk
    >>> rng = np.random.default_rng(1)
    >>> age = rng.uniform(20, 70, 300)
    >>> plan = rng.choice(["A", "B"], 300)
    >>> y = np.sin(age / 8) + (plan == "B") + rng.normal(0, 0.3, 300)
    >>> model = vorsk.gam("y ~ s(age) + plan", {"y": y, "age": age, "plan": plan})
    >>> [t.label for t in model.terms]
    ['s(age)', 'plan']
    """
    parsed = parse_formula(formula)
    if not isinstance(keep_rows, (bool, np.bool_)):
        raise TypeError(f"keep_rows must be a bool; got {type(keep_rows).__name__}")
    if not keep_rows and not is_chunk_source(data) and not _dask.is_dask_collection(data):
        if method != "fast":
            raise ValueError(f"keep_rows=False needs method='fast'; got method={method!r}")
        if weights is not None and not isinstance(weights, str):
            raise TypeError(f"with keep_rows=False, weights must name a column; got {type(weights).__name__}")
        try:
            return _gam_chunks(
                formula, parsed, frame_slices(data), family, weights, trials, sp, n_jobs, method, discrete,
                discrete_values, progress, family_options,
            )
        except ValueError as exc:
            restated = rows_over_slices(exc)
            if restated is None:
                raise
            raise restated from None
    if _dask.is_dask_collection(data):
        return _gam_dask(
            formula, parsed, data, family, weights, trials, sp, n_jobs, method, discrete, discrete_values, progress,
            family_options,
        )
    if is_chunk_source(data):
        return _gam_chunks(
            formula, parsed, data, family, weights, trials, sp, n_jobs, method, discrete, discrete_values, progress,
            family_options,
        )
    table = as_table(data)
    resolved, columns, use = _resolve_terms(parsed, table)
    x, levels = _design(table, columns, use)
    resolved = _by_levels(resolved, use, levels)
    _check_by(parsed, resolved, x, columns, levels)
    derived = _interaction_columns(resolved, use, levels)
    x = _with_interactions(x, columns, derived)
    _check_interactions(parsed, resolved, x, len(columns), derived, levels)
    options = {k: v for k, v in family_options.items() if v is not None}
    y, response_levels = _response(parsed, table, formula, family, options)
    prior = _column_vector(table, weights, "weights", table.n_rows)
    if trials is not None:
        y, prior = _trials(table, trials, family, parsed.response, y, prior)
    offset = _offset_sum(table, parsed.offsets)
    terms = [_core_term(term, kind, columns, derived) for term, kind in resolved]
    meta = _metadata(formula, family, parsed, resolved, columns, levels, response_levels, trials, weights, options, x,
                     derived)
    fitted = fit_model(
        family,
        x,
        y,
        terms,
        prior,
        offset,
        sp,
        n_jobs,
        {_METADATA_KEY: json.dumps(meta, allow_nan=False)},
        method=method,
        discrete=discrete,
        discrete_values=discrete_values,
        progress=progress,
        **options,
    )
    return GamModel(fitted)


# Draws of the simultaneous band's critical value, and their seed: the same band on every
# run. 10 000 draws put the 95 % quantile within about ±0.5 % of its value.
_SIMULTANEOUS_DRAWS = 10_000
_SIMULTANEOUS_SEED = 0x5EED
_SIMULTANEOUS_BLOCK = 1_000


def _simultaneous_critical(block: np.ndarray, cov: np.ndarray, se: np.ndarray, level: float) -> float:
    """The multiplier of the standard errors that makes a band cover the whole curve with
    probability ``level`` under the posterior: the ``level`` quantile of the largest
    standardised deviation max_i |x_iᵀ(β* − β̂)| / se_i over draws β* ~ N(β̂, V) (Ruppert,
    Wand and Carroll 2003)."""
    values, vectors = np.linalg.eigh((cov + cov.T) / 2.0)
    root = vectors * np.sqrt(np.clip(values, 0.0, None))  # V = root rootᵀ
    rows = se > 0.0
    scaled = (block[rows] @ root) / se[rows, None]
    if scaled.shape[0] == 0:
        return 0.0
    rng = np.random.default_rng(_SIMULTANEOUS_SEED)
    largest = np.empty(_SIMULTANEOUS_DRAWS)
    for start in range(0, _SIMULTANEOUS_DRAWS, _SIMULTANEOUS_BLOCK):
        z = rng.standard_normal((root.shape[1], _SIMULTANEOUS_BLOCK))
        largest[start : start + _SIMULTANEOUS_BLOCK] = np.abs(scaled @ z).max(axis=0)
    return float(np.quantile(largest, level))


def _inverse_link(link: str, eta: np.ndarray) -> np.ndarray:
    if link == "log":
        return np.exp(eta)
    if link == "logit":
        return 1.0 / (1.0 + np.exp(-eta))
    return eta


def _check_level(level: Any) -> float:
    if isinstance(level, bool) or not isinstance(level, (int, float, np.floating, np.integer)):
        raise TypeError(f"level must be a number in (0, 1); got {type(level).__name__}")
    if not 0.0 < float(level) < 1.0:
        raise ValueError(f"level must be in (0, 1); got {level}")
    return float(level)


def _like_input(data: Any, values: np.ndarray, labels: tuple[str, ...]) -> Any:
    """``values`` with one column per label, as a frame of the input's library when the
    input was a frame (a pandas one keeping its index)."""
    module = _library(data)
    if module == "pandas" and hasattr(data, "index"):
        import pandas as pd

        return pd.DataFrame(values, columns=list(labels), index=data.index)
    if module == "polars" and hasattr(data, "height"):
        import polars as pl

        return pl.DataFrame({label: values[:, k] for k, label in enumerate(labels)})
    return values


def _method_rows(model: GamModel, part: Any, method: str, **kwargs: Any) -> Any:
    return getattr(model, method)(part, **kwargs)


def _effect_columns(model: GamModel, part: Any, term: int, level: float) -> tuple[np.ndarray, ...]:
    effect = model.partial_effect(term, part, level)
    return effect.effect, effect.se, effect.lower, effect.upper


def _partition_rows(part: Any, model: GamModel, compute: Callable[..., Any], columns: Optional[list[str]]) -> Any:
    import pandas as pd

    if len(part) == 0:
        empty = np.empty(0)
        result: Any = empty if columns is None else tuple(empty for _ in columns)
    else:
        result = compute(model, part)
    if columns is None:
        return pd.Series(np.asarray(result, dtype=np.float64), index=part.index)
    return pd.DataFrame({name: np.asarray(v, dtype=np.float64) for name, v in zip(columns, result)}, index=part.index)


def _on_partitions(model: GamModel, data: Any, compute: Callable[..., Any], columns: Optional[list[str]]) -> Any:
    """A lazy Dask Series (or DataFrame of ``columns``) of ``compute`` over each partition
    of ``data``, indexed as the partition; the model travels once as one key."""
    dask = _dask.require_dask("predicting on a Dask DataFrame")
    pd = _dask.import_optional("pandas", "predicting on a Dask DataFrame", extra="dask")
    meta = pd.Series(dtype="float64") if columns is None else pd.DataFrame({c: pd.Series(dtype="float64") for c in columns})
    return data.map_partitions(_partition_rows, dask.delayed(model), compute, columns, meta=meta)


def _gam_dask(
    formula: str,
    parsed: ParsedFormula,
    data: Any,
    family: str,
    weights: Any,
    trials: Optional[str],
    sp: Any,
    n_jobs: int,
    method: str,
    discrete: bool,
    discrete_values: int,
    progress: ProgressArg,
    family_options: dict[str, Any],
) -> GamModel:
    """The fit of :func:`gam` from a Dask DataFrame, each pass a task per partition."""
    if not _dask.is_dask_frame(data):
        raise TypeError(f"data must be a Dask DataFrame to fit on Dask; got {type(data).__name__}")
    if method != "fast":
        raise ValueError(f"a Dask DataFrame is fitted by method='fast' only; got method={method!r}")
    if weights is not None and not isinstance(weights, str):
        raise TypeError(f"with a Dask DataFrame, weights must name a column; got {type(weights).__name__}")
    _dask.require_dask("fitting a Dask DataFrame")
    meta_frame = data._meta
    resolved, columns, use = _resolve_terms(parsed, as_table(meta_frame))
    needed = [parsed.response.name, *columns, *(name for name in (weights, trials) if name is not None)]
    needed += [o.name for o in parsed.offsets]
    needed = list(dict.fromkeys(needed))
    for name in needed:
        if name not in meta_frame.columns:
            raise ValueError(f"column '{name}' is not in the Dask DataFrame; columns: {', '.join(map(str, meta_frame.columns))}")
    options = {k: v for k, v in family_options.items() if v is not None}
    # Before any pass; the columns of an interaction and the curves of an fs smooth wait for
    # the levels the first pass reads.
    early = [_core_term(term, kind, columns) for term, kind in resolved if kind not in ("interaction", "fs")]
    check_pieces(family, early, sp=sp, n_jobs=n_jobs, discrete=discrete, discrete_values=discrete_values, **options)
    frame = data[needed]
    categorical = [name for name in columns if use[name] == "categorical"]
    numeric = [name for name in columns if use[name] == "numeric"]
    # Categories a Dask frame does not know are read from the partitions, not refused.
    undeclared = frozenset(
        name for name in categorical if str(meta_frame[name].dtype) == "category" and not frame[name].cat.known
    )
    # The first pass reads the partitions whole, so that one without a column is named.
    first = _dask.frame_pass(data, needed, categorical, numeric, undeclared)
    resolved = _by_levels(resolved, use, first.levels)
    _check_by(parsed, resolved, None, columns, first.levels)
    derived = _interaction_columns(resolved, use, first.levels)
    terms = [_core_term(term, kind, columns, derived) for term, kind in resolved]
    reader = _RowReader(formula, parsed, family, columns, use, first.levels, weights, trials, options, derived)
    sample = first.sample_rows(reader)
    meta = _metadata(formula, family, parsed, resolved, columns, first.levels, None, trials, weights, options, sample,
                     derived)
    fitted = fit_model_pieces(
        family,
        _dask.frame_runner(frame, reader),
        terms,
        sp=sp,
        n_jobs=n_jobs,
        metadata=lambda: {_METADATA_KEY: json.dumps(meta, allow_nan=False)},
        discrete=discrete,
        discrete_values=discrete_values,
        progress=progress,
        **options,
    )
    return GamModel(fitted)


@dataclass(frozen=True)
class _RowReader:
    """A frame of the model's columns as the core reads it: (x, y, weights, offset).
    Picklable, so that workers read their partitions by it."""

    formula: str
    parsed: ParsedFormula
    family: str
    columns: list[str]
    use: dict[str, str]
    levels: dict[str, list[str]]
    weights: Optional[str]
    trials: Optional[str]
    options: dict[str, Any]
    derived: dict[str, list[list[_Part]]]

    def __call__(self, table: Table) -> tuple[np.ndarray, np.ndarray, Optional[np.ndarray], Optional[np.ndarray]]:
        x = np.empty((table.n_rows, len(self.columns)), dtype=np.float64)
        for j, name in enumerate(self.columns):
            x[:, j] = table.numeric(name) if self.use[name] == "numeric" else level_codes(table, name, self.levels[name])
        x = _with_interactions(x, self.columns, self.derived)
        y, _ = _response(self.parsed, table, self.formula, self.family, dict(self.options))
        prior = _column_vector(table, self.weights, "weights", table.n_rows)
        if self.trials is not None:
            y, prior = _trials(table, self.trials, self.family, self.parsed.response, y, prior)
        return x, y, prior, _offset_sum(table, self.parsed.offsets)


def _gam_chunks(
    formula: str,
    parsed: ParsedFormula,
    data: Any,
    family: str,
    weights: Any,
    trials: Optional[str],
    sp: Any,
    n_jobs: int,
    method: str,
    discrete: bool,
    discrete_values: int,
    progress: ProgressArg,
    family_options: dict[str, Any],
) -> GamModel:
    """The fit of :func:`gam` from a source of chunks, which is read once per pass."""
    if method != "fast":
        raise ValueError(f"data in chunks are fitted by method='fast' only; got method={method!r}")
    if weights is not None and not isinstance(weights, str):
        raise TypeError(f"with data in chunks, weights must name a column; got {type(weights).__name__}")
    needed = [parsed.response.name, *(v for term in parsed.terms for v in term.variables)]
    needed += [term.options["by"] for term in parsed.terms if term.options.get("by") is not None]
    needed += [name for name in (weights, trials) if name is not None]
    needed += [o.name for o in parsed.offsets]
    source = ChunkSource(data, list(dict.fromkeys(needed)))
    # The terms are resolved against the first chunk, which every later one must match.
    first = next(iter(source.tables()), None)
    if first is None:
        raise ValueError("the source gave no chunks; a fit needs observations")
    source = ChunkSource(data, source.columns)
    resolved, columns, use = _resolve_terms(parsed, first[1])
    categorical = [name for name in columns if use[name] == "categorical"]
    levels = chunk_levels(source, categorical) if categorical else {}
    options = {k: v for k, v in family_options.items() if v is not None}
    resolved = _by_levels(resolved, use, levels)
    _check_by(parsed, resolved, None, columns, levels)
    derived = _interaction_columns(resolved, use, levels)

    reader = _RowReader(formula, parsed, family, columns, use, levels, weights, trials, options, derived)

    def convert(index: int, table: Table) -> tuple[np.ndarray, np.ndarray, Optional[np.ndarray], Optional[np.ndarray]]:
        return reader(table)

    sample = RowSample(len(columns) + sum(len(c) for c in derived.values()))
    terms = [_core_term(term, kind, columns, derived) for term, kind in resolved]

    def metadata() -> dict[str, str]:
        # After the fit: the row sample is filled by its first pass.
        meta = _metadata(formula, family, parsed, resolved, columns, levels, None, trials, weights, options, sample.rows(),
                         derived)
        return {_METADATA_KEY: json.dumps(meta, allow_nan=False)}

    fitted = fit_model_chunks(
        family,
        core_chunks(source, convert, sample),
        terms,
        sp=sp,
        n_jobs=n_jobs,
        metadata=metadata,
        discrete=discrete,
        discrete_values=discrete_values,
        progress=progress,
        **options,
    )
    return GamModel(fitted)


class _FromFitted(Generic[_T]):
    """A read-only attribute of the core model, read under the same name."""

    def __init__(self, doc: str) -> None:
        self.__doc__ = doc
        self._name = ""

    def __set_name__(self, owner: type, name: str) -> None:
        self._name = name

    @overload
    def __get__(self, obj: None, owner: type) -> _FromFitted[_T]: ...
    @overload
    def __get__(self, obj: GamModel, owner: type) -> _T: ...
    def __get__(self, obj: Optional[GamModel], owner: type) -> Union[_T, _FromFitted[_T]]:
        if obj is None:
            return self
        return cast(_T, getattr(obj.fitted, self._name))

    def __set__(self, obj: GamModel, value: _T) -> None:
        raise AttributeError(f"{self._name} is read from the fitted core model and cannot be set")


class GamModel:
    """A penalised GAM fitted by formula: the core model plus every name.

    Made by :func:`gam` or :func:`load`; all names are read from the metadata that the
    core model carries, so a loaded model is the model that was saved.

    Parameters
    ----------
    fitted : FittedModel
        A core model fitted by :func:`gam` (its metadata holds the names).

    Attributes
    ----------
    formula : str
        The formula as given.
    family : str
        The family as given.
    response : str
        The response column.
    fitted : FittedModel
        The core model.
    columns : list of str
        The columns of the core's input matrix, in order of first appearance.
    levels : dict of str to list of str
        The level labels of every categorical column; index = code given to the core.
    terms : list of TermInfo
        The terms in formula order.
    x_train : numpy.ndarray
        The (n, d) float64 input matrix given to the core; for a model fitted from data in
        chunks, a seeded sample of at most 10 000 of its rows with each column's smallest
        and largest rows, the same for any chunking.
    offsets : tuple of VariableExpr
        The formula's ``offset(...)`` expressions, whose sum is the model's offset;
        ``offset`` is the first of them, or None.
    intercept : bool
        False for a formula that drops the intercept (``-1`` or ``+0``), whose first factor
        then has a coefficient for every level.
    """

    def __init__(self, fitted: FittedModel) -> None:
        raw = fitted.metadata.get(_METADATA_KEY)
        if raw is None:
            raise ValueError("this model was not fitted by vorsk.gam: its metadata holds no formula")
        meta = json.loads(raw)
        if meta.get("format") not in (_FORMAT, _FORMAT_OFFSETS, _FORMAT_INTERACTIONS):
            raise ValueError(f"unsupported formula model format {meta.get('format')!r}")
        self.fitted: FittedModel = fitted
        self._meta: dict[str, Any] = meta
        self.formula: str = meta["formula"]
        self.family: str = meta["family"]
        self.response: str = meta["response"]
        self.columns: list[str] = list(meta["columns"])
        self.levels: dict[str, list[str]] = {k: list(v) for k, v in meta["levels"].items()}
        self.terms: list[TermInfo] = [
            TermInfo(t["label"], t["kind"], tuple(t["variables"]), i, t.get("by"), t.get("by_level"))
            for i, t in enumerate(meta["terms"])
        ]
        self.x_train: np.ndarray = _decode_matrix(meta["x"], meta["x_shape"])
        self.response_levels: Optional[list[str]] = meta["response_levels"]
        self.trials: Optional[str] = meta["trials"]
        self.family_options: dict[str, Any] = dict(meta["family_options"])
        # Models saved before several offsets were read name one offset or none.
        saved = meta.get("offsets", [meta["offset"]] if meta["offset"] is not None else [])
        self.offsets: tuple[VariableExpr, ...] = tuple(VariableExpr(o["name"], o["function"]) for o in saved)
        self.offset: Optional[VariableExpr] = self.offsets[0] if self.offsets else None
        self._interactions: dict[str, list[list[_Part]]] = {
            label: [[(str(name), None if code is None else int(code)) for name, code in parts] for parts in columns]
            for label, columns in meta.get("interactions", {}).items()
        }
        # Without an intercept, the first factor's span [first, last) in the coefficients'
        # order, and the core's coefficients in that order.
        self.intercept: bool = parse_formula(self.formula).intercept
        self._level_factor: Optional[tuple[int, int]] = None
        self._level_order: np.ndarray = np.arange(0)
        if not self.intercept:
            info = next(t for t in self.terms if t.kind == "factor")
            first, last = self.fitted.terms[info.index]["coefficients"]
            self._level_factor = (first - 1, last)
            p = np.asarray(self.fitted.coefficients).size
            self._level_order = np.r_[1:first, 0, first:p]

    # -- the core model's results ---------------------------------------------------

    y: _FromFitted[np.ndarray] = _FromFitted(
        "The response as fitted (proportions for binomial counts, 1..r for ``ocat``).")
    sp: _FromFitted[np.ndarray] = _FromFitted("The smoothing parameters, one per penalty in term order.")
    scale: _FromFitted[float] = _FromFitted("The scale (dispersion) of the fit.")
    edf_total: _FromFitted[float] = _FromFitted("Total effective degrees of freedom, the intercept included.")
    statistics: _FromFitted[dict[str, Any]] = _FromFitted(
        "Deviance, null deviance, deviance explained, log-likelihood, AIC, Pearson statistic, "
        "residual df and the dispersion ratio (see :attr:`FittedModel.statistics`).")
    converged: _FromFitted[bool] = _FromFitted("Whether the smoothing parameter selection met its convergence test.")
    fitted_values: _FromFitted[np.ndarray] = _FromFitted("The fitted means of the training rows.")
    linear_predictor: _FromFitted[np.ndarray] = _FromFitted(
        "The linear predictor of the training rows, offset included.")

    def residuals(self, kind: str = "deviance", seed: Any = None) -> np.ndarray:
        """Residuals of the training rows.

        Parameters
        ----------
        kind : {"deviance", "pearson", "response", "working", "quantile"}
            The kind of residual. ``"quantile"``: randomised quantile residuals (Dunn and
            Smyth 1996) of a Poisson, binomial, negative binomial or Tweedie fit,
            Φ⁻¹(F(y)) with F the fitted distribution function, drawn uniformly between
            F(y − 1) and F(y) for a count (and in [0, P(Y = 0)] for a Tweedie zero): under
            the model they are standard normal, without the bands of discrete values that
            deviance residuals of counts show.
        seed : int or numpy.random.Generator, optional
            The uniform draws of quantile residuals; by default a fixed seed, so that the
            same residuals come back on every call.

        Returns
        -------
        numpy.ndarray
        """
        if kind == "quantile":
            from ._residuals import DEFAULT_SEED, quantile_residuals

            return quantile_residuals(self, DEFAULT_SEED if seed is None else seed)
        return self.fitted.residuals(kind)

    @property
    def coefficients(self) -> np.ndarray:
        """The coefficients: the intercept, then each term's block in term order. In a model
        without an intercept (``-1`` or ``+0``) the first factor's block holds a coefficient
        for every level in its place (the model is the same: it is fitted with the
        intercept and that factor's contrasts, whose coefficients these are a map of)."""
        beta = np.asarray(self.fitted.coefficients, dtype=np.float64)
        return beta if self._level_factor is None else self._to_levels(beta)

    def _to_levels(self, a: np.ndarray) -> np.ndarray:
        """A·P·a along the first axis, the map of the core's coefficients onto those of a
        model without an intercept: the order P puts the intercept first in the factor's
        block, A adds it to the others."""
        assert self._level_factor is not None
        first, last = self._level_factor
        out = a[self._level_order]
        out[first + 1 : last] += out[first]
        return out

    def _core_columns(self, info: TermInfo) -> np.ndarray:
        """The columns of the core's lp-matrix that make up a term's contribution: its own,
        and the intercept's for the factor that takes its place."""
        first, last = self.fitted.terms[info.index]["coefficients"]
        columns = np.arange(first, last)
        if self._level_factor is not None and self._level_factor[1] == last:
            return np.r_[0, columns]
        return columns

    def _parametric_coefficients(self) -> list[tuple[str, int]]:
        """The name and position in :attr:`coefficients` of each coefficient that is not a
        smooth's: the intercept, slopes, factor contrasts (all levels of the factor that
        takes a dropped intercept's place) and interaction columns."""
        names: list[tuple[str, int]] = [("(Intercept)", 0)] if self._level_factor is None else []
        for info in self.terms:
            first, last = self.fitted.terms[info.index]["coefficients"]
            # Positions before the factor's end move down by one: the intercept's slot went
            # to the factor's first level.
            at = first if self._level_factor is None or last > self._level_factor[1] else first - 1
            if info.kind == "factor":
                levels = self.levels[info.variables[0]]
                if self._level_factor is not None and self._level_factor[1] == last:
                    names += [(f"{info.label}[{level}]", at + j) for j, level in enumerate(levels)]
                else:
                    names += [(f"{info.label}[T.{level}]", at + j) for j, level in enumerate(levels[1:])]
            elif info.kind == "interaction":
                names += [(label, at + j) for j, label in enumerate(self.interaction_labels(info))]
            elif info.kind == "linear":
                names += [(info.label, at + j) for j in range(last - first)]
        return names

    def vcov(self, corrected: bool = False) -> np.ndarray:
        """The posterior covariance of the coefficients.

        Parameters
        ----------
        corrected : bool
            Add the first-order correction for the uncertainty of the selected smoothing
            parameters (Wood, Pya and Säfken 2016): V + J·V_ρ·Jᵀ, with J = ∂β̂/∂ρ and V_ρ
            the inverse Hessian of the REML criterion in ρ = log λ. Both come from refits
            of the same rows at fixed λ (central differences: 2m refits for J and
            2m² + 1 for the Hessian, m the number of smoothing parameters), once per
            model. For fits of the exact method of the families fitted by penalised IRLS
            (not the shape, ordered categorical or quantile families), with their
            training rows.

        Returns
        -------
        numpy.ndarray
            Shape (p, p), in the order of :attr:`coefficients`.
        """
        cov = self._core_vcov(corrected)
        if self._level_factor is None:
            return cov
        # A·P·V·(A·P)ᵀ: the map on the rows, then on the columns.
        return np.ascontiguousarray(self._to_levels(self._to_levels(cov).T).T)

    def _core_vcov(self, corrected: bool) -> np.ndarray:
        """The covariance of the core's coefficients (intercept and contrasts)."""
        return self._corrected()[0] if corrected else np.asarray(self.fitted.vcov())

    def _refit(self, log_sp: np.ndarray) -> FittedModel:
        """The same model of the same rows at fixed smoothing parameters."""
        parsed = parse_formula(self.formula)
        terms = [_core_term(t, info.kind, self.columns, self._interactions) for t, info in zip(parsed.terms, self.terms)]
        core = self.fitted
        offset = training_offset(core, self.x_train)
        return fit_model(self.family, self.x_train, core.y, terms, core.prior_weights, offset, np.exp(log_sp),
                         progress=False, **self.family_options)

    def _corrected(self) -> tuple[np.ndarray, float]:
        """The corrected covariance and the edf it implies, computed once."""
        cached = getattr(self, "_corrected_cache", None)
        if cached is not None:
            return cached
        core = self.fitted
        if str(core.method) != "exact" or family_route(self.family) != "standard":
            raise ValueError("corrected=True needs a fit of the exact method of a family fitted by penalised IRLS "
                             f"(this one: method {str(core.method)!r}, family {self.family!r})")
        if self.x_train.shape[0] != core.n or np.asarray(core.y).size != core.n:
            raise ValueError("corrected=True refits the model and needs its training rows, which this model does "
                             "not keep")
        rho = np.log(np.asarray(core.sp, dtype=np.float64))
        m, step, curve = rho.size, 1e-3, 0.1
        jacobian = np.empty((core.coefficients.size, m))
        for j in range(m):
            shift = np.zeros(m)
            shift[j] = step
            jacobian[:, j] = (self._refit(rho + shift).coefficients - self._refit(rho - shift).coefficients) / (2 * step)
        values: dict[tuple[float, ...], float] = {}

        def criterion(shift: np.ndarray) -> float:
            key = tuple(np.round(shift, 12))
            if key not in values:
                values[key] = float(self._refit(rho + shift).reml_value)
            return values[key]

        hessian = np.empty((m, m))
        centre = criterion(np.zeros(m))
        for i in range(m):
            ei = np.zeros(m)
            ei[i] = curve
            hessian[i, i] = (criterion(ei) - 2.0 * centre + criterion(-ei)) / curve**2
            for j in range(i):
                ej = np.zeros(m)
                ej[j] = curve
                hessian[i, j] = hessian[j, i] = (
                    criterion(ei + ej) - criterion(ei - ej) - criterion(-ei + ej) + criterion(-ei - ej)
                ) / (4.0 * curve**2)
        # Directions where the criterion is flat or bends the wrong way (to rounding) carry
        # no information on ρ: left out of V_ρ rather than inverted.
        w, u = np.linalg.eigh(hessian) if m else (np.zeros(0), np.zeros((0, 0)))
        keep = w > 1e-6 * max(float(w.max()) if m else 0.0, 1e-12)
        v_rho = (u[:, keep] / w[keep]) @ u[:, keep].T
        covariance = np.asarray(core.vcov()) + jacobian @ v_rho @ jacobian.T
        # edf = tr(V'·XᵀWX)/φ.
        gram = weighted_gram(core, self.x_train, working_weights(core))
        edf = float(np.sum(covariance * gram)) / float(core.scale)
        self._corrected_cache = (covariance, edf)
        return self._corrected_cache

    def aic(self, corrected: bool = False) -> float:
        """The AIC, −2ℓ + 2·(edf + 1 for an estimated scale + the shape parameters).

        Parameters
        ----------
        corrected : bool
            Count the edf of the corrected covariance (see :meth:`vcov`), which adds the
            uncertainty of the smoothing parameters, tr(V'·XᵀWX)/φ.

        Returns
        -------
        float
        """
        plain = float(self.statistics["aic"])
        if not corrected:
            return plain
        return plain + 2.0 * (self._corrected()[1] - float(self.edf_total))

    # -- new data -----------------------------------------------------------------

    def _design(self, new_data: Any) -> tuple[np.ndarray, Optional[np.ndarray]]:
        """The core's input matrix and offset for new rows given by name."""
        table = as_table(new_data)
        n = table.n_rows
        x = np.empty((n, len(self.columns)), dtype=np.float64)
        factors = set(self._meta["factor_columns"])
        for j, name in enumerate(self.columns):
            if name not in table:
                raise ValueError(f"column '{name}' is missing from new_data; the model uses: {', '.join(self.columns)}")
            if name not in self.levels:
                x[:, j] = table.numeric(name)
                continue
            labels, _ = table.labels(name)
            lookup = {level: float(code) for code, level in enumerate(self.levels[name])}
            codes = np.array([lookup.get(v, -1.0) for v in labels.tolist()], dtype=np.float64)
            unseen = np.flatnonzero(codes < 0)
            if unseen.size and name in factors:
                row = int(unseen[0])
                raise ValueError(
                    f"column '{name}' has the level {labels[row]!r} at row {row}, which was not seen in fitting; "
                    f"levels: {', '.join(self.levels[name])}"
                )
            x[:, j] = codes  # an unseen random-effect level (-1) gets the population level from the core
        for expr in self.offsets:
            if expr.name not in table:
                raise ValueError(f"the offset column '{expr.name}' (offset({expr.text})) is missing from new_data")
        return self._core_rows(x), _offset_sum(table, self.offsets)

    def _core_rows(self, x: np.ndarray) -> np.ndarray:
        """The core's input rows from the columns the terms read: the interactions' columns
        appended."""
        return _with_interactions(x, self.columns, self._interactions)

    def interaction_labels(self, term: Union[str, int, TermInfo]) -> list[str]:
        """The labels of an interaction term's columns, e.g. ``["x:f[b]", "x:f[c]"]``.

        Parameters
        ----------
        term : str, int or TermInfo
            An interaction term (``a:b``), as for :meth:`term`.

        Returns
        -------
        list of str
        """
        info = self.term(term)
        if info.label not in self._interactions:
            raise ValueError(f"term {info.label} is not an interaction")
        return [_interaction_label(parts, self.levels) for parts in self._interactions[info.label]]

    @overload
    def predict(self, new_data: Any, scale: str = ..., type: None = ...) -> np.ndarray: ...

    @overload
    def predict(self, new_data: Any, scale: str = ..., *, type: str) -> Any: ...

    def predict(self, new_data: Any, scale: str = "response", type: Optional[str] = None) -> Any:
        """Predictions at new rows given by name.

        Parameters
        ----------
        new_data : pandas.DataFrame, polars.DataFrame, mapping of str to array_like or dask.dataframe.DataFrame
            The model's columns by name (others are ignored), and the offset's column if
            the model has an offset.
        scale : {"response", "link"}
            The mean (a probability for binomial counts) or the linear predictor.
        type : {None, "terms"}
            ``"terms"``: each term's contribution to the linear predictor with its standard
            error instead (``scale`` does not apply; data in memory only).

        Returns
        -------
        numpy.ndarray or TermPredictions
            For a Dask DataFrame, a lazy ``dask.dataframe.Series`` with its index,
            computed partition by partition. With ``type="terms"``, a
            :class:`TermPredictions`.

        Raises
        ------
        ValueError
            For a missing column, a missing value or a factor level not seen in fitting.
            A random-effect level not seen in fitting is predicted at the population
            level, with a ``UserWarning``.
        """
        if type is not None:
            if type != "terms":
                raise ValueError(f"type must be 'terms' or None; got {type!r}")
            if _dask.is_dask_frame(new_data):
                raise ValueError(
                    "type='terms' takes data in memory, not a Dask DataFrame; "
                    "partial_effect gives one term's contribution over a Dask DataFrame lazily"
                )
            return self._predict_terms(new_data)
        if _dask.is_dask_frame(new_data):
            if scale not in ("response", "link"):
                raise ValueError(f"scale must be 'response' or 'link'; got {scale!r}")
            return _on_partitions(self, new_data, functools.partial(_method_rows, method="predict", scale=scale), None)
        x, offset = self._design(new_data)
        if scale == "response":
            return _from_core(self.fitted.predict_response, x, offset)
        if scale == "link":
            return _from_core(self.fitted.predict, x, offset)
        raise ValueError(f"scale must be 'response' or 'link'; got {scale!r}")

    def _predict_terms(self, new_data: Any) -> TermPredictions:
        x, _ = self._design(new_data)
        spans = [self._core_columns(info) for info in self.terms]
        beta = np.asarray(self.fitted.coefficients, dtype=np.float64)
        cov = self._core_vcov(False)
        fit = np.empty((x.shape[0], len(spans)))
        se = np.empty_like(fit)
        # The lp-matrix a slice of rows at a time: never n × p at once.
        for start in range(0, x.shape[0], _TERM_ROWS):
            stop = min(start + _TERM_ROWS, x.shape[0])
            rows = _from_core(self.fitted.evaluate_lpmatrix, x[start:stop])
            for k, columns in enumerate(spans):
                block = rows[:, columns]
                fit[start:stop, k] = block @ beta[columns]
                variance = np.einsum("ij,jk,ik->i", block, cov[np.ix_(columns, columns)], block)
                se[start:stop, k] = np.sqrt(np.maximum(variance, 0.0))
        labels = tuple(info.label for info in self.terms)
        # The intercept is the column before the first term's, where the family has one
        # and no factor took its place.
        first = min((int(span[0]) for span in spans if span.size), default=len(beta))
        constant = float(beta[0]) if first == 1 else 0.0
        return TermPredictions(_like_input(new_data, fit, labels), _like_input(new_data, se, labels), constant, labels)

    def predict_ci(
        self, new_data: Any, level: float = 0.95, scale: str = "response", simultaneous: bool = False,
        corrected: bool = False,
    ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Predictions with pointwise Wald intervals, or a band over all the rows at once.

        Parameters
        ----------
        new_data : pandas.DataFrame, polars.DataFrame or mapping of str to array_like
            As for :meth:`predict`.
        level : float
            Coverage of the intervals, in (0, 1).
        scale : {"response", "link"}
            The interval of the linear predictor, or its image under the inverse link.
        simultaneous : bool
            If True, a band that holds the linear predictor at every row of ``new_data`` at
            once with probability ``level`` under the posterior: the standard errors are
            multiplied by the ``level`` quantile of the largest standardised deviation
            over the rows, simulated from the posterior of the coefficients (10 000 draws,
            seeded: the same band on every run). Wider than the pointwise intervals.
        corrected : bool
            Use the covariance corrected for the uncertainty of the smoothing parameters
            (see :meth:`vcov`).

        Returns
        -------
        fit, lower, upper : numpy.ndarray
            For a Dask DataFrame, one lazy ``dask.dataframe.DataFrame`` with the columns
            "fit", "lower" and "upper".
        """
        if simultaneous or corrected:
            if _dask.is_dask_frame(new_data):
                raise ValueError("simultaneous=True and corrected=True need every row of new_data at once; compute "
                                 "the Dask frame first (or predict pointwise intervals partition by partition)")
            if scale not in ("response", "link"):
                raise ValueError(f"scale must be 'response' or 'link'; got {scale!r}")
            level = _check_level(level)
            x, offset = self._design(new_data)
            block = np.asarray(_from_core(self.fitted.evaluate_lpmatrix, x), dtype=np.float64)
            cov = self._core_vcov(corrected)
            eta = block @ np.asarray(self.fitted.coefficients) + (0.0 if offset is None else offset)
            se = np.sqrt(np.maximum(np.einsum("ij,jk,ik->i", block, cov, block), 0.0))
            multiplier = _simultaneous_critical(block, cov, se, level) if simultaneous else NormalDist().inv_cdf(0.5 + level / 2.0)
            half = multiplier * se
            lower, upper = eta - half, eta + half
            if scale == "link":
                return eta, lower, upper
            link = self.fitted.link
            return _inverse_link(link, eta), _inverse_link(link, lower), _inverse_link(link, upper)
        if _dask.is_dask_frame(new_data):
            if not 0.0 < level < 1.0:
                raise ValueError(f"level must be in (0, 1); got {level}")
            return _on_partitions(
                self, new_data, functools.partial(_method_rows, method="predict_ci", level=level, scale=scale), ["fit", "lower", "upper"]
            )
        x, offset = self._design(new_data)
        return _from_core(self.fitted.predict_ci, x, level, scale, offset)

    def predict_proba(self, new_data: Any) -> np.ndarray:
        """Category probabilities of an ordered categorical (``family="ocat"``) model.

        Parameters
        ----------
        new_data : pandas.DataFrame, polars.DataFrame or mapping of str to array_like
            As for :meth:`predict`.

        Returns
        -------
        numpy.ndarray
            Shape (n, r); column k is category k + 1 (or ``response_levels[k]``), every row
            sums to 1.

        Raises
        ------
        ValueError
            If the model is not an ordered categorical one.
        """
        if family_route(self.family) != "ordinal":
            raise ValueError(f"predict_proba is for family='ocat'; this model's family is {self.family!r}")
        x, offset = self._design(new_data)
        eta = np.asarray(_from_core(self.fitted.predict, x, offset), dtype=np.float64)[:, None]
        cuts = np.concatenate([[-np.inf], ocat_cutpoints(self.fitted), [np.inf]])  # type: ignore[arg-type]
        probabilities: np.ndarray = _category_probabilities(eta, cuts)
        return probabilities

    # -- terms --------------------------------------------------------------------

    def term(self, term: Union[str, int, TermInfo]) -> TermInfo:
        """Look a term up by label, by position or as a :class:`TermInfo`.

        Parameters
        ----------
        term : str, int or TermInfo
            A label such as ``"s(age)"`` (blanks ignored), or the position in :attr:`terms`.

        Returns
        -------
        TermInfo

        Raises
        ------
        KeyError
            For an unknown label (the message lists the labels).
        """
        if isinstance(term, TermInfo):
            return self.terms[term.index]
        if isinstance(term, (int, np.integer)) and not isinstance(term, bool):
            return self.terms[int(term)]
        wanted = str(term).replace(" ", "")
        for info in self.terms:
            if info.label == wanted:
                return info
        raise KeyError(f"no term {term!r}; terms: {', '.join(t.label for t in self.terms)}")

    def _neutral_rows(self, m: int) -> np.ndarray:
        # Other columns at the median (numeric) or the first level (categorical); the
        # term's own block of the lp-matrix does not depend on them.
        row = np.array(
            [0.0 if name in self.levels else float(np.median(self.x_train[:, j])) for j, name in enumerate(self.columns)]
        )
        return np.tile(row, (m, 1))

    def partial_effect(
        self, term: Union[str, int, TermInfo], new_data: Any = None, level: float = 0.95, simultaneous: bool = False,
        corrected: bool = False,
    ) -> PartialEffect:
        """The term's own contribution to the linear predictor, with a pointwise band.

        The contribution is the term's columns of the lp-matrix times its coefficients,
        and its standard error comes from the same block of :meth:`vcov`.

        Parameters
        ----------
        term : str, int or TermInfo
            The term, as for :meth:`term`.
        new_data : pandas.DataFrame, polars.DataFrame, mapping or dask.dataframe.DataFrame, optional
            Values of the term's variables (other columns are ignored). By default 100
            points over the training range for a one-variable term, a 30 × 30 grid over
            both ranges for a te term (flattened, first variable slowest), and every
            level for a factor or random effect. For a Dask DataFrame the result is a lazy
            ``dask.dataframe.DataFrame`` with the columns "effect", "se", "lower" and
            "upper", computed partition by partition.
        level : float
            Coverage of the band, in (0, 1).
        simultaneous : bool
            If True, a band that covers the term's whole curve (every point of the grid or
            of ``new_data``) at once with probability ``level`` under the posterior, as for
            :meth:`predict_ci`; otherwise pointwise.
        corrected : bool
            Use the covariance corrected for the uncertainty of the smoothing parameters
            (see :meth:`vcov`).

        Returns
        -------
        PartialEffect
            On the link scale; a factor's reference level has effect 0 and se 0.
        """
        level = _check_level(level)
        info = self.term(term)
        if (simultaneous or corrected) and _dask.is_dask_frame(new_data):
            raise ValueError("simultaneous=True and corrected=True need every row of new_data at once; compute the "
                             "Dask frame first")
        if _dask.is_dask_frame(new_data):
            return _on_partitions(
                self, new_data, functools.partial(_effect_columns, term=info.index, level=level),
                ["effect", "se", "lower", "upper"],
            )
        grid: dict[str, np.ndarray] = {}
        coded: dict[str, np.ndarray] = {}
        if new_data is None:
            if info.kind in ("factor", "re"):
                name = info.variables[0]
                grid[name] = np.array(self.levels[name], dtype=object)
                coded[name] = np.arange(len(self.levels[name]), dtype=np.float64)
            elif info.kind == "interaction":
                # Every level of its factors, 100 points over the range of a numeric
                # variable (30 each for two), crossed; the first variable slowest.
                numeric = [v for v in info.variables if v not in self.levels]
                size = 100 if len(numeric) <= 1 else 30
                axes = []
                for name in info.variables:
                    if name in self.levels:
                        axes.append(np.arange(len(self.levels[name]), dtype=np.float64))
                    else:
                        column = self.x_train[:, self.columns.index(name)]
                        axes.append(np.linspace(column.min(), column.max(), size))
                mesh = np.meshgrid(*axes, indexing="ij")
                for name, values in zip(info.variables, mesh):
                    coded[name] = values.ravel()
                    grid[name] = (np.array(self.levels[name], dtype=object)[values.ravel().astype(int)]
                                  if name in self.levels else coded[name])
            else:
                size = {1: 100, 2: 30}.get(len(info.variables), 10)  # points per axis: 100, 30 x 30, 10^3
                axes = []
                for name in info.variables:
                    column = self.x_train[:, self.columns.index(name)]
                    axes.append(np.linspace(column.min(), column.max(), size))
                mesh = np.meshgrid(*axes, indexing="ij")
                for name, values in zip(info.variables, mesh):
                    grid[name] = values.ravel()
                    coded[name] = grid[name]
        else:
            table = as_table(new_data)
            for name in info.variables:
                if name not in table:
                    raise ValueError(f"column '{name}' of term {info.label} is missing from new_data")
                if name in self.levels:
                    labels, _ = table.labels(name)
                    lookup = {level: float(code) for code, level in enumerate(self.levels[name])}
                    unknown = [v for v in labels.tolist() if v not in lookup]
                    if unknown and info.kind == "factor":
                        raise ValueError(f"column '{name}' has the level {unknown[0]!r}, which was not seen in fitting")
                    grid[name] = labels
                    coded[name] = np.array([lookup.get(v, -1.0) for v in labels.tolist()], dtype=np.float64)
                else:
                    grid[name] = table.numeric(name).copy()
                    coded[name] = grid[name]
        m = len(next(iter(coded.values())))
        rows = self._neutral_rows(m)
        for name, values in coded.items():
            rows[:, self.columns.index(name)] = values
        if info.by is not None:
            # One level's curve at its level; a varying coefficient's f(x) at z = 1, or
            # z·f(x) at the rows' z when new_data gives it.
            j = self.columns.index(info.by)
            if info.by_level is not None:
                rows[:, j] = float(self.levels[info.by].index(info.by_level))
            elif new_data is not None and info.by in as_table(new_data):
                rows[:, j] = as_table(new_data).numeric(info.by)
            else:
                rows[:, j] = 1.0
        rows = self._core_rows(rows)
        columns = self._core_columns(info)
        block = np.asarray(self.fitted.evaluate_lpmatrix(rows))[:, columns]
        beta = np.asarray(self.fitted.coefficients)[columns]
        cov = self._core_vcov(corrected)[np.ix_(columns, columns)]
        effect = block @ beta
        se = np.sqrt(np.maximum(np.einsum("ij,jk,ik->i", block, cov, block), 0.0))
        multiplier = _simultaneous_critical(block, cov, se, level) if simultaneous else NormalDist().inv_cdf(0.5 + level / 2.0)
        half = multiplier * se
        return PartialEffect(info, grid, effect, se, effect - half, effect + half)

    def check(self, print_result: bool = True) -> Any:
        """Check each smooth term's basis dimension, and summarise the residuals.

        For each smooth: its number of coefficients k', its edf and the k-index, half the
        mean squared difference between each deviance residual and that of its nearest
        neighbour in the term's covariates, over the residuals' variance. Near 1 the
        residuals do not follow the covariates; well below 1 with a small p-value (the
        share of 400 seeded permutations of the residuals with as low an index) they do,
        and when the edf is also close to k', k is likely too small. Over 5000 rows a
        seeded sample of 5000 is read.

        Parameters
        ----------
        print_result : bool
            Print the check (the default) besides returning it.

        Returns
        -------
        pandas.DataFrame or BasisCheck
            One row per smooth term (``k``, ``edf``, ``k_index``, ``p_value``), as a
            DataFrame when pandas is installed; the :class:`vorsk._check.BasisCheck`
            (with the residual summary and the notes) otherwise.
        """
        from ._check import check_model

        result = check_model(self)
        if print_result:
            print(result)
        try:
            return result.to_frame()
        except ImportError:
            return result

    def concurvity(self) -> Any:
        """How far each smooth could be taken up by the rest of the model.

        Concurvity is the smooth analogue of collinearity: where a smooth's functions lie
        in the span of the other terms, the data cannot tell them apart and both are
        poorly determined. For each smooth, split its basis into its part in the span of
        every other column of the model and the rest: ``worst`` is the largest share of
        any function of the term that the others could represent, ``observed`` that share
        of the fitted term, and ``estimate`` the share of the basis as a whole. 0 is
        none, 1 is complete (the term adds nothing the others cannot).

        Returns
        -------
        pandas.DataFrame or list of dict
            Indexed by term, the columns ``worst``, ``observed`` and ``estimate``; a list
            of dicts without pandas.
        """
        from ._check import concurvity_measures

        rows = concurvity_measures(self)
        try:
            from ._optional import import_optional

            pd = import_optional("pandas", "GamModel.concurvity")
        except ImportError:
            return rows
        return pd.DataFrame(rows, columns=["name", "worst", "observed", "estimate"]).set_index("name")

    def summary(self) -> GamSummary:
        """Tests of the smooth terms, the parametric coefficients and the fit's totals.

        Returns
        -------
        GamSummary
            ``str()`` of it is a readable table; ``terms_frame()``,
            ``coefficients_frame()`` and ``totals`` give the numbers.
        """
        from ._summary import build_summary

        return build_summary(self)

    # -- persistence --------------------------------------------------------------

    def to_bytes(self) -> bytes:
        """The model as one self-contained byte string (the core's saved frame).

        Returns
        -------
        bytes
        """
        return self.fitted.serialize()

    @classmethod
    def from_bytes(cls, data: Union[bytes, bytearray, memoryview]) -> GamModel:
        """Load a model saved with :meth:`to_bytes`.

        Parameters
        ----------
        data : bytes, bytearray or memoryview
            The saved frame.

        Returns
        -------
        GamModel

        Raises
        ------
        ValueError
            For a frame that is not a saved model, or a core model not fitted by
            :func:`gam`.
        """
        return cls(FittedModel.deserialize(data))

    def save(self, path: Union[str, os.PathLike[str]]) -> None:
        """Write the model to a file.

        Parameters
        ----------
        path : str or path-like
            The file; it is overwritten.
        """
        with open(path, "wb") as handle:
            handle.write(self.to_bytes())

    def __reduce__(self) -> tuple[Any, tuple[bytes]]:
        return (GamModel.from_bytes, (self.to_bytes(),))

    def __repr__(self) -> str:
        return (
            f"GamModel({self.formula!r}, family={self.family!r}, n={self.fitted.n}, "
            f"edf={self.edf_total:.4g}, converged={self.converged})"
        )


def load(path: Union[str, os.PathLike[str]]) -> GamModel:
    """Load a model written by :meth:`GamModel.save`.

    Parameters
    ----------
    path : str or path-like
        The file.

    Returns
    -------
    GamModel
        With every name as saved; its predictions equal the saved model's bit for bit.

    Examples
    --------
    >>> import tempfile, os, numpy as np, vorsk
    >>> x = np.linspace(0, 1, 100)
    >>> model = vorsk.gam("y ~ s(x)", {"x": x, "y": np.sin(6 * x)})
    >>> path = os.path.join(tempfile.mkdtemp(), "model.vorsk")
    >>> model.save(path)
    >>> vorsk.load(path).terms[0].label
    's(x)'
    """
    with open(path, "rb") as handle:
        return GamModel.from_bytes(handle.read())

