"""Category probabilities of a fitted ordered categorical model."""

from __future__ import annotations

from typing import overload

import numpy as np

from ._vorsk_native import FittedGam


def ocat_cutpoints(model: FittedGam) -> np.ndarray:
    """The finite cut points α₁ … α_{R−1} of a model fitted with ``fit("ocat", ...)``.

    The first is pinned at −1; each next one adds exp of a fitted log-gap
    (``model.shape_params``), so they are strictly increasing.

    Parameters
    ----------
    model : FittedGam
        A model returned by ``vorsk.fit("ocat", x, y, r=R)``; R is ``len(shape_params) + 2``.

    Returns
    -------
    numpy.ndarray
        The R − 1 cut points on the latent scale.
    """
    gaps = np.exp(np.asarray(model.shape_params, dtype=np.float64))
    return np.concatenate([[-1.0], -1.0 + np.cumsum(gaps)])


def _logistic(x: np.ndarray) -> np.ndarray:
    # 1/(1 + e^{−x}) without overflow for large |x|.
    e = np.exp(-np.abs(x))
    return np.where(x >= 0, 1.0 / (1.0 + e), e / (1.0 + e))


def _density(x: np.ndarray) -> np.ndarray:
    # Logistic density, 0 at ±inf.
    e = np.exp(-np.abs(x))
    return e / (1.0 + e) ** 2


def _category_probabilities(eta: np.ndarray, cuts: np.ndarray) -> np.ndarray:
    a = cuts[:-1][None, :] - eta
    b = cuts[1:][None, :] - eta
    with np.errstate(invalid="ignore"):
        lower = _logistic(b) - _logistic(a)  # both tails small when b < 0
        upper = _logistic(-a) - _logistic(-b)  # both upper tails small when a > 0
        middle = 1.0 - _logistic(a) - _logistic(-b)
    return np.where(b < 0, lower, np.where(a > 0, upper, middle))


@overload
def ocat_probabilities(model: FittedGam, x: np.ndarray, level: None = None) -> np.ndarray: ...


@overload
def ocat_probabilities(model: FittedGam, x: np.ndarray, level: float) -> tuple[np.ndarray, np.ndarray, np.ndarray]: ...


def ocat_probabilities(
    model: FittedGam, x: np.ndarray, level: float | None = None
) -> np.ndarray | tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Probabilities of the R ordered categories at new inputs.

    ``model.predict(x)`` is the latent linear predictor η; category k has probability
    F(α_k − η) − F(α_{k−1} − η) with F the logistic distribution function, α₀ = −∞ and
    α_R = +∞. Each difference is formed from the tail that avoids cancelling two
    numbers close to 1, so small probabilities keep their relative accuracy.

    Parameters
    ----------
    model : FittedGam
        A model returned by ``vorsk.fit("ocat", x, y, r=R)``.
    x : numpy.ndarray
        New inputs, as for ``model.predict``.
    level : float, optional
        If given (in (0, 1)), also return pointwise intervals at this level: the
        delta-method interval P_k ± z·abs(dP_k/dη)·se(η), clipped to [0, 1], with se(η) from
        ``model.vcov()``. The cut points are treated as fixed (their uncertainty is not
        included), so the intervals are somewhat too narrow where the cut points are
        poorly determined.

    Returns
    -------
    numpy.ndarray or tuple of numpy.ndarray
        The probabilities, shape (n, R), every row summing to 1; with ``level``, the
        tuple ``(probabilities, lower, upper)``.
    """
    cuts = np.concatenate([[-np.inf], ocat_cutpoints(model), [np.inf]])
    if level is None:
        eta = np.asarray(model.predict(x), dtype=np.float64)[:, None]
        return _category_probabilities(eta, cuts)
    if not 0.0 < level < 1.0:
        raise ValueError(f"level must be in (0, 1); got {level}")
    lp = np.asarray(model.evaluate_lpmatrix(x), dtype=np.float64)
    eta = np.asarray(model.predict(x), dtype=np.float64)[:, None]
    se = np.sqrt(np.maximum(np.einsum("ij,jk,ik->i", lp, model.vcov(), lp), 0.0))[:, None]
    probs = _category_probabilities(eta, cuts)
    # dP_k/dη = f(α_{k−1} − η) − f(α_k − η)
    slope = _density(cuts[:-1][None, :] - eta) - _density(cuts[1:][None, :] - eta)
    from statistics import NormalDist

    half = NormalDist().inv_cdf(0.5 + level / 2.0) * np.abs(slope) * se
    return probs, np.clip(probs - half, 0.0, 1.0), np.clip(probs + half, 0.0, 1.0)
