"""Special functions of the checks, elementwise over numpy arrays: the regularized
incomplete gamma and beta functions."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

__all__ = ["beta_regularized", "gamma_lower"]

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
