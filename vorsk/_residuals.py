"""Randomised quantile residuals (Dunn and Smyth 1996) of count and Tweedie fits: Φ⁻¹ of the
fitted distribution function at the response, drawn uniformly within the jump of a
discrete value, so that under the model they are exactly standard normal."""

from __future__ import annotations

import math
from statistics import NormalDist
from typing import Any

import numpy as np

__all__ = ["QUANTILE_FAMILIES", "quantile_residuals"]

# The families, by the core's name, whose distribution function is known here.
QUANTILE_FAMILIES = ("poisson", "binomial", "bernoulli", "negbin", "tweedie")
# Seed of the uniform draws by default: the same residuals on every call.
DEFAULT_SEED = 0x5EED
_ITERATIONS = 1000
_TINY = 1e-300


def _log_gamma(a: np.ndarray) -> np.ndarray:
    return np.vectorize(math.lgamma, otypes=[np.float64])(a)


def gamma_lower(a: Any, x: Any) -> np.ndarray:
    """The regularized lower incomplete gamma function P(a, x), elementwise: its series
    below x = a + 1, one minus its continued fraction above."""
    a, x = np.broadcast_arrays(np.asarray(a, dtype=np.float64), np.asarray(x, dtype=np.float64))
    out = np.zeros(a.shape)
    positive = x > 0
    front = np.zeros(a.shape)
    front[positive] = np.exp(-x[positive] + a[positive] * np.log(x[positive]) - _log_gamma(a[positive]))
    series = positive & (x < a + 1.0)
    if series.any():
        aa, xx = a[series], x[series]
        term = 1.0 / aa
        total = term.copy()
        for n in range(1, _ITERATIONS):
            term = term * xx / (aa + n)
            total += term
            if np.all(np.abs(term) < np.abs(total) * 1e-16):
                break
        out[series] = total * front[series]
    fraction = positive & ~series
    if fraction.any():
        aa, xx = a[fraction], x[fraction]
        b = xx + 1.0 - aa
        c = np.full(aa.shape, 1.0 / _TINY)
        d = 1.0 / b
        h = d.copy()
        for i in range(1, _ITERATIONS):
            an = -i * (i - aa)
            b = b + 2.0
            d = an * d + b
            d = 1.0 / np.where(np.abs(d) > _TINY, d, _TINY)
            c = b + an / c
            c = np.where(np.abs(c) > _TINY, c, _TINY)
            h = h * d * c
            if np.all(np.abs(d * c - 1.0) < 1e-16):
                break
        out[fraction] = 1.0 - front[fraction] * h
    return np.clip(out, 0.0, 1.0)


def _beta_fraction(a: np.ndarray, b: np.ndarray, x: np.ndarray) -> np.ndarray:
    # The continued fraction of I_x(a, b) by the modified Lentz method, elementwise.
    c = np.ones(a.shape)
    d = 1.0 - (a + b) * x / (a + 1.0)
    d = 1.0 / np.where(np.abs(d) > _TINY, d, _TINY)
    h = d.copy()
    for m in range(1, _ITERATIONS):
        for numerator in (m * (b - m) * x / ((a + 2 * m - 1.0) * (a + 2 * m)),
                          -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1.0))):
            d = 1.0 + numerator * d
            d = 1.0 / np.where(np.abs(d) > _TINY, d, _TINY)
            c = 1.0 + numerator / c
            c = np.where(np.abs(c) > _TINY, c, _TINY)
            h = h * d * c
        if np.all(np.abs(d * c - 1.0) < 1e-15):
            break
    return h


def beta_regularized(a: Any, b: Any, x: Any) -> np.ndarray:
    """The regularized incomplete beta function I_x(a, b), elementwise."""
    a, b, x = np.broadcast_arrays(*(np.asarray(v, dtype=np.float64) for v in (a, b, x)))
    out = np.where(x >= 1.0, 1.0, 0.0)
    inside = (x > 0.0) & (x < 1.0)
    if inside.any():
        aa, bb, xx = a[inside], b[inside], x[inside]
        front = np.exp(_log_gamma(aa + bb) - _log_gamma(aa) - _log_gamma(bb) + aa * np.log(xx) + bb * np.log1p(-xx))
        direct = xx < (aa + 1.0) / (aa + bb + 2.0)
        values = np.empty(aa.shape)
        if direct.any():
            values[direct] = front[direct] * _beta_fraction(aa[direct], bb[direct], xx[direct]) / aa[direct]
        if (~direct).any():
            r = ~direct
            values[r] = 1.0 - front[r] * _beta_fraction(bb[r], aa[r], 1.0 - xx[r]) / bb[r]
        out[inside] = values
    return np.clip(out, 0.0, 1.0)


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
