"""Pictures of a fitted formula model: partial effects, diagnostics and the response.

matplotlib is optional and imported only when a function here is called. The functions
draw on a new figure from ``matplotlib.pyplot`` (whatever backend the user chose) or on
the figure passed as ``fig``, and return it; they never select a backend.
"""

from __future__ import annotations

import math
import re
import textwrap
from statistics import NormalDist
from typing import TYPE_CHECKING, Callable, Optional, Sequence, TypeVar, Union

import numpy as np

from ._families import family_info, family_route
from ._optional import import_optional
from ._working import training_offset
from .gam import _check_level
from .ordinal import _category_probabilities, ocat_cutpoints

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    from .gam import GamModel, TermInfo

__all__ = ["plot_effects", "plot_diagnostics", "plot_response", "overdispersion_check"]

_ONE_VARIABLE_SMOOTHS = ("cr", "cr_stable", "cc", "ps")
_LEVEL_TERMS = ("factor", "re")
# Pearson statistic / residual df above this is read as overdispersion: the ratio of data
# that follow a Poisson or binomial law stays within a few tenths of 1 at moderate n.
_OVERDISPERSION_THRESHOLD = 1.5
_BAND_COLOR = "tab:blue"

# Docstring sections that every drawing function carries, written once:
# ``_with_figure_docs`` puts each in place of a line ``{name}`` of a docstring.
# ``returns`` opens the Raises section, which a docstring may go on with.
_FIGURE_DOCS = {
    "model": """\
model : GamModel
    A model returned by :func:`vorsk.gam`.""",
    "fig": """\
fig : matplotlib.figure.Figure, optional
    A figure to draw on (it is cleared); by default a new ``pyplot`` figure.""",
    "returns": """\
Returns
-------
matplotlib.figure.Figure
    The figure.

Raises
------
ImportError
    If matplotlib is not installed.""",
}
_DOC_FIELD = re.compile(r"^( *)\{(\w+)\}$", re.MULTILINE)
_Function = TypeVar("_Function", bound=Callable[..., object])


def _with_figure_docs(func: _Function) -> _Function:
    """Fill the ``{name}`` lines of ``func``'s docstring from ``_FIGURE_DOCS``."""
    if func.__doc__:  # None under python -OO
        func.__doc__ = _DOC_FIELD.sub(lambda m: textwrap.indent(_FIGURE_DOCS[m[2]], m[1]), func.__doc__)
    return func


def _new_figure(fig: Optional[Figure], size: tuple[float, float]) -> Figure:
    if fig is not None:
        fig.clear()
        return fig
    plt = import_optional("matplotlib.pyplot", "plotting")
    new: Figure = plt.figure(figsize=size)
    return new


def _label_panel(ax: Axes, xlabel: str, ylabel: str, title: str) -> None:
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.set_title(title, fontsize=10)


def _term_edf(model: GamModel, term: TermInfo) -> float:
    core = model.fitted.terms[term.index]
    first, last = core["coefficients"]
    # The factor in a dropped intercept's place holds it too: one unpenalised coefficient more.
    return float(core["edf"]) + float(len(model._core_columns(term)) - (last - first))


def _column(model: GamModel, name: str) -> np.ndarray:
    return np.asarray(model.x_train[:, model.columns.index(name)], dtype=np.float64)


def _select_terms(model: GamModel, terms: Optional[Sequence[Union[str, TermInfo]]]) -> list[TermInfo]:
    if terms is None:
        # An interaction of parametric terms has no curve of its own to draw.
        return [t for t in model.terms if t.kind != "interaction" and len(t.variables) <= 2]
    by_label = {t.label: t for t in model.terms}
    chosen = []
    for t in terms:
        label = t if isinstance(t, str) else t.label
        if label not in by_label:
            raise ValueError(f"the model has no term {label!r}; its terms: {', '.join(by_label)}")
        if by_label[label].kind == "interaction":
            raise ValueError(f"term {label!r} is an interaction of parametric terms, which plot_effects does not draw; "
                             "its partial_effect gives the values")
        if len(by_label[label].variables) > 2:
            raise ValueError(f"term {label!r} is a function of three variables, which plot_effects does not draw; "
                             "its partial_effect gives the values")
        chosen.append(by_label[label])
    return chosen


def _draw_curve(ax: Axes, model: GamModel, term: TermInfo, level: float) -> None:
    var = term.variables[0]
    pe = model.partial_effect(term.label, level=level)
    x = np.asarray(pe.grid[var], dtype=np.float64)
    ax.fill_between(x, pe.lower, pe.upper, color=_BAND_COLOR, alpha=0.25, lw=0, label=f"{level:.0%} band")
    ax.plot(x, pe.effect, color=_BAND_COLOR)
    ax.axhline(0.0, color="0.6", lw=0.6)
    # A rug of the training values shows where the curve is supported by data.
    ax.plot(_column(model, var), np.zeros(model.x_train.shape[0]), "|", color="0.3", ms=6, alpha=0.4,
            transform=ax.get_xaxis_transform())
    ax.set_xlabel(var)
    ax.set_ylabel("partial effect")


def _panel_groups(terms: list[TermInfo]) -> list[list[TermInfo]]:
    """One panel per term, but the level curves of one smooth of one variable by a factor
    share a panel (a surface's levels cannot be overlaid, so they keep theirs)."""
    groups: list[list[TermInfo]] = []
    for term in terms:
        last = groups[-1][-1] if groups else None
        if (last is not None and term.by_level is not None and last.by_level is not None and term.by == last.by
                and term.kind not in ("te", "ti") and term.label.rsplit("[", 1)[0] == last.label.rsplit("[", 1)[0]):
            groups[-1].append(term)
        else:
            groups.append([term])
    return groups


def _draw_level_curves(ax: Axes, model: GamModel, terms: list[TermInfo], level: float) -> None:
    var = terms[0].variables[0]
    colors = import_optional("matplotlib", "plotting").colormaps["tab10"]
    for i, term in enumerate(terms):
        pe = model.partial_effect(term.label, level=level)
        x = np.asarray(pe.grid[var], dtype=np.float64)
        color = colors(i % 10)
        ax.fill_between(x, pe.lower, pe.upper, color=color, alpha=0.15, lw=0)
        ax.plot(x, pe.effect, color=color, label=str(term.by_level))
    ax.axhline(0.0, color="0.6", lw=0.6)
    ax.legend(title=terms[0].by, fontsize=8, title_fontsize=8)
    ax.set_xlabel(var)
    ax.set_ylabel("partial effect")


def _draw_surface(ax: Axes, model: GamModel, term: TermInfo, level: float) -> None:
    a, b = term.variables[0], term.variables[1]
    pe = model.partial_effect(term.label, level=level)
    # A triangulated contour does not depend on the order in which the grid was flattened.
    filled = ax.tricontourf(np.asarray(pe.grid[a], dtype=np.float64), np.asarray(pe.grid[b], dtype=np.float64),
                            pe.effect, levels=20, cmap="viridis")
    ax.figure.colorbar(filled, ax=ax)
    ax.scatter(_column(model, a), _column(model, b), s=2, color="white", edgecolors="none", alpha=0.5)
    ax.set_xlabel(a)
    ax.set_ylabel(b)


def _draw_levels(ax: Axes, model: GamModel, term: TermInfo, level: float) -> None:
    var = term.variables[0]
    pe = model.partial_effect(term.label, level=level)
    labels = [str(v) for v in pe.grid[var]]
    pos = np.arange(len(labels))
    effect = np.asarray(pe.effect, dtype=np.float64)
    yerr = np.vstack([effect - pe.lower, pe.upper - effect])
    ax.errorbar(pos, effect, yerr=yerr, fmt="o", color=_BAND_COLOR, ms=4, capsize=2)
    ax.axhline(0.0, color="0.6", lw=0.6)
    if len(labels) <= 25:
        ax.set_xticks(pos)
        crowded = len(labels) * max(map(len, labels)) > 24
        ax.set_xticklabels(labels, rotation=45 if crowded else 0, ha="right" if crowded else "center")
    ax.set_xlabel(var if len(labels) <= 25 else f"{var} ({len(labels)} levels)")
    ax.set_ylabel("effect")


def _smooth_variable(model: GamModel, var: Optional[str]) -> str:
    if var is not None:
        if var not in model.columns or var in model.levels:
            raise ValueError(f"{var!r} is not a numeric column of the model; columns: {', '.join(model.columns)}")
        return var
    for t in model.terms:
        if t.kind in _ONE_VARIABLE_SMOOTHS:
            return str(t.variables[0])
    numeric = [c for c in model.columns if c not in model.levels]
    if not numeric:
        raise ValueError("the model has no numeric column to draw the response against")
    return numeric[0]


def _held_rows(model: GamModel, var: str, grid: np.ndarray) -> tuple[np.ndarray, Optional[np.ndarray]]:
    """Core input rows with ``var`` on a grid and every other column at its median or first
    level, and the offset at its training median (None without an offset)."""
    rows = np.empty((grid.size, len(model.columns)), dtype=np.float64)
    for j, name in enumerate(model.columns):
        # Categorical columns hold level codes; code 0 is the first level.
        rows[:, j] = grid if name == var else (0.0 if name in model.levels else float(np.median(model.x_train[:, j])))
    rows = model._core_rows(rows)
    if not model.fitted.has_offset:
        return rows, None
    offsets = training_offset(model.fitted, model.x_train)
    assert offsets is not None
    return rows, np.full(grid.size, float(np.median(offsets)))


def _held_note(model: GamModel, var: str) -> str:
    held = [f"{c}={model.levels[c][0]}" if c in model.levels else f"{c}=median" for c in model.columns if c != var]
    if model.fitted.has_offset:
        held.append("offset=median")
    return ("others at " + ", ".join(held)) if held else ""


def _draw_response(ax: Axes, model: GamModel, var: Optional[str], level: float) -> None:
    var = _smooth_variable(model, var)
    x = _column(model, var)
    grid = np.linspace(float(np.min(x)), float(np.max(x)), 200)
    rows, offset = _held_rows(model, var, grid)
    core = model.fitted
    route = family_route(model.family)
    if route == "ordinal":
        eta = np.asarray(core.predict(rows, offset), dtype=np.float64)[:, None]
        cuts = np.concatenate([[-np.inf], ocat_cutpoints(core), [np.inf]])  # type: ignore[arg-type]
        probs = _category_probabilities(eta, cuts)
        names = model.response_levels or [str(k + 1) for k in range(probs.shape[1])]
        for k in range(probs.shape[1]):
            ax.plot(grid, probs[:, k], lw=2, label=f"{model.response} = {names[k]}")
        ax.set_ylim(0.0, 1.0)
        ylabel, title = "probability", "category probabilities"
    else:
        ax.scatter(x, model.y, s=3, color="0.6", alpha=0.5, edgecolors="none", label="data")
        mean, lo, hi = core.predict_ci(rows, level, "response", offset)
        ax.fill_between(grid, lo, hi, color=_BAND_COLOR, alpha=0.25, lw=0, label=f"{level:.0%} band")
        title = f"fitted {model.family_options.get('tau', 0.5)} quantile" if route == "quantile" else "fitted mean"
        ax.plot(grid, mean, color=_BAND_COLOR, lw=2, label=title)
        ylabel = model.response
    ax.legend(fontsize=7, loc="best")
    note = _held_note(model, var)
    _label_panel(ax, f"{var}\n({note})" if note else var, ylabel, title)


@_with_figure_docs
def plot_effects(
    model: GamModel,
    terms: Optional[Sequence[Union[str, TermInfo]]] = None,
    level: float = 0.95,
    ncols: int = 3,
    fig: Optional[Figure] = None,
) -> Figure:
    """Draw the partial effect of every term of a fitted model, one panel per term.

    One-variable smooths (``s``, ``s_stable``, ``cc``) and linear terms are drawn as the
    effect with its pointwise band and a rug of the training values (the level curves of
    a smooth by a factor together in one panel, one colour per level); tensor terms as
    filled contours of the effect over the data points; factor and random-effect terms as
    one point with an interval bar per level. Each title gives the term and its effective
    degrees of freedom. For ordered categories one more panel shows the category
    probabilities, and for quantile regression the fitted quantile curve over the data,
    both against the first one-variable smooth (see :func:`plot_response`).

    Parameters
    ----------
    {model}
    terms : sequence of str or TermInfo, optional
        The terms to draw, by label (e.g. ``"s(age)"``); all terms by default.
    level : float, default 0.95
        Level of the pointwise intervals, in (0, 1).
    ncols : int, default 3
        Panels per row.
    {fig}

    {returns}
    ValueError
        If a term is not in the model or ``level`` is outside (0, 1).

    Examples
    --------
    >>> fig = vorsk.plot_effects(model)               # doctest: +SKIP
    >>> fig.savefig("effects.png")                    # doctest: +SKIP
    """
    _check_level(level)
    if ncols < 1:
        raise ValueError(f"ncols must be >= 1; got {ncols}")
    groups = _panel_groups(_select_terms(model, terms))
    natural = family_route(model.family) in ("ordinal", "quantile")
    panels = len(groups) + int(natural)
    if panels == 0:
        raise ValueError("the model has no terms to draw")
    ncols = min(ncols, panels)
    nrows = math.ceil(panels / ncols)
    figure = _new_figure(fig, (4.2 * ncols, 3.4 * nrows))
    for i, group in enumerate(groups):
        ax = figure.add_subplot(nrows, ncols, i + 1)
        term = group[0]
        if len(group) > 1:
            _draw_level_curves(ax, model, group, level)
            edf = ", ".join(f"{_term_edf(model, t):.2f}" for t in group)
            ax.set_title(f"{term.label.rsplit('[', 1)[0]}, edf {edf}", fontsize=10)
            continue
        if term.kind in ("te", "ti") or len(term.variables) == 2:
            _draw_surface(ax, model, term, level)
        elif term.kind in _LEVEL_TERMS:
            _draw_levels(ax, model, term, level)
        else:
            _draw_curve(ax, model, term, level)
        ax.set_title(f"{term.label}, edf {_term_edf(model, term):.2f}", fontsize=10)
    if natural:
        _draw_response(figure.add_subplot(nrows, ncols, panels), model, None, level)
    figure.tight_layout()
    return figure


@_with_figure_docs
def plot_response(
    model: GamModel,
    var: Optional[str] = None,
    level: float = 0.95,
    fig: Optional[Figure] = None,
) -> Figure:
    """Draw the fitted response against one numeric variable, others held fixed.

    For ordered categories (family ``"ocat"``) the curves are the category
    probabilities; for quantile regression and every other family, the fitted quantile or
    mean with its pointwise band over a scatter of the data. Every other column is held at
    its median (numeric) or first level (categorical), so with other terms in the model
    the scatter is only a guide.

    Parameters
    ----------
    {model}
    var : str, optional
        A numeric column; by default the variable of the first one-variable smooth.
    level : float, default 0.95
        Level of the band, in (0, 1).
    {fig}

    {returns}
    ValueError
        If ``var`` is not a numeric column of the model.
    """
    _check_level(level)
    figure = _new_figure(fig, (6.0, 4.2))
    _draw_response(figure.add_subplot(1, 1, 1), model, var, level)
    figure.tight_layout()
    return figure


def overdispersion_check(model: GamModel) -> Optional[str]:
    """The overdispersion check of a Poisson or binomial model, as one line of text.

    The Pearson statistic divided by the residual degrees of freedom is about 1 when the
    data vary as the family says; well above 1 (here: above 1.5) the data are more
    variable, and the family's intervals and p-values are too optimistic.

    Parameters
    ----------
    model : GamModel
        A fitted model.

    Returns
    -------
    str or None
        The line, or None for families whose dispersion is estimated or not fixed at 1.
    """
    family = str(model.family)
    info = family_info(family)
    if info is None or not info.overdispersed:
        return None
    ratio = float(model.statistics["dispersion_ratio"])
    line = f"Overdispersion check: Pearson statistic / residual df = {ratio:.2f}"
    if ratio > _OVERDISPERSION_THRESHOLD:
        line += (f". The data vary more than the {family} family allows, so its intervals are too narrow;"
                 f" consider {' or '.join(info.overdispersed)}.")
    return line


@_with_figure_docs
def plot_diagnostics(model: GamModel, fig: Optional[Figure] = None, residuals: str = "deviance") -> Figure:
    """Draw four residual checks of a fitted model.

    The panels are the residuals against the linear predictor, a normal
    quantile-quantile plot of the residuals, their histogram, and the observed
    response against the fitted values. ``residuals="quantile"`` draws randomised quantile
    residuals (Poisson, binomial, negative binomial and Tweedie fits), which lose the
    bands of discrete values of count data and are exactly normal under the model.
    Ordered categorical models have no deviance residuals; their response residuals are
    drawn instead. For Poisson and binomial models the overdispersion
    check (see :func:`overdispersion_check`) is printed and shown as the figure's title.

    Parameters
    ----------
    {model}
    {fig}
    residuals : {"deviance", "quantile"}
        The residuals drawn.

    {returns}

    Examples
    --------
    >>> vorsk.plot_diagnostics(model).savefig("diagnostics.png")   # doctest: +SKIP
    Overdispersion check: Pearson statistic / residual df = 1.04
    """
    figure = _new_figure(fig, (9.0, 7.0))
    axes = figure.subplots(2, 2)
    if residuals not in ("deviance", "quantile"):
        raise ValueError(f"residuals must be 'deviance' or 'quantile'; got {residuals!r}")
    kind, resid = ("quantile", np.asarray(model.residuals("quantile"))) if residuals == "quantile" else _residuals(model)
    eta = np.asarray(model.linear_predictor, dtype=np.float64)
    point = {"s": 6, "color": _BAND_COLOR, "alpha": 0.5, "edgecolors": "none"}

    axes[0, 0].scatter(eta, resid, **point)
    axes[0, 0].axhline(0.0, color="0.4", lw=0.8)
    _label_panel(axes[0, 0], "linear predictor", f"{kind} residual", "residuals against linear predictor")

    ordered = np.sort(resid)
    n = ordered.size
    normal = NormalDist()
    theory = np.array([normal.inv_cdf((i + 0.5) / n) for i in range(n)])
    axes[0, 1].scatter(theory, ordered, **point)
    # Reference line through the quartiles: robust to the tails being checked.
    q = np.quantile(ordered, [0.25, 0.75])
    z = np.array([normal.inv_cdf(0.25), normal.inv_cdf(0.75)])
    slope = (q[1] - q[0]) / (z[1] - z[0])
    axes[0, 1].plot(theory, q[0] + slope * (theory - z[0]), color="0.3", lw=1)
    _label_panel(axes[0, 1], "normal quantile", f"sorted {kind} residual", "normal QQ plot")

    axes[1, 0].hist(resid, bins=min(50, max(10, int(math.sqrt(n)))), color=_BAND_COLOR, alpha=0.7)
    _label_panel(axes[1, 0], f"{kind} residual", "count", "histogram of residuals")

    fitted = np.asarray(model.fitted_values, dtype=np.float64)
    y = np.asarray(model.y, dtype=np.float64)
    axes[1, 1].scatter(fitted, y, **point)
    lo, hi = float(min(fitted.min(), y.min())), float(max(fitted.max(), y.max()))
    axes[1, 1].plot([lo, hi], [lo, hi], color="0.3", lw=1)
    _label_panel(axes[1, 1], "fitted value", f"observed {model.response}", "observed against fitted")

    check = overdispersion_check(model)
    if check is not None:
        print(check)
        figure.suptitle(_wrap(check, 90), fontsize=9)
    figure.tight_layout()
    return figure


def _residuals(model: GamModel) -> tuple[str, np.ndarray]:
    # Ordered categories have response residuals only.
    for kind in ("deviance", "response"):
        try:
            return kind, np.asarray(model.residuals(kind), dtype=np.float64)
        except ValueError:
            if kind == "response":
                raise
    raise AssertionError("unreachable")


def _wrap(text: str, width: int) -> str:
    import textwrap

    return "\n".join(textwrap.wrap(text, width))
