"""Comparison of models fitted to the same data: approximate likelihood-ratio (or F) tests
of nested models and their AIC."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Union

import numpy as np

from ._special import gamma_lower
from ._summary import _g, _p, _table, incomplete_beta
from ._working import weighted_gram, working_weights

if TYPE_CHECKING:
    import pandas

    from .gam import GamModel
    from .model import FittedModel

__all__ = ["Comparison", "compare"]


def chi2_upper(statistic: float, df: float) -> float:
    """P(X ≥ statistic) for X ~ χ² with ``df`` (not necessarily integer) degrees of freedom."""
    if math.isnan(statistic) or not df > 0:
        return math.nan
    if statistic <= 0.0:
        return 1.0
    return 1.0 - float(gamma_lower(df / 2.0, statistic / 2.0))


def f_upper(statistic: float, df1: float, df2: float) -> float:
    """P(F ≥ statistic) for F with (df1, df2) degrees of freedom."""
    if math.isnan(statistic) or not df1 > 0 or not df2 > 0:
        return math.nan
    if statistic <= 0.0:
        return 1.0
    return incomplete_beta(df2 / 2.0, df1 / 2.0, df2 / (df2 + df1 * statistic))


@dataclass
class Comparison:
    """Models fitted to the same data, side by side, smallest edf first (made by
    :func:`compare`).

    Parameters
    ----------
    models : list of dict
        Per model: ``name`` (its formula, or ``model i``), ``edf``, ``deviance``,
        ``residual_df``, ``aic``.
    tests : list of dict
        Per model after the first, against the one before it: ``edf_difference`` (of the
        tests' degrees of freedom, see :func:`compare`),
        ``deviance_difference``, ``statistic`` (χ² = Δdeviance / scale for a known scale,
        F = (Δdeviance / Δedf) / scale of the larger model for an estimated one),
        ``test`` ("Chisq" or "F") and ``p_value``.
    """

    models: list[dict[str, Any]] = field(default_factory=list)
    tests: list[dict[str, Any]] = field(default_factory=list)

    def to_frame(self) -> "pandas.DataFrame":
        """The comparison as a pandas DataFrame, one row per model (needs pandas)."""
        from ._optional import import_optional

        pd = import_optional("pandas", "Comparison.to_frame")
        rows = [dict(m, **(self.tests[i - 1] if i else {})) for i, m in enumerate(self.models)]
        return pd.DataFrame(rows).set_index("name")

    def __str__(self) -> str:
        header = ["model", "edf", "deviance", "AIC", "Δdf", "Δdeviance", "test", "statistic", "p-value"]
        rows = []
        for i, m in enumerate(self.models):
            row = [m["name"], _g(m["edf"]), _g(m["deviance"], 6), _g(m["aic"], 6)]
            if i:
                t = self.tests[i - 1]
                row += [_g(t["edf_difference"]), _g(t["deviance_difference"]), t["test"], _g(t["statistic"]),
                        _p(t["p_value"])]
            else:
                row += ["", "", "", "", ""]
            rows.append(row)
        return "\n".join(_table(header, rows))

    def _repr_html_(self) -> str:
        import html

        return "<pre>" + html.escape(str(self)) + "</pre>"


def _core(model: Any, where: str) -> "FittedModel":
    from .model import FittedModel

    fitted = getattr(model, "fitted", model)
    if not isinstance(fitted, FittedModel):
        raise TypeError(f"{where} must be a model of vorsk.gam or vorsk.fit_model; got {type(model).__name__}")
    return fitted


def _test_df(model: Any, core: "FittedModel") -> float:
    """tr(2F − F²) with F = (XᵀWX + S)⁻¹XᵀWX the influence of the data on the coefficients:
    the degrees of freedom of a likelihood-ratio test between penalised fits, larger than
    the edf tr(F), which make the test too liberal. W from the rows' residuals: the
    squared ratio of the Pearson to the working residual is the working weight. Without
    the training rows (a model fitted in chunks, or a core model), the edf."""
    x = getattr(model, "x_train", None)
    if x is None or x.shape[0] != core.n or core.n == 0:
        return float(core.edf_total)
    weights = working_weights(core)
    if weights.size != core.n:
        return float(core.edf_total)
    influence = np.asarray(core.vcov()) @ weighted_gram(core, x, weights) / float(core.scale)
    return float(2.0 * np.trace(influence) - np.sum(influence * influence.T))


def compare(*models: Union["GamModel", "FittedModel"]) -> Comparison:
    """Compare models fitted to the same data.

    Each model is tested against the next smaller one (by total edf) with an approximate
    likelihood-ratio test: Δdeviance / scale against χ² on Δdf degrees of freedom when the
    family's scale is known, (Δdeviance / Δdf) / scale against F on (Δdf, residual df of
    the larger model) when it is estimated. The test is meaningful for nested models (the
    smaller one a special case of the larger); the AIC compares any of them. The degrees
    of freedom of each model are tr(2F − F²), F the influence matrix of its fit (Wood 2017,
    §6.12), which holds the size of the test near its level where the edf difference
    alone makes it too liberal; for a model whose training rows are not kept (fitted from
    chunks, or a core model of ``fit_model``), its edf.

    Parameters
    ----------
    *models : GamModel or FittedModel
        Two or more models of the same family, response and rows (the same response
        values and prior weights).

    Returns
    -------
    Comparison

    Raises
    ------
    ValueError
        For fewer than two models, or models of different families, responses or data,
        naming the difference.
    """
    if len(models) < 2:
        raise ValueError(f"compare needs at least two models; got {len(models)}")
    cores = [_core(m, f"models[{i}]") for i, m in enumerate(models)]
    first, base = cores[0], models[0]
    for i, (core, model) in enumerate(zip(cores[1:], models[1:]), start=1):
        if core.family != first.family:
            raise ValueError(f"models[{i}] is of the family {core.family!r} but models[0] of {first.family!r}; "
                             "compare models of one family")
        response_a, response_b = getattr(base, "response", None), getattr(model, "response", None)
        if response_a != response_b:
            raise ValueError(f"models[{i}] models the response {response_b!r} but models[0] {response_a!r}")
        if core.n != first.n:
            raise ValueError(f"models[{i}] was fitted to {core.n} rows but models[0] to {first.n}; compare models "
                             "of the same data")
        y_a, y_b = np.asarray(first.y), np.asarray(core.y)
        if y_a.size and y_b.size and not np.array_equal(y_a, y_b):
            row = int(np.flatnonzero(y_a != y_b)[0])
            raise ValueError(f"models[{i}] was fitted to other data: its response differs from models[0]'s at row "
                             f"{row} ({y_b[row]!r} vs {y_a[row]!r})")
        w_a, w_b = np.asarray(first.prior_weights), np.asarray(core.prior_weights)
        if w_a.size and w_b.size and not np.array_equal(w_a, w_b):
            raise ValueError(f"models[{i}] was fitted with other prior weights than models[0]")
    names = [str(getattr(m, "formula", f"model {i}")) for i, m in enumerate(models)]
    order = sorted(range(len(models)), key=lambda i: cores[i].edf_total)
    out = Comparison()
    for i in order:
        stats = cores[i].statistics
        out.models.append({"name": names[i], "edf": float(cores[i].edf_total), "deviance": float(stats["deviance"]),
                           "residual_df": float(stats["residual_df"]), "aic": float(stats["aic"])})
    test_df = [_test_df(m, c) for m, c in zip(models, cores)]
    for small, large in zip(order, order[1:]):
        a, b = cores[small], cores[large]
        d_edf = test_df[large] - test_df[small]
        d_dev = float(a.statistics["deviance"] - b.statistics["deviance"])
        scale = float(b.scale)
        if bool(b.statistics.get("scale_estimated", False)):
            statistic = (d_dev / d_edf) / scale if d_edf > 0 else math.nan
            p = f_upper(statistic, d_edf, float(b.statistics["residual_df"]))
            test = "F"
        else:
            statistic = d_dev / scale
            p = chi2_upper(statistic, d_edf)
            test = "Chisq"
        out.tests.append({"edf_difference": d_edf, "deviance_difference": d_dev, "test": test,
                          "statistic": statistic, "p_value": p})
    return out
