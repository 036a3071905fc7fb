"""Fits on Dask: the partitions' sums merged in partition order give the fit of the same
rows in memory, the same bits for the same partitions whoever computes them (a cluster of
two worker processes, one of them killed mid-fit, or this process), lazy predictions, and
bad partitions refused by name."""

from __future__ import annotations

import os
import signal
import sys

import numpy as np
import pytest

import vorsk

pd = pytest.importorskip("pandas")
dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

from test_chunks import assert_same_fit, callable_of, frame  # noqa: E402

FORMULA = "count ~ s(x) + te(a, b, k=(4, 4)) + g + offset(log(exposure))"
KWARGS = dict(family="poisson", method="fast", weights="w", progress=False)


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def same_bits(a, b) -> None:
    assert np.array_equal(a.coefficients, b.coefficients)
    assert np.array_equal(a.sp, b.sp)
    assert np.array_equal(a.vcov(), b.vcov())
    assert a.statistics == b.statistics


@pytest.mark.parametrize("discrete", [False, True])
def test_a_cluster_fit_is_the_fit_in_memory_for_any_partitioning(client, discrete):
    df = frame()
    kwargs = dict(KWARGS, discrete=discrete, discrete_values=200)
    memory = vorsk.gam(FORMULA, df, **kwargs)
    for partitions in (1, 3, 7):
        ddf = dd.from_pandas(df, npartitions=partitions)
        fitted = vorsk.gam(FORMULA, ddf, **kwargs)
        assert_same_fit(fitted, memory)
        if partitions == 1:  # one partition is the rows in memory, summed alike
            assert np.array_equal(fitted.coefficients, memory.coefficients)
    # The same partitions give the same bits: again on the cluster, here in this process,
    # and as chunks read in turn.
    ddf = dd.from_pandas(df, npartitions=3)
    on_cluster = vorsk.gam(FORMULA, ddf, **kwargs)
    same_bits(on_cluster, vorsk.gam(FORMULA, ddf, **kwargs))
    with dask.config.set(scheduler="synchronous"):
        same_bits(on_cluster, vorsk.gam(FORMULA, ddf, **kwargs))
    sizes = [len(p) for p in ddf.partitions]
    bounds = np.cumsum([0] + sizes)

    def chunks():
        for a, b in zip(bounds[:-1], bounds[1:]):
            yield df.iloc[a:b]

    same_bits(on_cluster, vorsk.gam(FORMULA, chunks, **kwargs))


def test_a_fit_survives_a_worker_killed_during_a_pass(client):
    df = frame()
    ddf = dd.from_pandas(df, npartitions=4).persist()
    undisturbed = vorsk.gam(FORMULA, ddf, **KWARGS)
    pid = next(iter(client.run(os.getpid).values()))
    killed = []

    def kill_once(progress):
        if progress.stage == "pass" and progress.step == 2 and not killed:
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)

    disturbed = vorsk.gam(FORMULA, ddf, **dict(KWARGS, progress=kill_once))
    assert killed
    same_bits(disturbed, undisturbed)
    client.wait_for_workers(2, timeout=60)


def test_predictions_over_a_dask_frame_are_lazy_and_equal_in_memory(client):
    df = frame(n=3000)
    model = vorsk.gam(FORMULA, df, **KWARGS)
    ddf = dd.from_pandas(df, npartitions=3)
    predicted = model.predict(ddf)
    assert isinstance(predicted, dd.Series)
    np.testing.assert_array_equal(predicted.compute().to_numpy(), model.predict(df))
    np.testing.assert_array_equal(model.predict(ddf, scale="link").compute().to_numpy(), model.predict(df, scale="link"))
    bands = model.predict_ci(ddf, level=0.9)
    assert isinstance(bands, dd.DataFrame) and list(bands.columns) == ["fit", "lower", "upper"]
    for column, expected in zip(["fit", "lower", "upper"], model.predict_ci(df, level=0.9)):
        np.testing.assert_array_equal(bands[column].compute().to_numpy(), expected)
    effect = model.partial_effect("te(a,b)", ddf)
    assert isinstance(effect, dd.DataFrame)
    np.testing.assert_array_equal(effect["se"].compute().to_numpy(), model.partial_effect("te(a,b)", df).se)


def test_fit_model_takes_dask_arrays(client):
    df = frame()
    x = df[["x", "a"]].to_numpy()
    y = df["count"].to_numpy(dtype=float)
    w = df["w"].to_numpy()
    terms = [(0, "cr", 8), (1, "linear")]
    memory = vorsk.fit_model("poisson", x, y, terms, w, method="fast", progress=False)
    fitted = vorsk.fit_model("poisson", da.from_array(x, chunks=(1700, 1)), da.from_array(y, chunks=900), terms,
                             da.from_array(w, chunks=2500), method="fast", progress=False)
    assert_same_fit(fitted, memory)
    with pytest.raises(ValueError, match="Dask arrays are fitted by method='fast' only; got method='exact'"):
        vorsk.fit_model("poisson", da.from_array(x), y, terms)


def test_unknown_categories_are_read_from_the_partitions():
    df = frame()
    ddf = dd.from_pandas(df, npartitions=3)
    ddf["g"] = ddf["g"].astype("category")  # categories unknown to Dask
    assert not ddf["g"].cat.known
    with dask.config.set(scheduler="synchronous"):
        fitted = vorsk.gam(FORMULA, ddf, **KWARGS)
    assert fitted.levels["g"] == ["east", "north", "south"]
    assert_same_fit(fitted, vorsk.gam(FORMULA, df, **KWARGS))
    # An interaction's columns follow the levels the first pass reads.
    with dask.config.set(scheduler="synchronous"):
        crossed = vorsk.gam(FORMULA + " + x:g", ddf, **KWARGS)
    assert crossed.interaction_labels("x:g") == ["x:g[north]", "x:g[south]"]  # s(x) holds x
    assert_same_fit(crossed, vorsk.gam(FORMULA + " + x:g", df, **KWARGS))
    # So do the level curves of a smooth by a factor.
    levels = FORMULA.replace("s(x)", "s(x, by=g, k=5)")
    with dask.config.set(scheduler="synchronous"):
        by = vorsk.gam(levels, ddf, **KWARGS)
    assert [t.label for t in by.terms][:3] == ["s(x):g[east]", "s(x):g[north]", "s(x):g[south]"]
    assert_same_fit(by, vorsk.gam(levels, df, **KWARGS))


def bad_frames():
    df = frame(n=900)
    parts = [df.iloc[:300], df.iloc[300:600], df.iloc[600:]]
    retyped = parts[2].assign(a=parts[2]["a"].astype(str))
    nan = parts[1].copy()
    nan.iloc[5, nan.columns.get_loc("x")] = np.nan
    negative = parts[1].copy()
    negative.iloc[7, negative.columns.get_loc("count")] = -1
    of = lambda frames: dd.from_delayed([dask.delayed(f) for f in frames], meta=df.head(0), verify_meta=False)  # noqa: E731
    return [
        (of([parts[0], parts[1], retyped]), ValueError, r"partition 2: column 'a' has type .* but float64 in partition 0"),
        (of([parts[0], parts[1].drop(columns="b"), parts[2]]), ValueError, r"partition 1: column 'b' is missing"),
        (of([parts[0], nan, parts[2]]), ValueError, r"partition 1: column 'x' has a missing or non-finite value \(nan\) at row 5"),
        (of([parts[0], negative, parts[2]]), ValueError, r"partition 1: .*at row 7"),
    ]


@pytest.mark.parametrize("ddf, error, match", bad_frames())
def test_bad_partitions_are_refused_by_name(ddf, error, match):
    with dask.config.set(scheduler="synchronous"), pytest.raises(error, match=match):
        vorsk.gam("count ~ s(x) + te(a, b, k=(4, 4)) + g", ddf, family="poisson", method="fast", progress=False)


def test_dask_arguments_are_checked():
    ddf = dd.from_pandas(frame(n=900), npartitions=2)
    with pytest.raises(ValueError, match="a Dask DataFrame is fitted by method='fast' only; got method='exact'"):
        vorsk.gam("count ~ s(x)", ddf, family="poisson")
    for family in ("quantile", "ocat"):
        with pytest.raises(ValueError, match=f"method='fast' fits the families .*; got family={family}"):
            vorsk.gam("count ~ s(x)", ddf, family=family, method="fast", tau=0.5, r=3)
    with pytest.raises(TypeError, match="with a Dask DataFrame, weights must name a column"):
        vorsk.gam("count ~ s(x)", ddf, family="poisson", method="fast", weights=np.ones(900))


def test_without_dask_a_dask_frame_names_the_extra(monkeypatch):
    class Lazy:  # any Dask collection
        columns = ["y", "x"]
        npartitions = 1

        def __dask_graph__(self):
            return {}

    monkeypatch.setitem(sys.modules, "dask", None)
    with pytest.raises(ImportError, match=r"pip install 'vorsk\[dask\]'"):
        vorsk.gam("y ~ s(x)", Lazy(), family="poisson", method="fast")
