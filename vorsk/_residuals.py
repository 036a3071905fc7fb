"""Randomised quantile residuals (Dunn and Smyth 1996) of count and Tweedie fits: Φ⁻¹ of the
fitted distribution function at the response, drawn uniformly within the jump of a
discrete value, so that under the model they are exactly standard normal."""

from __future__ import annotations

import math
from statistics import NormalDist
from typing import Any

import numpy as np

from ._special import beta_regularized, gamma_lower

__all__ = ["QUANTILE_FAMILIES", "quantile_residuals"]

# The families, by the core's name, whose distribution function is known here.
QUANTILE_FAMILIES = ("poisson", "binomial", "bernoulli", "negbin", "tweedie")
# Seed of the uniform draws by default: the same residuals on every call.
DEFAULT_SEED = 0x5EED
def _count_cdf(family: str, k: np.ndarray, mu: np.ndarray, trials: np.ndarray, theta: float) -> np.ndarray:
    """P(Y ≤ k) for integer k (−1 gives 0)."""
    out = np.zeros(k.shape)
    some = k >= 0
    if family == "poisson":
        out[some] = 1.0 - gamma_lower(k[some] + 1.0, mu[some])
    elif family == "negbin":
        out[some] = beta_regularized(theta, k[some] + 1.0, theta / (theta + mu[some]))
    else:  # binomial counts of `trials`
        full = some & (k >= trials)
        out[full] = 1.0
        part = some & ~full
        out[part] = beta_regularized(trials[part] - k[part], k[part] + 1.0, 1.0 - mu[part])
    return out


def _tweedie_cdf(y: np.ndarray, mu: np.ndarray, phi: np.ndarray, p: float) -> tuple[np.ndarray, np.ndarray]:
    """P(Y = 0) and P(Y ≤ y) of the Tweedie compound Poisson-gamma distribution, 1 < p < 2:
    N ~ Poisson(λ) gamma summands of shape α and scale γ."""
    lam = mu ** (2.0 - p) / (phi * (2.0 - p))
    alpha = (2.0 - p) / (p - 1.0)
    scale = phi * (p - 1.0) * mu ** (p - 1.0)
    zero = np.exp(-lam)
    total = zero.copy()
    positive = y > 0
    if positive.any():
        lam_p, y_p, scale_p = lam[positive], y[positive], scale[positive]
        terms = int(np.ceil(np.max(lam_p + 12.0 * np.sqrt(lam_p) + 30.0)))
        log_weight = -lam_p  # log P(N = 0)
        acc = np.zeros(lam_p.shape)
        for j in range(1, terms + 1):
            log_weight = log_weight + np.log(lam_p) - math.log(j)
            acc += np.exp(log_weight) * gamma_lower(np.full(lam_p.shape, j * alpha), y_p / scale_p)
        total[positive] = zero[positive] + acc
    return zero, np.clip(total, 0.0, 1.0)


def quantile_residuals(model: Any, seed: Any = DEFAULT_SEED) -> np.ndarray:
    """Randomised quantile residuals of a fitted model (see the module docstring).

    Parameters
    ----------
    model : GamModel
        A fit of the Poisson, binomial, negative binomial or Tweedie family.
    seed : int or numpy.random.Generator
        The uniform draws within each jump; the default gives the same residuals on
        every call.

    Returns
    -------
    numpy.ndarray
    """
    from ._families import shape_values

    core = getattr(model, "fitted", model)
    family = str(core.family)
    if family not in QUANTILE_FAMILIES:
        raise ValueError(f"quantile residuals are defined for the poisson, binomial, negbin and tweedie families; "
                         f"this model is {family!r}")
    y = np.asarray(core.y, dtype=np.float64)
    mu = np.asarray(core.fitted_values, dtype=np.float64)
    weights = np.asarray(core.prior_weights, dtype=np.float64)
    if y.size == 0:
        raise ValueError("quantile residuals need the training rows, which this model does not keep (keep_rows=False)")
    rng = seed if isinstance(seed, np.random.Generator) else np.random.default_rng(seed)
    if family == "tweedie":
        shape = shape_values(family, core.shape_params)
        p, phi = float(shape["p"]), float(shape["phi"])
        zero, upper = _tweedie_cdf(y, mu, phi / np.where(weights > 0, weights, 1.0), p)
        u = np.where(y > 0, upper, rng.uniform(size=y.size) * zero)
    else:
        if family in ("poisson", "negbin") and np.any(weights != 1.0):
            raise ValueError(f"quantile residuals of a weighted {family} fit are not defined: its prior weights "
                             "do not count observations")
        trials = weights if family in ("binomial", "bernoulli") else np.ones_like(y)
        k = np.round(y * trials) if family in ("binomial", "bernoulli") else y
        theta = float(shape_values(family, core.shape_params)["theta"]) if family == "negbin" else 0.0
        kind = "binomial" if family in ("binomial", "bernoulli") else family
        below = _count_cdf(kind, k - 1.0, mu, trials, theta)
        at = _count_cdf(kind, k, mu, trials, theta)
        u = below + rng.uniform(size=y.size) * (at - below)
    u = np.clip(u, 1e-300, 1.0 - 1e-16)
    inverse = NormalDist().inv_cdf
    return np.array([inverse(float(v)) for v in u])
