"""What the checks read of a fit at its training rows: the working weights, the weighted
Gram matrix of the model's columns (summed in blocks of rows, never the whole
lp-matrix) and the offset."""

from __future__ import annotations

from typing import TYPE_CHECKING, Optional

import numpy as np

if TYPE_CHECKING:
    from .model import FittedModel

__all__ = ["training_offset", "weighted_gram", "working_weights"]

# Rows of the lp-matrix formed at once.
GRAM_BLOCK = 16_384


def working_weights(core: "FittedModel") -> np.ndarray:
    """The working weights of the training rows: the squared ratio of the Pearson to the
    working residual, prior/(V(μ)·g'(μ)²) (0 where the response equals the fit)."""
    pearson, working = np.asarray(core.residuals("pearson")), np.asarray(core.residuals("working"))
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(working != 0.0, (pearson / working) ** 2, 0.0)


def weighted_gram(core: "FittedModel", x: np.ndarray, weights: Optional[np.ndarray] = None) -> np.ndarray:
    """XᵀWX over the rows of the core input ``x`` (XᵀX without weights)."""
    p = np.asarray(core.coefficients).size
    gram = np.zeros((p, p))
    for start in range(0, x.shape[0], GRAM_BLOCK):
        block = np.asarray(core.evaluate_lpmatrix(x[start : start + GRAM_BLOCK]), dtype=np.float64)
        weighted = block if weights is None else block * weights[start : start + GRAM_BLOCK, None]
        gram += block.T @ weighted
    return gram


def training_offset(core: "FittedModel", x: np.ndarray) -> Optional[np.ndarray]:
    """The offset of the training rows (None without one): the fitted linear predictor
    less the prediction without offset."""
    if not core.has_offset:
        return None
    return np.asarray(core.linear_predictor) - np.asarray(core.predict(x, None))
