"""Thin-plate regression splines: isotropy, the polynomials the penalty leaves alone, the
sample of knots, and the fits from chunks and from a saved frame."""

import numpy as np
import pandas as pd
import pytest

import vorsk


def surface_frame(n: int = 600, seed: int = 2) -> tuple[pd.DataFrame, np.ndarray]:
    rng = np.random.default_rng(seed)
    a, b = rng.uniform(-1, 1, n), rng.uniform(-1, 1, n)
    truth = np.exp(-2 * (a**2 + b**2)) + 0.5 * a
    return pd.DataFrame({"a": a, "b": b, "y": truth + 0.1 * rng.standard_normal(n)}), truth


def test_a_surface_is_the_same_after_rotating_its_coordinates():
    df, truth = surface_frame()
    model = vorsk.gam("y ~ s(a, b, k=30)", df)
    assert model.terms[0].kind == "tp"
    assert np.sqrt(np.mean((model.fitted_values - truth) ** 2)) < 0.03
    turn = 0.7
    rotated = df.assign(a=np.cos(turn) * df.a - np.sin(turn) * df.b, b=np.sin(turn) * df.a + np.cos(turn) * df.b)
    again = vorsk.gam("y ~ s(a, b, k=30)", rotated)
    # The same function space and penalty: equal up to the tolerance of the search for λ.
    np.testing.assert_allclose(again.fitted_values, model.fitted_values, rtol=0, atol=1e-5)


@pytest.mark.parametrize("formula, columns", [("y ~ s(a, bs='tp')", ["a"]), ("y ~ s(a, b, k=20)", ["a", "b"])])
def test_a_large_smoothing_parameter_leaves_the_least_squares_polynomial(formula, columns):
    # The penalty vanishes on 1, a (and b): the limit is the least-squares line or plane.
    df, _ = surface_frame()
    model = vorsk.gam(formula, df, sp=[1e8])
    design = np.column_stack([np.ones(len(df)), df[columns].to_numpy()])
    line = design @ np.linalg.lstsq(design, df.y.to_numpy(), rcond=None)[0]
    np.testing.assert_allclose(model.fitted_values, line, rtol=0, atol=1e-3)
    assert model.edf_total < len(columns) + 1 + 0.01


def test_knots_are_a_sample_of_the_points_the_same_from_chunks(tmp_path):
    # 3000 distinct points: the knots are the 2000 with the smallest seeded hashes, in any
    # chunking of the rows, and the rows in memory and in chunks give the same fit.
    df, _ = surface_frame(n=3000, seed=5)
    formula = "y ~ s(a, b, k=25)"
    memory = vorsk.gam(formula, df, method="fast", progress=False)
    chunked = vorsk.gam(formula, lambda: (df.iloc[i:i + 701] for i in range(0, len(df), 701)), method="fast",
                        progress=False)
    np.testing.assert_allclose(chunked.predict(df), memory.predict(df), rtol=0, atol=1e-9)
    exact = vorsk.gam(formula, df)
    loaded = vorsk.GamModel.from_bytes(exact.to_bytes())
    np.testing.assert_array_equal(loaded.predict(df), exact.predict(df))
    np.testing.assert_allclose(exact.fitted_values, memory.fitted_values, rtol=0, atol=1e-6)


def test_three_coordinates_and_their_discretised_fit():
    df, _ = surface_frame()
    df["c"] = np.random.default_rng(9).uniform(size=len(df))
    model = vorsk.gam("y ~ s(a, b, c, k=20)", df)
    assert model.partial_effect("s(a,b,c)").effect.shape == (1000,)  # 10 points per axis
    # Each coordinate rounded to 10 values (1000 ** (1/3)): a coarse grid, but a fit.
    rounded = vorsk.gam("y ~ s(a, b, c, k=20)", df, method="fast", discrete=True, progress=False)
    assert rounded.converged and rounded.fitted.discrete_values == 1000
    with pytest.raises(ValueError, match="function of three variables"):
        pytest.importorskip("matplotlib")
        vorsk.plot_effects(model, terms=["s(a,b,c)"])


@pytest.mark.parametrize("formula, rows, match", [
    ("y ~ s(a, b, k=30)", 20, "term s\\(a,b\\): a tp basis of dimension k=30 needs at least k distinct points; the "
     "data have 20"),
    ("y ~ s(a, b, k=3)", 100, "needs k > 3"),
    ("y ~ s(a, b, bs='ps')", 100, "bs='ps' is a spline of one column"),
])
def test_bad_tp_terms_are_refused_naming_the_term(formula, rows, match):
    df, _ = surface_frame()
    with pytest.raises(ValueError, match=match):
        vorsk.gam(formula, df.iloc[:rows])
