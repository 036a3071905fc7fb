"""The basis-dimension check of a fitted formula model: for each smooth, whether its residuals
still follow its covariates (the k-index of neighbouring residuals with a randomisation
p-value), next to its edf and basis dimension."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from ._summary import _g, _p, _table
from ._working import weighted_gram, working_weights

if TYPE_CHECKING:
    import pandas

    from .gam import GamModel

__all__ = ["BasisCheck", "check_model"]

# Smooth kinds the check looks at, and what it reads of them.
_SMOOTHS = ("cr", "cr_stable", "cc", "ps", "te", "ti", "tp")
# Rows the k-index reads at most (a seeded sample beyond), and its permutations.
MAX_ROWS = 5000
PERMUTATIONS = 400
SEED = 0x5EED
# A term whose edf is within this share of its basis dimension may need a larger k.
NEAR_K = 0.1


def _neighbours(points: np.ndarray) -> np.ndarray:
    """Each point's nearest other point (Euclidean, each coordinate scaled to unit range);
    in one dimension, its successor in sorted order."""
    n = points.shape[0]
    if points.shape[1] == 1:
        order = np.argsort(points[:, 0], kind="stable")
        out = np.empty(n, dtype=np.int64)
        out[order[:-1]] = order[1:]
        out[order[-1]] = order[-2]
        return out
    span = points.max(axis=0) - points.min(axis=0)
    scaled = (points - points.min(axis=0)) / np.where(span > 0, span, 1.0)
    out = np.empty(n, dtype=np.int64)
    for start in range(0, n, 512):
        block = scaled[start : start + 512]
        d = ((block[:, None, :] - scaled[None, :, :]) ** 2).sum(axis=2)
        d[np.arange(block.shape[0]), np.arange(start, start + block.shape[0])] = np.inf
        out[start : start + 512] = np.argmin(d, axis=1)
    return out


def k_index(residuals: np.ndarray, neighbours: np.ndarray) -> float:
    """Half the mean squared difference of each residual and its neighbour's, over their
    variance: near 1 when neighbouring residuals are unrelated, below 1 when they follow
    the covariates."""
    variance = float(np.var(residuals))
    if variance == 0.0:
        return float("nan")
    return float(np.mean((residuals - residuals[neighbours]) ** 2) / (2.0 * variance))


@dataclass
class BasisCheck:
    """The basis-dimension check of each smooth term, and the residuals' spread.

    Attributes
    ----------
    terms : list of dict
        Per smooth term: ``name``, ``k`` (its number of coefficients), ``edf``,
        ``k_index`` and ``p_value`` (the share of residuals simulated under the model
        whose k-index is as low).
    residuals : dict
        Quartiles, smallest and largest of the deviance residuals.
    notes : list of str
        One line per term whose basis looks too small.
    """

    terms: list[dict[str, Any]] = field(default_factory=list)
    residuals: dict[str, float] = field(default_factory=dict)
    notes: list[str] = field(default_factory=list)

    def to_frame(self) -> "pandas.DataFrame":
        """The terms' check as a pandas DataFrame indexed by term (needs pandas)."""
        from ._optional import import_optional

        pd = import_optional("pandas", "BasisCheck.to_frame")
        frame: pandas.DataFrame = pd.DataFrame(self.terms, columns=["name", "k", "edf", "k_index", "p_value"])
        return frame.set_index("name")

    def __str__(self) -> str:
        rows = [[t["name"], str(t["k"]), _g(t["edf"]), _g(t["k_index"], 3), _p(t["p_value"])] for t in self.terms]
        lines = ["Basis dimension check (k-index: near 1 is good; a low p-value says the residuals follow the term's "
                 "covariates):"]
        lines += _table(["term", "k'", "edf", "k-index", "p-value"], rows) if rows else ["(no smooth terms)"]
        r = self.residuals
        lines += ["", "Deviance residuals: " + "   ".join(f"{k} {_g(v)}" for k, v in r.items())]
        lines += self.notes
        return "\n".join(lines)


def check_model(model: "GamModel") -> BasisCheck:
    """The check of :meth:`vorsk.GamModel.check`."""
    core = model.fitted
    residuals = np.asarray(core.residuals("deviance"), dtype=np.float64)
    x = model.x_train
    if residuals.size == 0 or x.shape[0] != residuals.size:
        raise ValueError("check() needs the training rows, which this model does not keep (fitted from chunks, on "
                         "Dask or with keep_rows=False)")
    rng = np.random.default_rng(SEED)
    rows = np.arange(residuals.size)
    if rows.size > MAX_ROWS:
        rows = np.sort(rng.choice(rows, MAX_ROWS, replace=False))
    # The residuals of an adequate fit are not independent: the fit takes out of them what
    # its terms can represent, so neighbours differ a little more than at random. Their
    # null distribution is that of (I − A)ε, A the influence matrix on the scale of the
    # working weights, simulated; over MAX_ROWS rows, where a fit of p coefficients
    # hardly shapes them, permutations stand in for it.
    null: np.ndarray
    if rows.size == residuals.size:
        lp = np.sqrt(working_weights(core))[:, None] * np.asarray(core.evaluate_lpmatrix(x), dtype=np.float64)
        noise = rng.standard_normal((residuals.size, PERMUTATIONS))
        null = noise - lp @ (np.asarray(core.vcov()) @ (lp.T @ noise)) / float(core.scale)
    else:
        null = np.column_stack([rng.permutation(residuals[rows]) for _ in range(PERMUTATIONS)])
    out = BasisCheck()
    quartiles = np.quantile(residuals, [0.0, 0.25, 0.5, 0.75, 1.0])
    out.residuals = dict(zip(["min", "1st quartile", "median", "3rd quartile", "max"], map(float, quartiles)))
    r = residuals[rows]
    for info in model.terms:
        if info.kind not in _SMOOTHS:
            continue
        core_term = core.terms[info.index]
        first, last = core_term["coefficients"]
        columns = np.array([model.columns.index(v) for v in info.variables], dtype=np.int64)
        points = x[np.ix_(rows, columns)]
        neighbours = _neighbours(points)
        observed = k_index(r, neighbours)
        simulated = np.array([k_index(null[:, j], neighbours) for j in range(PERMUTATIONS)])
        p_value = float((1 + np.sum(simulated <= observed)) / (PERMUTATIONS + 1))
        k, edf = int(last - first), float(core_term["edf"])
        out.terms.append({"name": info.label, "k": k, "edf": edf, "k_index": observed, "p_value": p_value})
        pattern = observed < 1.0 and p_value < 0.05
        if edf > (1.0 - NEAR_K) * k and pattern:
            out.notes.append(f"{info.label}: edf {_g(edf, 3)} of k' = {k} and the residuals still follow its "
                             f"covariates (k-index {_g(observed, 3)}, p = {_g(p_value, 2)}); refit with a larger k.")
        elif pattern:
            out.notes.append(f"{info.label}: the residuals still follow its covariates (k-index {_g(observed, 3)}, "
                             f"p = {_g(p_value, 2)}); a larger k may help, or the pattern comes from a covariate "
                             "or interaction the model lacks.")
        elif edf > (1.0 - NEAR_K) * k:
            out.notes.append(f"{info.label}: edf {_g(edf, 3)} is close to k' = {k}, though the residuals show no "
                             "pattern in its covariates; a larger k would tell whether it is enough.")
    return out


def concurvity_measures(model: "GamModel") -> list[dict[str, Any]]:
    """For each smooth f_j = X_j β_j, how much of it the rest of the model could take: with
    X_j = Q₁R₁₂ + Q₂R₂₂ split into its part in the span of the other columns and the rest,
    ``worst`` = max over β of ‖R₁₂β‖²/‖X_jβ‖², ``observed`` the same at the fitted β̂_j,
    and ``estimate`` = ‖R₁₂‖²_F / ‖X_j‖²_F. From the Gram matrix XᵀX, summed in blocks of
    rows, never the whole lp-matrix."""
    core = model.fitted
    x = model.x_train
    if x.shape[0] != core.n or core.n == 0:
        raise ValueError("concurvity() needs the training rows, which this model does not keep (fitted from chunks, "
                         "on Dask or with keep_rows=False)")
    p = core.coefficients.size
    gram = weighted_gram(core, x)
    beta = np.asarray(core.coefficients, dtype=np.float64)
    out = []
    for info in model.terms:
        if info.kind not in _SMOOTHS:
            continue
        first, last = core.terms[info.index]["coefficients"]
        own = np.arange(first, last)
        rest = np.setdiff1d(np.arange(p), own)
        order = np.concatenate([rest, own])
        g = gram[np.ix_(order, order)]
        # A ridge at rounding level keeps the factor defined for a rank-deficient model.
        g = g + np.eye(p) * 1e-12 * np.trace(g) / p
        r = np.linalg.cholesky(g).T  # upper: Xᵀ X = RᵀR
        m = rest.size
        r12, r22 = r[:m, m:], r[m:, m:]
        full = r12.T @ r12 + r22.T @ r22  # X_jᵀX_j
        inside = r12.T @ r12
        # max β'·inside·β / β'·full·β: the largest eigenvalue of full^-½ inside full^-½.
        values, vectors = np.linalg.eigh(full)
        keep = values > 1e-12 * values.max()
        root = vectors[:, keep] / np.sqrt(values[keep])
        worst = float(np.linalg.eigvalsh(root.T @ inside @ root).max())
        b = beta[own]
        observed = float(b @ inside @ b / (b @ full @ b)) if b @ full @ b > 0 else float("nan")
        estimate = float(np.trace(inside) / np.trace(full))
        out.append({"name": info.label, "worst": min(worst, 1.0), "observed": observed, "estimate": estimate})
    return out
