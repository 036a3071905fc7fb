"""The general model: any list of terms, prior weights, an offset, fixed smoothing
parameters and the statistics of the fit."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any, Callable, Iterator, Optional, Union

import numpy as np

from . import _chunks, _dask
from ._chunks import rows_over_slices
from ._engine import FittedModel
from ._engine import fit_model as _fit_model
from ._engine import check_pieces_request as _check_pieces_request
from ._engine import fit_model_chunks as _fit_model_chunks
from ._engine import fit_model_pieces as _fit_model_pieces
from ._calibrate import calibrated_quantile_fit
from ._families import family_route
from ._progress import ProgressArg, progress_reporter

__all__ = ["FittedModel", "fit_model"]

_ONE_COLUMN_SPLINES = ("cr", "cr_stable", "cc", "ps", "fs", "tp")  # the kinds of one k
_KINDS = ("cr", "cr_stable", "re", "te", "cc", "linear", "factor", "ps", "ti", "fs", "tp")

TermLike = Union[Mapping[str, Any], Sequence[Any]]


def _as_float64(value: Any, name: str, ndim: int) -> np.ndarray:
    # NumPy's safe casting: booleans, integers and floats become float64; anything else
    # (strings, objects, complex) is refused rather than guessed at.
    array = np.asarray(value)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} must be numeric (bool, integer or float); got dtype {array.dtype}")
    if array.ndim != ndim:
        raise ValueError(f"{name} must have {ndim} dimension(s); got {array.ndim}")
    return np.asarray(array, dtype=np.float64)


def _optional_vector(value: Any, name: str) -> Optional[np.ndarray]:
    return None if value is None else _as_float64(value, name, 1)


def _pair(value: Any, name: str) -> list[int]:
    if isinstance(value, (int, np.integer)):
        return [int(value), int(value)]
    items = list(value)
    if len(items) != 2:
        raise ValueError(f"{name} must have two entries; got {value!r}")
    return [int(v) for v in items]


def _check_arguments(n_jobs: Any, method: Any, discrete: Any, discrete_values: Any) -> None:
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, (int, np.integer)):
        raise TypeError(f"n_jobs must be an int; got {type(n_jobs).__name__}")
    if n_jobs < 1:
        raise ValueError(f"n_jobs must be >= 1; got {n_jobs}")
    if not isinstance(method, str):
        raise TypeError(f"method must be a str; got {type(method).__name__}")
    if method not in ("exact", "fast"):
        raise ValueError(f"method must be 'exact' or 'fast'; got method={method!r}")
    if not isinstance(discrete, (bool, np.bool_)):
        raise TypeError(f"discrete must be a bool; got {type(discrete).__name__}")
    if isinstance(discrete_values, bool) or not isinstance(discrete_values, (int, np.integer)):
        raise TypeError(f"discrete_values must be an int; got {type(discrete_values).__name__}")
    if discrete_values < 2:
        raise ValueError(f"discrete_values must be >= 2; got discrete_values={discrete_values}")


def _term_dict(term: TermLike, index: int) -> dict[str, Any]:
    """A term as the engine takes it: {"kind", "cols", "k", "start", "period", "name", "by", "by_level", "id"}."""
    where = f"terms[{index}]"
    if isinstance(term, Mapping):
        spec = dict(term)
        if "col" in spec:
            spec["cols"] = [spec.pop("col")]
    elif isinstance(term, Sequence) and not isinstance(term, str) and len(term) >= 2:
        spec = {"cols": term[0], "kind": term[1]}
        if len(term) >= 3:
            spec["k"] = term[2]
    else:
        raise TypeError(f"{where} must be a dict or a (cols, kind[, k]) tuple; got {term!r}")
    kind = spec.get("kind")
    if kind not in _KINDS:
        raise ValueError(f"{where} has unknown kind {kind!r}; kinds: {', '.join(_KINDS)}")
    cols: Any = spec.get("cols")
    spec["cols"] = [int(c) for c in cols] if isinstance(cols, Sequence) else [int(cols)]
    k = spec.get("k")
    if kind in ("te", "ti"):
        spec["k"] = _pair(10 if k is None else k, f"{where} k")
    elif kind in _ONE_COLUMN_SPLINES:
        spec["k"] = [10 if k is None else int(k)]
    elif k is not None:
        raise ValueError(f"{where}: a {kind} term takes no k")
    else:
        spec["k"] = []
    unknown = set(spec) - {"kind", "cols", "k", "start", "period", "name", "by", "by_level", "id"}
    if unknown:
        raise ValueError(f"{where} has unknown key(s) {sorted(unknown)}")
    if spec.get("by") is not None:
        spec["by"] = int(spec["by"])
    if spec.get("by_level") is not None:
        spec["by_level"] = float(spec["by_level"])
    if spec.get("id") is not None:
        spec["id"] = str(spec["id"])
    return spec


def _sp_list(sp: Any) -> Optional[list[Optional[float]]]:
    if sp is None:
        return None
    out: list[Optional[float]] = []
    for j, v in enumerate(np.atleast_1d(np.asarray(sp, dtype=object))):
        if v is None:
            out.append(None)
            continue
        try:
            value = float(v)
        except (TypeError, ValueError):
            raise TypeError(f"sp[{j}] must be a number or None; got {v!r}") from None
        if np.isnan(value):
            out.append(None)
        elif value < 0 or np.isinf(value):
            raise ValueError(f"sp[{j}] must be finite and >= 0 (or None/NaN to select it); got {value}")
        else:
            out.append(value)
    return out


def fit_model(
    family: str,
    x: Any,
    y: Any,
    terms: Sequence[TermLike],
    weights: Any = None,
    offset: Any = None,
    sp: Any = None,
    n_jobs: int = 1,
    metadata: Optional[Mapping[str, str]] = None,
    *,
    theta: Optional[float] = None,
    nu: Optional[float] = None,
    sigma2: Optional[float] = None,
    tweedie_p: Optional[float] = None,
    tweedie_phi: Optional[float] = None,
    r: Optional[int] = None,
    tau: Optional[float] = None,
    elf_sigma: Union[float, str, None] = None,
    elf_lambda: Optional[float] = None,
    warm_start: bool = True,
    method: str = "exact",
    discrete: bool = False,
    discrete_values: int = 1000,
    keep_rows: bool = True,
    progress: ProgressArg = None,
) -> FittedModel:
    """Fit a penalised GAM with any list of terms.

    Parameters
    ----------
    family : str
        Any family of ``vorsk.fit``: "gaussian", "binomial" (or "bernoulli"), "poisson",
        "quasipoisson", "quasibinomial", "gamma", "inverse_gaussian", "negbin", "tdist",
        "tweedie", "ocat" (with ``r``) and "quantile" (with ``tau``).
    x : array_like, shape (n, d)
        Numeric inputs; the terms name their columns by index. With ``method="fast"``, a
        Dask array (then ``y``, ``weights`` and ``offset`` may be too): the fit runs on the
        active Dask scheduler, each pass one task per block of rows, and the model keeps no
        rows (see the user guide, "Scaling out").
    y : array_like, shape (n,)
        The response.
    terms : sequence of dict or tuple
        One entry per term, as a dict ``{"kind", "cols", "k", "start", "period", "name"}``
        or a tuple ``(cols, kind[, k])``. Kinds: ``"cr"``, ``"cr_stable"`` (splines of one
        column, k basis functions), ``"ps"`` (a P-spline: k cubic B-splines on evenly
        spaced knots with a second-order difference penalty), ``"cc"`` (a cyclic spline;
        ``start`` and ``period`` default to the smallest value and the range of the
        column), ``"te"`` (tensor product of two columns, k = (k_a, k_b)), ``"ti"`` (a
        tensor interaction: te without the main effects of either column, for
        ``s(a) + s(b) + ti(a, b)``), ``"re"`` (random effect of a column's levels),
        ``"linear"`` (an unpenalised slope) and ``"factor"`` (unpenalised treatment-coded
        levels against the first). A spline term (cr, cr_stable, cc, ps, te) takes ``"by"``,
        a column whose values multiply its rows: a varying coefficient z·f(x), not centred
        unless z is constant; with ``"by_level"`` as well, the multiplier is 1 where that
        column equals the level and 0 elsewhere, one level's curve centred over the level's
        rows. Terms with the same ``"id"`` share their smoothing parameters. ``"fs"`` is one
        level's curve of a factor-smooth interaction: a cubic regression spline of its
        column times the indicator of ``"by_level"`` in column ``"by"``, uncentred, with
        three penalties (the spline's, and one on each of the constant and the slope it
        leaves unpenalised), so that the curves shrink to zero; give the levels of one
        interaction one ``"id"``. ``"tp"`` is a thin-plate regression spline of one to three
        columns with basis dimension k (isotropic: give it columns in the same units).
    weights : array_like, optional
        Prior weights, finite and >= 0.
    offset : array_like, optional
        Known part of the linear predictor; every prediction then needs one for its rows.
    sp : sequence, optional
        One smoothing parameter per penalty (a te term has two); None or NaN selects that
        one by REML, a value fixes it. Fully fixed, no selection runs.
    n_jobs : int
        Threads for the fit (at least 1).
    metadata : mapping of str to str, optional
        Stored with the model and returned unread.
    theta, nu, sigma2, tweedie_p, tweedie_phi, r, tau, elf_sigma, elf_lambda
        The family's own parameters, as for ``vorsk.fit``: starting values of the shape
        parameters, the number of ordered categories, the quantile and its loss settings.
        For "quantile", ``elf_sigma=None`` (the default) calibrates the learning rate σ so
        that the posterior covariance of the fitted quantile matches its sandwich
        covariance (Fasiolo et al. 2021), about 20 fits; ``"auto"`` takes the automatic σ
        of ``vorsk.fit`` and a number is used as given.
    warm_start : bool
        For the families fitted by penalised IRLS (all but "gaussian", the shape families,
        "ocat" and "quantile"), start every inner fit of the smoothing-parameter search from
        the fit at the last accepted point rather than from the family's start. It makes
        fewer IRLS passes (about half the time of a model of several smooths) and agrees
        with the cold-started fit to the inner tolerance: deviance to about 1e-10
        relative, log smoothing parameters to about 1e-7. ``False`` gives the fit of
        ``fit_additive`` bit for bit.
    method : {"exact", "fast"}
        How the smoothing parameters are selected. ``"exact"`` (the default) minimises the
        REML score of the model itself, each evaluation a converged inner fit. ``"fast"``
        makes one pass over the rows per iteration of penalised IRLS and selects every
        free smoothing parameter by REML on that iteration's working linear model, from
        p x p sums alone, until coefficients and smoothing parameters settle (Gu's
        performance iteration). It fits the families "gaussian", "binomial",
        "quasibinomial", "poisson", "quasipoisson", "gamma", "inverse_gaussian",
        "negbin" and "tweedie" (their shape parameters take one Newton step per pass
        toward the maximum-likelihood value given the fitted means); its estimates differ
        slightly from the exact ones (see the user guide, "Large data"), and
        ``reml_value`` is then the working model's criterion.
    discrete : bool
        With ``method="fast"``: round each covariate of a spline term ("cr",
        "cr_stable", "cc", "ps") to at most ``discrete_values`` distinct values, and each
        margin of a "te" or "ti" term to at most its square root (rounded up), so that the
        sums of every pass come from weight sums per value and per pair of values
        rather than from the rows (Wood, Li, Shaddick and Augustin 2017). A column
        with no more distinct values keeps them exactly; otherwise it is rounded to the
        nearest of that many equally spaced values over its range. Random effects,
        factors and linear terms are not rounded. The fit is that of the model at the
        rounded covariates (its fitted values and residuals too); predictions at new
        inputs use the inputs as given.
    discrete_values : int
        The most distinct values a discretised covariate keeps (at least 2).
    keep_rows : bool
        ``False`` (with ``method="fast"``) fits the arrays as data in chunks, in slices of
        2^18 rows: the fit holds no per-row vector beyond one slice, and the model keeps
        no fitted values or residuals of its rows. It needs about the memory of the
        inputs alone; the estimates are those of the in-memory fast fit up to the order
        in which the sums of the slices are added (coefficients agree to about 1e-9 of
        their largest). See the user guide, "Large data".
    progress : None, bool or callable
        What the fit shows while it runs: by default (None) a fit that runs longer than
        about a second shows its steps (outer steps of the exact search, passes of the
        fast method) with the deviance, total edf and elapsed time, through a tqdm bar
        when tqdm is installed and as plain lines on stderr otherwise. ``True`` shows every
        fit, ``False`` none; a callable receives a :class:`vorsk.FitProgress` at each step,
        and an exception it raises stops the fit and is raised by ``fit_model``.

    Returns
    -------
    FittedModel
        With ``coefficients``, ``sp``, ``vcov()``, ``terms`` (per term: edf, reference df,
        Wald statistic and p-value), ``statistics`` (deviance, AIC, ...), ``residuals()``
        and the prediction methods.
    """
    if not isinstance(family, str):
        raise TypeError(f"family must be a str; got {type(family).__name__}")
    if any(_dask.is_dask_collection(v) for v in (x, y, weights, offset)):
        if method != "fast":
            raise ValueError(f"Dask arrays are fitted by method='fast' only; got method={method!r}")
        if not keep_rows:
            raise ValueError("keep_rows=False is for arrays in memory; a fit of Dask arrays keeps no rows anyway")
        options = {"theta": theta, "nu": nu, "sigma2": sigma2, "tweedie_p": tweedie_p, "tweedie_phi": tweedie_phi,
                   "r": r, "tau": tau, "elf_sigma": elf_sigma, "elf_lambda": elf_lambda}
        options = {k: v for k, v in options.items() if v is not None}
        check_pieces(family, terms, sp=sp, n_jobs=n_jobs, discrete=discrete, discrete_values=discrete_values, **options)
        _dask.require_dask("fitting Dask arrays")
        da = _dask.import_optional("dask.array", "fitting Dask arrays", extra="dask")
        meta = {str(k): str(v) for k, v in (metadata or {}).items()}
        parts = _dask.array_parts(da.asarray(x), y, weights, offset)
        return fit_model_pieces(family, _dask.array_runner(parts), terms, sp=sp, n_jobs=n_jobs,
                                metadata=lambda: meta, discrete=discrete, discrete_values=discrete_values,
                                progress=progress, **options)
    x_arr = _as_float64(x, "x", 2)
    y_arr = _as_float64(y, "y", 1)
    specs = [_term_dict(t, i) for i, t in enumerate(terms)]
    _check_arguments(n_jobs, method, discrete, discrete_values)
    if not isinstance(keep_rows, (bool, np.bool_)):
        raise TypeError(f"keep_rows must be a bool; got {type(keep_rows).__name__}")
    meta = {str(k): str(v) for k, v in (metadata or {}).items()}
    options = {
        "theta": theta,
        "nu": nu,
        "sigma2": sigma2,
        "tweedie_p": tweedie_p,
        "tweedie_phi": tweedie_phi,
        "r": r,
        "tau": tau,
        "elf_sigma": elf_sigma,
        "elf_lambda": elf_lambda,
    }
    if not keep_rows:
        if method != "fast":
            raise ValueError(f"keep_rows=False needs method='fast'; got method={method!r}")
        return _fit_arrays_in_slices(
            family, x_arr, y_arr, terms, _optional_vector(weights, "weights"), _optional_vector(offset, "offset"),
            sp=sp, n_jobs=n_jobs, metadata=meta, discrete=discrete, discrete_values=discrete_values,
            progress=progress, options={k: v for k, v in options.items() if v is not None},
        )
    calibrate = family_route(family) == "quantile" and elf_sigma is None
    if isinstance(elf_sigma, str):
        if elf_sigma != "auto":
            raise ValueError(f"elf_sigma must be a positive number, 'auto' or None; got {elf_sigma!r}")
        options["elf_sigma"] = None
    prior = _optional_vector(weights, "weights")
    reporter = progress_reporter(progress)

    def fit_with(sigma: Optional[float], smoothness: Optional[float]) -> FittedModel:
        return _fit_model(
            family,
            x_arr,
            y_arr,
            specs,
            weights=prior,
            offset=_optional_vector(offset, "offset"),
            sp=_sp_list(sp),
            n_jobs=int(n_jobs),
            metadata=meta,
            options={
                **options,
                **({"elf_sigma": sigma, "elf_lambda": smoothness} if calibrate else {}),
                "warm_start": bool(warm_start),
                "method": method,
                "discrete_values": int(discrete_values) if discrete else 0,
            },
            progress=reporter,
        )

    try:
        if calibrate:
            return calibrated_quantile_fit(fit_with, x_arr, float(tau if tau is not None else 0.5), elf_lambda,
                                           prior)
        return fit_with(None, None)
    finally:
        if reporter is not None:
            reporter.close()


def _fit_arrays_in_slices(
    family: str,
    x: np.ndarray,
    y: np.ndarray,
    terms: Sequence[TermLike],
    weights: Optional[np.ndarray],
    offset: Optional[np.ndarray],
    *,
    metadata: dict[str, str],
    options: dict[str, Any],
    **arguments: Any,
) -> FittedModel:
    """:func:`fit_model` with ``keep_rows=False``: the arrays read as chunks of views."""
    n = x.shape[0]
    # The messages of the in-memory fit, rows counted over the arrays.
    if y.shape[0] != n:
        raise ValueError(f"x and y must have the same number of rows; got x.nrows()={n}, y.len()={y.shape[0]}")
    if weights is not None and weights.shape[0] != n:
        raise ValueError(f"prior_weights length must match x rows; got weights.len()={weights.shape[0]}, x.nrows()={n}")
    if offset is not None and offset.shape[0] != n:
        raise ValueError(f"offset length must match x rows; got offset.len()={offset.shape[0]}, x.nrows()={n}")

    def chunks() -> Iterator[tuple[np.ndarray, np.ndarray, Optional[np.ndarray], Optional[np.ndarray]]]:
        for a in range(0, n, _chunks.SLICE_ROWS):
            b = min(a + _chunks.SLICE_ROWS, n)
            yield (x[a:b], y[a:b], None if weights is None else weights[a:b], None if offset is None else offset[a:b])

    try:
        return fit_model_chunks(family, chunks, terms, metadata=lambda: metadata, **arguments, **options)
    except ValueError as exc:
        restated = rows_over_slices(exc)
        if restated is None:
            raise
        raise restated from None


def check_pieces(family: str, terms: Sequence[TermLike], *, sp: Any = None, n_jobs: int = 1, discrete: bool = False,
                 discrete_values: int = 1000, **options: Any) -> None:
    """Raise what :func:`fit_model_pieces` raises of its arguments before it reads any row."""
    if not isinstance(family, str):
        raise TypeError(f"family must be a str; got {type(family).__name__}")
    specs = [_term_dict(t, i) for i, t in enumerate(terms)]
    _check_arguments(n_jobs, "fast", discrete, discrete_values)
    _check_pieces_request(family, specs, sp=_sp_list(sp), n_jobs=int(n_jobs),
                          options={**options, "method": "fast", "discrete_values": int(discrete_values) if discrete else 0})


def _fast_fit_elsewhere(
    core: Callable[..., FittedModel],
    family: str,
    rows: Any,
    terms: Sequence[TermLike],
    *,
    sp: Any = None,
    n_jobs: int = 1,
    metadata: Callable[[], Mapping[str, str]],
    discrete: bool = False,
    discrete_values: int = 1000,
    progress: ProgressArg = None,
    **options: Any,
) -> FittedModel:
    """A fast fit of rows the core reads through ``rows`` (chunks or pieces)."""
    specs = [_term_dict(t, i) for i, t in enumerate(terms)]
    _check_arguments(n_jobs, "fast", discrete, discrete_values)
    reporter = progress_reporter(progress)
    try:
        return core(
            family,
            rows,
            specs,
            sp=_sp_list(sp),
            n_jobs=int(n_jobs),
            metadata=lambda: {str(k): str(v) for k, v in metadata().items()},
            options={**options, "method": "fast", "discrete_values": int(discrete_values) if discrete else 0},
            progress=reporter,
        )
    finally:
        if reporter is not None:
            reporter.close()


def fit_model_pieces(
    family: str, run: Callable[[bytes, bytes], Iterator[Optional[bytes]]], terms: Sequence[TermLike], **arguments: Any
) -> FittedModel:
    """The fast fit of :func:`fit_model` from rows held in pieces elsewhere (the partitions
    of a Dask collection): ``run(plan, job)`` runs the job on every piece with the plan
    and returns the pieces' results (bytes, or None for a piece of no rows) in order.
    ``arguments``: ``sp``, ``n_jobs``, ``metadata`` (a callable read after the fit),
    ``discrete``, ``discrete_values``, ``progress`` and the family's options."""
    return _fast_fit_elsewhere(_fit_model_pieces, family, run, terms, **arguments)


def fit_model_chunks(
    family: str,
    chunks: Callable[[], Iterator[tuple[np.ndarray, np.ndarray, Optional[np.ndarray], Optional[np.ndarray]]]],
    terms: Sequence[TermLike],
    **arguments: Any,
) -> FittedModel:
    """The fast fit of :func:`fit_model` from rows in chunks; ``chunks()`` gives a fresh
    iterator of ``(x, y, weights, offset)`` on every call. The other arguments are those
    of :func:`fit_model_pieces`. :func:`vorsk.gam` reads a source of chunks through it."""
    return _fast_fit_elsewhere(_fit_model_chunks, family, chunks, terms, **arguments)
