"""Smooths by a variable: one curve per level of a factor, varying coefficients, and
smoothing parameters shared by id."""

import numpy as np
import pandas as pd
import pytest

import vorsk

M = 120  # rows per level, each level at the same x values so that the knots agree
X = np.tile(np.linspace(0.0, 1.0, M), 3)
G = np.repeat(["a", "b", "c"], M)
CURVES = {"a": lambda x: np.sin(6 * x), "b": lambda x: x**2, "c": lambda x: np.cos(3 * x)}


def level_frame(seed: int = 1) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    truth = np.select([G == g for g in "abc"], [CURVES[g](X) for g in "abc"]) + (G == "b")
    return pd.DataFrame({"x": X, "g": pd.Categorical(G), "y": truth + 0.2 * rng.standard_normal(X.size)})


def term_curve(model, label, rows):
    """The term's contribution at the given rows: its block of the lp-matrix times its coefficients."""
    info = model.term(label)
    first, last = model.fitted.terms[info.index]["coefficients"]
    block = model.fitted.evaluate_lpmatrix(model._design(rows)[0])[:, first:last]
    return block @ model.coefficients[first:last]


@pytest.mark.parametrize("bs", ["cr", "cr_stable", "ps"])
def test_each_level_curve_is_the_fit_of_that_levels_rows_alone(bs):
    # Gaussian with the factor in the model: the penalised least squares splits by level,
    # so at the same λ each level's curve is the fit of its rows alone.
    df = level_frame()
    model = vorsk.gam(f"y ~ g + s(x, by=g, bs='{bs}')", df)
    assert [t.label for t in model.terms] == ["g", "s(x):g[a]", "s(x):g[b]", "s(x):g[c]"]
    for level in "abc":
        info = model.term(f"s(x):g[{level}]")
        assert (info.by, info.by_level) == ("g", level)
        rows = df[df.g == level].reset_index(drop=True)
        alone = vorsk.gam(f"y ~ s(x, bs='{bs}')", rows, sp=[model.fitted.terms[info.index]["sp"][0]])
        np.testing.assert_allclose(term_curve(model, info.label, rows), term_curve(alone, "s(x)", rows),
                                   rtol=0, atol=1e-8)


def test_cc_and_te_by_a_factor_fit_each_level():
    df = level_frame()
    rng = np.random.default_rng(3)
    df["w"] = rng.uniform(size=len(df))
    model = vorsk.gam("y ~ g + cc(x, by=g) + s(w, by=g, k=4) + te(x, w, by=g, k=(4, 4))", df)
    assert [t.label for t in model.terms][1:4] == ["cc(x):g[a]", "cc(x):g[b]", "cc(x):g[c]"]
    assert model.converged
    # Each te level term loses the main effect of w within its level, which that level's
    # curve of w holds: 4·4 − 1 centred columns less the 3 of w's centred margin.
    widths = [np.subtract(*model.fitted.terms[i]["coefficients"][::-1]) for i in range(7, 10)]
    assert [t.label for t in model.terms][7:] == ["te(x,w):g[a]", "te(x,w):g[b]", "te(x,w):g[c]"]
    assert widths == [12, 12, 12]
    assert np.sqrt(np.mean((model.fitted_values - df.y) ** 2)) < 0.25


def test_a_numeric_by_variable_recovers_a_varying_coefficient():
    # y = z·(1 + sin 4x): the coefficient includes a constant, which an uncentred term keeps.
    rng = np.random.default_rng(5)
    n = 1500
    x, z = rng.uniform(size=n), rng.uniform(0.5, 2.0, n)
    df = pd.DataFrame({"x": x, "z": z, "y": z * (1 + np.sin(4 * x)) + 0.1 * rng.standard_normal(n)})
    model = vorsk.gam("y ~ s(x, by=z)", df)
    grid = np.linspace(0.05, 0.95, 50)
    pe = model.partial_effect("s(x):z", pd.DataFrame({"x": grid}))  # at z = 1: the coefficient itself
    assert np.abs(pe.effect + model.coefficients[0] - (1 + np.sin(4 * grid))).max() < 0.1
    first, last = model.fitted.terms[0]["coefficients"]
    assert last - first == 10  # k columns: no sum-to-zero constraint
    twice = model.partial_effect("s(x):z", pd.DataFrame({"x": grid, "z": np.full(50, 2.0)}))
    np.testing.assert_allclose(twice.effect, 2 * pe.effect, rtol=1e-12)


def test_an_id_shares_one_smoothing_parameter():
    df = level_frame()
    shared = vorsk.gam("y ~ g + s(x, by=g, id='curves')", df)
    assert len(shared.sp) == 1
    assert [shared.fitted.terms[i]["penalties"] for i in range(1, 4)] == [[0], [0], [0]]
    # The summed penalty under one λ is the three penalties each under that λ.
    lam = float(shared.sp[0])
    fixed = vorsk.gam("y ~ g + s(x, by=g)", df, sp=[lam] * 3)
    np.testing.assert_allclose(shared.fitted_values, fixed.fitted_values, rtol=0, atol=1e-10)


def test_fast_discrete_chunked_and_saved_fits_of_by_terms_agree(tmp_path):
    df = level_frame()
    df["z"] = np.random.default_rng(7).uniform(0.5, 2, len(df))
    df["v"] = np.random.default_rng(8).uniform(size=len(df))
    formula = "y ~ g + s(x, by=g, k=6) + ps(v, by=z, k=6)".replace("ps(v", "s(v, bs='ps'")
    fast = vorsk.gam(formula, df, method="fast", progress=False)
    # x and v have at most 120 and 360 distinct values: the discretised fit rounds none.
    discrete = vorsk.gam(formula, df, method="fast", discrete=True, progress=False)
    np.testing.assert_allclose(discrete.fitted_values, fast.fitted_values, rtol=0, atol=1e-8)
    chunked = vorsk.gam(formula, lambda: (df.iloc[i:i + 97] for i in range(0, len(df), 97)), method="fast",
                        progress=False)
    np.testing.assert_allclose(chunked.predict(df), fast.predict(df), rtol=0, atol=1e-8)
    exact = vorsk.gam(formula, df)
    loaded = vorsk.GamModel.from_bytes(exact.to_bytes())
    np.testing.assert_array_equal(loaded.predict(df), exact.predict(df))
    assert [(t.by, t.by_level) for t in loaded.terms] == [(t.by, t.by_level) for t in exact.terms]


def subject_frame(seed: int = 3, subjects: int = 12, rows: int = 40) -> tuple[pd.DataFrame, np.ndarray]:
    """A population curve plus a random wiggly curve per subject."""
    rng = np.random.default_rng(seed)
    g = np.repeat([f"s{i:02d}" for i in range(subjects)], rows)
    x = rng.uniform(size=g.size)
    truth = np.sin(2 * np.pi * x)
    for label in np.unique(g):
        r = g == label
        truth[r] += 0.4 * rng.normal() + 0.3 * rng.normal() * (x[r] - 0.5) + 0.2 * np.sin(3 * x[r] + rng.uniform(0, 6))
    df = pd.DataFrame({"x": x, "g": pd.Categorical(g), "y": truth + 0.1 * rng.standard_normal(g.size)})
    return df, truth


def test_fs_curves_are_random_curves_that_shrink_to_the_population_curve():
    df, truth = subject_frame()
    formula = "y ~ s(x) + s(x, g, bs='fs', k=6)"
    model = vorsk.gam(formula, df)
    assert [t.kind for t in model.terms[1:]] == ["fs"] * 12 and model.terms[1].by_level == "s00"
    assert len(model.sp) == 4  # s(x), then the fs curves' wiggliness, constant and slope, shared by all levels
    population = vorsk.gam("y ~ s(x)", df)
    rmse = lambda m: np.sqrt(np.mean((m.fitted_values - truth) ** 2))  # noqa: E731
    assert rmse(model) < 0.5 * rmse(population)

    def largest_curve(sp):
        fixed = vorsk.gam(formula, df, sp=[model.sp[0], sp, sp, sp])
        return max(np.abs(fixed.partial_effect(t.label).effect).max() for t in fixed.terms[1:])

    sizes = [largest_curve(sp) for sp in (1e-2, 1e1, 1e4, 1e8)]
    assert all(a > b for a, b in zip(sizes, sizes[1:])) and sizes[-1] < 1e-5
    # A subject not seen in fitting is predicted on the population curve, with a warning.
    new = pd.DataFrame({"x": [0.2, 0.7], "g": pd.Categorical(["new", "s01"])})
    with pytest.warns(UserWarning, match="1 row\\(s\\) have a random-effect level not seen"):
        got = model.predict(new)
    at_population = model.coefficients[0] + model.partial_effect("s(x)", pd.DataFrame({"x": [0.2]})).effect[0]
    assert got[0] == pytest.approx(at_population, abs=1e-12)
    loaded = vorsk.GamModel.from_bytes(model.to_bytes())
    np.testing.assert_array_equal(loaded.predict(df), model.predict(df))
    fast = vorsk.gam(formula, df, method="fast", progress=False)
    chunked = vorsk.gam(formula, lambda: (df.iloc[i:i + 101] for i in range(0, len(df), 101)), method="fast",
                        progress=False)
    np.testing.assert_allclose(chunked.predict(df), fast.predict(df), rtol=0, atol=1e-8)


@pytest.mark.parametrize("formula, match", [
    ("y ~ s(x, v, bs='fs')", "second column of an fs smooth must be categorical"),
    ("y ~ s(x, bs='fs')", "s\\(x, g, bs='fs'\\) takes a column and a factor"),
    ("y ~ s(x, v, bs='cr_stable')", "bs='cr_stable' is a spline of one column"),
    ("y ~ s(x, g, bs='fs', by=v)", "an fs smooth takes no by-variable"),
    ("y ~ s(x, by=q)", "by-variable 'q' is not a column"),
    ("y ~ s(x, by=1)", "by of s\\(\\) must be a column name"),
    ("y ~ ti(x, v, by=g)", "unknown argument 'by' of ti"),
    ("y ~ z + s(x, by=z)", "term z holds the slope .* varying-coefficient term s\\(x\\):z"),
    ("y ~ s(x) + g + s(x, by=g)", "in term 's\\(x\\)'.*level curves of 's\\(x\\):g'"),
    ("y ~ te(x, v) + g + s(x, by=g)", "in term 'te\\(x, v\\)'.*level curves of 's\\(x\\):g'.*ti\\(\\)"),
    ("y ~ s(x, by=z) + te(x, v, by=z)", "both hold the by-variable"),
    ("y ~ s(x, id=1) + s(v, bs='ps', id=1)", "share id '1' but differ"),
])
def test_bad_by_terms_are_refused_naming_the_term(formula, match):
    df = level_frame()
    df["z"] = np.linspace(0.5, 2, len(df))
    df["v"] = np.random.default_rng(2).uniform(size=len(df))
    with pytest.raises(ValueError, match=match):
        vorsk.gam(formula, df)


def test_overlaps_are_refused_for_data_in_chunks_too():
    df = level_frame()
    with pytest.raises(ValueError, match="in term 's\\(x\\)'.*level curves of 's\\(x\\):g'"):
        vorsk.gam("y ~ s(x) + g + s(x, by=g)", lambda: iter([df]), method="fast", progress=False)
    # A level of one row, which the chunks' set-up sums count.
    with pytest.raises(ValueError, match="s\\(x\\):g\\[c\\]: level 2 of its by column 0 has 1 row"):
        vorsk.gam("y ~ g + s(x, by=g)", lambda: iter([df.iloc[: 2 * M + 1]]), method="fast", progress=False)


def test_a_by_variable_with_a_missing_value_or_a_level_of_one_row_is_refused():
    df = level_frame()
    df["z"] = 1.0 + df.x
    df.loc[5, "z"] = np.nan
    with pytest.raises(ValueError, match="at row 5 as the by-variable of term 's\\(x, by=z\\)'"):
        vorsk.gam("y ~ s(x, by=z)", df)
    one = df.iloc[: 2 * M + 1]
    with pytest.raises(ValueError, match="level 'c' of by-variable 'g' has 1 row"):
        vorsk.gam("y ~ g + s(x, by=g)", one)
    with pytest.raises(ValueError, match="a re term takes no by-variable"):
        vorsk.fit_model("gaussian", np.column_stack([X, X]), X, [{"kind": "re", "cols": [0], "by": 1}])
