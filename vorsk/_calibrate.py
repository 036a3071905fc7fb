"""The learning rate σ of a quantile fit, calibrated so that the posterior covariance of
the fitted quantile matches its sandwich covariance (Fasiolo, Wood, Zaffran, Nedellec and
Goude 2021): σ minimises the integrated Kullback-Leibler divergence between the two
normal distributions of the fit at the training rows."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Callable, Optional

import numpy as np

from ._working import GRAM_BLOCK, weighted_gram

if TYPE_CHECKING:
    from .model import FittedModel

__all__ = ["calibrated_quantile_fit", "calibration_loss"]

# The search for log σ: a bracket of ±4 around the automatic σ, narrowed by golden
# sections to a width of about 1e-3 (19 steps), each one fit.
_HALF_WIDTH = 4.0
_STEPS = 19
_GOLDEN = (math.sqrt(5.0) - 1.0) / 2.0


def calibration_loss(fit: "FittedModel", x: np.ndarray, tau: float, sigma: float,
                     weights: Optional[np.ndarray] = None) -> float:
    """The mean over the training rows of KL(N(0, s_i) ‖ N(0, p_i)), p_i the posterior
    variance of the fitted quantile at row i and s_i its sandwich variance, each row
    counted by its prior weight w_i.

    The sandwich V·(Σ w_i g_i² x_i x_iᵀ)·V reads the score of the pinball loss at the
    fit, g_i = (1[y_i > q̂_i] − (1 − τ))/σ, whose variance at the true quantile is
    τ(1 − τ)/σ²; the softened loss's own score would understate it."""
    v = np.asarray(fit.vcov())
    residual = np.asarray(fit.y) - np.asarray(fit.linear_predictor)
    score = ((residual > 0.0).astype(np.float64) - (1.0 - tau)) / sigma
    # A prior weight counts its row that many times, as the fit's likelihood does.
    meat = weighted_gram(fit, x, score**2 if weights is None else weights * score**2)
    sandwich = v @ meat @ v
    total, mass = 0.0, 0.0
    for start in range(0, x.shape[0], GRAM_BLOCK):
        block = np.asarray(fit.evaluate_lpmatrix(x[start : start + GRAM_BLOCK]), dtype=np.float64)
        posterior = np.einsum("ij,jk,ik->i", block, v, block)
        frequentist = np.einsum("ij,jk,ik->i", block, sandwich, block)
        ratio = frequentist / posterior
        kl = 0.5 * (ratio - 1.0 - np.log(ratio))
        w = np.ones(block.shape[0]) if weights is None else weights[start : start + GRAM_BLOCK]
        total += float(np.sum(w * kl))
        mass += float(np.sum(w))
    return total / mass


def calibrated_quantile_fit(
    fit_with: Callable[[Optional[float], Optional[float]], "FittedModel"], x: np.ndarray, tau: float,
    elf_lambda: Optional[float], weights: Optional[np.ndarray] = None,
) -> "FittedModel":
    """The fit at the calibrated σ: ``fit_with(sigma, lambda)`` fits at a given learning
    rate and loss smoothness (None: the automatic rule). The smoothness stays at the value
    the automatic rule gives (the σ it tunes for the median), or the one given, while σ is
    searched on a log scale around the automatic σ."""
    automatic = fit_with(None, elf_lambda)
    sigma0 = float(automatic.scale)
    smoothness = elf_lambda if elf_lambda is not None else sigma0 / max(1.0, 1.0 / (4.0 * tau * (1.0 - tau)))

    def loss(log_sigma: float) -> tuple[float, "FittedModel"]:
        fit = fit_with(math.exp(log_sigma), smoothness)
        return calibration_loss(fit, x, tau, math.exp(log_sigma), weights), fit

    a, b = math.log(sigma0) - _HALF_WIDTH, math.log(sigma0) + _HALF_WIDTH
    c, d = b - _GOLDEN * (b - a), a + _GOLDEN * (b - a)
    (fc, mc), (fd, md) = loss(c), loss(d)
    for _ in range(_STEPS):
        if fc < fd:
            b, d, fd, md = d, c, fc, mc
            c = b - _GOLDEN * (b - a)
            fc, mc = loss(c)
        else:
            a, c, fc, mc = c, d, fd, md
            d = a + _GOLDEN * (b - a)
            fd, md = loss(d)
    return mc if fc < fd else md
