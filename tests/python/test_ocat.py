"""Ordered categorical fits: the order of the checks, the fitted record, recovery of the
cut points of a latent logistic model, and the category probabilities."""

import math

import numpy as np
import pytest

import vorsk

N = 60
X = np.linspace(0.0, 1.0, N).reshape(N, 1)
Y = 1.0 + np.arange(N) % 3  # categories 1, 2, 3


def with_row(values, row, value):
    out = np.array(values, dtype=float)
    out[row] = value
    return out


ROUNDING = "Ocat requires y to be an integer in 1..={}; got y={} at row {}"

CASES = [
    # r before anything else, then the design name, rows, weights, the response
    ({"r": 11, "design": "bad"}, "ocat requires r ≤ 10, got r=11"),
    ({"r": 3, "design": "bad", "y": Y[:-1]}, "design must be 'cr', 're', or 'cr_stable'; got bad"),
    ({"r": 3, "k": 2}, "CR spline needs k ≥ 3 (got 2)"),
    ({"r": 3, "y": with_row(Y[:-1], 0, 9.0)}, "x and y must have the same number of rows; got x.nrows()=60, y.len()=59"),
    ({"r": 3, "weights": np.ones(3)}, "prior_weights length must match x rows; got weights.len()=3, x.nrows()=60"),
    ({"r": 3, "weights": with_row(np.ones(N), 4, -1.0), "y": with_row(Y, 0, 9.0)},
     "prior_weights must be finite and ≥ 0; got weights=-1 at row 4"),
    ({"r": 3, "y": with_row(Y, 5, 3.6)}, ROUNDING.format(3, 3.6, 5)),
    ({"r": 3, "y": with_row(Y, 2, 0.4)}, ROUNDING.format(3, 0.4, 2)),
    ({"r": 3, "y": with_row(Y, 7, math.nan)}, ROUNDING.format(3, "NaN", 7)),
    ({"r": 4, "y": with_row(Y, 1, 1e20)}, ROUNDING.format(4, "100000000000000000000", 1)),  # saturates
    ({"r": 3, "y": with_row(Y, 0, 3.4)}, None),  # rounds to 3
    ({"r": 3, "y": with_row(Y, 0, 0.5), "design": "cr_stable"}, None),  # halves away from zero
]


@pytest.mark.parametrize("changes, message", CASES)
def test_checks_in_order(changes, message):
    kwargs = {"x": X, "y": Y, **changes}
    if message is None:
        model = vorsk.fit("ocat", **kwargs)
        assert model.scale == 1.0
        return
    with pytest.raises(ValueError) as info:
        vorsk.fit("ocat", **kwargs)
    assert str(info.value) == message


def latent_data(n, cuts, rng):
    x = rng.uniform(size=(n, 1))
    eta = 1.5 * np.sin(2 * np.pi * x[:, 0])
    y = 1.0 + np.searchsorted(cuts, eta + rng.logistic(size=n))
    return x, eta, y


def test_recovers_the_cut_points_of_a_latent_logistic_model():
    cuts = np.array([-1.3, 0.2, 1.2])
    x, eta, y = latent_data(4000, cuts, np.random.default_rng(7))
    model = vorsk.fit("ocat", x, y, r=4)
    assert model.converged and model.scale == 1.0 and model.shape_params.shape == (2,)
    # The first cut point is pinned at −1; the intercept carries the shift.
    fitted = vorsk.ocat_cutpoints(model) - model.beta[0]
    np.testing.assert_allclose(fitted, cuts, atol=0.15)
    # predict is the latent η (intercept included)
    grid = np.linspace(0.05, 0.95, 19).reshape(-1, 1)
    latent = model.predict(grid) - model.beta[0]
    assert np.max(np.abs(latent - 1.5 * np.sin(2 * np.pi * grid[:, 0]))) < 0.25
    np.testing.assert_allclose(model.predict(grid), model.evaluate_lpmatrix(grid) @ model.beta, rtol=1e-14)
    vcov = model.vcov()
    assert np.array_equal(vcov, vcov.T)


def test_probabilities_sum_to_one_and_match_the_data():
    cuts = np.array([-1.0, 0.5])
    x, _, y = latent_data(3000, cuts, np.random.default_rng(8))
    model = vorsk.fit("ocat", x, y, r=3)
    probs = vorsk.ocat_probabilities(model, x)
    assert probs.shape == (3000, 3)
    assert np.all(probs >= 0)
    np.testing.assert_allclose(probs.sum(axis=1), 1.0, atol=1e-12)
    # Averaged over the data, the fitted probabilities reproduce the category shares.
    shares = np.array([np.mean(y == k) for k in (1, 2, 3)])
    np.testing.assert_allclose(probs.mean(axis=0), shares, atol=0.02)


def test_probability_intervals_cover_the_truth():
    # Pointwise 90 % intervals over a grid and replicates: the cut points are held fixed,
    # so coverage may fall a little short of the level, never far.
    cuts = np.array([-1.0, 0.5])
    grid = np.linspace(0.05, 0.95, 15).reshape(-1, 1)
    rng = np.random.default_rng(9)
    covered = []
    for _ in range(20):
        x, _, y = latent_data(800, cuts, rng)
        model = vorsk.fit("ocat", x, y, r=3)
        truth_eta = 1.5 * np.sin(2 * np.pi * grid[:, 0])[:, None]
        shifted = np.concatenate([[-np.inf], cuts, [np.inf]])
        upper = 1.0 / (1.0 + np.exp(-(shifted[1:][None, :] - truth_eta)))
        lower = 1.0 / (1.0 + np.exp(-(shifted[:-1][None, :] - truth_eta)))
        truth = upper - lower
        probs, lo, hi = vorsk.ocat_probabilities(model, grid, level=0.9)
        np.testing.assert_array_equal(probs, vorsk.ocat_probabilities(model, grid))
        covered.append(np.mean((lo <= truth) & (truth <= hi)))
    assert 0.8 < np.mean(covered) < 0.97, np.mean(covered)
    with pytest.raises(ValueError, match="level must be in"):
        vorsk.ocat_probabilities(model, grid, level=1.0)
