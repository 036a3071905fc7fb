"""Demo: fit smooths to data generated here, print a summary and write a plot.

Run with ``python -m vorsk.demo --out DIR``.
"""

from __future__ import annotations

import argparse
import pathlib
from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any, Optional, Union

import numpy as np

import vorsk

if TYPE_CHECKING:
    from matplotlib.figure import Figure


def _pyplot() -> Any:
    """matplotlib's pyplot on the file-only backend (no display is needed)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


@contextmanager
def _figure(path: pathlib.Path, *args: Any, **kwargs: Any) -> Iterator[tuple[Figure, Any]]:
    """A new figure and its axes (``pyplot.subplots(*args, **kwargs)``), written to ``path``
    when the block ends."""
    plt = _pyplot()
    fig, axes = plt.subplots(*args, **kwargs)
    yield fig, axes
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def make_data(n: int = 400, seed: int = 1) -> tuple[np.ndarray, np.ndarray, dict[str, np.ndarray]]:
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 1.0, n))
    truth = np.sin(2.0 * np.pi * x)
    gaussian_y = truth + rng.normal(0.0, 0.3, n)
    mean = np.exp(1.0 + truth)
    counts = rng.poisson(mean).astype(np.float64)
    # Overdispersed counts (θ = 3): the negative binomial chooses θ with λ.
    overdispersed = rng.negative_binomial(3, 3.0 / (3.0 + mean)).astype(np.float64)
    return x.reshape(n, 1), truth, {"gaussian": gaussian_y, "poisson": counts, "negbin": overdispersed}


def fit_all(x: np.ndarray, responses: Mapping[str, np.ndarray]) -> dict[str, Union[vorsk.FittedGam, ValueError]]:
    results: dict[str, Union[vorsk.FittedGam, ValueError]] = {}
    for family, y in responses.items():
        try:
            results[family] = vorsk.fit(family, x, y, k=10)
        except ValueError as exc:
            results[family] = exc
    return results


def summarise(results: Mapping[str, Union[vorsk.FittedGam, Exception]]) -> str:
    lines = []
    for family, model in results.items():
        if isinstance(model, Exception):
            lines.append(f"{family:>10}: {model}")
            continue
        lam = getattr(model, "lambda")
        lines.append(
            f"{family:>10}: edf={model.edf_total:.3f} lambda={lam[0]:.4g} "
            f"reml={model.reml_value:.4f} scale={model.scale:.4g} converged={model.converged}"
        )
    return "\n".join(lines)


def plot(
    x: np.ndarray,
    truth: np.ndarray,
    responses: Mapping[str, np.ndarray],
    results: Mapping[str, Union[vorsk.FittedGam, Exception]],
    path: pathlib.Path,
) -> None:
    grid = np.linspace(0.0, 1.0, 200).reshape(200, 1)
    with _figure(path, 1, len(responses), figsize=(5 * len(responses), 4), squeeze=False) as (_, axes):
        for ax, (family, y) in zip(axes[0], responses.items()):
            ax.scatter(x[:, 0], y, s=6, color="0.6", label="data")
            model = results[family]
            if isinstance(model, Exception):
                ax.set_title(f"{family}: not fitted")
                ax.text(0.5, 0.02, str(model), transform=ax.transAxes, ha="center", fontsize=7, wrap=True)
            else:
                mean, lo, hi = model.predict_ci(grid, level=0.95, scale="response")
                ax.fill_between(grid[:, 0], lo, hi, color="tab:blue", alpha=0.25, label="95% band")
                ax.plot(grid[:, 0], mean, color="tab:blue", label="fit")
                ax.set_title(f"{family}: edf {model.edf_total:.2f}")
            ax.set_xlabel("x")
            ax.legend(loc="upper right", fontsize=8)


def make_additive_data(n: int = 1500, seed: int = 2) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (n, 4))
    parts = [
        np.sin(2.0 * np.pi * x[:, 0]),
        2.0 * (x[:, 1] - 0.5) ** 2,
        np.sin(np.pi * x[:, 2]) * np.cos(np.pi * x[:, 3]),
    ]
    y = sum(parts) + rng.normal(0.0, 0.25, n)
    return x, y


ADDITIVE_TERMS: list[tuple[object, ...]] = [(0, "cr", 10), (1, "cr", 10), ((2, 3), "te", (5, 5))]


def partial_effect(model: vorsk.FittedGam, x: np.ndarray, term: int) -> tuple[np.ndarray, np.ndarray]:
    """Partial prediction of one term with its pointwise standard error."""
    first, last = model.term_col_ranges()[term]
    lp = model.evaluate_lpmatrix(x)[:, first:last]
    v = model.vcov()[first:last, first:last]
    fit = lp @ model.beta[first:last]
    se = np.sqrt(np.maximum(np.einsum("ij,jk,ik->i", lp, v, lp), 0.0))
    return fit, se


def plot_additive(model: vorsk.FittedGam, x: np.ndarray, y: np.ndarray, path: pathlib.Path) -> None:
    grid = np.linspace(0.0, 1.0, 200)
    with _figure(path, 1, 3, figsize=(15, 4)) as (fig, axes):
        for term, ax in enumerate(axes[:2]):
            xg = np.full((200, 4), 0.5)
            xg[:, term] = grid
            fit, se = partial_effect(model, xg, term)
            ax.fill_between(grid, fit - 1.96 * se, fit + 1.96 * se, color="tab:green", alpha=0.25, label="95% band")
            ax.plot(grid, fit, color="tab:green", label=f"s(x{term})")
            ax.set_xlabel(f"x{term}")
            ax.set_title(f"partial effect of s(x{term}), edf {model.edf_per_term[term]:.2f}")
            ax.legend(fontsize=8)
        g = np.linspace(0.0, 1.0, 60)
        a, b = np.meshgrid(g, g)
        xg = np.full((a.size, 4), 0.5)
        xg[:, 2], xg[:, 3] = a.ravel(), b.ravel()
        fit, se = partial_effect(model, xg, 2)
        cs = axes[2].contourf(a, b, fit.reshape(a.shape), levels=20, cmap="viridis")
        fig.colorbar(cs, ax=axes[2])
        axes[2].set_xlabel("x2")
        axes[2].set_ylabel("x3")
        edf = model.edf_per_term[2] + model.edf_per_term[3]
        axes[2].set_title(f"te(x2, x3), edf {edf:.2f}, max se {se.max():.2f}")


def make_ordinal_data(n: int = 1500, seed: int = 3) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (n, 1))
    latent = 1.5 * np.sin(2.0 * np.pi * x[:, 0]) + rng.logistic(size=n)
    return x, 1.0 + np.searchsorted([-1.0, 0.5, 1.5], latent)


def plot_ordinal(model: vorsk.FittedGam, path: pathlib.Path) -> None:
    grid = np.linspace(0.0, 1.0, 200).reshape(200, 1)
    probs = vorsk.ocat_probabilities(model, grid)
    with _figure(path, figsize=(6, 4)) as (_, ax):
        ax.stackplot(grid[:, 0], probs.T, labels=[f"grade {k + 1}" for k in range(probs.shape[1])], alpha=0.8)
        ax.set_xlabel("x")
        ax.set_ylabel("probability")
        ax.set_title("ordered categories: fitted probabilities")
        ax.legend(loc="upper right", fontsize=8)


def make_quantile_data(n: int = 2000, seed: int = 4) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (n, 1))
    return x, np.sin(2.0 * np.pi * x[:, 0]) + (0.2 + 0.6 * x[:, 0]) * rng.standard_normal(n)


def plot_quantiles(
    x: np.ndarray, y: np.ndarray, models: Mapping[float, vorsk.FittedGam], path: pathlib.Path
) -> None:
    grid = np.linspace(0.0, 1.0, 200).reshape(200, 1)
    with _figure(path, figsize=(6, 4)) as (_, ax):
        ax.scatter(x[:, 0], y, s=3, color="0.6", alpha=0.5, label="data")
        for (tau, model), color in zip(models.items(), ["tab:blue", "tab:red", "tab:blue"]):
            share = np.mean(y < model.predict(x))
            ax.plot(grid[:, 0], model.predict(grid), color=color, lw=2,
                    label=f"τ = {tau}: {100 * share:.1f} % below")
        ax.set_xlabel("x")
        ax.set_ylabel("y")
        ax.set_title("quantile regression: 10 %, 50 % and 90 % curves")
        ax.legend(loc="lower left", fontsize=8)


def make_count_data(n: int = 4000, seed: int = 5) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Doctor-visit-like counts: two smooth effects, a plan factor, exposure, θ = 2."""
    rng = np.random.default_rng(seed)
    age, dose = rng.uniform(size=n), rng.uniform(size=n)
    plan = rng.integers(0, 3, n).astype(float)
    exposure = rng.uniform(0.5, 5.0, n)
    log_rate = 0.2 + np.sin(2 * np.pi * age) + (dose - 0.5) ** 2 + np.array([0.0, 0.4, -0.3])[plan.astype(int)]
    visits = rng.poisson(rng.gamma(2.0, exposure * np.exp(log_rate) / 2.0)).astype(float)
    return np.column_stack([age, dose, plan]), visits, exposure


def plot_counts(model: vorsk.FittedModel, path: pathlib.Path) -> None:
    """The two smooth effects with 95 % bands, and the plan effects with their intervals."""
    grid = np.linspace(0.01, 0.99, 100)
    vcov = model.vcov()
    with _figure(path, 1, 3, figsize=(12, 3.6)) as (_, axes):
        for ax, j in zip(axes[:2], (0, 1)):
            x = np.column_stack([np.full(100, 0.5), np.full(100, 0.5), np.zeros(100)])
            x[:, j] = grid
            first, last = model.terms[j]["coefficients"]
            block = model.evaluate_lpmatrix(x)[:, first:last]
            effect = block @ model.coefficients[first:last]
            se = np.sqrt(np.einsum("ij,jk,ik->i", block, vcov[first:last, first:last], block))
            ax.fill_between(grid, effect - 1.96 * se, effect + 1.96 * se, alpha=0.3)
            ax.plot(grid, effect)
            ax.set_title(f"{model.terms[j]['name']}, edf {model.terms[j]['edf']:.1f}")
        first, last = model.terms[2]["coefficients"]
        est = model.coefficients[first:last]
        se = np.sqrt(np.diag(vcov)[first:last])
        axes[2].errorbar(range(1, last - first + 1), est, yerr=1.96 * se, fmt="o")
        axes[2].set_xticks(range(1, last - first + 1))
        axes[2].axhline(0.0, color="grey", lw=0.5)
        axes[2].set_title("plan effects against plan 0")


def make_formula_data(n: int = 2000, seed: int = 6) -> Any:
    """Clinic visits: a smooth of age, a surface over the map, a region factor, clinics as a
    random effect and the exposure as an offset. A pandas DataFrame, or a dict of arrays
    when pandas is not installed."""
    rng = np.random.default_rng(seed)
    age = rng.uniform(20.0, 80.0, n)
    lon, lat = rng.uniform(size=n), rng.uniform(size=n)
    region = rng.choice(np.array(["north", "south", "east", "west"]), n)
    clinic = rng.choice(np.array([f"c{j:02d}" for j in range(12)]), n)
    exposure = rng.uniform(0.5, 2.0, n)
    clinic_effect = dict(zip(np.unique(clinic), rng.normal(0.0, 0.25, 12)))
    region_effect = {"north": 0.0, "south": 0.3, "east": -0.2, "west": 0.1}
    log_rate = (0.3 + 0.6 * np.sin((age - 20.0) / 60.0 * np.pi) + 0.5 * np.sin(np.pi * lon) * np.cos(np.pi * lat)
                + np.array([region_effect[r] for r in region]) + np.array([clinic_effect[c] for c in clinic]))
    visits = rng.poisson(exposure * np.exp(log_rate)).astype(np.float64)
    columns = {"visits": visits, "age": age, "lon": lon, "lat": lat, "region": region, "clinic": clinic,
               "exposure": exposure}
    try:
        import pandas as pd
    except ImportError:
        return columns
    return pd.DataFrame(columns)


FORMULA = "visits ~ s(age) + te(lon, lat, k=5) + region + re(clinic) + offset(log(exposure))"


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="demo_output", help="folder for the plot")
    args = parser.parse_args(argv)
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    x, truth, responses = make_data()
    results = fit_all(x, responses)
    print(f"vorsk {vorsk.__version__}: smooth fits of y ~ s(x), n = {x.shape[0]}, k = 10")
    print(summarise(results))
    path = out / "demo.png"
    plot(x, truth, responses, results, path)
    print(f"plot written to {path}")

    xa, ya = make_additive_data()
    model = vorsk.fit_additive("gaussian", xa, ya, ADDITIVE_TERMS)
    print(f"additive: y ~ s(x0) + s(x1) + te(x2, x3), n = {xa.shape[0]}")
    print(f"  edf per penalty {np.round(model.edf_per_term, 2).tolist()}, edf total {model.edf_total:.2f}")
    print(f"  rho {np.round(model.rho, 2).tolist()}, reml {model.reml_value:.3f}, converged {model.converged}")
    path = out / "additive.png"
    plot_additive(model, xa, ya, path)
    print(f"plot written to {path}")

    xo, grade = make_ordinal_data()
    ordinal = vorsk.fit("ocat", xo, grade, r=4)
    cuts = vorsk.ocat_cutpoints(ordinal) - ordinal.beta[0]
    print(f"ordered categories: 4 grades, n = {xo.shape[0]}; cut points {np.round(cuts, 2).tolist()}"
          f" (truth [-1.0, 0.5, 1.5]), edf {ordinal.edf_total:.2f}, converged {ordinal.converged}")
    path = out / "ordinal.png"
    plot_ordinal(ordinal, path)
    print(f"plot written to {path}")

    xq, yq = make_quantile_data()
    quantiles = {tau: vorsk.fit("quantile", xq, yq, tau=tau) for tau in (0.1, 0.5, 0.9)}
    shares = ", ".join(f"{100 * np.mean(yq < m.predict(xq)):.1f} % below τ = {tau}" for tau, m in quantiles.items())
    print(f"quantile regression, n = {xq.shape[0]}: {shares}")
    path = out / "quantile.png"
    plot_quantiles(xq, yq, quantiles, path)
    print(f"plot written to {path}")

    xc, visits, exposure = make_count_data()
    counts = vorsk.fit_model("negbin", xc, visits, [(0, "cr"), (1, "cr"), (2, "factor")], offset=np.log(exposure))
    stats = counts.statistics
    print(f"general model: negbin visits ~ s(age) + s(dose) + plan + offset(log exposure), n = {xc.shape[0]}")
    print(f"  theta {np.exp(counts.shape_params[0]):.2f} (truth 2), deviance explained {stats['deviance_explained']:.3f},"
          f" AIC {stats['aic']:.1f}, converged {counts.converged}")
    for term in counts.terms:
        print(f"  {term['name']:<12} edf {term['edf']:5.2f}  ref df {term['ref_df']:3.0f}  p {term['p_value']:.3g}")
    path = out / "counts.png"
    plot_counts(counts, path)
    print(f"plot written to {path}")

    _pyplot()  # the pictures below are written to files: no display needed
    data = make_formula_data()
    formula_model = vorsk.gam(FORMULA, data, family="poisson")
    print(f"formula model over a {type(data).__name__}: {FORMULA}")
    print(formula_model.summary())
    path = out / "effects.png"
    vorsk.plot_effects(formula_model, ncols=2).savefig(path, dpi=90)
    print(f"plot written to {path}")
    path = out / "diagnostics.png"
    vorsk.plot_diagnostics(formula_model).savefig(path, dpi=90)  # prints the overdispersion check
    print(f"plot written to {path}")
    _pyplot().close("all")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
