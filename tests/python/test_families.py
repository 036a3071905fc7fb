"""The family table the core exports, and the parts of the package that read it."""

from __future__ import annotations

import math

import numpy as np
import pytest

import vorsk
from vorsk._families import all_families, family_info, shape_values


def test_every_name_in_the_table_is_a_family_of_the_general_model():
    x = np.linspace(0.0, 1.0, 20)[:, None]
    y = np.ones(20)
    names = [name for info in all_families() for name in info.names]
    assert len(names) == len(set(names))
    for name in names:
        # n_jobs is checked right after the family and its options, so only a name the
        # core does not know fails before it.
        with pytest.raises(ValueError, match="n_jobs must be"):
            vorsk.fit_model(name, x, y, [(0, "cr")], n_jobs=0)
    with pytest.raises(ValueError, match="unknown family"):
        vorsk.fit_model("poison", x, y, [(0, "cr")])


@pytest.mark.parametrize(
    "family, coords, expected",
    [
        ("negbin", [0.7], {"theta": math.exp(0.7)}),
        ("scat", [0.3, -1.2], {"nu": 2.0 + math.exp(-1.2), "sigma2": math.exp(0.3)}),
        # p = 1 + logistic(s₁) within [1.05, 1.95]; φ = e^{s₀} at least 1e-6.
        ("tweedie", [0.2, 0.4], {"p": 1.0 + 1.0 / (1.0 + math.exp(-0.4)), "phi": math.exp(0.2)}),
        ("tw", [-20.0, 30.0], {"p": 1.95, "phi": 1e-6}),
        ("tweedie", [0.0, -30.0], {"p": 1.05, "phi": 1.0}),
        ("ocat", [0.1, -0.5], {"cutpoints": [-1.0, -1.0 + math.exp(0.1), -1.0 + math.exp(0.1) + math.exp(-0.5)]}),
        ("poisson", [], {}),
        ("negbin", [0.1, 0.2], {}),  # coordinates of another length report nothing
    ],
)
def test_shape_values_follow_each_familys_transform(family, coords, expected):
    got = shape_values(family, np.array(coords))
    assert got.keys() == expected.keys()
    for name, value in expected.items():
        np.testing.assert_allclose(got[name], value, rtol=1e-15, atol=0)


def test_the_shape_of_a_fitted_model_is_reported_by_its_table_names():
    rng = np.random.default_rng(4)
    x = rng.uniform(size=(400, 1))
    y = rng.negative_binomial(3.0, 3.0 / (3.0 + np.exp(1 + np.sin(6 * x[:, 0]))))
    m = vorsk.fit_model("nb", x, y.astype(float), [(0, "cr")])
    assert shape_values("nb", m.shape_params) == {"theta": pytest.approx(math.exp(m.shape_params[0]), rel=1e-15)}
    assert family_info("nb").shape_names == ("theta",)


@pytest.mark.parametrize(
    "name, route, link, response, scale",
    [
        ("binomial", "standard", "logit", "unit interval", False),
        ("quasipoisson", "standard", "log", "non-negative", True),
        ("inverse.gaussian", "standard", "log", "positive", True),
        ("tw", "shape", "log", "non-negative", False),
        ("ocat", "ordinal", "identity", "categories", False),
        ("quantile", "quantile", "identity", "finite", False),
    ],
)
def test_descriptors_agree_with_fitted_models(name, route, link, response, scale):
    info = family_info(name)
    assert (info.route, info.link, info.response, info.scale_estimated) == (route, link, response, scale)


def test_fitted_statistics_report_the_scale_the_table_states():
    rng = np.random.default_rng(5)
    x = rng.uniform(size=(300, 1))
    mu = np.exp(0.5 + np.sin(5 * x[:, 0]))
    for name, y in [("poisson", rng.poisson(mu)), ("quasipoisson", rng.poisson(mu)), ("gamma", rng.gamma(4.0, mu / 4.0))]:
        m = vorsk.fit_model(name, x, y.astype(float), [(0, "cr")])
        assert m.statistics["scale_estimated"] == family_info(name).scale_estimated
        assert m.link == family_info(name).link
