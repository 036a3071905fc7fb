"""The fast method: one pass over the rows per iteration, λ selected on each working model.

Its estimates are compared with the exact nested REML on the same data, its bands by their
coverage of a simulated truth, and its arguments, saving and front ends as the exact
method's."""

import numpy as np
import pytest

import vorsk
from test_model import STANDARD, _response

TERMS = [(0, "cr", 10), (1, "cr_stable", 6), ((2, 3), "te", (4, 4)), (4, "re")]

# How far the fast fit may sit from the exact one, as a fraction of the spread of the
# fitted linear predictor (and of each band's width, and relative for edf and scale). The
# two select λ by different criteria: the working model leaves out how the working
# weights change with λ. Worst of twelve fits per family (six responses, with and without
# weights and an offset) measured: 8.5e-4 (Gaussian, the exact search's own tolerance),
# 1.0e-3 (Poisson), 1.7e-3 (quasibinomial), 1.6e-3 (binomial), 4.2e-3 (inverse
# Gaussian, whose exact score carries the observed information), 3.2e-4 (quasi-Poisson)
# and 2.0e-4 (gamma). The inverse Gaussian is compared on the full signal: on the weak
# one of `_response` its tensor term's score is flat enough for edf 1.5 against 5.3.
CLOSE = {"gaussian": 2e-3, "poisson": 3e-3, "quasibinomial": 4e-3, "binomial": 4e-3, "inverse_gaussian": 1e-2,
         "quasipoisson": 2e-3, "gamma": 2e-3}


def _fast_response(family, eta, rng):
    if family == "inverse_gaussian":
        return rng.wald(np.exp(eta), 5.0)
    return _response(family, eta, rng)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    n = 2000
    x = rng.uniform(size=(n, 5))
    x[:, 4] = np.floor(6 * x[:, 4])
    eta = np.sin(2 * np.pi * x[:, 0]) + 0.5 * x[:, 1] + 0.4 * np.sin(3 * x[:, 2] * x[:, 3]) + 0.2 * np.cos(x[:, 4])
    weights = rng.uniform(0.5, 1.5, n)
    offset = rng.normal(0.0, 0.1, n)
    return x, eta, weights, offset


@pytest.mark.parametrize("with_extras", [False, True], ids=["plain", "weights+offset"])
@pytest.mark.parametrize("family", STANDARD)
def test_agrees_with_the_exact_method(family, with_extras, data):
    x, eta, weights, offset = data
    y = _fast_response(family, eta, np.random.default_rng(len(family)))
    extras = {"weights": weights, "offset": offset} if with_extras else {}
    new = {"offset": offset} if with_extras else {}
    exact = vorsk.fit_model(family, x, y, TERMS, **extras)
    fast = vorsk.fit_model(family, x, y, TERMS, method="fast", **extras)
    assert fast.method == "fast" and exact.method == "exact"
    assert fast.converged
    tol = CLOSE[family]
    me, lo_e, hi_e = exact.predict_ci(x, scale="link", **new)
    mf, lo_f, hi_f = fast.predict_ci(x, scale="link", **new)
    assert np.max(np.abs(mf - me)) <= tol * np.std(me)
    assert np.max(np.abs((hi_f - lo_f) / (hi_e - lo_e) - 1)) <= 2 * tol
    assert fast.edf_total == pytest.approx(exact.edf_total, rel=tol)
    assert fast.scale == pytest.approx(exact.scale, rel=tol)
    p_exact = [t["p_value"] for t in exact.terms]
    p_fast = [t["p_value"] for t in fast.terms]
    np.testing.assert_allclose(p_fast, p_exact, atol=10 * tol)
    # The statistics are those of the fast fit's own μ̂.
    assert fast.statistics["deviance"] == pytest.approx(float(np.sum(fast.residuals("deviance") ** 2)), rel=1e-10)


@pytest.mark.parametrize("family", ["poisson", "binomial", "gamma"])
def test_fixed_smoothing_parameters_give_the_penalised_fit(family, data):
    # With every λ fixed there is nothing to select: both methods find the same
    # penalised maximum-likelihood fit, each to its own convergence tolerance.
    x, eta, _, _ = data
    y = _response(family, eta, np.random.default_rng(3))
    sp = [1.0, 10.0, 0.5, 2.0, 3.0]
    exact = vorsk.fit_model(family, x, y, TERMS, sp=sp)
    fast = vorsk.fit_model(family, x, y, TERMS, sp=sp, method="fast")
    np.testing.assert_allclose(fast.coefficients, exact.coefficients, rtol=0, atol=1e-5 * np.abs(exact.coefficients).max())
    np.testing.assert_array_equal(fast.sp, exact.sp)
    partly = vorsk.fit_model(family, x, y, TERMS, sp=[1.0, None, 0.5, None, None], method="fast")
    np.testing.assert_allclose(partly.sp[[0, 2]], [1.0, 0.5], rtol=1e-15)


@pytest.mark.parametrize("family, n", [("poisson", 400), ("binomial", 1000)])
def test_bands_cover_a_simulated_truth_at_their_level(family, n):
    # The across-the-function coverage of 95 % bands, averaged over replicates.
    coverage = []
    for rep in range(300):
        rng = np.random.default_rng(1000 + rep)
        x = rng.uniform(size=(n, 2))
        eta = np.sin(2 * np.pi * x[:, 0]) + 3.2 * (x[:, 1] - 0.5) ** 2 - 0.2
        mean = np.exp(eta) if family == "poisson" else 1 / (1 + np.exp(-eta))
        y = (rng.poisson(mean) if family == "poisson" else rng.binomial(1, mean)).astype(float)
        model = vorsk.fit_model(family, x, y, [(0, "cr", 10), (1, "cr", 10)], method="fast")
        _, lo, hi = model.predict_ci(x, scale="link")
        coverage.append(np.mean((lo <= eta) & (eta <= hi)))
    assert 0.93 <= np.mean(coverage) <= 0.97


@pytest.fixture(scope="module")
def shape_data():
    rng = np.random.default_rng(5)
    n = 5000
    x = rng.uniform(size=(n, 4))
    mu = np.exp(np.sin(2 * np.pi * x[:, 0]) + 0.5 * x[:, 1] + 0.4 * np.sin(3 * x[:, 2] * x[:, 3]) + 1.0)
    negbin = rng.negative_binomial(3.0, 3.0 / (3.0 + mu)).astype(float)
    # Tweedie p = 1.5, φ = 1.2 as a compound Poisson sum of gammas.
    p, phi = 1.5, 1.2
    counts = rng.poisson(mu ** (2 - p) / (phi * (2 - p)))
    scale = phi * (p - 1) * mu ** (p - 1)
    tweedie = np.where(counts > 0, rng.gamma(np.maximum(counts, 1) * (2 - p) / (p - 1), scale), 0.0)
    return x, {"negbin": negbin, "tweedie": tweedie}


@pytest.mark.parametrize(
    "family, truth, close",
    [("negbin", {"theta": 3.0}, 5e-3), ("tweedie", {"p": 1.5, "phi": 1.2}, 3e-2)],
)
def test_shape_families_estimate_their_shape_between_passes(family, truth, close, shape_data):
    # The shape is the maximum-likelihood value given μ̂, where the exact method takes it
    # from the joint REML score: both near the simulated truth, their curves close.
    x, responses = shape_data
    y = responses[family]
    terms = [(0, "cr", 10), (1, "cr", 6), ((2, 3), "te", (4, 4))]
    exact = vorsk.fit_model(family, x, y, terms)
    fast = vorsk.fit_model(family, x, y, terms, method="fast")
    assert fast.converged
    shape = vorsk._engine.family_shape_values(family, fast.shape_params)
    exact_shape = vorsk._engine.family_shape_values(family, exact.shape_params)
    for name, value in truth.items():
        assert shape[name] == pytest.approx(value, rel=0.1)
        assert shape[name] == pytest.approx(exact_shape[name], rel=0.02)
    me, lo, hi = exact.predict_ci(x, scale="link")
    mf = fast.predict_ci(x, scale="link")[0]
    assert np.max(np.abs(mf - me)) <= close * np.std(me)
    loaded = vorsk.FittedModel.deserialize(fast.serialize())
    np.testing.assert_array_equal(loaded.predict(x[:20]), fast.predict(x[:20]))


def test_the_same_call_gives_the_same_bits(data):
    x, eta, _, _ = data
    y = _response("poisson", eta, np.random.default_rng(5))
    a = vorsk.fit_model("poisson", x, y, TERMS, method="fast")
    b = vorsk.fit_model("poisson", x, y, TERMS, method="fast", n_jobs=2)
    assert a.serialize() == b.serialize()


def test_saving_keeps_the_method(data):
    x, eta, _, _ = data
    y = _response("gamma", eta, np.random.default_rng(4))
    fast = vorsk.fit_model("gamma", x, y, TERMS, method="fast")
    loaded = vorsk.FittedModel.deserialize(fast.serialize())
    assert loaded.method == "fast"
    np.testing.assert_array_equal(loaded.predict_ci(x[:30]), fast.predict_ci(x[:30]))
    assert loaded.serialize() == fast.serialize()
    # An exact fit's frame carries no method, as before the fast method existed.
    assert b'"method"' not in vorsk.fit_model("gamma", x, y, TERMS[:1]).serialize()


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"method": "quick"}, ValueError, "method must be 'exact' or 'fast'; got method='quick'"),
        ({"method": 1}, TypeError, "method must be a str"),
        ({"method": "fast", "family": "tdist"}, ValueError, "method='fast' fits the families gaussian, .*negbin.*tweedie.*family=tdist"),
        ({"method": "fast", "family": "quantile", "tau": 0.5}, ValueError, "method='fast'.*family=quantile"),
        ({"method": "fast", "family": "ocat", "r": 3}, ValueError, "method='fast'.*family=ocat"),
    ],
)
def test_bad_methods_are_refused_naming_the_argument(kwargs, error, match, data):
    x, eta, _, _ = data
    family = kwargs.pop("family", "poisson")
    y = np.minimum(np.floor(np.abs(eta) * 2), 2.0) + (1.0 if family == "ocat" else 0.0)
    with pytest.raises(error, match=match):
        vorsk.fit_model(family, x, y, TERMS[:1], **kwargs)


def test_formula_and_estimators_take_the_method(data):
    x, eta, _, _ = data
    y = _response("poisson", eta, np.random.default_rng(6))
    frame = {"y": y, "a": x[:, 0], "b": x[:, 1]}
    model = vorsk.gam("y ~ s(a) + s(b)", frame, family="poisson", method="fast")
    assert model.fitted.method == "fast"
    assert "method = fast" in str(model.summary())
    assert "method = fast" not in str(vorsk.gam("y ~ s(a) + s(b)", frame, family="poisson").summary())

    sklearn = pytest.importorskip("sklearn")
    from vorsk.sklearn import GAMClassifier, GAMRegressor

    reg = GAMRegressor(family="poisson", k=8, method="fast").fit(x[:, :2], y)
    assert reg.fitted_.method == "fast"
    assert sklearn.base.clone(reg).get_params()["method"] == "fast"
    clf = GAMClassifier(k=8, method="fast").fit(x[:, :2], (eta > 0).astype(int))
    assert clf.fitted_.method == "fast"
    with pytest.raises(ValueError, match="method must be 'exact' or 'fast'"):
        GAMRegressor(method="slow").fit(x[:, :2], y)


@pytest.fixture(scope="module")
def gridded():
    # Every covariate on a grid of 31 values: no more than a discretised column keeps
    # (and than a tensor margin keeps at the default), so nothing is rounded.
    rng = np.random.default_rng(1)
    n = 5000
    x = np.round(rng.uniform(size=(n, 8)) * 30) / 30
    x[:, 6] = rng.integers(0, 12, n)
    x[:, 7] = rng.normal(size=n)
    eta = (np.sin(2 * np.pi * x[:, 0]) + 0.5 * x[:, 1] + np.cos(3 * x[:, 2]) + 0.3 * x[:, 3] ** 2
           + 0.4 * np.sin(3 * x[:, 4] * x[:, 5]) + 0.1 * np.sin(x[:, 6]) + 0.2 * x[:, 7])
    terms = [(0, "cr", 10), (1, "cr_stable", 8), (2, "cc", 10), (3, "ps", 8), ((4, 5), "te", (5, 5)), (6, "re"),
             (7, "linear"), ((0, 3), "ti", (4, 4))]
    return x, eta, terms


@pytest.mark.parametrize("family", ["poisson", "gaussian", "gamma"])
def test_discretising_without_rounding_is_the_fast_fit(family, gridded):
    # The same rows through the per-value and per-pair sums: equal to rounding, carried
    # through the search for λ (which stops within its tolerance, about 1e-8 here).
    x, eta, terms = gridded
    y = _response(family, eta, np.random.default_rng(2))
    fast = vorsk.fit_model(family, x, y, terms, method="fast")
    discrete = vorsk.fit_model(family, x, y, terms, method="fast", discrete=True)
    assert discrete.discrete_values == 1000 and fast.discrete_values is None
    scale = np.abs(fast.coefficients).max()
    np.testing.assert_allclose(discrete.coefficients, fast.coefficients, rtol=0, atol=1e-9 * scale)
    np.testing.assert_allclose(discrete.fitted_values, fast.fitted_values, rtol=1e-9,
                               atol=1e-9 * np.abs(fast.fitted_values).max())
    factor = vorsk.fit_model(family, x, y, [(0, "cr", 10), (6, "factor")], method="fast")
    factor_d = vorsk.fit_model(family, x, y, [(0, "cr", 10), (6, "factor")], method="fast", discrete=True)
    np.testing.assert_allclose(factor_d.coefficients, factor.coefficients, rtol=1e-6, atol=1e-9)


def test_by_variables_multiply_the_discretised_rows_exactly(gridded):
    # At fixed λ no search tolerance intervenes: the row multipliers of a level's curve and
    # of a varying coefficient enter the per-value and per-pair sums as they enter the rows.
    x, eta, terms = gridded
    terms = terms + [{"kind": "cr", "cols": [1], "k": 6, "by": 6, "by_level": 3.0},
                     {"kind": "ps", "cols": [4], "k": 6, "by": 2}]
    y = _response("gamma", eta, np.random.default_rng(2))
    sp = np.geomspace(0.1, 100.0, 11)
    fast = vorsk.fit_model("gamma", x, y, terms, method="fast", sp=sp)
    discrete = vorsk.fit_model("gamma", x, y, terms, method="fast", discrete=True, sp=sp)
    np.testing.assert_allclose(discrete.coefficients, fast.coefficients, rtol=0,
                               atol=1e-11 * np.abs(fast.coefficients).max())


def test_rounding_moves_the_fit_little_and_less_with_more_values():
    rng = np.random.default_rng(4)
    n = 20000
    x = rng.uniform(size=(n, 3))
    eta = np.sin(2 * np.pi * x[:, 0]) + 0.5 * np.cos(3 * x[:, 1] * x[:, 2])
    y = rng.poisson(np.exp(eta)).astype(float)
    terms = [(0, "cr", 10), ((1, 2), "te", (5, 5))]
    fast = vorsk.fit_model("poisson", x, y, terms, method="fast")
    grid = rng.uniform(size=(500, 3))
    reference = fast.predict(grid)
    spread = np.std(reference)

    def distance(values):
        model = vorsk.fit_model("poisson", x, y, terms, method="fast", discrete=True, discrete_values=values)
        return np.max(np.abs(model.predict(grid) - reference)) / spread

    coarse, default = distance(100), distance(1000)
    # Measured over three seeds: 3-5 % at 100 values (10 per tensor margin), 0.3-1.1 % at
    # the default, against bands whose half width is about 7 % of that spread.
    assert default < coarse < 0.06
    assert default < 0.02
    mean, lower, upper = fast.predict_ci(grid, scale="link")
    assert default * spread < 0.25 * np.median(upper - lower) / 2


def test_discrete_arguments_are_checked(gridded):
    x, eta, terms = gridded
    y = _response("poisson", eta, np.random.default_rng(2))
    with pytest.raises(ValueError, match="discrete=True needs method='fast'"):
        vorsk.fit_model("poisson", x, y, terms, discrete=True)
    with pytest.raises(ValueError, match="discrete_values must be >= 2; got discrete_values=1"):
        vorsk.fit_model("poisson", x, y, terms, method="fast", discrete=True, discrete_values=1)
    with pytest.raises(TypeError, match="discrete must be a bool"):
        vorsk.fit_model("poisson", x, y, terms, method="fast", discrete="yes")
    with pytest.raises(TypeError, match="discrete_values must be an int"):
        vorsk.fit_model("poisson", x, y, terms, method="fast", discrete=True, discrete_values=10.5)
    model = vorsk.fit_model("poisson", x, y, terms, method="fast", discrete=True, discrete_values=50)
    loaded = vorsk.FittedModel.deserialize(model.serialize())
    assert loaded.discrete_values == 50 and loaded.serialize() == model.serialize()
    assert b'"discrete"' not in vorsk.fit_model("poisson", x, y, terms, method="fast").serialize()
