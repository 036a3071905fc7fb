"""Families whose shape parameters are chosen with the smoothing parameter: recovery of
known shapes, honest intervals, and models that save and load."""

import numpy as np
import pytest

import vorsk


def smooth(x):
    return np.sin(2 * np.pi * x)


def tweedie_draws(rng, mu, p, phi):
    # Compound Poisson–gamma: N ~ Poisson(λ) gamma summands.
    lam = mu ** (2 - p) / (phi * (2 - p))
    shape = (2 - p) / (p - 1)
    scale = phi * (p - 1) * mu ** (p - 1)
    counts = rng.poisson(lam)
    return np.where(counts > 0, rng.gamma(np.maximum(counts, 1) * shape, scale), 0.0)


def simulate(family, n, rng):
    x = rng.uniform(size=(n, 1))
    f = smooth(x[:, 0])
    if family == "negbin":
        mu = np.exp(1.0 + 0.5 * f)
        return x, rng.negative_binomial(3, 3 / (3 + mu)).astype(float)
    if family == "tdist":
        return x, f + 0.5 * rng.standard_t(6, n)
    return x, tweedie_draws(rng, np.exp(1.0 + 0.5 * f), 1.4, 2.0)


def shapes(family, model):
    """The fitted shape parameters on their natural scale."""
    s = model.shape_params
    if family == "negbin":
        return {"theta": np.exp(s[0])}
    if family == "tdist":
        return {"sigma2": np.exp(s[0]), "nu": 2 + np.exp(s[1])}
    return {"phi": np.exp(s[0]), "p": 1 + 1 / (1 + np.exp(-s[1]))}


# Truth, and how far the estimate may be from it on 4000 points. The scaled-t fit ends on
# the loose gradient test (its inner fit is least squares), so ν is the loosest.
RECOVERY = [
    ("negbin", {"theta": (3.0, 0.5)}),
    ("tdist", {"sigma2": (0.25, 0.03), "nu": (6.0, 2.0)}),
    ("tweedie", {"p": (1.4, 0.04), "phi": (2.0, 0.2)}),
]


@pytest.mark.parametrize("family, truth", RECOVERY, ids=[r[0] for r in RECOVERY])
def test_shapes_land_near_the_truth(family, truth):
    x, y = simulate(family, 4000, np.random.default_rng(11))
    model = vorsk.fit(family, x, y)
    assert model.converged
    fitted = shapes(family, model)
    for name, (value, tolerance) in truth.items():
        assert abs(fitted[name] - value) < tolerance, (name, fitted[name])
    assert model.scale == pytest.approx(fitted["theta" if family == "negbin" else "sigma2" if family == "tdist" else "phi"])
    grid = np.linspace(0.05, 0.95, 19).reshape(-1, 1)
    link = model.predict(grid)
    offset = 0.0 if family == "tdist" else 1.0
    scale = 1.0 if family == "tdist" else 0.5
    assert np.max(np.abs(link - offset - scale * smooth(grid[:, 0]))) < 0.15


@pytest.mark.parametrize("family, n", [("tdist", 400), ("negbin", 400), ("tweedie", 600)])
def test_bands_cover_the_truth(family, n):
    # The average over the curve of the 95 % bands' coverage, over replicates.
    rng = np.random.default_rng(2024)
    grid = np.linspace(0.02, 0.98, 40).reshape(-1, 1)
    truth = smooth(grid[:, 0]) if family == "tdist" else 1.0 + 0.5 * smooth(grid[:, 0])
    covered = []
    for _ in range(30):
        x, y = simulate(family, n, rng)
        _, lo, hi = vorsk.fit(family, x, y).predict_ci(grid, level=0.95, scale="link")
        covered.append(np.mean((lo <= truth) & (truth <= hi)))
    assert 0.88 < np.mean(covered) < 0.985, np.mean(covered)


@pytest.mark.parametrize("family", ["negbin", "tdist", "tweedie"])
def test_shape_models_save_and_load_exactly(family):
    x, y = simulate(family, 300, np.random.default_rng(5))
    model = vorsk.fit(family, x, y, weights=np.linspace(0.5, 1.5, 300))
    again = vorsk.FittedGam.deserialize(model.serialize())
    assert again.serialize() == model.serialize()
    np.testing.assert_array_equal(again.shape_params, model.shape_params)
    np.testing.assert_array_equal(again.predict(x[:20]), model.predict(x[:20]))


def test_a_shape_running_off_ends_with_a_truthful_record():
    # Poisson data: the negative binomial's θ heads for infinity (the Poisson limit).
    rng = np.random.default_rng(3)
    x = rng.uniform(size=(500, 1))
    y = rng.poisson(np.exp(1.0 + smooth(x[:, 0]))).astype(float)
    try:
        model = vorsk.fit("negbin", x, y)
    except RuntimeError as error:
        assert "did not converge" in str(error)
        return
    assert np.all(np.isfinite(model.beta))
    assert model.scale > 20
    poisson = vorsk.fit("poisson", x, y)
    np.testing.assert_allclose(model.predict(x[:50]), poisson.predict(x[:50]), atol=0.05)
