"""Pictures of formula models: effects, diagnostics and the response of ocat and quantile fits."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest

import vorsk
from vorsk import plotting

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


def _frame(n: int, seed: int, overdispersion: float | None = None) -> dict[str, np.ndarray]:
    """Counts with a smooth of x, a surface of (a, b), a plan factor and a site effect."""
    rng = np.random.default_rng(seed)
    x, a, b = rng.uniform(size=n), rng.uniform(size=n), rng.uniform(size=n)
    plan = rng.choice(np.array(["basic", "plus", "premium"]), n)
    site = rng.choice(np.array([f"site{j}" for j in range(6)]), n)
    eta = (0.5 + np.sin(2 * np.pi * x) + np.sin(np.pi * a) * np.cos(np.pi * b)
           + np.where(plan == "plus", 0.4, 0.0) + np.where(plan == "premium", -0.3, 0.0)
           + rng.normal(0, 0.2, 6)[np.searchsorted(np.unique(site), site)])
    mu = np.exp(eta)
    if overdispersion is not None:  # negative binomial with θ = overdispersion
        mu = rng.gamma(overdispersion, mu / overdispersion)
    return {"y": rng.poisson(mu).astype(float), "x": x, "a": a, "b": b, "plan": plan, "site": site}


FORMULA = "y ~ s(x) + te(a, b, k=5) + plan + re(site)"


@pytest.fixture(scope="module")
def counts_model():
    return vorsk.gam(FORMULA, _frame(800, 1), family="poisson")


def _png(fig, path: pathlib.Path) -> bytes:
    fig.savefig(path)
    data = path.read_bytes()
    assert data.startswith(PNG_MAGIC) and len(data) > 5000
    return data


def test_effects_draw_every_term_kind(counts_model, tmp_path):
    fig = vorsk.plot_effects(counts_model)
    _png(fig, tmp_path / "effects.png")
    titles = [ax.get_title() for ax in fig.axes if ax.get_title()]
    assert [t.rsplit(", edf", 1)[0] for t in titles] == [t.label for t in counts_model.terms]
    assert all("edf" in t for t in titles)

    panels = {t.label: ax for t, ax in zip(counts_model.terms, [ax for ax in fig.axes if ax.get_title()])}
    smooth = next(t for t in counts_model.terms if t.kind == "cr")
    pe = counts_model.partial_effect(smooth.label)
    curve = next(line for line in panels[smooth.label].get_lines() if np.size(line.get_xdata()) == pe.effect.size)
    np.testing.assert_allclose(curve.get_ydata(), pe.effect)
    # One band between lower and upper.
    band = panels[smooth.label].collections[0].get_paths()[0].vertices
    assert band[:, 1].min() == pytest.approx(pe.lower.min()) and band[:, 1].max() == pytest.approx(pe.upper.max())

    factor = next(t for t in counts_model.terms if t.kind == "factor")
    levels = counts_model.partial_effect(factor.label).grid[factor.variables[0]]
    ticks = [tick.get_text() for tick in panels[factor.label].get_xticklabels()]
    assert ticks == [str(v) for v in levels]


def test_effects_select_terms_and_reuse_a_figure(counts_model, tmp_path):
    fig = plt.figure()
    out = vorsk.plot_effects(counts_model, terms=["s(x)"], fig=fig)
    assert out is fig and [ax.get_title().rsplit(", edf", 1)[0] for ax in fig.axes] == ["s(x)"]
    with pytest.raises(ValueError, match="no term 's\\(nope\\)'"):
        vorsk.plot_effects(counts_model, terms=["s(nope)"])
    with pytest.raises(ValueError, match="level"):
        vorsk.plot_effects(counts_model, level=1.5)


@pytest.mark.parametrize(
    ("overdispersion", "warned"),
    [(None, False), (1.0, True)],  # Poisson data; negative binomial data with θ = 1
)
def test_diagnostics_report_overdispersion(overdispersion, warned, capsys, tmp_path):
    model = vorsk.gam(FORMULA, _frame(800, 2, overdispersion), family="poisson")
    fig = vorsk.plot_diagnostics(model)
    _png(fig, tmp_path / "diagnostics.png")
    printed = capsys.readouterr().out
    ratio = model.statistics["pearson_statistic"] / model.statistics["residual_df"]
    assert f"Pearson statistic / residual df = {ratio:.2f}" in printed
    assert ("vary more than the poisson family" in printed) is warned
    assert "Overdispersion check" in fig.get_suptitle()
    assert len(fig.axes) == 4


def test_diagnostics_qq_panel_uses_normal_quantiles(counts_model):
    fig = vorsk.plot_diagnostics(counts_model)
    qq = fig.axes[1].collections[0].get_offsets()
    resid = np.sort(counts_model.residuals("deviance"))
    np.testing.assert_allclose(qq[:, 1], resid)
    # The abscissae are the normal quantiles of (i + 1/2)/n: Φ through erf maps them back.
    n = resid.size
    phi = np.array([0.5 * (1.0 + math.erf(z / math.sqrt(2.0))) for z in qq[:, 0]])
    np.testing.assert_allclose(phi, (np.arange(n) + 0.5) / n, rtol=1e-9)


def test_no_overdispersion_line_for_estimated_scale(capsys):
    rng = np.random.default_rng(3)
    data = {"x": rng.uniform(size=300)}
    data["y"] = np.sin(2 * np.pi * data["x"]) + rng.normal(0, 0.3, 300)
    fig = vorsk.plot_diagnostics(vorsk.gam("y ~ s(x)", data))
    assert capsys.readouterr().out == "" and fig.get_suptitle() == ""


def test_ordered_categories_show_probabilities(tmp_path):
    rng = np.random.default_rng(7)
    x = rng.uniform(size=800)
    latent = 1.5 * np.sin(2 * np.pi * x) + rng.logistic(size=800)
    data = {"grade": 1.0 + np.searchsorted([-1.0, 0.5, 1.5], latent), "x": x}
    model = vorsk.gam("grade ~ s(x)", data, family="ocat", r=4)
    fig = vorsk.plot_effects(model)
    _png(fig, tmp_path / "ocat.png")
    panel = fig.axes[-1]
    curves = np.array([line.get_ydata() for line in panel.get_lines()])
    assert curves.shape[0] == 4
    np.testing.assert_allclose(curves.sum(axis=0), 1.0, atol=1e-12)
    grid = panel.get_lines()[0].get_xdata()
    np.testing.assert_allclose(curves.T, model.predict_proba({"x": grid}))


def test_quantile_curve_over_the_data(tmp_path):
    rng = np.random.default_rng(4)
    x = rng.uniform(size=1000)
    data = {"x": x, "y": np.sin(2 * np.pi * x) + (0.2 + 0.6 * x) * rng.standard_normal(1000)}
    model = vorsk.gam("y ~ s(x)", data, family="quantile", tau=0.9)
    fig = plotting.plot_response(model)
    _png(fig, tmp_path / "quantile.png")
    ax = fig.axes[0]
    np.testing.assert_allclose(ax.collections[0].get_offsets()[:, 1], data["y"])  # the scatter
    curve = ax.get_lines()[0]
    np.testing.assert_allclose(curve.get_ydata(), model.predict({"x": curve.get_xdata()}))
    # The curve is the 0.9 quantile: about 90 % of the data lie below it.
    below = np.mean(data["y"] < np.interp(x, curve.get_xdata(), curve.get_ydata()))
    assert 0.86 < below < 0.94
    assert len(vorsk.plot_effects(model).axes) == 2  # s(x) and the quantile panel


def test_missing_matplotlib_is_a_clear_import_error(counts_model, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    for draw in (vorsk.plot_effects, vorsk.plot_diagnostics, plotting.plot_response):
        with pytest.raises(ImportError, match=r"pip install 'vorsk\[all\]'"):
            draw(counts_model)
