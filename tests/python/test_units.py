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

# ρ moves by shift·log c under y → c·y: λ multiplies a penalty fixed by x, while XᵀWX
# carries the working weights W = μ (quasi-Poisson) and W = 1/μ (inverse Gaussian).
Y_SHIFT = {"gaussian": 0, "quasipoisson": 1, "gamma": 0, "inverse_gaussian": -1}


def response(family):
    return draw(family, np.random.default_rng(zlib.crc32(f"units-{family}".encode())))[1]


def expect_same_smoothness(model, reference, rho_shift=0.0):
    # The outer iteration stops on tests relative to |f|, and f moves by about n·|log c|
    # with the units of y, so the two fits may stop one Newton step apart: ρ agrees to
    # 1e-3, the edf to 1e-4 relative.
    np.testing.assert_allclose(model.rho - rho_shift, reference.rho, rtol=0, atol=1e-3)
    assert model.edf_total == pytest.approx(reference.edf_total, rel=1e-4)
    np.testing.assert_allclose(model.edf_per_term, reference.edf_per_term, rtol=1e-4)


@pytest.mark.parametrize("c", SCALES)
@pytest.mark.parametrize("family", list(Y_SHIFT))
def test_units_of_y(family, c):
    y = response(family)
    reference = vorsk.fit(family, X, y)
    model = vorsk.fit(family, X, c * y)
    assert model.converged
    expect_same_smoothness(model, reference, Y_SHIFT[family] * math.log(c))
    if family == "gaussian":
        np.testing.assert_allclose(model.predict(X_NEW) / c, reference.predict(X_NEW), rtol=0, atol=1e-4)
    else:
        np.testing.assert_allclose(model.predict(X_NEW) - math.log(c), reference.predict(X_NEW), rtol=0, atol=1e-4)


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
# commit 799c98e. Quasi-Poisson and inverse Gaussian fits now start from ρ = ±log ȳ and
# may stop elsewhere within the outer tolerance, so they are not listed.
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
