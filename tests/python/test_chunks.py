"""Data in chunks: the fast fit from a Parquet source or a callable of frames is the fit of
the same rows in memory, whatever the chunking, and bad chunks are refused by name."""

from __future__ import annotations

import os

import numpy as np
import pytest

import vorsk

pd = pytest.importorskip("pandas")

N = 6000


def frame(seed: int = 7, n: int = N) -> "pd.DataFrame":
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(
        {
            "x": rng.uniform(0, 1, n),
            "a": rng.uniform(-1, 1, n),
            "b": rng.uniform(-1, 1, n),
            "g": rng.choice(["north", "east", "south"], n),
            "exposure": rng.uniform(0.5, 2.0, n),
            "w": rng.uniform(0.5, 1.5, n),
        }
    )
    eta = np.sin(5 * df.x) + df.a * df.b + 0.4 * (df.g == "south") + np.log(df.exposure)
    df["count"] = rng.poisson(np.exp(eta))
    df["size"] = rng.gamma(4.0, np.exp(eta) / 4.0)
    return df


def callable_of(df: "pd.DataFrame", size: int):
    def chunks():
        for start in range(0, len(df), size):
            yield df.iloc[start : start + size]

    return chunks


def parquet_dataset(df: "pd.DataFrame", directory) -> str:
    pytest.importorskip("pyarrow")
    for i, start in enumerate(range(0, len(df), 2500)):
        df.iloc[start : start + 2500].to_parquet(os.path.join(directory, f"part-{i}.parquet"), row_group_size=900)
    return str(directory)


def assert_same_fit(chunked: vorsk.GamModel, memory: vorsk.GamModel) -> None:
    """The fit of the same rows summed in another order: λ to 1e-10, the edf and the
    statistics to 2e-10 (at most 5.5e-11 measured here; the margin is for other machines'
    rounding), the coefficients to 1e-9 of the largest (a tensor term penalised at the
    edge of λ's range has coefficients conditioned about 1e7, so they agree to a few 1e-10)."""
    scale = np.abs(memory.coefficients).max()
    assert np.abs(chunked.coefficients - memory.coefficients).max() <= 1e-9 * scale
    np.testing.assert_allclose(chunked.sp, memory.sp, rtol=1e-10)
    assert chunked.edf_total == pytest.approx(memory.edf_total, rel=2e-10)
    for key in ("deviance", "null_deviance", "aic", "pearson_statistic"):
        assert chunked.statistics[key] == pytest.approx(memory.statistics[key], rel=2e-10), key
    # A family's shape (the negative binomial's θ) stops when its step falls below 1e-7.
    assert chunked.scale == pytest.approx(memory.scale, rel=1e-8)


MODELS = [
    ("count ~ s(x) + te(a, b, k=(4, 4)) + g + offset(log(exposure))", "poisson", {"weights": "w"}),
    ("size ~ s(x, bs='cr_stable') + s(a, bs='ps') + ti(x, a, k=(4, 4)) + cc(b) + g", "gamma", {}),
    ("count ~ s(x) + re(g) + a + s(b, by=g, k=5) + s(x, by=exposure, k=5) + offset(log(exposure))", "negbin", {}),
]


@pytest.mark.parametrize("formula, family, extra", MODELS)
@pytest.mark.parametrize("discrete", [False, True])
def test_chunks_give_the_fit_in_memory(formula, family, extra, discrete, tmp_path):
    df = frame()
    kwargs = dict(family=family, method="fast", discrete=discrete, discrete_values=200, progress=False, **extra)
    memory = vorsk.gam(formula, df, **kwargs)
    for source in (callable_of(df, 997), callable_of(df, N), parquet_dataset(df, tmp_path)):
        assert_same_fit(vorsk.gam(formula, source, **kwargs), memory)


def test_a_model_from_chunks_predicts_saves_and_keeps_a_sample(tmp_path):
    df = frame()
    formula = "count ~ s(x) + g + offset(log(exposure))"
    memory = vorsk.gam(formula, df, family="poisson", method="fast", progress=False)
    a = vorsk.gam(formula, callable_of(df, 1000), family="poisson", method="fast", progress=False)
    b = vorsk.gam(formula, callable_of(df, 777), family="poisson", method="fast", progress=False)
    new = frame(seed=11, n=50)
    np.testing.assert_allclose(a.predict(new), memory.predict(new), rtol=1e-8)
    loaded = vorsk.GamModel.from_bytes(a.to_bytes())
    np.testing.assert_array_equal(loaded.predict(new), a.predict(new))
    # The sample does not depend on the chunking, and holds each column's extremes.
    np.testing.assert_array_equal(a.x_train, b.x_train)
    assert a.x_train[:, 0].max() == df.x.max() and a.x_train[:, 0].min() == df.x.min()
    assert a.partial_effect("s(x)").effect.shape[0] > 0
    assert "method = fast" in str(a.summary())
    with pytest.raises(ValueError, match="chunks and keeps none of their rows"):
        a.residuals()


class SourceFailed(RuntimeError):
    pass


def bad_sources():
    df = frame(n=900)

    def retyped():
        yield df.iloc[:300]
        changed = df.iloc[300:600].copy()
        changed["x"] = changed["x"].astype("float32")
        yield changed

    def missing_value():
        yield df.iloc[:300]
        broken = df.iloc[300:600].copy()
        broken.iloc[5, broken.columns.get_loc("a")] = np.nan
        yield broken

    def dropped_column():
        yield df.iloc[:300]
        yield df.iloc[300:600].drop(columns="g")

    def empty():
        return iter(())

    def raising():
        yield df.iloc[:300]
        raise SourceFailed("the disk went away")

    counter = {"calls": 0}

    def changing():
        counter["calls"] += 1
        yield df.iloc[: 300 + counter["calls"]]

    return [
        (retyped, ValueError, r"chunk 1: column 'x' has type float32 but float64 in chunk 0"),
        (missing_value, ValueError, r"chunk 1: column 'a' has a missing or non-finite value \(nan\) at row 5"),
        (dropped_column, ValueError, r"chunk 1: column 'g' is missing"),
        (empty, ValueError, "the source gave no chunks"),
        (raising, SourceFailed, "the disk went away"),
        (changing, ValueError, r"chunk 0 has \d+ rows in this pass but \d+ in the first"),
    ]


@pytest.mark.parametrize("source, error, match", bad_sources())
def test_bad_chunks_are_refused_by_name(source, error, match):
    with pytest.raises(error, match=match):
        vorsk.gam("count ~ s(x) + s(a) + g", source, family="poisson", method="fast", progress=False)


def test_chunk_arguments_are_checked(tmp_path):
    df = frame(n=900)
    source = callable_of(df, 300)
    with pytest.raises(ValueError, match="method='fast' only; got method='exact'"):
        vorsk.gam("count ~ s(x)", source, family="poisson")
    with pytest.raises(TypeError, match="weights must name a column"):
        vorsk.gam("count ~ s(x)", source, family="poisson", method="fast", weights=np.ones(900))
    path = parquet_dataset(df, tmp_path)
    with pytest.raises(ValueError, match="column 'nope' is not in the Parquet data"):
        vorsk.gam("count ~ s(nope)", path, family="poisson", method="fast")
    with pytest.raises(ValueError, match="method='fast' fits the families"):
        vorsk.gam("count ~ s(x)", source, family="quantile", method="fast")


def test_a_fit_from_chunks_reports_its_set_up_and_passes():
    df = frame(n=900)
    seen = []
    vorsk.gam("count ~ s(x) + g", callable_of(df, 300), family="poisson", method="fast", progress=seen.append)
    stages = [(p.stage, p.step) for p in seen]
    assert stages[:2] == [("set-up pass", 1), ("set-up pass", 2)]
    assert stages[2:] == [("pass", k) for k in range(1, len(stages) - 1)]


@pytest.mark.parametrize("source", ["pandas", "mapping"])
def test_keep_rows_false_fits_data_in_memory_as_slices(source, monkeypatch):
    monkeypatch.setattr(vorsk._chunks, "SLICE_ROWS", 997)
    df = frame()
    data = df if source == "pandas" else {name: df[name].to_numpy() for name in df.columns}
    formula, family, extra = MODELS[0]
    kwargs = dict(family=family, method="fast", progress=False, **extra)
    sliced = vorsk.gam(formula, data, keep_rows=False, **kwargs)
    assert_same_fit(sliced, vorsk.gam(formula, df, **kwargs))
    with pytest.raises(ValueError, match="keeps none of their rows"):
        sliced.residuals()


def test_keep_rows_false_in_fit_model_and_its_errors(monkeypatch):
    monkeypatch.setattr(vorsk._chunks, "SLICE_ROWS", 997)
    df = frame()
    x = df[["x", "a"]].to_numpy()
    y = df["count"].to_numpy(dtype=float)
    args = ("poisson", x, y, [(0, "cr", 8), (1, "linear")], df["w"].to_numpy(), np.log(df["exposure"].to_numpy()))
    memory = vorsk.fit_model(*args, method="fast", progress=False)
    sliced = vorsk.fit_model(*args, method="fast", keep_rows=False, progress=False)
    assert_same_fit(sliced, memory)
    # Errors name the row of the data, not of its slice, as the in-memory fit does.
    bad = y.copy()
    bad[2500] = np.nan
    with pytest.raises(ValueError, match=r"y must be finite; got y=NaN at row 2500$"):
        vorsk.fit_model("poisson", x, bad, [(0, "cr", 8)], method="fast", keep_rows=False, progress=False)
    bad_df = df.copy()
    bad_df.loc[4000, "x"] = np.inf
    with pytest.raises(ValueError, match=r"column 'x' .* at row 4000$"):
        vorsk.gam("count ~ s(x)", bad_df, family="poisson", method="fast", keep_rows=False, progress=False)
    with pytest.raises(ValueError, match="x and y must have the same number of rows"):
        vorsk.fit_model("poisson", x, y[:-1], [(0, "cr", 8)], method="fast", keep_rows=False)
    with pytest.raises(ValueError, match="keep_rows=False needs method='fast'; got method='exact'"):
        vorsk.fit_model("poisson", x, y, [(0, "cr", 8)], keep_rows=False)
    with pytest.raises(ValueError, match="keep_rows=False needs method='fast'"):
        vorsk.gam("count ~ s(x)", df, family="poisson", keep_rows=False)
    with pytest.raises(TypeError, match="keep_rows must be a bool"):
        vorsk.fit_model("poisson", x, y, [(0, "cr", 8)], method="fast", keep_rows="no")
