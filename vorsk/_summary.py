"""The summary of a formula model: term tests, parametric coefficients and totals."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Protocol, Sequence

import numpy as np

from ._special import beta_regularized

from ._families import family_info, shape_values

if TYPE_CHECKING:  # pragma: no cover
    import pandas

    from .model import FittedModel


class SummarisedModel(Protocol):
    """What a summary reads of a formula model (``vorsk.gam.GamModel`` is one).

    The summary depends on these attributes only, so that this module does not import the
    formula front end that imports it.
    """

    formula: str
    family: str
    family_options: dict[str, Any]
    levels: dict[str, list[str]]
    fitted: FittedModel

    @property
    def terms(self) -> Sequence[Any]: ...

    def interaction_labels(self, term: Any) -> list[str]: ...

    @property
    def coefficients(self) -> np.ndarray: ...

    def vcov(self, corrected: bool = False) -> np.ndarray: ...

    def _parametric_coefficients(self) -> list[tuple[str, int]]: ...

__all__ = ["GamSummary", "build_summary", "normal_two_sided", "t_two_sided", "incomplete_beta"]


def normal_two_sided(z: float) -> float:
    """P(|Z| ≥ |z|) for a standard normal Z.

    Parameters
    ----------
    z : float

    Returns
    -------
    float
    """
    return math.erfc(abs(z) / math.sqrt(2.0))


def incomplete_beta(a: float, b: float, x: float) -> float:
    """The regularized incomplete beta function I_x(a, b).

    Parameters
    ----------
    a, b : float
        Positive shape parameters.
    x : float
        In [0, 1].

    Returns
    -------
    float
    """
    return float(beta_regularized(a, b, x))


def t_two_sided(t: float, df: float) -> float:
    """P(|T| ≥ |t|) for Student's t with ``df`` degrees of freedom.

    Uses the normal tail when df > 100 (the difference is below 1e-3 relative there for
    the p-values a table shows).

    Parameters
    ----------
    t : float
    df : float
        Positive degrees of freedom (need not be an integer).

    Returns
    -------
    float
    """
    if math.isnan(t) or math.isnan(df) or df <= 0:
        return math.nan
    if df > 100:
        return normal_two_sided(t)
    return incomplete_beta(df / 2.0, 0.5, df / (df + t * t))


def _family_shape(family: str, shape: np.ndarray, options: dict[str, Any]) -> dict[str, Any]:
    """The family's fitted shape parameters on their natural scales (τ for a quantile)."""
    info = family_info(family)
    if info is None:
        return {}
    if info.route == "quantile":
        return {"tau": float(options.get("tau", 0.5))}
    return shape_values(family, shape) if shape.size else {}


_SYMBOLS = {"theta": "θ", "nu": "ν", "sigma2": "σ²", "p": "p", "phi": "φ", "cutpoints": "cut points", "tau": "τ"}


def _g(value: Any, digits: int = 4) -> str:
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_g(v, digits) for v in value) + "]"
    if value is None:
        return ""
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    v = float(value)
    return "nan" if math.isnan(v) else f"{v:.{digits}g}"


def _p(value: float) -> str:
    return "< 1e-16" if value < 1e-16 else _g(value, 3)


def _table(header: list[str], rows: list[list[str]]) -> list[str]:
    widths = [max(len(h), *(len(r[j]) for r in rows)) if rows else len(h) for j, h in enumerate(header)]
    lines = []
    for cells in [header, *rows]:
        first = cells[0].ljust(widths[0])
        rest = [c.rjust(w) for c, w in zip(cells[1:], widths[1:])]
        lines.append("  ".join([first, *rest]).rstrip())
    return lines


@dataclass(frozen=True)
class GamSummary:
    """What a fitted formula model says: term tests, coefficients and totals.

    Attributes
    ----------
    formula : str
        The model's formula.
    terms : list of dict
        Per smooth or random-effect term: ``name``, ``kind``, ``edf``, ``ref_df``,
        ``statistic``, ``p_value`` and ``lambda`` (per penalty, comma-joined).
    coefficients : list of dict
        Per parametric coefficient (intercept, slopes, factor contrasts such as
        ``"plan[T.B]"``): ``name``, ``estimate``, ``std_error``, ``statistic`` and
        ``p_value``; the statistic is t when the scale is estimated, z otherwise.
    totals : dict
        ``n``, ``family`` (with its fitted shape), ``shape``, ``link``, ``scale``,
        ``scale_estimated``, ``edf_total``, ``deviance``, ``deviance_explained``, ``aic``,
        ``reml``, ``converged``, ``method`` ("exact" or "fast"; for "fast" ``reml`` is the
        final working model's criterion) and, for Poisson and binomial fits,
        ``dispersion_ratio``.
    """

    formula: str
    terms: list[dict[str, Any]] = field(default_factory=list)
    coefficients: list[dict[str, Any]] = field(default_factory=list)
    totals: dict[str, Any] = field(default_factory=dict)

    @property
    def statistic_name(self) -> str:
        """``"t"`` when the scale is estimated, else ``"z"``."""
        return "t" if self.totals.get("scale_estimated") else "z"

    def terms_frame(self) -> pandas.DataFrame:
        """The term tests as a pandas DataFrame indexed by term name.

        Returns
        -------
        pandas.DataFrame
        """
        from ._optional import import_optional

        pd = import_optional("pandas", "GamSummary.terms_frame")
        columns = ["name", "kind", "edf", "ref_df", "statistic", "p_value", "lambda"]
        frame: pandas.DataFrame = pd.DataFrame(self.terms, columns=columns).set_index("name")
        return frame

    def coefficients_frame(self) -> pandas.DataFrame:
        """The parametric coefficients as a pandas DataFrame indexed by name.

        Returns
        -------
        pandas.DataFrame
        """
        from ._optional import import_optional

        pd = import_optional("pandas", "GamSummary.coefficients_frame")
        columns = ["name", "estimate", "std_error", "statistic", "p_value"]
        frame: pandas.DataFrame = pd.DataFrame(self.coefficients, columns=columns).set_index("name")
        return frame

    def __str__(self) -> str:
        t = self.totals
        lines = [f"Formula: {self.formula}", f"Family:  {t['family']}, link {t['link']}", ""]
        if self.terms:
            lines.append("Smooth terms:")
            rows = [
                [r["name"], r["kind"], _g(r["edf"]), _g(r["ref_df"]), _g(r["statistic"]), _p(r["p_value"]), r["lambda"]]
                for r in self.terms
            ]
            lines += _table(["term", "kind", "edf", "ref.df", "statistic", "p-value", "λ"], rows)
            lines.append("")
        stat = self.statistic_name
        lines.append("Parametric coefficients:")
        rows = [
            [r["name"], _g(r["estimate"]), _g(r["std_error"]), _g(r["statistic"]), _p(r["p_value"])]
            for r in self.coefficients
        ]
        lines += _table(["", "estimate", "std.error", f"{stat} value", "p-value"], rows)
        lines.append("")
        lines.append(
            f"n = {t['n']}   edf = {_g(t['edf_total'])}   scale = {_g(t['scale'])}"
            f"{' (estimated)' if t['scale_estimated'] else ''}   "
            f"deviance explained = {_g(100 * t['deviance_explained'], 3)} %"
        )
        line = f"AIC = {_g(t['aic'], 6)}   REML = {_g(t['reml'], 6)}   converged = {t['converged']}"
        if t.get("method") == "fast":
            line += "   method = fast"
        if "dispersion_ratio" in t:
            line += f"   Pearson χ² / residual df = {_g(t['dispersion_ratio'], 3)}"
        lines.append(line)
        near = [r["name"] for r in self.terms if r.get("k") and r["edf"] > 0.9 * r["k"]]
        if near:
            lines.append(f"The edf of {', '.join(near)} is within 10 % of its basis dimension: model.check() tells "
                         "whether k is large enough.")
        return "\n".join(lines)


def build_summary(model: SummarisedModel) -> GamSummary:
    """Collect the summary of a formula model.

    Parameters
    ----------
    model : SummarisedModel

    Returns
    -------
    GamSummary
    """
    fitted = model.fitted
    stats = fitted.statistics
    scale_estimated = bool(stats.get("scale_estimated", False))
    residual_df = float(stats.get("residual_df", math.nan))
    beta = model.coefficients
    se_all = np.sqrt(np.maximum(np.diag(model.vcov()), 0.0))

    terms = []
    for info in model.terms:
        core = fitted.terms[info.index]
        first, last = core["coefficients"]
        if info.kind in ("cr", "cr_stable", "cc", "ps", "te", "ti", "re", "fs", "tp"):
            terms.append(
                {
                    "name": info.label,
                    "kind": info.kind,
                    "edf": float(core["edf"]),
                    "ref_df": float(core["ref_df"]),
                    "statistic": float(core["statistic"]),
                    "p_value": float(core["p_value"]),
                    "lambda": ", ".join(_g(v) for v in core["sp"]),
                    "k": int(last - first) if info.kind != "re" else 0,  # a random effect may use all its levels
                }
            )

    coefficients = []
    for name, j in model._parametric_coefficients():
        estimate, se = float(beta[j]), float(se_all[j])
        statistic = estimate / se if se > 0 else math.nan
        p = t_two_sided(statistic, residual_df) if scale_estimated else normal_two_sided(statistic)
        coefficients.append({"name": name, "estimate": estimate, "std_error": se, "statistic": statistic, "p_value": p})

    shape = _family_shape(model.family, np.asarray(fitted.shape_params), model.family_options)
    described = model.family
    if shape:
        described += "(" + ", ".join(f"{_SYMBOLS[k]} = {_g(v)}" for k, v in shape.items()) + ")"
    totals: dict[str, Any] = {
        "n": int(fitted.n),
        "family": described,
        "shape": shape,
        "link": fitted.link,
        "scale": float(fitted.scale),
        "scale_estimated": scale_estimated,
        "edf_total": float(fitted.edf_total),
        "residual_df": residual_df,
        "deviance": float(stats.get("deviance", math.nan)),
        "deviance_explained": float(stats.get("deviance_explained", math.nan)),
        "aic": float(stats.get("aic", math.nan)),
        "reml": float(fitted.reml_value),
        "converged": bool(fitted.converged),
        "method": str(fitted.method),
    }
    info = family_info(model.family)
    if info is not None and info.overdispersed:
        totals["dispersion_ratio"] = float(stats.get("dispersion_ratio", math.nan))
    return GamSummary(model.formula, terms, coefficients, totals)
