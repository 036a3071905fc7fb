"""The smoothness of a fit does not depend on the units of x, nor on those of y where the
dispersion is estimated."""

import math
import zlib

import numpy as np
import pytest

import vorsk

from test_standard_fits import N, X, draw

FAMILIES = ["gaussian", "bernoulli", "quasibinomial", "poisson", "quasipoisson", "gamma", "inverse_gaussian"]
SCALES = [1e-8, 1e-4, 1.0, 1e4, 1e8]
X_NEW = np.array([[-0.2], [0.0], [0.3141], [0.5], [0.97], [1.3]])


def response(family):
    return draw(family, np.random.default_rng(zlib.crc32(f"units-{family}".encode())))[1]


@pytest.mark.parametrize("c", SCALES)
@pytest.mark.parametrize("family", FAMILIES)
def test_units_of_x(family, c):
    # Knots, basis and the scaled penalty follow x exactly, so only rounding differs. Random
    # inputs put some neighbours closer than 1e-12 in units of 1e-8.
    x = np.sort(np.random.default_rng(32).uniform(0, 1, N)).reshape(N, 1)
    y = response(family)
    reference = vorsk.fit(family, x, y)
    model = vorsk.fit(family, c * x, y)
    np.testing.assert_allclose(model.rho, reference.rho, rtol=1e-9, atol=1e-9)
    assert model.edf_total == pytest.approx(reference.edf_total, rel=1e-9)
    np.testing.assert_allclose(model.predict(c * X_NEW), reference.predict(X_NEW), rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("c", SCALES)
def test_units_of_x_in_an_additive_fit(c):
    # Each column in units of its own: c, 1/c and c.
    rng = np.random.default_rng(31)
    x = rng.uniform(0, 1, (500, 3))
    y = np.sin(2 * np.pi * x[:, 0]) + np.cos(np.pi * x[:, 1] * x[:, 2]) + rng.normal(0, 0.2, 500)
    terms = [(0, "cr", 8), ((1, 2), "te", (5, 5))]
    units = np.array([c, 1 / c, c])
    reference = vorsk.fit_additive("gaussian", x, y, terms)
    model = vorsk.fit_additive("gaussian", x * units, y, terms)
    np.testing.assert_allclose(model.rho, reference.rho, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(model.edf_per_term, reference.edf_per_term, rtol=1e-9)
    np.testing.assert_allclose(model.predict(x[:50] * units), reference.predict(x[:50]), rtol=1e-9, atol=1e-9)


# Fits in everyday units, far from the lower limits on the dispersion, were not moved
# by making those limits relative: (rho, edf_total, reml_value, scale) from the build of
# commit 799c98e.
TYPICAL = {
    "gaussian": (1.6490505798380886, 9.303491916040924, -69.0876519656253, 0.04095972366643992),
    "bernoulli": (3.5889092566244187, 5.792609627220516, 298.7237419700138, 1.0),
    "poisson": (4.697518087285535, 8.002026448317988, -2691.7260613531407, 1.0),
    "gamma": (3.592267475364501, 7.585060777080216, 380.60690338211407, 0.10282798487703274),
}


@pytest.mark.parametrize("family", list(TYPICAL))
def test_typical_fit_keeps_its_numbers(family):
    rho, edf, reml, scale = TYPICAL[family]
    model = vorsk.fit(family, X, response(family))
    assert model.rho[0] == pytest.approx(rho, rel=1e-9)
    assert model.edf_total == pytest.approx(edf, rel=1e-9)
    assert model.reml_value == pytest.approx(reml, rel=1e-9)
    assert model.scale == pytest.approx(scale, rel=1e-9)


@pytest.mark.parametrize("family", ["gaussian", "quasipoisson", "inverse_gaussian"])
def test_constant_response_fits_the_constant(family):
    # No dispersion at all: the limit on φ̂ is zero, and the fit still returns the constant.
    y = np.full(N, 2.5)
    model = vorsk.fit(family, X, y)
    assert math.isfinite(model.reml_value)
    assert np.all(np.isfinite(model.rho))
    np.testing.assert_allclose(model.predict_response(X_NEW), 2.5, rtol=1e-6)
