"""Category probabilities of a fitted ordered categorical model."""

from __future__ import annotations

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


def ocat_probabilities(model: FittedGam, x: np.ndarray) -> np.ndarray:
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

    Returns
    -------
    numpy.ndarray
        Shape (n, R); every row sums to 1.
    """
    eta = np.asarray(model.predict(x), dtype=np.float64)[:, None]
    cuts = np.concatenate([[-np.inf], ocat_cutpoints(model), [np.inf]])
    a = cuts[:-1][None, :] - eta
    b = cuts[1:][None, :] - eta
    with np.errstate(invalid="ignore"):
        lower = _logistic(b) - _logistic(a)  # both tails small when b < 0
        upper = _logistic(-a) - _logistic(-b)  # both upper tails small when a > 0
        middle = 1.0 - _logistic(a) - _logistic(-b)
    return np.where(b < 0, lower, np.where(a > 0, upper, middle))
