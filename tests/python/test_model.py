"""The general model: its equivalences with fit and fit_additive, offsets, fixed smoothing
parameters, statistics, term tests and the checks of its arguments."""

import math
import warnings

import numpy as np
import pytest

import vorsk

STANDARD = ["gaussian", "binomial", "poisson", "quasipoisson", "quasibinomial", "gamma", "inverse_gaussian"]


def _response(family, eta, rng):
    if family == "gaussian":
        return eta + rng.normal(0.0, 0.5, eta.size)
    if family in ("binomial", "quasibinomial"):
        return (rng.uniform(size=eta.size) < 1 / (1 + np.exp(-eta))).astype(float)
    if family in ("poisson", "quasipoisson"):
        return rng.poisson(np.exp(0.5 + eta)).astype(float)
    if family == "gamma":
        return rng.gamma(3.0, np.exp(eta) / 3.0)
    return rng.wald(np.exp(0.3 * eta), 5.0)


@pytest.fixture
def four_columns():
    rng = np.random.default_rng(2026)
    n = 600
    x = rng.uniform(size=(n, 4))
    eta = np.sin(2 * np.pi * x[:, 0]) + 0.5 * x[:, 1] + 0.4 * np.sin(3 * x[:, 2] * x[:, 3])
    return x, eta, rng


@pytest.mark.parametrize("family", STANDARD)
def test_reproduces_fit_additive_and_fit(family, four_columns):
    x, eta, rng = four_columns
    y = _response(family, eta, rng)
    terms = [(0, "cr", 8), (1, "cr_stable", 6), ((2, 3), "te", (4, 4))]
    a = vorsk.fit_additive(family, x, y, terms)
    m = vorsk.fit_model(family, x, y, terms, warm_start=False)
    np.testing.assert_allclose(m.coefficients, a.beta, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(m.rho, a.rho, rtol=1e-9, atol=1e-12)
    assert m.scale == pytest.approx(a.scale, rel=1e-9)
    np.testing.assert_allclose(m.vcov(), a.vcov(), rtol=1e-8, atol=1e-14)
    np.testing.assert_allclose(m.predict_ci(x[:50]), a.predict_ci(x[:50]), rtol=1e-9, atol=1e-12)

    one = vorsk.fit(family, x[:, :1], y, k=8)
    m1 = vorsk.fit_model(family, x, y, [(0, "cr", 8)], warm_start=False)
    np.testing.assert_allclose(m1.coefficients, one.beta, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(m1.predict(x[:20]), one.predict(x[:20, :1]), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("family", ["poisson", "binomial", "gamma"])
def test_warm_started_search_agrees_with_the_cold_one_to_the_inner_tolerance(family, four_columns):
    x, eta, rng = four_columns
    y = _response(family, eta, rng)
    terms = [(0, "cr", 8), (1, "cr", 6), ((2, 3), "te", (4, 4))]
    cold = vorsk.fit_model(family, x, y, terms, warm_start=False)
    warm = vorsk.fit_model(family, x, y, terms)
    # The searches stop at the same minimum of the score; a λ running off to infinity on
    # its flat ridge may stop elsewhere along it, so compare what the fit is, not ρ.
    assert warm.reml_value == pytest.approx(cold.reml_value, rel=1e-8)
    assert warm.edf_total == pytest.approx(cold.edf_total, rel=1e-5)
    assert warm.statistics["deviance"] == pytest.approx(cold.statistics["deviance"], rel=1e-6)
    np.testing.assert_allclose(warm.predict(x[:50]), cold.predict(x[:50]), rtol=0, atol=1e-5)


def test_statistics_agree_with_an_independent_computation(four_columns):
    x, eta, rng = four_columns
    y = rng.poisson(np.exp(0.5 + eta)).astype(float)
    m = vorsk.fit_model("poisson", x, y, [(0, "cr"), (1, "cr")])
    mu = m.fitted_values
    s = m.statistics
    lgam = np.array([math.lgamma(v + 1.0) for v in y])
    assert s["log_likelihood"] == pytest.approx(np.sum(y * np.log(mu) - mu - lgam), rel=1e-10)
    assert s["aic"] == pytest.approx(-2 * s["log_likelihood"] + 2 * m.edf_total, rel=1e-12)
    with np.errstate(divide="ignore", invalid="ignore"):
        unit = 2 * (np.where(y > 0, y * np.log(y / mu), 0.0) - (y - mu))
    assert s["deviance"] == pytest.approx(unit.sum(), rel=1e-10)
    np.testing.assert_allclose(np.sum(m.residuals("deviance") ** 2), s["deviance"], rtol=1e-10)
    np.testing.assert_allclose(m.residuals("pearson"), (y - mu) / np.sqrt(mu), rtol=1e-10)
    np.testing.assert_allclose(m.residuals("response"), y - mu, rtol=1e-12, atol=1e-12)
    assert s["pearson_statistic"] == pytest.approx(np.sum((y - mu) ** 2 / mu), rel=1e-10)
    assert s["dispersion_ratio"] == pytest.approx(s["pearson_statistic"] / (y.size - m.edf_total))
    # The null deviance is the deviance of the intercept-only model, offset included.
    offset = rng.normal(0.0, 0.3, y.size)
    with_offset = vorsk.fit_model("poisson", x, y, [(0, "cr")], offset=offset)
    intercept_only = vorsk.fit_model("poisson", x, y, [], offset=offset)
    assert with_offset.statistics["null_deviance"] == pytest.approx(intercept_only.statistics["deviance"], rel=1e-9)
    assert m.statistics["null_deviance"] == pytest.approx(
        vorsk.fit_model("poisson", x, y, []).statistics["deviance"], rel=1e-9
    )
    # Term edfs add up to the total with the intercept.
    assert sum(t["edf"] for t in m.terms) + 1 == pytest.approx(m.edf_total, rel=1e-10)


def test_gaussian_likelihood_uses_the_reported_scale(four_columns):
    x, eta, rng = four_columns
    y = eta + rng.normal(0.0, 0.5, eta.size)
    w = rng.uniform(0.5, 2.0, eta.size)
    m = vorsk.fit_model("gaussian", x, y, [(0, "cr")], weights=w)
    phi, mu = m.scale, m.fitted_values
    expected = np.sum(-0.5 * (np.log(2 * np.pi * phi / w) + w * (y - mu) ** 2 / phi))
    assert m.statistics["log_likelihood"] == pytest.approx(expected, rel=1e-10)
    assert m.statistics["aic"] == pytest.approx(-2 * expected + 2 * (m.edf_total + 1), rel=1e-10)


def test_log_exposure_offset_recovers_the_rate():
    rng = np.random.default_rng(11)
    n = 4000
    x = rng.uniform(size=(n, 1))
    exposure = rng.uniform(0.2, 20.0, n)
    log_rate = -1.0 + np.sin(2 * np.pi * x[:, 0])
    y = rng.poisson(exposure * np.exp(log_rate)).astype(float)
    m = vorsk.fit_model("poisson", x, y, [(0, "cr")], offset=np.log(exposure))
    grid = np.linspace(0.02, 0.98, 40).reshape(-1, 1)
    truth = -1.0 + np.sin(2 * np.pi * grid[:, 0])
    rate = m.predict(grid, offset=np.zeros(40))
    assert np.sqrt(np.mean((rate - truth) ** 2)) < 0.05
    # Without the offset the same data give a rate far off.
    plain = vorsk.fit_model("poisson", x, y, [(0, "cr")])
    assert np.sqrt(np.mean((plain.predict(grid) - truth) ** 2)) > 0.5
    # Predictions shift by the offset on the link scale, and contrasts carry it.
    eta0 = m.predict(grid, offset=np.zeros(40))
    np.testing.assert_allclose(m.predict(grid, offset=np.full(40, 2.0)), eta0 + 2.0, rtol=1e-12)
    np.testing.assert_allclose(m.predict_response(grid, offset=np.ones(40)), np.exp(eta0 + 1.0), rtol=1e-12)
    mean, lo, hi = m.predict_ci(grid, scale="link", offset=np.full(40, 1.0))
    np.testing.assert_allclose(mean, eta0 + 1.0, rtol=1e-12)
    diff = m.predict_diff(grid, grid, offset_a=np.full(40, 0.5), offset_b=np.zeros(40))
    np.testing.assert_allclose(diff[0], 0.5, rtol=1e-12)
    with pytest.raises(ValueError, match="fitted with an offset"):
        m.predict(grid)
    with pytest.raises(ValueError, match="without an offset"):
        plain.predict(grid, offset=np.zeros(40))


def test_gaussian_offset_equals_fitting_y_minus_offset(four_columns):
    x, eta, rng = four_columns
    y = eta + rng.normal(0.0, 0.5, eta.size)
    o = rng.normal(size=eta.size)
    a = vorsk.fit_model("gaussian", x, y, [(0, "cr")], offset=o)
    b = vorsk.fit_model("gaussian", x, y - o, [(0, "cr")])
    np.testing.assert_array_equal(a.coefficients, b.coefficients)
    np.testing.assert_allclose(a.fitted_values, b.fitted_values + o, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("family", ["gaussian", "poisson"])
def test_fixed_sp_reproduces_the_selected_fit(family, four_columns):
    x, eta, rng = four_columns
    y = _response(family, eta, rng)
    terms = [(0, "cr"), ((2, 3), "te", (4, 4))]
    chosen = vorsk.fit_model(family, x, y, terms)
    fixed = vorsk.fit_model(family, x, y, terms, sp=chosen.sp)
    np.testing.assert_allclose(fixed.coefficients, chosen.coefficients, rtol=1e-10, atol=1e-12)
    assert fixed.reml_value == pytest.approx(chosen.reml_value, rel=1e-10)
    assert fixed.n_iters == 0
    # One fixed, the others selected: they reach the optimum of the full selection (the
    # score is flat along a large ρ, where either may stop a little short of it, so the
    # fits are compared, not ρ).
    partial = vorsk.fit_model(family, x, y, terms, sp=[chosen.sp[0], None, np.nan])
    assert partial.sp[0] == chosen.sp[0]
    assert abs(partial.reml_value - chosen.reml_value) < 1e-5 * abs(chosen.reml_value)
    np.testing.assert_allclose(partial.fitted_values, chosen.fitted_values, rtol=1e-3)
    # A large fixed λ flattens the smooth to its unpenalised (linear) part.
    stiff = vorsk.fit_model(family, x, y, [(0, "cr")], sp=[1e8])
    grid = np.column_stack([np.linspace(0, 1, 11), np.zeros((11, 3))])
    assert np.abs(np.diff(stiff.predict(grid), 2)).max() < 1e-3


def _null_p_values(family, replicates):
    rng = np.random.default_rng(404)
    n = 200
    out = []
    for _ in range(replicates):
        x = rng.uniform(size=(n, 2))
        eta = np.sin(2 * np.pi * x[:, 0])
        y = eta + rng.normal(0, 1, n) if family == "gaussian" else rng.poisson(np.exp(eta)).astype(float)
        m = vorsk.fit_model(family, x, y, [(0, "cr"), (1, "cr")])
        out.append(m.terms[1]["p_value"])
    return np.array(out)


@pytest.mark.parametrize("family", ["gaussian", "poisson"])
def test_term_test_has_its_size(family):
    p = _null_p_values(family, 400)
    assert 0.02 <= np.mean(p < 0.05) <= 0.09


def test_tensor_interaction_test_has_its_size_and_finds_an_interaction():
    # s(a) + s(b) + ti(a, b): ti holds neither main effect, so its test asks only whether
    # there is an interaction.
    rng = np.random.default_rng(12)
    n, p_values, edfs = 250, [], []
    terms = [(0, "cr", 6), (1, "cr", 6), ((0, 1), "ti", (4, 4))]
    for _ in range(400):
        x = rng.uniform(size=(n, 2))
        y = np.sin(3 * x[:, 0]) + np.cos(2 * x[:, 1]) + rng.normal(0, 0.5, n)
        m = vorsk.fit_model("gaussian", x, y, terms)
        p_values.append(m.terms[2]["p_value"])
        edfs.append(m.terms[2]["edf"])
    assert 0.02 <= np.mean(np.array(p_values) < 0.05) <= 0.09
    assert np.median(edfs) < 2.0  # the linear-by-linear direction is all a ti leaves unpenalised
    x = rng.uniform(size=(n, 2))
    y = np.sin(3 * x[:, 0]) + np.cos(2 * x[:, 1]) + np.sin(6 * x[:, 0] * x[:, 1]) + rng.normal(0, 0.5, n)
    assert vorsk.fit_model("gaussian", x, y, terms).terms[2]["p_value"] < 1e-6


def test_term_test_detects_an_effect(four_columns):
    x, eta, rng = four_columns
    y = eta + rng.normal(0.0, 0.5, eta.size)
    m = vorsk.fit_model("gaussian", x, y, [(0, "cr"), (1, "cr")])
    assert all(t["p_value"] < 1e-6 for t in m.terms)


def test_unseen_random_effect_level_warns_and_predicts_the_population_level():
    rng = np.random.default_rng(3)
    n = 300
    x = np.column_stack([rng.uniform(size=n), rng.integers(0, 5, n)])
    y = np.sin(2 * np.pi * x[:, 0]) + 0.5 * x[:, 1] + rng.normal(0, 0.3, n)
    m = vorsk.fit_model("gaussian", x, y, [(0, "cr"), (1, "re")])
    new = np.array([[0.5, 2.0], [0.5, 9.0]])
    with pytest.warns(UserWarning, match="1 row"):
        eta = m.predict(new)
    beta = m.coefficients
    first, last = m.terms[1]["coefficients"]
    assert eta[1] == pytest.approx(eta[0] - beta[first + 2])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.predict(new[:1])


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"offset": np.zeros(5)}, ValueError, "offset length"),
        ({"offset": np.full(40, np.inf)}, ValueError, "offset must be finite"),
        ({"sp": [1.0, 2.0]}, ValueError, "one entry per penalty"),
        ({"sp": [-1.0]}, ValueError, r"sp\[0\]"),
        ({"sp": [np.inf]}, ValueError, r"sp\[0\]"),
        ({"sp": ["a"]}, TypeError, r"sp\[0\]"),
        ({"n_jobs": 0}, ValueError, "n_jobs"),
        ({"terms": [(0, "spline")]}, ValueError, "unknown kind"),
        ({"terms": [(0, "cr"), (0, "cr")]}, ValueError, "listed twice"),
        ({"terms": [(0, "cr"), (0, "linear")]}, ValueError, "linear trend"),
        ({"terms": [((0, 0), "te")]}, ValueError, "two different columns"),
        ({"terms": [(3, "cr")]}, ValueError, "reads column 3"),
        ({"terms": [(0, "re", 5)]}, ValueError, "takes no k"),
        ({"family": "negbin"}, ValueError, "NegBin requires y ≥ 0"),
        ({"family": "ocat"}, ValueError, "requires r=K"),
        ({"family": "tweedie", "tweedie_p": 2.5}, ValueError, "tweedie p must be in"),
        ({"family": "nonsense"}, ValueError, "unknown family"),
        ({"y": np.array(["a"] * 40)}, TypeError, "y must be numeric"),
        ({"y": np.where(np.arange(40) == 3, np.nan, 0.5)}, ValueError, "y must be finite; got y=NaN at row 3"),
        ({"y": np.where(np.arange(40) == 9, -np.inf, 0.5)}, ValueError, "y must be finite; got y=-inf at row 9"),
        ({"x": np.where(np.arange(80).reshape(40, 2) == 10, np.nan, 0.5)}, ValueError,
         r"x must be finite in column 0 \(read by term .*\); got x=NaN at row 5"),
        ({"terms": [(1, "re")], "x": np.where(np.arange(80).reshape(40, 2) == 13, np.inf, 0.5)}, ValueError,
         r"x must be finite in column 1 .*got x=inf at row 6"),
        ({"weights": np.where(np.arange(40) == 2, np.inf, 1.0)}, ValueError, "prior_weights must be finite"),
        ({"y": np.full(40, np.nan), "offset": np.full(40, np.nan)}, ValueError, "offset must be finite"),
    ],
)
def test_bad_arguments_are_named(kwargs, error, match):
    rng = np.random.default_rng(0)
    args = {"family": "gaussian", "x": rng.uniform(size=(40, 2)), "y": rng.normal(size=40), "terms": [(0, "cr", 5)]}
    args.update(kwargs)
    with pytest.raises(error, match=match):
        vorsk.fit_model(**args)


def test_integer_and_boolean_inputs_are_accepted():
    rng = np.random.default_rng(8)
    n = 200
    xi = rng.integers(0, 100, size=(n, 1))
    y = rng.poisson(3, n)
    a = vorsk.fit_model("poisson", xi, y, [(0, "cr", 6)])
    b = vorsk.fit_model("poisson", xi.astype(float), y.astype(float), [(0, "cr", 6)])
    np.testing.assert_array_equal(a.coefficients, b.coefficients)


def _one_sided_derivatives(f, at, h, side):
    # Value, slope and curvature at `at` from a cubic through four points on one side.
    t = at + side * h * np.arange(4)
    c = np.polyfit(t - at, f(t), 3)
    return c[3], c[2], 2 * c[1]


def test_cyclic_smooth_joins_its_ends_smoothly():
    rng = np.random.default_rng(12)
    n = 1500
    month = rng.uniform(0, 12, n)
    y = np.cos(2 * np.pi * month / 12) + 0.5 * np.sin(4 * np.pi * month / 12) + rng.normal(0, 0.3, n)
    x = month.reshape(-1, 1)
    m = vorsk.fit_model("gaussian", x, y, [{"kind": "cc", "cols": [0], "k": 10, "start": 0.0, "period": 12.0}])

    def f(t):
        return m.predict(np.asarray(t, dtype=float).reshape(-1, 1))

    h = 1e-3
    left = _one_sided_derivatives(f, 12.0 - 1e-9, h, -1)
    right = _one_sided_derivatives(f, 0.0, h, +1)
    np.testing.assert_allclose(left[0], right[0], atol=1e-6)
    np.testing.assert_allclose(left[1], right[1], atol=1e-3)
    np.testing.assert_allclose(left[2], right[2], atol=2e-2 * max(1.0, abs(right[2])))
    # Wrapping: a value and that value plus whole periods predict alike; the truth is recovered.
    grid = np.linspace(0.3, 11.7, 30)
    np.testing.assert_allclose(f(grid), f(grid + 24.0), rtol=1e-10, atol=1e-12)
    truth = np.cos(2 * np.pi * grid / 12) + 0.5 * np.sin(4 * np.pi * grid / 12)
    assert np.sqrt(np.mean((f(grid) - truth) ** 2)) < 0.06
    # The units of x do not matter: hours instead of months give the same fit.
    hours = vorsk.fit_model(
        "gaussian", x * 730.0, y, [{"kind": "cc", "cols": [0], "k": 10, "start": 0.0, "period": 12.0 * 730.0}]
    )
    np.testing.assert_allclose(hours.fitted_values, m.fitted_values, rtol=1e-6)


def _bspline_basis(x, lo, hi, k):
    """Cubic B-splines on k + 4 evenly spaced knots, by the Cox-de Boor recursion."""
    h = (hi - lo) / (k - 3)
    t = lo + (np.arange(k + 4) - 3) * h
    b = ((t[:-1, None] <= x) & (x < t[1:, None])).astype(float)
    for degree in (1, 2, 3):
        left = (x - t[: -degree - 1, None]) / (t[degree:-1, None] - t[: -degree - 1, None]) * b[:-1]
        right = (t[degree + 1 :, None] - x) / (t[degree + 1 :, None] - t[1:-degree, None]) * b[1:]
        b = left + right
    return b.T


def test_p_spline_without_penalty_is_regression_on_its_b_splines_and_with_it_finds_the_truth():
    rng = np.random.default_rng(8)
    n, k = 300, 12
    x = rng.uniform(-1.0, 2.0, n)
    truth = np.sin(2.0 * x) + 0.5 * x
    y = truth + rng.normal(0.0, 0.3, n)
    b = _bspline_basis(x, x.min(), x.max(), k)
    projection = b @ np.linalg.lstsq(b, y, rcond=None)[0]
    unpenalised = vorsk.fit_model("gaussian", x[:, None], y, [(0, "ps", k)], sp=[0.0])
    np.testing.assert_allclose(unpenalised.fitted_values, projection, rtol=0, atol=1e-8)
    selected = vorsk.fit_model("gaussian", x[:, None], y, [(0, "ps", k)])
    assert 3.0 < selected.edf_total < k
    assert np.sqrt(np.mean((selected.fitted_values - truth) ** 2)) < 0.08
    # A straight line is in the penalty's null space: a large λ leaves the least-squares line.
    line = vorsk.fit_model("gaussian", x[:, None], y, [(0, "ps", k)], sp=[1e6])
    assert line.edf_total < 2.01
    np.testing.assert_allclose(line.fitted_values, np.polyval(np.polyfit(x, y, 1), x), atol=0.02)


def test_parametric_terms_are_least_squares_and_group_means():
    rng = np.random.default_rng(21)
    n = 300
    group = rng.integers(0, 4, n).astype(float)
    a, b = rng.normal(size=n), rng.normal(size=n)
    y = 1.0 + 2.0 * a - b + np.array([0.0, 0.5, -1.0, 2.0])[group.astype(int)] + rng.normal(0, 0.5, n)
    x = np.column_stack([a, b, group])
    means = vorsk.fit_model("gaussian", x, y, [(2, "factor")])
    expected = np.array([y[group == g].mean() for g in range(4)])
    np.testing.assert_allclose(means.fitted_values, expected[group.astype(int)], rtol=1e-10)
    full = vorsk.fit_model("gaussian", x, y, [(0, "linear"), (1, "linear"), (2, "factor")])
    design = np.column_stack([np.ones(n), a, b] + [(group == g).astype(float) for g in (1, 2, 3)])
    ols = np.linalg.lstsq(design, y, rcond=None)[0]
    np.testing.assert_allclose(full.coefficients, ols, rtol=1e-9, atol=1e-12)
    # The joint Wald test of a factor has one degree of freedom per non-reference level.
    factor = full.terms[2]
    assert factor["ref_df"] == 3 and factor["p_value"] < 1e-10
    with pytest.raises(ValueError, match="not a level seen in fitting"):
        full.predict(np.array([[0.0, 0.0, 7.0]]))


@pytest.mark.parametrize(
    "columns, terms, match",
    [
        ("constant", [(0, "linear")], "constant"),
        ("one_level", [(0, "factor")], "one level"),
        ("copy", [(0, "linear"), (1, "linear")], "duplicates the intercept or an earlier"),
        ("dummy", [(2, "factor"), (3, "linear")], "duplicates the intercept or an earlier"),
        ("copy", [(0, "cc"), (0, "linear")], "linear trend"),
        ("copy", [(0, "linear"), (0, "linear")], "listed twice"),
    ],
)
def test_unidentifiable_terms_are_refused_by_name(columns, terms, match):
    rng = np.random.default_rng(5)
    n = 60
    u = rng.normal(size=n)
    g = rng.integers(0, 2, n).astype(float)
    x = {
        "constant": np.column_stack([np.full(n, 3.0), u]),
        "one_level": np.column_stack([np.full(n, 1.0), u]),
        "copy": np.column_stack([u, u]),
        "dummy": np.column_stack([u, u, g, (g == 1).astype(float)]),
    }[columns]
    with pytest.raises(ValueError, match=match):
        vorsk.fit_model("gaussian", x, rng.normal(size=n), terms)


@pytest.mark.parametrize(
    "family, kwargs, tol",
    [
        ("negbin", {}, 1e-9),
        ("tweedie", {}, 1e-9),
        ("tdist", {}, 1e-3),
        ("ocat", {"r": 4}, 1e-9),
        ("quantile", {"tau": 0.3}, 1e-9),
    ],
)
def test_other_families_with_one_term_reproduce_fit(family, kwargs, tol):
    rng = np.random.default_rng(31)
    n = 800
    x = rng.uniform(size=(n, 2))
    eta = 0.5 + np.sin(2 * np.pi * x[:, 0])
    y = {
        "negbin": lambda: rng.poisson(rng.gamma(3.0, np.exp(eta) / 3.0)).astype(float),
        "tweedie": lambda: rng.poisson(rng.gamma(3.0, np.exp(eta) / 3.0)).astype(float),
        "tdist": lambda: eta + 0.5 * rng.standard_t(6, n),
        "ocat": lambda: np.clip(np.round(eta + rng.logistic(size=n)), 1, 4),
        "quantile": lambda: eta + rng.normal(size=n),
    }[family]()
    single = vorsk.fit(family, x[:, :1], y, **kwargs)
    # fit keeps the automatic σ of a quantile fit; the general model calibrates it unless told.
    same_rule = {"elf_sigma": "auto"} if family == "quantile" else {}
    model = vorsk.fit_model(family, x, y, [(0, "cr")], **kwargs, **same_rule)
    np.testing.assert_allclose(model.coefficients, single.beta, rtol=tol, atol=tol)
    np.testing.assert_allclose(model.shape_params, single.shape_params, rtol=tol, atol=tol)
    assert model.family == family if family != "quantile" else model.family == "elf"
    two = vorsk.fit_model(family, x, y, [(0, "cr"), (1, "cr", 6)], **kwargs)
    assert len(two.rho) == 2 and two.coefficients.size == 15


def test_negative_binomial_recovers_theta_effects_and_rate():
    rng = np.random.default_rng(77)
    n = 6000
    a, b = rng.uniform(size=n), rng.uniform(size=n)
    plan = rng.integers(0, 3, n).astype(float)
    exposure = rng.uniform(0.5, 5.0, n)
    plan_effect = np.array([0.0, 0.4, -0.3])
    log_rate = 0.2 + np.sin(2 * np.pi * a) + 0.8 * (b - 0.5) ** 2 + plan_effect[plan.astype(int)]
    theta = 2.0
    y = rng.poisson(rng.gamma(theta, exposure * np.exp(log_rate) / theta)).astype(float)
    x = np.column_stack([a, b, plan])
    m = vorsk.fit_model("negbin", x, y, [(0, "cr"), (1, "cr"), (2, "factor")], offset=np.log(exposure))
    assert m.converged
    assert np.exp(m.shape_params[0]) == pytest.approx(theta, rel=0.1)
    first, last = m.terms[2]["coefficients"]
    se = np.sqrt(np.diag(m.vcov()))[first:last]
    np.testing.assert_array_less(np.abs(m.coefficients[first:last] - plan_effect[1:]), 3 * se)
    grid = np.column_stack([np.linspace(0.05, 0.95, 19), np.full(19, 0.5), np.zeros(19)])
    truth = 0.2 + np.sin(2 * np.pi * grid[:, 0])
    assert np.sqrt(np.mean((m.predict(grid, offset=np.zeros(19)) - truth) ** 2)) < 0.08


@pytest.mark.parametrize("family", ["poisson", "negbin"])
def test_threads_give_the_same_bits(family, four_columns):
    x, eta, rng = four_columns
    y = rng.poisson(np.exp(0.5 + eta)).astype(float)
    terms = [(0, "cr"), (1, "cr", 6), ((2, 3), "te", (4, 4))]
    one = vorsk.fit_model(family, x, y, terms, n_jobs=1)
    for jobs in (2, 3):
        many = vorsk.fit_model(family, x, y, terms, n_jobs=jobs)
        assert many.coefficients.tobytes() == one.coefficients.tobytes()
        assert many.rho.tobytes() == one.rho.tobytes()
        assert many.vcov().tobytes() == one.vcov().tobytes()
        assert many.shape_params.tobytes() == one.shape_params.tobytes()


def test_weighted_quantile_fit_equals_the_fit_of_replicated_rows():
    rng = np.random.default_rng(17)
    n = 700
    x = rng.uniform(size=(n, 1))
    y = np.sin(2 * np.pi * x[:, 0]) + rng.standard_t(4, n) * (0.3 + 0.3 * x[:, 0])
    w = rng.integers(1, 4, n)
    weighted = vorsk.fit_model("quantile", x, y, [(0, "cr")], weights=w.astype(float), tau=0.8)
    replicated = vorsk.fit_model("quantile", np.repeat(x, w, axis=0), np.repeat(y, w), [(0, "cr")], tau=0.8)
    # The centring differs (it sums over the rows), so the curves are compared, not β.
    grid = np.linspace(0.02, 0.98, 25).reshape(-1, 1)
    np.testing.assert_allclose(weighted.predict(grid), replicated.predict(grid), rtol=1e-4, atol=1e-5)
    assert weighted.scale == pytest.approx(replicated.scale, rel=1e-12)
    # A quantile of y + offset with that offset known is the quantile of y.
    o = rng.normal(size=n)
    shifted = vorsk.fit_model("quantile", x, y + o, [(0, "cr")], offset=o, tau=0.8)
    plain = vorsk.fit_model("quantile", x, y, [(0, "cr")], tau=0.8)
    np.testing.assert_allclose(shifted.coefficients, plain.coefficients, rtol=1e-5, atol=1e-6)


def test_weighted_tweedie_reads_weights_as_dispersions():
    # y_i is the mean of w_i Tweedie(μ_i, φ) draws, so it is Tweedie(μ_i, φ/w_i): the
    # weighted likelihood recovers φ and p.
    rng = np.random.default_rng(5)
    n, phi, power = 1500, 2.0, 1.5
    x = rng.uniform(size=(n, 1))
    mu = np.exp(0.5 + np.sin(2 * np.pi * x[:, 0]))
    w = rng.choice([1, 4, 16], n)
    counts = rng.poisson(np.repeat(mu ** (2 - power) / (phi * (2 - power)), w))
    draws = rng.gamma(np.maximum(counts, 1) * (2 - power) / (power - 1), phi * (power - 1) * np.repeat(mu, w) ** (power - 1))
    y = np.add.reduceat(np.where(counts > 0, draws, 0.0), np.r_[0, np.cumsum(w)[:-1]]) / w
    m = vorsk.fit_model("tweedie", x, y, [(0, "cr")], weights=w.astype(float))
    assert m.converged
    assert m.scale == pytest.approx(phi, rel=0.06)
    assert 1 + 1 / (1 + np.exp(-m.shape_params[1])) == pytest.approx(power, abs=0.04)


@pytest.mark.parametrize("family, tol", [("negbin", 1e-6), ("tdist", 1e-3)])
def test_integer_weights_count_rows_in_the_shape_likelihood(family, tol):
    rng = np.random.default_rng(3)
    n = 800
    x = rng.uniform(size=(n, 2))
    eta = np.sin(2 * np.pi * x[:, 0]) + x[:, 1]
    if family == "negbin":
        y = rng.negative_binomial(2, 2 / (2 + np.exp(eta))).astype(float)
    else:
        y = eta + 0.5 * rng.standard_t(5, n)
    w = rng.integers(1, 4, n)
    terms = [(0, "cr"), (1, "linear")]
    weighted = vorsk.fit_model(family, x, y, terms, weights=w.astype(float))
    replicated = vorsk.fit_model(family, np.repeat(x, w, axis=0), np.repeat(y, w), terms)
    np.testing.assert_allclose(weighted.shape_params, replicated.shape_params, rtol=tol)
    grid = rng.uniform(size=(20, 2))
    np.testing.assert_allclose(weighted.predict(grid), replicated.predict(grid), atol=tol)
    assert weighted.statistics["log_likelihood"] == pytest.approx(replicated.statistics["log_likelihood"], rel=tol)


@pytest.mark.parametrize(
    "terms",
    [
        [(0, "cr", 10)],
        [(0, "cr_stable", 10)],
        [(1, "cc", 8)],
        [(1, "ps", 12)],
        [((2, 3), "te", (5, 4))],
        [(2, "cr", 6), (3, "ps", 6), ((2, 3), "ti", (5, 4))],
        [(0, "cr", 10), (1, "cr_stable", 8), ((2, 3), "te", (5, 4)), (4, "re")],
    ],
    ids=["cr", "cr_stable", "cc", "ps", "te", "ti", "several"],
)
def test_prediction_at_the_training_rows_is_the_fitted_linear_predictor(terms):
    # The design is built by the very products the predictor repeats, so the model
    # matrix rebuilt at the training rows, and every prediction there, has the fit's bits.
    # More rows than one block of the row-wise products, so the blocks are exercised.
    rng = np.random.default_rng(4)
    n = 20_011
    x = rng.uniform(0.0, 1.0, (n, 5))
    x[:, 4] = rng.integers(0, 20, n)
    y = rng.poisson(np.exp(np.sin(2 * np.pi * x[:, 0]) + x[:, 1])).astype(float)
    model = vorsk.fit_model("poisson", x, y, terms)
    assert np.array_equal(model.predict(x), model.linear_predictor)


def test_a_missing_value_in_a_column_no_term_reads_is_ignored():
    rng = np.random.default_rng(2)
    x = rng.uniform(size=(60, 2))
    x[7, 1] = np.nan
    y = np.sin(6 * x[:, 0]) + rng.normal(0.0, 0.3, 60)
    model = vorsk.fit_model("gaussian", x, y, [(0, "cr", 5)])
    assert np.isfinite(model.coefficients).all()

