"""Smooth quantile regression: the fitted curves against the true conditional quantiles,
the tuning of σ and λ, and intervals judged by their coverage."""

import math
import pickle
from statistics import NormalDist

import numpy as np
import pytest

import vorsk


def spread(x):
    return 0.2 + 0.6 * x


def simulate(n, seed):
    """Heteroscedastic normal data: the τ-quantile is sin 2πx + (0.2 + 0.6x)·z_τ."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=n)
    return x.reshape(n, 1), np.sin(2 * np.pi * x) + spread(x) * rng.standard_normal(n)


def true_quantile(x, tau):
    return np.sin(2 * np.pi * x) + spread(x) * NormalDist().inv_cdf(tau)


# The softened loss pulls the extreme curves a little into the tails: on this design,
# 9.7 % of the observations lie below the τ = 0.1 curve and 90.7 % below the τ = 0.9 curve
# (n = 3000; 9.5 % and 90.6 % averaged over 40 data sets of n = 1000), 0.9 % and 99.0 %
# for τ = 0.01 and 0.99. Had the loss been smoothed with the widened σ of the extreme τ,
# the τ = 0.01 curve would lie below every observation.
@pytest.mark.parametrize("tau, below, accuracy", [
    (0.01, (0.004, 0.016), 0.13), (0.1, (0.085, 0.11), 0.06), (0.5, (0.485, 0.515), 0.06),
    (0.9, (0.89, 0.915), 0.06), (0.99, (0.984, 0.996), 0.13)])
def test_fitted_curve_tracks_the_conditional_quantile(tau, below, accuracy):
    x, y = simulate(3000, 11)
    model = vorsk.fit("quantile", x, y, tau=tau)
    assert model.converged
    assert below[0] <= np.mean(y < model.predict(x)) <= below[1]
    grid = np.linspace(0.02, 0.98, 97).reshape(-1, 1)
    rmse = np.sqrt(np.mean((model.predict(grid) - true_quantile(grid[:, 0], tau)) ** 2))
    assert rmse < accuracy  # measured 0.033–0.042 for τ in 0.1..0.9, 0.089 and 0.074 beyond


def test_sigma_is_tuned_from_the_residuals_and_lambda_follows_it():
    x, y = simulate(500, 3)
    scales = {tau: vorsk.fit("elf", x, y, tau=tau).scale for tau in (0.1, 0.5, 0.9)}
    assert scales[0.1] == pytest.approx(scales[0.5] / (4 * 0.1 * 0.9), rel=1e-12)
    assert scales[0.9] == pytest.approx(scales[0.1], rel=1e-12)
    # An exactly fitted response (a line lies in the spline's unpenalised space) takes the
    # floor of the mean squared residual.
    exact = vorsk.fit("quantile", x, 1.0 + 2.0 * x[:, 0])
    assert exact.scale == pytest.approx(0.05 * math.sqrt(2 * math.pi * 1e-6) / math.log(4), rel=1e-12)

    tuned = vorsk.fit("quantile", x, y)
    for not_given in (0.0, -1.0, math.nan):
        same = vorsk.fit("quantile", x, y, elf_sigma=not_given, elf_lambda=not_given)
        np.testing.assert_array_equal(same.beta, tuned.beta)
    # λ defaults to the σ given, or else to the σ tuned at the median.
    np.testing.assert_array_equal(vorsk.fit("quantile", x, y, elf_lambda=tuned.scale).beta, tuned.beta)
    extreme = vorsk.fit("quantile", x, y, tau=0.1)
    np.testing.assert_array_equal(
        vorsk.fit("quantile", x, y, tau=0.1, elf_sigma=scales[0.1], elf_lambda=scales[0.5]).beta, extreme.beta)
    given = vorsk.fit("quantile", x, y, elf_sigma=0.3)
    assert given.scale == 0.3
    np.testing.assert_array_equal(vorsk.fit("quantile", x, y, elf_sigma=0.3, elf_lambda=0.3).beta, given.beta)
    sharper = vorsk.fit("quantile", x, y, elf_sigma=0.3, elf_lambda=0.01)
    assert sharper.scale == 0.3
    assert np.max(np.abs(sharper.beta - given.beta)) > 1e-3


def test_record_of_a_quantile_fit():
    x, y = simulate(400, 5)
    model = vorsk.fit("quantile", x, y, tau=0.25)
    assert model.shape_params.shape == (0,)
    assert model.n == 400 and len(model.rho) == 1 and model.edf_total > 2
    np.testing.assert_array_equal(model.predict_response(x), model.predict(x))  # identity link
    np.testing.assert_allclose(getattr(model, "lambda"), np.exp(model.rho))
    again = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(again.predict(x), model.predict(x))
    assert again.scale == model.scale
    # Weights of one common value change nothing; the loss reads no weights.
    np.testing.assert_array_equal(vorsk.fit("quantile", x, y, tau=0.25, weights=np.full(400, 2.5)).beta, model.beta)


def test_band_coverage_with_a_calibrated_learning_rate():
    """The covariance is H⁻¹: the working weights already carry 1/σ. With σ near
    τ(1 − τ)/f (f the noise density at the quantile, here about 0.3) the 95 % band covers
    the true median at about its nominal rate; σ·H⁻¹ would cover about 70 %."""
    grid = np.linspace(0.02, 0.98, 50).reshape(-1, 1)
    covered = []
    for seed in range(40):
        x, y = simulate(1000, 100 + seed)
        model = vorsk.fit("quantile", x, y, tau=0.5, elf_sigma=0.3, elf_lambda=0.05)
        _, lo, hi = model.predict_ci(grid, level=0.95, scale="link")
        truth = true_quantile(grid[:, 0], 0.5)
        covered.append(np.mean((lo <= truth) & (truth <= hi)))
    assert 0.88 <= np.mean(covered) <= 0.99  # measured 0.965


@pytest.mark.parametrize("tau", [0.1, 0.5, 0.9])
def test_the_general_model_calibrates_sigma_so_that_its_bands_cover(tau):
    # σ chosen so that the posterior covariance matches the sandwich: the 95 % bands of
    # the three curves cover the true quantile at about their rate, where the automatic σ
    # of fit covers the median 0.6 of the time. Measured (40 data sets of n = 400, 50
    # points each): 0.957, 0.947, 0.948 calibrated against 0.92, 0.59, 0.89 automatic.
    grid = np.linspace(0.02, 0.98, 50).reshape(-1, 1)
    covered, automatic = [], []
    for seed in range(40):
        x, y = simulate(400, 300 + seed)
        truth = true_quantile(grid[:, 0], tau)
        for out, sigma in ((covered, None), (automatic, "auto")):
            model = vorsk.fit_model("quantile", x, y, [(0, "cr")], tau=tau, elf_sigma=sigma)
            _, lo, hi = model.predict_ci(grid, level=0.95, scale="link")
            out.append(np.mean((lo <= truth) & (truth <= hi)))
    assert 0.90 <= np.mean(covered) <= 0.98
    assert np.mean(covered) > np.mean(automatic)
