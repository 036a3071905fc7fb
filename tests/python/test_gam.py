"""vorsk.gam: formulas over named data, checked against the index-based fit_model."""

import math
import pickle
import sys

from statistics import NormalDist

import numpy as np
import pytest

import vorsk
from vorsk.formula import FormulaError

FORMULA = (
    "y ~ s(age, k=8) + te(lat, lon, k=(4, 4)) + cc(month, k=6, start=0, period=12) + re(site) "
    "+ plan + income + flag + offset(log(exposure))"
)
SITES = ["north", "east", "south", "west", "centre"]


def make_data(n=400, seed=3):
    """Poisson counts with exposure; month is int64, flag bool, site and plan strings."""
    rng = np.random.default_rng(seed)
    d = {
        "age": rng.uniform(20, 70, n),
        "lat": rng.uniform(size=n),
        "lon": rng.uniform(size=n),
        "month": rng.integers(0, 12, n),
        "site": rng.choice(SITES, n),
        "plan": rng.choice(["B", "A", "C"], n),
        "income": rng.normal(size=n),
        "flag": rng.uniform(size=n) < 0.4,
        "exposure": rng.uniform(0.5, 3.0, n),
    }
    eta = (
        np.sin(d["age"] / 8)
        + d["lat"] * d["lon"]
        + 0.5 * np.cos(2 * np.pi * d["month"] / 12)
        + np.where(d["plan"] == "B", 0.4, 0.0)
        + 0.2 * d["income"]
        - 0.3 * d["flag"]
        + np.log(d["exposure"])
    )
    d["y"] = rng.poisson(np.exp(eta))
    return d


@pytest.fixture(scope="module")
def data():
    return make_data()


@pytest.fixture(scope="module")
def model(data):
    return vorsk.gam(FORMULA, data, family="poisson")


def index_based(d):
    """The same model written by hand against the core: codes, column order, terms."""
    site = np.searchsorted(sorted(SITES), d["site"]).astype(float)
    plan = np.searchsorted(["A", "B", "C"], d["plan"]).astype(float)
    x = np.column_stack(
        [d["age"], d["lat"], d["lon"], d["month"], site, plan, d["income"], d["flag"]]
    ).astype(np.float64)
    terms = [
        {"kind": "cr", "cols": [0], "k": 8},
        {"kind": "te", "cols": [1, 2], "k": (4, 4)},
        {"kind": "cc", "cols": [3], "k": 6, "start": 0.0, "period": 12.0},
        (4, "re"),
        (5, "factor"),
        (6, "linear"),
        (7, "linear"),
    ]
    fitted = vorsk.fit_model("poisson", x, d["y"], terms, offset=np.log(d["exposure"]))
    return fitted, x


def test_names_give_the_bits_of_the_index_based_model(model, data):
    fitted, x = index_based(data)
    assert np.array_equal(model.coefficients, fitted.coefficients)
    assert np.array_equal(model.sp, fitted.sp)
    assert np.array_equal(model.x_train, x)
    assert model.columns == ["age", "lat", "lon", "month", "site", "plan", "income", "flag"]
    assert model.levels == {"site": sorted(SITES), "plan": ["A", "B", "C"]}
    assert [(t.label, t.kind, t.variables) for t in model.terms] == [
        ("s(age)", "cr", ("age",)),
        ("te(lat,lon)", "te", ("lat", "lon")),
        ("cc(month)", "cc", ("month",)),
        ("re(site)", "re", ("site",)),
        ("plan", "factor", ("plan",)),
        ("income", "linear", ("income",)),
        ("flag", "linear", ("flag",)),
    ]
    assert [model.fitted.terms[t.index]["name"] for t in model.terms] == [t.label for t in model.terms]
    new = make_data(n=50, seed=11)
    new_x = index_based(new)[1]
    offset = np.log(new["exposure"])
    assert np.array_equal(model.predict(new), fitted.predict_response(new_x, offset))
    assert np.array_equal(model.predict(new, scale="link"), fitted.predict(new_x, offset))
    for ours, theirs in zip(model.predict_ci(new, level=0.9), fitted.predict_ci(new_x, 0.9, "response", offset)):
        assert np.array_equal(ours, theirs)


def _pandas(d):
    pd = pytest.importorskip("pandas")
    return pd.DataFrame(d)


def _pandas_categorical(d):
    # Declared categories in sorted order code the same as sorted strings; an unused
    # category must not shift the codes.
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(d)
    frame["plan"] = pd.Categorical(d["plan"], categories=["A", "B", "C", "unused"])
    frame["site"] = frame["site"].astype("string")
    frame["month"] = frame["month"].astype("Int64")
    return frame


def _polars(d):
    pl = pytest.importorskip("polars")
    return pl.DataFrame(d)


def _polars_categorical(d):
    pl = pytest.importorskip("polars")
    return pl.DataFrame(d).with_columns(pl.col("site").cast(pl.Categorical), pl.col("plan").cast(pl.Enum(["A", "B", "C"])))


def _lists(d):
    return {k: list(v) for k, v in d.items()}


@pytest.mark.parametrize("convert", [_pandas, _pandas_categorical, _polars, _polars_categorical, _lists])
def test_every_kind_of_frame_gives_the_same_bits(model, data, convert):
    frame = convert(data)
    again = vorsk.gam(FORMULA, frame, family="poisson")
    assert np.array_equal(again.coefficients, model.coefficients)
    assert again.levels == model.levels
    assert np.array_equal(again.predict(frame), model.predict(data))


def _set(column, row, value):
    def change(d):
        d = dict(d)
        values = np.array(d[column])
        if isinstance(value, str) or value is None or values.dtype.kind == "U":
            values = values.astype(object)
        elif isinstance(value, float):
            values = values.astype(float)
        values[row] = value
        d[column] = values
        return d

    return change


def _drop(column):
    return lambda d: {k: v for k, v in d.items() if k != column}


@pytest.mark.parametrize(
    "formula, change, error, fragments",
    [
        ("y ~ s(agee) + plan", None, FormulaError, ["in term 's(agee)'", "column 'agee' is not in data", "columns: age"]),
        ("y ~ s(age) + te(lat, lonn)", None, FormulaError, ["in term 'te(lat, lonn)'", "'lonn'"]),
        ("y ~ s(age, kk=3)", None, FormulaError, ["in term 's(age, kk=3)'", "unknown argument 'kk'"]),
        ("yy ~ s(age)", None, FormulaError, ["column 'yy' is not in data"]),
        ("y ~ s(age)", _set("age", 3, np.nan), ValueError, ["column 'age'", "row 3"]),
        ("y ~ s(age)", _set("age", 5, np.inf), ValueError, ["column 'age'", "row 5"]),
        ("y ~ s(age) + plan", _set("plan", 2, None), ValueError, ["column 'plan'", "row 2"]),
        ("y ~ s(age) + re(site)", _set("site", 7, float("nan")), ValueError, ["column 'site'", "row 7"]),
        ("y ~ s(plan)", None, TypeError, ["column 'plan' is categorical", "s(plan)"]),
        ("y ~ te(age, site)", None, TypeError, ["column 'site'"]),
        ("y ~ s(age) + C(age)", None, FormulaError, ["column 'age' is used as categorical here but as numeric"]),
        ("y ~ s(age) + offset(log(expo))", None, ValueError, ["offset column 'expo' is not in data"]),
        ("y ~ s(age) + offset(log(income))", None, ValueError, ["offset log(income) is not finite"]),
        ("plan ~ s(age)", None, TypeError, ["response 'plan' is a categorical column"]),
        ("y ~ s(age)", _drop("y"), FormulaError, ["column 'y' is not in data"]),
    ],
)
def test_fitting_errors_name_what_is_wrong(data, formula, change, error, fragments):
    d = change(data) if change else data
    with pytest.raises(error) as info:
        vorsk.gam(formula, d, family="poisson")
    for fragment in fragments:
        assert fragment in str(info.value)


@pytest.mark.parametrize(
    "change, error, fragments",
    [
        (_drop("age"), ValueError, ["column 'age' is missing from new_data"]),
        (_drop("exposure"), ValueError, ["offset column 'exposure'", "missing"]),
        (_set("plan", 4, "Z"), ValueError, ["column 'plan'", "'Z'", "row 4", "levels: A, B, C"]),
        (_set("income", 1, np.nan), ValueError, ["column 'income'", "row 1"]),
        (_set("site", 0, 3.5), TypeError, ["column 'site' mixes text and numbers", "row 0"]),
    ],
)
def test_prediction_errors_name_the_column(model, change, error, fragments):
    new = change(make_data(n=10, seed=5))
    with pytest.raises(error) as info:
        model.predict(new)
    for fragment in fragments:
        assert fragment in str(info.value)


def test_extra_columns_are_ignored_and_an_unseen_site_is_predicted_at_the_population_level(model):
    new = make_data(n=6, seed=8)
    base = model.predict(new, scale="link")
    new["unrelated"] = np.array(["x"] * 6)
    assert np.array_equal(model.predict(new, scale="link"), base)
    new["site"] = np.array(["mars"] + list(new["site"][1:]))
    with pytest.warns(UserWarning, match="random-effect level not seen") as caught:
        unseen = model.predict(new, scale="link")
    assert caught[0].filename == __file__  # the warning names the caller's line
    first, _ = model.fitted.terms[model.term("re(site)").index]["coefficients"]
    site_effect = model.coefficients[first + model.levels["site"].index(make_data(n=6, seed=8)["site"][0])]
    assert unseen[0] == pytest.approx(base[0] - site_effect, abs=1e-12)
    assert np.array_equal(unseen[1:], base[1:])


def test_trials_equal_proportions_with_weights():
    rng = np.random.default_rng(12)
    n = 300
    x = rng.uniform(size=n)
    trials = rng.integers(0, 8, n)
    trials[:3] = 0  # kept, with weight 0
    successes = rng.binomial(trials, 1 / (1 + np.exp(-np.sin(2 * np.pi * x))))
    by_count = vorsk.gam("s ~ s(x)", {"s": successes, "n": trials, "x": x}, family="binomial", trials="n")
    proportion = np.where(trials > 0, successes / np.maximum(trials, 1), 0.0)
    by_share = vorsk.gam("p ~ s(x)", {"p": proportion, "w": trials, "x": x}, family="binomial", weights="w")
    assert by_count.fitted.n == n
    assert np.array_equal(by_count.coefficients, by_share.coefficients)
    assert np.array_equal(by_count.fitted.prior_weights, trials.astype(float))
    grid = {"x": np.linspace(0, 1, 7)}
    probability = by_count.predict(grid)
    assert np.array_equal(probability, by_share.predict(grid)) and np.all((probability > 0) & (probability < 1))
    too_many = successes.copy()
    too_many[9] = trials[9] + 1
    with pytest.raises(ValueError, match="at row 9"):
        vorsk.gam("s ~ s(x)", {"s": too_many, "n": trials, "x": x}, family="binomial", trials="n")


def test_partial_effect_is_the_terms_block_of_the_lp_matrix(model, data):
    effect = model.partial_effect("s( age )", level=0.9)
    assert effect.term == model.terms[0] and effect.effect.shape == (100,)
    assert effect.grid["age"][[0, -1]].tolist() == [data["age"].min(), data["age"].max()]
    # Independent arithmetic: other columns at arbitrary training rows, the block is the same.
    rows = model.x_train[np.arange(100) % 17].copy()
    rows[:, 0] = effect.grid["age"]
    first, last = model.fitted.terms[0]["coefficients"]
    block = model.fitted.evaluate_lpmatrix(rows)[:, first:last]
    cov = model.vcov()[first:last, first:last]
    assert np.allclose(effect.effect, block @ model.coefficients[first:last], rtol=0, atol=1e-12)
    assert np.allclose(effect.se, np.sqrt(np.diag(block @ cov @ block.T)), rtol=1e-10, atol=0)
    assert np.allclose(effect.upper - effect.effect, 1.6448536269514722 * effect.se)

    surface = model.partial_effect("te(lat,lon)")
    assert surface.effect.shape == (900,) and set(surface.grid) == {"lat", "lon"}
    assert np.array_equal(surface.grid["lat"][:30], np.full(30, surface.grid["lat"][0]))
    plan = model.partial_effect("plan")
    assert plan.grid["plan"].tolist() == ["A", "B", "C"] and (plan.effect[0], plan.se[0]) == (0.0, 0.0)
    first, last = model.fitted.terms[model.term("plan").index]["coefficients"]
    assert np.array_equal(plan.effect[1:], model.coefficients[first:last])
    frame = model.partial_effect("re(site)", new_data={"site": ["west", "east"]}).to_frame()
    assert list(frame.columns) == ["site", "effect", "se", "lower", "upper"] and len(frame) == 2


@pytest.mark.parametrize("as_frame", [False, True])
def test_predictions_of_terms_add_up_to_the_linear_predictor(model, as_frame, monkeypatch):
    monkeypatch.setattr(sys.modules["vorsk.gam"], "_TERM_ROWS", 7)
    new = make_data(n=30, seed=11)
    if as_frame:
        pd = pytest.importorskip("pandas")
        new = pd.DataFrame(new, index=np.arange(100, 130))
    parts = model.predict(new, type="terms")
    labels = [t.label for t in model.terms]
    assert parts.labels == tuple(labels) and parts.constant == model.coefficients[0]
    fit, se = (np.asarray(parts.fit), np.asarray(parts.se))
    assert fit.shape == se.shape == (30, len(labels))
    offset = np.log(np.asarray(new["exposure"]))
    assert np.allclose(fit.sum(axis=1) + parts.constant + offset, model.predict(new, scale="link"), rtol=0, atol=1e-12)
    # Each column is the term's own block of the lp-matrix, read in slices of 7 rows.
    for k, info in enumerate(model.terms):
        effect = model.partial_effect(info, new_data=new)
        assert np.allclose(fit[:, k], effect.effect, rtol=0, atol=1e-12), info.label
        assert np.allclose(se[:, k], effect.se, rtol=1e-12, atol=1e-15), info.label
    if as_frame:
        assert list(parts.fit.columns) == labels and parts.fit.index.equals(new.index)
        assert parts.se["s(age)"].equals(pd.Series(se[:, 0], index=new.index, name="s(age)"))
    with pytest.raises(ValueError, match="type must be 'terms' or None; got 'link'"):
        model.predict(new, type="link")


def test_several_offsets_are_added_together(tmp_path):
    d = make_data(n=300, seed=5)
    d["fleet"] = np.random.default_rng(2).uniform(1, 4, 300)
    d["both"] = np.log(d["exposure"]) + np.log(d["fleet"])
    two = vorsk.gam("y ~ s(age) + plan + offset(log(exposure)) + offset(log(fleet))", d, family="poisson")
    one = vorsk.gam("y ~ s(age) + plan + offset(both)", d, family="poisson")
    assert np.array_equal(two.coefficients, one.coefficients)
    assert [o.text for o in two.offsets] == ["log(exposure)", "log(fleet)"] and two.offset == two.offsets[0]
    new = make_data(n=9, seed=6)
    new["fleet"] = np.linspace(1, 3, 9)
    new["both"] = np.log(new["exposure"]) + np.log(new["fleet"])
    assert np.array_equal(two.predict(new), one.predict(new))
    path = tmp_path / "two.vorsk"
    two.save(path)
    loaded = vorsk.load(path)
    assert loaded.offsets == two.offsets and np.array_equal(loaded.predict(new), two.predict(new))
    # Readers that know one offset refuse the format of several rather than drop one.
    assert (two._meta["format"], one._meta["format"]) == (2, 1)
    del new["fleet"]
    with pytest.raises(ValueError, match=r"the offset column 'fleet' \(offset\(log\(fleet\)\)\) is missing"):
        two.predict(new)


@pytest.fixture(scope="module")
def surface():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(21)
    n = 1500
    a, b = rng.uniform(size=n), rng.uniform(size=n)
    y = np.sin(3 * a) + np.cos(2 * b) + 0.7 * np.sin(6 * a * b) + rng.normal(0, 0.3, n)
    return pd.DataFrame({"a": a, "b": b, "y": y})


def test_a_surface_beside_its_main_effects_loses_them_and_is_the_interaction(surface):
    # te(a, b) holds every function of a alone and of b alone, which s(a) and s(b) hold too:
    # the side constraints leave te the interaction, so the model is the one written with ti.
    with_ti = vorsk.gam("y ~ s(a) + s(b) + ti(a, b)", surface)
    for formula in ("y ~ s(a) + s(b) + te(a, b)", "y ~ te(a, b) + s(b) + s(a)"):
        with_te = vorsk.gam(formula, surface)
        assert with_te.fitted.converged
        te = next(t for t in with_te.terms if t.kind == "te")
        assert with_te.fitted.terms[te.index]["edf"] > 5  # the interaction is there
        assert abs(with_te.edf_total - with_ti.edf_total) < 0.5
        assert np.abs(with_te.predict(surface) - with_ti.predict(surface)).max() < 0.05
    # Only the straight line is shared with a slope.
    sloped = vorsk.gam("y ~ a + te(a, b)", surface)
    plain = vorsk.gam("y ~ te(a, b)", surface)
    np.testing.assert_allclose(sloped.predict(surface), plain.predict(surface), atol=1e-6)
    # The constraints come from sums: chunks give the in-memory fast fit.
    formula = "y ~ s(a) + s(b) + te(a, b)"
    whole = vorsk.gam(formula, surface, method="fast")
    chunked = vorsk.gam(formula, lambda: (surface.iloc[s : s + 400] for s in range(0, len(surface), 400)),
                        method="fast")
    scale = np.abs(whole.coefficients).max()
    np.testing.assert_allclose(chunked.coefficients, whole.coefficients, rtol=0, atol=1e-9 * scale)
    with pytest.raises(ValueError, match=r"ti\(a,b\) repeats the interaction that term te\(a,b\)"):
        vorsk.gam("y ~ te(a, b) + ti(a, b)", surface)


@pytest.fixture(scope="module")
def interacting():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(5)
    n = 600
    df = pd.DataFrame({"x": rng.uniform(0, 1, n), "z": rng.normal(size=n), "f": rng.choice(list("abc"), n),
                       "g": rng.choice(["u", "v"], n)})
    df["y"] = (np.sin(3 * df.x) + 0.3 * df.z + 0.5 * (df.f == "b") + 0.8 * df.z * (df.f == "b")
               + 0.4 * (df.g == "v") * (df.f == "c") + rng.normal(0, 0.3, n))
    return df


def test_interactions_are_the_products_a_formula_with_an_intercept_codes(interacting, tmp_path):
    df = interacting
    # a*b is a + b + a:b, to the bit.
    short = vorsk.gam("y ~ s(x) + z*f + f*g", df)
    explicit = vorsk.gam("y ~ s(x) + z + f + z:f + g + f:g", df)
    assert np.array_equal(short.coefficients, explicit.coefficients)
    # Numeric by factor and factor by factor: least squares on the columns coded by hand,
    # a factor's contrasts where the term without it is in the model, all levels where not.
    f_b, f_c, g_v = [(df[c] == v).to_numpy(float) for c, v in (("f", "b"), ("f", "c"), ("g", "v"))]
    z, n = df.z.to_numpy(), len(df)
    cases = [
        ("y ~ z*f", [z, f_b, f_c, z * f_b, z * f_c], ["z:f[b]", "z:f[c]"]),
        ("y ~ z:f", [z * (1 - f_b - f_c), z * f_b, z * f_c], ["z:f[a]", "z:f[b]", "z:f[c]"]),
        ("y ~ f*g", [f_b, f_c, g_v, f_b * g_v, f_c * g_v], ["f[b]:g[v]", "f[c]:g[v]"]),
        ("y ~ z + x + z:x", [z, df.x.to_numpy(), z * df.x.to_numpy()], ["z:x"]),
    ]
    for formula, columns, labels in cases:
        model = vorsk.gam(formula, df)
        design = np.column_stack([np.ones(n), *columns])
        expected = np.linalg.lstsq(design, df.y.to_numpy(), rcond=None)[0]
        np.testing.assert_allclose(model.coefficients, expected, rtol=0, atol=1e-10)
        assert model.interaction_labels(model.terms[-1]) == labels
    summary = str(short.summary())
    assert "z:f[b]" in summary and "f[c]:g[v]" in summary
    # Saved and loaded, in chunks and discretised, the columns are made again from the data.
    short.save(tmp_path / "m.vorsk")
    assert np.array_equal(vorsk.load(tmp_path / "m.vorsk").predict(df), short.predict(df))
    whole = vorsk.gam("y ~ s(x) + z*f + f*g", df, method="fast")
    chunked = vorsk.gam("y ~ s(x) + z*f + f*g", lambda: (df.iloc[s : s + 100] for s in range(0, len(df), 100)),
                        method="fast")
    np.testing.assert_allclose(chunked.coefficients, whole.coefficients, rtol=0, atol=1e-12)
    assert vorsk.gam("y ~ s(x) + z*f", df, method="fast", discrete=True).converged


def test_without_an_intercept_the_first_factor_takes_every_level(interacting, tmp_path):
    df = interacting
    d = {v: (df.f == v).to_numpy(float) for v in "abc"}
    z, y, n = df.z.to_numpy(), df.y.to_numpy(), len(df)
    # Unpenalised: least squares on the columns coded by hand, without a column of ones,
    # and its covariance σ̂²(XᵀX)⁻¹.
    cases = [
        ("y ~ f + z - 1", [d["a"], d["b"], d["c"], z], ["f[a]", "f[b]", "f[c]", "z"]),
        ("y ~ 0 + z*f", [z, d["a"], d["b"], d["c"], z * d["b"], z * d["c"]],
         ["z", "f[a]", "f[b]", "f[c]", "z:f[b]", "z:f[c]"]),
    ]
    for formula, columns, names in cases:
        model = vorsk.gam(formula, df)
        design = np.column_stack(columns)
        expected, rss = np.linalg.lstsq(design, y, rcond=None)[:2]
        np.testing.assert_allclose(model.coefficients, expected, rtol=0, atol=1e-10)
        cov = rss[0] / (n - design.shape[1]) * np.linalg.inv(design.T @ design)
        np.testing.assert_allclose(model.vcov(), cov, rtol=1e-8, atol=1e-12 * np.abs(cov).max())
        assert [c["name"] for c in model.summary().coefficients] == names
    # With a smooth: the same fit as with the intercept, its coefficients mapped.
    with_intercept = vorsk.gam("y ~ s(x) + f + z", df)
    model = vorsk.gam("y ~ s(x) + f + z - 1", df)
    assert np.array_equal(model.fitted_values, with_intercept.fitted_values)
    levels = model.coefficients[9:12]
    base = with_intercept.coefficients
    np.testing.assert_allclose(levels, base[0] + np.r_[0.0, base[10:12]], rtol=0, atol=1e-12)
    parts = model.predict(df, type="terms")
    assert parts.constant == 0.0
    np.testing.assert_allclose(parts.fit["f"], levels[df.f.map({"a": 0, "b": 1, "c": 2})], rtol=0, atol=1e-12)
    np.testing.assert_allclose(parts.fit.sum(axis=1), model.predict(df, scale="link"), rtol=0, atol=1e-12)
    effect = model.partial_effect("f")
    np.testing.assert_allclose(effect.effect, levels, rtol=0, atol=1e-12)
    np.testing.assert_allclose(effect.se, np.sqrt(np.diag(model.vcov()))[9:12], rtol=1e-12)
    model.save(tmp_path / "m.vorsk")
    assert np.array_equal(vorsk.load(tmp_path / "m.vorsk").coefficients, model.coefficients)
    chunked = vorsk.gam("y ~ s(x) + f + z - 1", lambda: (df.iloc[s : s + 100] for s in range(0, n, 100)),
                        method="fast")
    whole = vorsk.gam("y ~ s(x) + f + z - 1", df, method="fast")
    np.testing.assert_allclose(chunked.coefficients, whole.coefficients, rtol=0, atol=1e-12)
    # Nothing else can take the constant's place.
    for formula, dropped in (("y ~ z + s(x) - 1", "1"), ("y ~ 0 + re(f) + z", "0")):
        with pytest.raises(FormulaError, match="without an intercept needs a factor") as info:
            vorsk.gam(formula, df)
        assert info.value.term == dropped


def test_an_interaction_without_variation_is_refused_naming_it(interacting):
    df = interacting.copy()
    df.loc[(df.f == "c") & (df.g == "v"), "g"] = "u"
    with pytest.raises(FormulaError, match=r"column f\[c\]:g\[v\] of this interaction is constant") as info:
        vorsk.gam("y ~ f*g", df)
    assert info.value.term == "f*g"


def test_simultaneous_bands_cover_the_whole_curve():
    # Over replicates, the band holds the whole true curve about as often as it says; the
    # pointwise band, far less often.
    rng = np.random.default_rng(13)
    grid = {"x": np.linspace(0, 1, 100)}
    f = lambda v: np.sin(3 * np.pi * v) * np.exp(-v)  # noqa: E731
    whole_effect = whole_prediction = whole_pointwise = 0
    replicates = 300
    for _ in range(replicates):
        x = rng.uniform(0, 1, 400)
        model = vorsk.gam("y ~ s(x)", {"x": x, "y": f(x) + rng.normal(0, 0.4, x.size)})
        truth = f(grid["x"]) - f(x).mean()  # a term is centred over the training rows
        band = model.partial_effect("s(x)", new_data=grid, simultaneous=True)
        whole_effect += np.all((band.lower <= truth) & (truth <= band.upper))
        pointwise = model.partial_effect("s(x)", new_data=grid)
        whole_pointwise += np.all((pointwise.lower <= truth) & (truth <= pointwise.upper))
        _, lower, upper = model.predict_ci(grid, scale="link", simultaneous=True)
        whole_prediction += np.all((lower <= f(grid["x"])) & (f(grid["x"]) <= upper))
    assert 0.92 <= whole_effect / replicates <= 0.98
    assert 0.92 <= whole_prediction / replicates <= 0.98
    assert whole_pointwise / replicates < 0.8
    # Seeded: the same band on every call, and the same fit as the pointwise one.
    again = model.partial_effect("s(x)", new_data=grid, simultaneous=True)
    assert np.array_equal(again.upper, band.upper) and np.array_equal(band.effect, pointwise.effect)
    assert np.all(band.upper - band.lower > pointwise.upper - pointwise.lower)
    fit, lower, upper = model.predict_ci(grid, simultaneous=True)  # the response scale of the identity link
    np.testing.assert_allclose(fit, model.predict(grid), rtol=1e-12)
    for level in (0.0, 1.0, 1.5):
        with pytest.raises(ValueError, match="level must be in"):
            model.predict_ci(grid, level=level, simultaneous=True)
        with pytest.raises(ValueError, match="level must be in"):
            model.partial_effect("s(x)", level=level, simultaneous=True)


@pytest.mark.parametrize("family", ["gaussian", "poisson"])
def test_comparison_of_nested_models_has_its_size(family):
    # The larger model's extra smooth has no effect: the test rejects at about its level.
    rng = np.random.default_rng(3 if family == "gaussian" else 4)
    p_values = []
    for _ in range(300):
        x1, x2 = rng.uniform(size=300), rng.uniform(size=300)
        eta = np.sin(2 * np.pi * x1)
        y = eta + rng.normal(0, 1, 300) if family == "gaussian" else rng.poisson(np.exp(eta)).astype(float)
        data = {"x1": x1, "x2": x2, "y": y}
        small = vorsk.gam("y ~ s(x1)", data, family=family)
        large = vorsk.gam("y ~ s(x1) + s(x2)", data, family=family)
        comparison = vorsk.compare(large, small)
        p_values.append(comparison.tests[0]["p_value"])
    assert 0.02 <= np.mean(np.array(p_values) < 0.05) <= 0.09
    assert [m["name"] for m in comparison.models] == ["y ~ s(x1)", "y ~ s(x1) + s(x2)"]  # smaller first
    assert comparison.tests[0]["test"] == ("F" if family == "gaussian" else "Chisq")
    assert "s(x1)" in str(comparison)


def test_compare_refuses_what_it_cannot_compare():
    rng = np.random.default_rng(6)
    x = rng.uniform(size=200)
    y = rng.poisson(np.exp(np.sin(2 * np.pi * x))).astype(float)
    data = {"x": x, "y": y, "y2": y + 1.0, "y3": np.where(np.arange(200) == 7, y + 1.0, y)}
    model = vorsk.gam("y ~ s(x)", data, family="poisson")
    shorter = {k: v[:-1] for k, v in data.items()}
    for others, match in [
        ((), "at least two models; got 1"),
        ((vorsk.gam("y ~ s(x)", data, family="gaussian"),), "of the family 'gaussian' but models\\[0\\] of 'poisson'"),
        ((vorsk.gam("y2 ~ s(x)", data, family="poisson"),), "models the response 'y2' but models\\[0\\] 'y'"),
        ((vorsk.gam("y ~ s(x)", shorter, family="poisson"),), "fitted to 199 rows but models\\[0\\] to 200"),
    ]:
        with pytest.raises(ValueError, match=match):
            vorsk.compare(model, *others)
    changed = vorsk.gam("y3 ~ s(x)", data, family="poisson")
    with pytest.raises(ValueError, match="response differs from models\\[0\\]'s at row 7"):
        vorsk.compare(model.fitted, changed.fitted)  # core models: no response names to tell them apart
    with pytest.raises(TypeError, match="models\\[1\\] must be a model"):
        vorsk.compare(model, "model")


def _normal_distance(r):
    # Kolmogorov distance of the sample from the standard normal.
    r = np.sort(r)
    cdf = np.array([NormalDist().cdf(v) for v in r])
    n = r.size
    return max(np.max(np.arange(1, n + 1) / n - cdf), np.max(cdf - np.arange(n) / n))


@pytest.mark.parametrize("family", ["poisson", "binomial", "negbin", "tweedie"])
def test_quantile_residuals_are_standard_normal_under_the_model(family):
    rng = np.random.default_rng(17)
    n = 3000
    x = rng.uniform(size=n)
    mu = np.exp(-0.5 + np.sin(2 * np.pi * x))
    data = {"x": x}
    if family == "poisson":
        data["y"] = rng.poisson(mu).astype(float)
    elif family == "binomial":
        data["trials"] = rng.integers(1, 6, n).astype(float)
        data["y"] = rng.binomial(data["trials"].astype(int), mu / (1 + mu)).astype(float)
    elif family == "negbin":
        data["y"] = rng.negative_binomial(2.0, 2.0 / (2.0 + mu)).astype(float)
    else:  # compound Poisson-gamma with p = 1.5, φ = 1
        lam, alpha, scale = mu**0.5 / 0.5, 1.0, 0.5 * mu**0.5
        counts = rng.poisson(lam)
        data["y"] = np.array([rng.gamma(alpha * c, s) if c else 0.0 for c, s in zip(counts, scale)])
    model = vorsk.gam("y ~ s(x)", data, family=family, trials="trials" if family == "binomial" else None)
    quantile = model.residuals("quantile")
    # Kolmogorov's 1 % critical value is 1.63/√n; deviance residuals of small counts are far off.
    assert _normal_distance(quantile) < 1.63 / np.sqrt(n)
    if family in ("poisson", "binomial"):
        assert _normal_distance(model.residuals("deviance") / np.sqrt(model.scale)) > 3 / np.sqrt(n)
    assert np.array_equal(model.residuals("quantile"), quantile)  # seeded
    assert not np.array_equal(model.residuals("quantile", seed=1), quantile)


def test_quantile_residuals_of_other_families_are_refused():
    rng = np.random.default_rng(2)
    data = {"x": rng.uniform(size=100), "y": rng.normal(size=100)}
    with pytest.raises(ValueError, match="defined for the poisson, binomial, negbin and tweedie"):
        vorsk.gam("y ~ s(x)", data).residuals("quantile")


def test_basis_check_finds_a_basis_too_small_and_passes_an_adequate_one(capsys):
    rng = np.random.default_rng(23)
    n, p_values, indices = 300, [], []
    for _ in range(60):
        x = rng.uniform(size=n)
        model = vorsk.gam("y ~ s(x)", {"x": x, "y": np.sin(2 * np.pi * x) + rng.normal(0, 0.3, n)})
        frame = model.check(print_result=False)
        p_values.append(float(frame["p_value"].iloc[0]))
        indices.append(float(frame["k_index"].iloc[0]))
    # Adequate: the index near 1, and its p-value spread over (0, 1), not piled near 0 (a
    # little conservative: λ is chosen from the same residuals).
    assert 0.9 < np.median(indices) < 1.1
    assert np.mean(np.array(p_values) < 0.05) <= 0.1 and 0.3 <= np.median(p_values) <= 0.7
    x = rng.uniform(size=n)
    wiggly = vorsk.gam("y ~ s(x, k=5)", {"x": x, "y": np.sin(8 * np.pi * x) + rng.normal(0, 0.3, n)})
    frame = wiggly.check()
    assert frame["k_index"].iloc[0] < 0.8 and frame["p_value"].iloc[0] < 0.01
    assert "the residuals still follow its covariates" in capsys.readouterr().out
    # The summary points at the check when a term uses nearly all of its basis.
    unpenalised = vorsk.gam("y ~ s(x, k=5)", {"x": x, "y": np.sin(8 * np.pi * x)}, sp=[0.0])
    assert "s(x) is within 10 % of its basis dimension: model.check()" in str(unpenalised.summary())
    assert "model.check()" not in str(model.summary())


def test_concurvity_is_near_one_for_a_variable_and_its_copy_and_near_zero_apart():
    rng = np.random.default_rng(3)
    n = 500
    x, z = rng.uniform(size=n), rng.uniform(size=n)
    data = {"x": x, "z": z, "w": x + rng.normal(0, 0.02, n), "y": np.sin(2 * np.pi * x) + z + rng.normal(0, 0.3, n)}
    apart = vorsk.gam("y ~ s(x) + s(z)", data).concurvity()
    assert list(apart.columns) == ["worst", "observed", "estimate"] and list(apart.index) == ["s(x)", "s(z)"]
    assert (apart["worst"] < 0.2).all() and (apart["estimate"] < 0.1).all()
    copied = vorsk.gam("y ~ s(x) + s(w)", data).concurvity()
    assert (copied["worst"] > 0.95).all() and (copied["estimate"] > 0.8).all()
    assert ((copied["observed"] >= 0) & (copied["observed"] <= copied["worst"] + 1e-12)).all()


def test_the_correction_for_the_uncertainty_of_lambda_lifts_coverage_at_small_n():
    # A nearly straight truth at n = 100: λ̂ is uncertain (often near its upper end), and
    # the plain intervals cover less than they say.
    rng = np.random.default_rng(4)
    grid = {"x": np.linspace(0.02, 0.98, 50)}
    f = lambda v: 0.6 * v + 0.3 * np.sin(np.pi * v)  # noqa: E731
    plain = corrected = 0.0
    replicates = 300
    for _ in range(replicates):
        x = rng.uniform(size=100)
        model = vorsk.gam("y ~ s(x)", {"x": x, "y": f(x) + rng.normal(0, 0.5, 100)})
        fit, lower, upper = model.predict_ci(grid, scale="link")
        plain += np.mean((lower <= f(grid["x"])) & (f(grid["x"]) <= upper))
        _, lower, upper = model.predict_ci(grid, scale="link", corrected=True)
        corrected += np.mean((lower <= f(grid["x"])) & (f(grid["x"]) <= upper))
    plain, corrected = plain / replicates, corrected / replicates
    assert corrected > plain + 0.01 and 0.92 <= corrected <= 0.98
    extra = model.vcov(corrected=True) - model.vcov()
    assert np.linalg.eigvalsh((extra + extra.T) / 2).min() > -1e-12  # it only adds
    assert model.aic(corrected=True) >= model.aic() == model.statistics["aic"]
    band = model.partial_effect("s(x)", grid, corrected=True)
    assert np.all(band.se >= model.partial_effect("s(x)", grid).se - 1e-15)
    fast = vorsk.gam("y ~ s(x)", {"x": x, "y": f(x)}, method="fast")
    with pytest.raises(ValueError, match="corrected=True needs a fit of the exact method"):
        fast.vcov(corrected=True)


def test_partial_effect_band_covers_the_true_curve():
    # Gaussian data with a known smooth; the term is centred over the training rows, so
    # the truth is compared after the same centring.
    rng = np.random.default_rng(2026)
    n = 500
    x = rng.uniform(size=n)
    z = rng.uniform(size=n)
    truth = lambda v: np.sin(2 * np.pi * v)  # noqa: E731
    y = truth(x) + 0.5 * z + rng.normal(0, 0.4, n)
    fitted = vorsk.gam("y ~ s(x) + z", {"x": x, "y": y, "z": z})
    effect = fitted.partial_effect("s(x)")
    centred = truth(effect.grid["x"]) - truth(x).mean()
    covered = np.mean((effect.lower <= centred) & (centred <= effect.upper))
    assert covered >= 0.8


def test_summary_lists_every_term_with_the_cores_p_values(model):
    summary = model.summary()
    text = str(summary)
    for term in model.terms:
        assert term.label in text
    assert [r["name"] for r in summary.terms] == ["s(age)", "te(lat,lon)", "cc(month)", "re(site)"]
    for row, term in zip(summary.terms, model.terms):
        assert row["p_value"] == model.fitted.terms[term.index]["p_value"]
        assert row["edf"] == model.fitted.terms[term.index]["edf"]
    assert summary.terms[1]["lambda"].count(",") == 1  # one λ per margin of te
    names = [r["name"] for r in summary.coefficients]
    assert names == ["(Intercept)", "plan[T.B]", "plan[T.C]", "income", "flag"]
    income = summary.coefficients[3]
    assert income["estimate"] == model.coefficients[model.fitted.terms[5]["coefficients"][0]]
    assert income["p_value"] == pytest.approx(math.erfc(abs(income["statistic"]) / math.sqrt(2)), rel=1e-14)
    totals = summary.totals
    assert totals["n"] == 400 and totals["converged"] == model.converged
    assert totals["dispersion_ratio"] == model.statistics["dispersion_ratio"]
    assert summary.statistic_name == "z" and "z value" in text
    pytest.importorskip("pandas")
    assert list(summary.terms_frame().index) == [r["name"] for r in summary.terms]
    assert summary.coefficients_frame().loc["plan[T.B]", "estimate"] == summary.coefficients[1]["estimate"]


def test_summary_of_a_shape_family_and_of_an_estimated_scale():
    rng = np.random.default_rng(9)
    n = 600
    d = {"x": rng.uniform(size=n), "g": rng.choice(["a", "b"], n)}
    mu = np.exp(1 + np.sin(2 * np.pi * d["x"]))
    d["y"] = rng.negative_binomial(3, 3 / (3 + mu))
    negbin = vorsk.gam("y ~ s(x) + g", d, family="negbin")
    totals = negbin.summary().totals
    assert totals["shape"]["theta"] == math.exp(negbin.fitted.shape_params[0])
    assert totals["family"].startswith("negbin(θ = ") and "dispersion_ratio" not in totals
    d["y"] = np.sin(2 * np.pi * d["x"]) + rng.normal(0, 0.5, n)
    summary = vorsk.gam("y ~ s(x) + g", d).summary()
    row = summary.coefficients[1]
    assert summary.statistic_name == "t" and "t value" in str(summary)
    assert row["name"] == "g[T.b]"


@pytest.fixture(scope="module")
def saved_bytes(model):
    return model.to_bytes()


@pytest.mark.parametrize("route", ["file", "bytes", "pickle"])
def test_saved_models_keep_every_name_and_predict_the_same_bits(model, tmp_path, route):
    if route == "file":
        path = tmp_path / "model.vorsk"
        model.save(path)
        loaded = vorsk.load(path)
    elif route == "bytes":
        loaded = vorsk.GamModel.from_bytes(bytearray(model.to_bytes()))
    else:
        loaded = pickle.loads(pickle.dumps(model))
    for name in ("formula", "family", "response", "columns", "levels", "terms", "offset"):
        assert getattr(loaded, name) == getattr(model, name), name
    assert np.array_equal(loaded.x_train, model.x_train)
    new = make_data(n=40, seed=21)
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(new)
    assert np.array_equal(loaded.predict(frame), model.predict(frame))
    assert np.array_equal(loaded.predict_ci(frame)[2], model.predict_ci(frame)[2])
    assert np.array_equal(loaded.partial_effect("te(lat,lon)").se, model.partial_effect("te(lat,lon)").se)
    assert str(loaded.summary()) == str(model.summary())


def test_a_core_model_without_a_formula_is_refused(data):
    fitted, _ = index_based(data)
    with pytest.raises(ValueError, match="not fitted by vorsk.gam"):
        vorsk.GamModel.from_bytes(fitted.serialize())


def test_ordered_categorical_response():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(7)
    n = 500
    x = rng.uniform(size=n)
    latent = 1.5 * np.sin(2 * np.pi * x) + rng.logistic(size=n)
    grade = np.searchsorted([-1.0, 0.5, 1.5], latent)
    labels = np.array(["poor", "fair", "good", "great"])[grade]
    frame = pd.DataFrame({"x": x, "grade": pd.Categorical(labels, categories=["poor", "fair", "good", "great"], ordered=True)})
    model = vorsk.gam("grade ~ s(x)", frame, family="ocat")
    same = vorsk.fit_model("ocat", x[:, None], grade + 1.0, [(0, "cr")], r=4)
    assert np.array_equal(model.coefficients, same.coefficients)
    assert model.family_options["r"] == 4 and model.response_levels == ["poor", "fair", "good", "great"]
    grid = pd.DataFrame({"x": np.linspace(0, 1, 9)})
    probabilities = model.predict_proba(grid)
    # Independent: differences of the logistic distribution function at the cut points.
    eta = model.predict(grid, scale="link")
    cuts = np.concatenate([[-1.0], -1.0 + np.cumsum(np.exp(model.fitted.shape_params))])
    cdf = 1 / (1 + np.exp(-(cuts[None, :] - eta[:, None])))
    expected = np.diff(np.column_stack([np.zeros(9), cdf, np.ones(9)]), axis=1)
    assert probabilities.shape == (9, 4)
    assert np.allclose(probabilities, expected, rtol=0, atol=1e-12)
    with pytest.raises(TypeError, match="ordered categorical"):
        vorsk.gam("grade ~ s(x)", {"x": x, "grade": labels}, family="ocat")
    with pytest.raises(ValueError, match="family='ocat'"):
        vorsk.gam("y ~ s(x)", {"x": x, "y": latent}).predict_proba(grid)


def test_numeric_factors_and_bool_columns():
    rng = np.random.default_rng(4)
    n = 300
    d = {"x": rng.uniform(size=n), "rooms": rng.integers(1, 4, n), "flag": rng.uniform(size=n) < 0.5}
    d["y"] = np.sin(2 * np.pi * d["x"]) + 0.5 * d["rooms"] ** 2 - 0.2 * d["flag"] + rng.normal(0, 0.3, n)
    model = vorsk.gam("y ~ s(x) + C(rooms) + C(flag)", d)
    assert model.levels == {"rooms": ["1", "2", "3"], "flag": ["False", "True"]}
    assert [t.kind for t in model.terms] == ["cr", "factor", "factor"]
    new = {"x": np.array([0.5, 0.5]), "rooms": np.array([3.0, 1.0]), "flag": np.array([True, False])}
    link = model.predict(new, scale="link")
    contrasts = {r["name"]: r["estimate"] for r in model.summary().coefficients}
    assert link[0] - link[1] == pytest.approx(contrasts["C(rooms)[T.3]"] + contrasts["C(flag)[T.True]"], abs=1e-12)
