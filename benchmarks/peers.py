#!/usr/bin/env python3
"""vorsk next to pygam, statsmodels and scikit-learn on the same simulated data.

    python3 benchmarks/peers.py              # sets up benchmarks/.peers-venv, then the whole run
    python3 benchmarks/peers.py --only scaling
    python3 benchmarks/peers.py --smoke      # vorsk only, smallest sizes, a few seconds

Without --smoke the script creates benchmarks/.peers-venv (peer libraries pinned in
benchmarks/peers_requirements.txt, plus vorsk built from this checkout) and re-executes
itself there, so the peers never enter the package's own environment. Every library runs
with one BLAS/OpenMP thread. Results go case by case into OUT/peers.json (an interrupted
run resumes where it stopped), then OUT/peers.md and the plots OUT/peers_time.png and
OUT/peers_scaling.png. OUT defaults to benchmarks/results.
"""

from __future__ import annotations

import os

# Thread counts are read when the BLAS and OpenMP runtimes load, so before any import of NumPy.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "VECLIB_MAXIMUM_THREADS",
             "NUMEXPR_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse
import json
import math
import platform
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
VENV = HERE / ".peers-venv"
REQUIREMENTS = HERE / "peers_requirements.txt"

FAMILIES = ["gaussian", "poisson", "binomial"]
SIZES = [1_000, 10_000, 100_000, 1_000_000]
TRUTHS = ["smooth", "wiggly", "flat"]
ADDITIVE_MODELS = ["3cr", "3cr+te"]
ADDITIVE_FAMILIES = ["gaussian", "poisson"]
ADDITIVE_SIZES = [10_000, 100_000]
SCALING_SINGLE = [10_000, 100_000, 1_000_000, 10_000_000]
SCALING_ADDITIVE = [10_000, 100_000, 1_000_000]
GRID = None  # filled lazily: NumPy is imported after the environment is settled
STATSMODELS_CAP_S = 40.0


# ---------------------------------------------------------------------------------------
# Environment


def in_peers_venv() -> bool:
    return Path(sys.prefix).resolve() == VENV.resolve()


def ensure_peers_venv(reinstall_vorsk: bool) -> None:
    """Create the benchmark environment if needed and re-execute this script inside it."""
    py = VENV / "bin" / "python"
    if not py.exists():
        print(f"creating {VENV}", flush=True)
        subprocess.run([sys.executable, "-m", "venv", str(VENV)], check=True)
        subprocess.run([str(py), "-m", "pip", "install", "-q", "-r", str(REQUIREMENTS)], check=True)
    has_vorsk = subprocess.run([str(py), "-c", "import vorsk._vorsk_native"], cwd=tempfile.gettempdir(),
                               capture_output=True).returncode == 0
    if reinstall_vorsk or not has_vorsk:
        print("building vorsk into the benchmark environment", flush=True)
        subprocess.run([str(py), "-m", "pip", "install", "-q", "--force-reinstall", "--no-deps", str(ROOT)],
                       check=True)
    args = [a for a in sys.argv[1:] if a != "--reinstall-vorsk"]
    os.execv(str(py), [str(py), str(Path(__file__).resolve())] + args)


def machine_info() -> dict:
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem_gb = None
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal"):
                mem_gb = round(int(line.split()[1]) / 1024**2, 1)
    except OSError:
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "memory_gb": mem_gb, "platform": platform.platform(),
            "python": platform.python_version()}


def versions(peers: bool) -> dict:
    import numpy as np
    import vorsk

    out = {"vorsk": vorsk.__version__, "numpy": np.__version__}
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    if commit:
        out["vorsk_commit"] = commit
    if peers:
        import pygam
        import scipy
        import sklearn
        import statsmodels

        out.update(pygam=pygam.__version__, statsmodels=statsmodels.__version__, scikit_learn=sklearn.__version__,
                   scipy=scipy.__version__)
    try:
        import threadpoolctl

        out["threadpoolctl"] = threadpoolctl.__version__
    except ImportError:
        pass
    return out


def limit_threads() -> list:
    """Pin every BLAS/OpenMP pool already loaded to one thread; return what was found."""
    try:
        from threadpoolctl import threadpool_info, threadpool_limits
    except ImportError:
        return []
    threadpool_limits(1)
    return [{k: p.get(k) for k in ("user_api", "internal_api", "num_threads", "architecture")}
            for p in threadpool_info()]


# ---------------------------------------------------------------------------------------
# Data


def truth(name: str, x):
    import numpy as np

    if name == "smooth":
        return np.sin(2 * np.pi * x)
    if name == "wiggly":
        return np.sin(6 * np.pi * x) * np.exp(-x)
    if name == "flat":
        return np.where(x <= 0.5, 0.0, 2.0 * (2.0 * x - 1.0) ** 2)
    raise ValueError(name)


# Link-scale offset and multiplier per family: counts around e^0.5, log-odds within ±3.
LINK = {"gaussian": (0.0, 1.0), "poisson": (0.5, 1.0), "binomial": (0.0, 1.5)}
GAUSSIAN_SD = 0.5


def draw(family: str, eta, rng):
    import numpy as np

    if family == "gaussian":
        return eta + rng.normal(0.0, GAUSSIAN_SD, eta.shape)
    if family == "poisson":
        return rng.poisson(np.exp(eta)).astype(np.float64)
    return (rng.uniform(size=eta.shape) < 1.0 / (1.0 + np.exp(-eta))).astype(np.float64)


def single_data(family: str, truth_name: str, n: int, seed: int):
    import numpy as np

    rng = np.random.default_rng(seed)
    x = rng.uniform(size=n)
    a, b = LINK[family]
    y = draw(family, a + b * truth(truth_name, x), rng)
    return x.reshape(-1, 1), y


def single_eta(family: str, truth_name: str, x):
    a, b = LINK[family]
    return a + b * truth(truth_name, x)


def additive_eta(model: str, X):
    import numpy as np

    eta = 0.5 + np.sin(2 * np.pi * X[:, 0]) + 0.5 * X[:, 1] ** 2 + 0.3 * np.cos(np.pi * X[:, 2])
    if model == "3cr+te":
        eta = eta + 0.8 * np.sin(np.pi * X[:, 3]) * np.cos(np.pi * X[:, 4])
    return eta


def additive_data(family: str, model: str, n: int, seed: int):
    import numpy as np

    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 5 if model == "3cr+te" else 3))
    eta = additive_eta(model, X)
    if family == "gaussian":
        eta = eta - 0.5
    return X, draw(family, eta, rng)


def additive_truth(family: str, model: str, X):
    eta = additive_eta(model, X)
    return eta - 0.5 if family == "gaussian" else eta


# ---------------------------------------------------------------------------------------
# Fitting. Each fitter returns (time_s, predictor) where predictor(Xg) gives the link-scale
# estimate and, where the library offers one, the 95 % pointwise band on the link scale.


class TimedOut(Exception):
    pass


def _alarm(_signum, _frame):
    raise TimedOut()


def within(seconds: float, fn):
    """Run fn, raising TimedOut after `seconds` of wall time (the work is pure Python/NumPy)."""
    old = signal.signal(signal.SIGALRM, _alarm)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        return fn()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def link_of(family: str, mu):
    import numpy as np

    if family == "gaussian":
        return mu
    if family == "poisson":
        return np.log(mu)
    mu = np.clip(mu, 1e-300, 1 - 1e-16)
    return np.log(mu / (1 - mu))


def fit_vorsk(family, X, y, terms=None):
    import vorsk

    start = time.perf_counter()
    m = vorsk.fit(family, X, y, k=10) if terms is None else vorsk.fit_additive(family, X, y, terms)
    seconds = time.perf_counter() - start

    def predict(Xg):
        eta, lo, hi = m.predict_ci(Xg, level=0.95, scale="link")
        return eta, lo, hi

    return seconds, predict


def _pygam_terms(n_cols: int):
    from pygam import s, te

    terms = s(0, n_splines=10)
    for j in (1, 2):
        if j < n_cols:
            terms = terms + s(j, n_splines=10)
    if n_cols == 5:
        terms = terms + te(3, 4, n_splines=5)
    return terms


def fit_pygam(family, X, y, search: bool, additive: bool = False):
    import numpy as np
    from pygam import LinearGAM, LogisticGAM, PoissonGAM

    cls = {"gaussian": LinearGAM, "poisson": PoissonGAM, "binomial": LogisticGAM}[family]
    gam = cls(_pygam_terms(X.shape[1]))
    start = time.perf_counter()
    if not search:
        gam.fit(X, y)
    elif additive:
        gam.gridsearch(X, y, progress=False, lam=np.logspace(-3, 3, 5))  # 5 points, one λ for all terms
    else:
        gam.gridsearch(X, y, progress=False)  # its default: 11 values of λ
    seconds = time.perf_counter() - start

    def predict(Xg):
        eta = link_of(family, gam.predict_mu(Xg))
        ci = link_of(family, gam.confidence_intervals(Xg, width=0.95))
        return eta, ci[:, 0], ci[:, 1]

    return seconds, predict


def _sm_family(family):
    import statsmodels.api as sm

    return {"gaussian": sm.families.Gaussian, "poisson": sm.families.Poisson,
            "binomial": sm.families.Binomial}[family]()


def fit_statsmodels(family, X, y, select: bool, cap: float = STATSMODELS_CAP_S):
    import numpy as np
    from statsmodels.gam.api import BSplines, GLMGam

    d = min(X.shape[1], 3)  # no tensor-product smooth: the te term has no counterpart
    if X.shape[1] == 5:
        raise NotImplementedError("no tensor-product smooth")
    smoother = BSplines(X[:, :d], df=[10] * d, degree=[3] * d)
    ones = np.ones((len(y), 1))

    def run():
        model = GLMGam(y, exog=ones, smoother=smoother, family=_sm_family(family))
        res = model.fit()
        if select:
            alpha, _, _ = model.select_penweight()
            res = GLMGam(y, exog=ones, smoother=smoother, family=_sm_family(family), alpha=alpha).fit()
        return res

    start = time.perf_counter()
    res = within(cap, run) if select else run()
    seconds = time.perf_counter() - start

    def predict(Xg):
        pred = res.get_prediction(exog=np.ones((len(Xg), 1)), exog_smooth=Xg[:, :d])
        ci = pred.linpred.conf_int(alpha=0.05, obs=False)
        return pred.linpred.predicted_mean, ci[:, 0], ci[:, 1]

    return seconds, predict


def fit_sklearn(family, X, y):
    import numpy as np
    from sklearn.linear_model import LogisticRegression, PoissonRegressor, Ridge
    from sklearn.model_selection import GridSearchCV
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import SplineTransformer

    if family == "gaussian":
        est, grid, scoring = Ridge(), {"ridge__alpha": np.logspace(-4, 2, 7)}, None
    elif family == "poisson":
        est, grid, scoring = (PoissonRegressor(max_iter=1000),
                              {"poissonregressor__alpha": np.logspace(-6, 0, 7)}, None)
    else:
        est, grid, scoring = (LogisticRegression(max_iter=1000),
                              {"logisticregression__C": np.logspace(-2, 4, 7)}, "neg_log_loss")
    search = GridSearchCV(make_pipeline(SplineTransformer(n_knots=8, degree=3), est), grid, cv=5, n_jobs=1,
                          scoring=scoring)
    start = time.perf_counter()
    search.fit(X, y)
    seconds = time.perf_counter() - start

    def predict(Xg):
        best = search.best_estimator_
        if family == "gaussian":
            eta = best.predict(Xg)
        elif family == "poisson":
            eta = np.log(best.predict(Xg))
        else:
            eta = best.decision_function(Xg)
        return eta, None, None

    return seconds, predict


# name -> (fitter for one smooth, fitter for an additive model or None, description)
def methods(peers: bool) -> dict:
    table = {"vorsk": (lambda f, X, y: fit_vorsk(f, X, y),
                       lambda f, X, y, terms: fit_vorsk(f, X, y, terms),
                       "vorsk.fit(family, x, y, k=10): REML")}
    if peers:
        table.update({
            "pygam": (lambda f, X, y: fit_pygam(f, X, y, False),
                      lambda f, X, y, terms: fit_pygam(f, X, y, False, True),
                      "pygam s(0, n_splines=10) at its default λ = 0.6"),
            "pygam_grid": (lambda f, X, y: fit_pygam(f, X, y, True),
                           lambda f, X, y, terms: fit_pygam(f, X, y, True, True),
                           "pygam gridsearch: 11 λ (one smooth), 5 λ shared by all terms (additive)"),
            "statsmodels": (lambda f, X, y: fit_statsmodels(f, X, y, False),
                            lambda f, X, y, terms: fit_statsmodels(f, X, y, False),
                            "statsmodels GLMGam BSplines(df=10, degree=3), plain fit (α = 0)"),
            "statsmodels_select": (lambda f, X, y: fit_statsmodels(f, X, y, True),
                                   lambda f, X, y, terms: fit_statsmodels(f, X, y, True),
                                   f"statsmodels fit + select_penweight() + refit, capped at "
                                   f"{STATSMODELS_CAP_S:.0f} s"),
            "sklearn_cv": (lambda f, X, y: fit_sklearn(f, X, y), None,
                           "scikit-learn SplineTransformer(8 knots) + penalised GLM, GridSearchCV(cv=5)"),
        })
    return table


# ---------------------------------------------------------------------------------------
# Results file


class Store:
    def __init__(self, path: Path):
        self.path = path
        self.data = json.loads(path.read_text()) if path.exists() else {"meta": {}, "cases": {}}

    def has(self, case: str) -> bool:
        return case in self.data["cases"]

    def get(self, case: str):
        return self.data["cases"].get(case)

    def put(self, case: str, value: dict) -> None:
        self.data["cases"][case] = value
        self.save()

    def save(self) -> None:
        tmp = self.path.with_suffix(".json.tmp")
        tmp.write_text(json.dumps(self.data, indent=1, sort_keys=False, default=float))
        tmp.replace(self.path)


def log(msg: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def fmt_s(v) -> str:
    return "—" if v is None else f"{v:.3g}"


# ---------------------------------------------------------------------------------------
# Timing cases


def timed(fn, repeats: int, prior: dict | None, n: int, max_fit_s: float) -> dict:
    """Median of `repeats` fits, unless the previous size projects beyond max_fit_s or timed out."""
    if prior is not None:
        status = prior.get("status", "")
        if "timed out" in status:
            return {"status": "skipped: timed out at a smaller n"}
        if status.startswith("skipped"):
            return {"status": "skipped: beyond the projection limit at a smaller n"}
        if status.startswith("not available"):
            return dict(prior)
        if prior.get("median_s") is not None:
            projected = prior["median_s"] * n / prior["n"]
            if projected > max_fit_s:
                return {"status": f"skipped: projected {projected:.0f} s per fit"}
    times = []
    for _ in range(repeats):
        try:
            seconds, _ = fn()
        except TimedOut:
            return {"status": "timed out", "cap_s": STATSMODELS_CAP_S}
        except NotImplementedError as e:
            return {"status": f"not available: {e}"}
        except Exception as e:  # a peer failing is a result to report, not a reason to stop
            return {"status": f"failed: {type(e).__name__}: {str(e)[:200]}"}
        times.append(seconds)
    return {"status": "ok", "n": n, "median_s": statistics.median(times), "times_s": times}


def run_single_timing(store: Store, meths: dict, sizes, families, repeats: int, max_fit_s: float) -> None:
    for family in families:
        prior = {}
        for n in sizes:
            case = f"time/single/{family}/{n}"
            if store.has(case):
                prior = store.get(case)["methods"]
                continue
            X, y = single_data(family, "smooth", n, seed=n + FAMILIES.index(family))
            out = {}
            for name, (single, _, _) in meths.items():
                r = timed(lambda: single(family, X, y), repeats, prior.get(name), n, max_fit_s)
                r["n"] = n
                out[name] = r
                log(f"{case:32s} {name:20s} {r['status']:10s} {fmt_s(r.get('median_s'))} s")
            store.put(case, {"kind": "single", "family": family, "n": n, "truth": "smooth", "methods": out})
            prior = out
            del X, y


def run_additive_timing(store: Store, meths: dict, sizes, families, models, repeats: int, max_fit_s: float) -> None:
    for model in models:
        terms = [(0, "cr", 10), (1, "cr", 10), (2, "cr", 10)] + ([((3, 4), "te", (5, 5))] if model == "3cr+te" else [])
        for family in families:
            prior = {}
            for n in sizes:
                case = f"time/additive/{model}/{family}/{n}"
                if store.has(case):
                    prior = store.get(case)["methods"]
                    continue
                X, y = additive_data(family, model, n, seed=7 * n + len(model))
                out = {}
                for name, (_, additive, _) in meths.items():
                    if additive is None:
                        continue
                    r = timed(lambda: additive(family, X, y, terms), repeats, prior.get(name), n, max_fit_s)
                    r["n"] = n
                    out[name] = r
                    log(f"{case:32s} {name:20s} {r['status']:10s} {fmt_s(r.get('median_s'))} s")
                store.put(case, {"kind": "additive", "model": model, "family": family, "n": n, "methods": out})
                prior = out


# ---------------------------------------------------------------------------------------
# Accuracy and bands over replicates


def score(eta_hat, lo, hi, eta_true) -> dict:
    import numpy as np

    out = {"rmse": float(np.sqrt(np.mean((eta_hat - eta_true) ** 2)))}
    if lo is not None:
        out["width"] = float(np.mean(hi - lo))
        out["coverage"] = float(np.mean((lo <= eta_true) & (eta_true <= hi)))
    return out


def summarise(rows: list, failures: dict, timed_out: int) -> dict:
    import numpy as np

    out = {"replicates": len(rows), "failed": failures, "timed_out": timed_out}
    for key in ("rmse", "width", "coverage"):
        vals = [r[key] for r in rows if key in r]
        if vals:
            out[key] = float(np.mean(vals))
            out[key + "_se"] = float(np.std(vals, ddof=1) / math.sqrt(len(vals))) if len(vals) > 1 else None
    return out


def replicate_case(meths: dict, make_data, grid, eta_true, fit_of, replicates: int) -> dict:
    rows = {name: [] for name in meths}
    failures = {name: {} for name in meths}
    timeouts = {name: 0 for name in meths}
    given_up = set()
    for rep in range(replicates):
        X, y = make_data(rep)
        for name in meths:
            fitter = fit_of(name)
            if fitter is None or name in given_up:
                continue
            try:
                _, predict = fitter(X, y)
                eta, lo, hi = predict(grid)
                rows[name].append(score(eta, lo, hi, eta_true))
            except TimedOut:
                timeouts[name] += 1
                if timeouts[name] >= 2 and not rows[name]:
                    given_up.add(name)  # a method that times out twice before any success is not retried
            except NotImplementedError:
                given_up.add(name)
            except Exception as e:
                key = f"{type(e).__name__}: {str(e)[:120]}"
                failures[name][key] = failures[name].get(key, 0) + 1
    return {name: summarise(rows[name], failures[name], timeouts[name]) for name in meths
            if fit_of(name) is not None}


def run_accuracy(store: Store, meths: dict, families, truths, n: int, replicates: int) -> None:
    import numpy as np

    grid = np.linspace(0.01, 0.99, 99).reshape(-1, 1)
    for family in families:
        for truth_name in truths:
            case = f"accuracy/single/{family}/{truth_name}/{n}"
            if store.has(case):
                continue
            start = time.perf_counter()
            res = replicate_case(
                meths, lambda rep: single_data(family, truth_name, n, seed=1000 * rep + 17 + n),
                grid, single_eta(family, truth_name, grid[:, 0]),
                lambda name: (lambda X, y: meths[name][0](family, X, y)), replicates)
            store.put(case, {"kind": "accuracy", "family": family, "truth": truth_name, "n": n,
                             "grid": "99 points on [0.01, 0.99]", "methods": res})
            log(f"{case:32s} done in {time.perf_counter() - start:.0f} s: " +
                ", ".join(f"{k} rmse {v.get('rmse', float('nan')):.3f}" for k, v in res.items()))


def run_additive_accuracy(store: Store, meths: dict, families, models, n: int, replicates: int) -> None:
    import numpy as np

    for model in models:
        terms = [(0, "cr", 10), (1, "cr", 10), (2, "cr", 10)] + ([((3, 4), "te", (5, 5))] if model == "3cr+te" else [])
        cols = 5 if model == "3cr+te" else 3
        held_out = np.random.default_rng(99).uniform(0.02, 0.98, size=(1000, cols))
        for family in families:
            case = f"accuracy/additive/{model}/{family}/{n}"
            if store.has(case):
                continue
            # A method that timed out in the timing runs at this size is not tried per replicate.
            timing = store.get(f"time/additive/{model}/{family}/{n}")
            skip = {k for k, v in (timing or {}).get("methods", {}).items() if v.get("status") != "ok"}

            def fit_of(name):
                if meths[name][1] is None or name in skip:
                    return None
                return lambda X, y: meths[name][1](family, X, y, terms)

            start = time.perf_counter()
            res = replicate_case(meths, lambda rep: additive_data(family, model, n, seed=5000 * rep + 3 + n),
                                 held_out, additive_truth(family, model, held_out), fit_of, replicates)
            for name in skip:
                if name in meths and meths[name][1] is not None:
                    res[name] = {"replicates": 0, "status": "not run: " + timing["methods"][name]["status"]}
            store.put(case, {"kind": "additive_accuracy", "model": model, "family": family, "n": n,
                             "held_out": f"{len(held_out)} uniform points in [0.02, 0.98]^{cols}",
                             "methods": res})
            log(f"{case:32s} done in {time.perf_counter() - start:.0f} s: " +
                ", ".join(f"{k} rmse {v.get('rmse', float('nan')):.3f}" for k, v in res.items()))


# ---------------------------------------------------------------------------------------
# Scaling: one fit per fresh process, against the cross-product floor

CHILD = r"""
import os, sys, time, json, resource
for v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[v] = "1"
import numpy as np
import vorsk

def hwm_mb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return float("nan")

model, n = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(20261211)
if model == "single":
    X = rng.uniform(size=(n, 1))
    eta = 0.5 + np.sin(2 * np.pi * X[:, 0])
    terms = None
else:
    X = rng.uniform(size=(n, 5))
    eta = (0.5 + np.sin(2 * np.pi * X[:, 0]) + 0.5 * X[:, 1] ** 2 + 0.3 * np.cos(np.pi * X[:, 2])
           + 0.8 * np.sin(np.pi * X[:, 3]) * np.cos(np.pi * X[:, 4]))
    terms = [(0, "cr", 10), (1, "cr", 10), (2, "cr", 10), ((3, 4), "te", (5, 5))]
y = rng.poisson(np.exp(eta)).astype(np.float64)
del eta
base = hwm_mb()
start = time.perf_counter()
m = vorsk.fit("poisson", X, y, k=10) if terms is None else vorsk.fit_additive("poisson", X, y, terms)
seconds = time.perf_counter() - start
peak = hwm_mb()
print(json.dumps({"time_s": seconds, "peak_mb": peak, "baseline_mb": base, "extra_mb": peak - base,
                  "ru_maxrss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                  "data_mb": (X.nbytes + y.nbytes) / 2**20, "n_iters": int(m.n_iters),
                  "converged": bool(m.converged)}))
"""


def run_scaling(store: Store, single_sizes, additive_sizes, with_floor: bool) -> None:
    fits = None
    if with_floor:
        sys.path.insert(0, str(HERE))
        import fits as fits_module  # the bench_fit build and the NumPy cross-product timer

        fits = fits_module
        log("building bench_fit (Release, work counters) into build/bench-fit")
        fits.build()
    child = Path(tempfile.mkdtemp()) / "scaling_child.py"
    child.write_text(CHILD)
    for model, sizes, p, bench_mode in (("single", single_sizes, 10, ""), ("3cr+te", additive_sizes, 52, "additive3")):
        for n in sizes:
            case = f"scaling/poisson/{model}/{n}"
            if store.has(case):
                continue
            # A fresh process per fit, started from a neutral directory so that the installed
            # package, not the source tree, is imported.
            proc = subprocess.run([sys.executable, str(child), model, str(n)], capture_output=True, text=True,
                                  cwd=child.parent)
            if proc.returncode != 0:
                store.put(case, {"kind": "scaling", "model": model, "n": n,
                                 "status": f"failed: {proc.stderr.strip()[-300:]}"})
                continue
            out = {"kind": "scaling", "model": model, "family": "poisson", "n": n, "p": p, "status": "ok",
                   **json.loads(proc.stdout.strip().splitlines()[-1])}
            if fits is not None:
                counted = _run_bench_fit(fits, "poisson", n, bench_mode) if bench_mode else \
                    fits.run_fit("poisson", n, False)
                unit = fits.numpy_crossproduct_seconds(n, p, 3)
                out.update(formations=int(counted["crossproducts"]), inner_fits=int(counted["inner_fits"]),
                           bench_fit_time_s=counted["time_s"], crossproduct_s=unit,
                           floor_s=counted["crossproducts"] * unit,
                           floor_ratio=counted["time_s"] / (counted["crossproducts"] * unit),
                           python_floor_ratio=out["time_s"] / (counted["crossproducts"] * unit))
            store.put(case, out)
            log(f"{case:32s} {out['time_s']:.3g} s, peak {out['peak_mb']:.0f} MB (+{out['extra_mb']:.0f})"
                + (f", floor ratio {out['floor_ratio']:.2f}" if "floor_ratio" in out else ""))


def _run_bench_fit(fits, family: str, n: int, mode: str) -> dict:
    out = subprocess.run([str(fits.EXE), family, str(n), mode], check=True, capture_output=True, text=True).stdout
    fields = dict(item.split("=", 1) for item in out.split())
    return {k: (v if k == "family" else float(v)) for k, v in fields.items()}


# ---------------------------------------------------------------------------------------
# Report


def _ratio(store: Store, family: str, n: int, peer: str) -> str:
    case = store.get(f"time/single/{family}/{n}")
    if not case:
        return ""
    a, b = case["methods"].get("vorsk", {}), case["methods"].get(peer, {})
    if not a.get("median_s"):
        return ""
    if b.get("median_s"):
        r = b["median_s"] / a["median_s"]
        return f"{r:.0f}" if r >= 100 else f"{r:.1f}"
    if b.get("status") == "timed out":
        return f"> {b['cap_s'] / a['median_s']:.0f} (cap)"
    return "skipped" if b.get("status", "").startswith("skipped") else ""


def _cell(r: dict | None) -> str:
    if not r:
        return ""
    if r.get("status") == "ok":
        return f"{r['median_s']:.3g}"
    s = r.get("status", "")
    if s == "timed out":
        return f"> {r.get('cap_s', STATSMODELS_CAP_S):.0f} (cap)"
    if s.startswith("skipped"):
        return "skipped"
    if s.startswith("not available"):
        return "n/a"
    return "failed"


def write_markdown(store: Store, path: Path, names: list) -> None:
    meta = store.data["meta"]
    lines = ["# vorsk and its peers", ""]
    lines.append(f"Machine: {meta['machine']['cpu']}, {meta['machine']['cores']} cores, "
                 f"{meta['machine']['memory_gb']} GB, {meta['machine']['platform']}, Python "
                 f"{meta['machine']['python']}. Runs (a resumed run keeps the cases already done): " +
                 "; ".join(f"{r['started']}, load average {r['load_average'][0]:.1f}" for r in meta.get("runs", []))
                 + ".")
    lines.append("")
    lines.append("Versions: " + ", ".join(f"{k} {v}" for k, v in meta["versions"].items()) + ".")
    lines.append("")
    lines.append("Threads: every library ran with one BLAS/OpenMP thread (OMP/OPENBLAS/MKL_NUM_THREADS=1 "
                 "before any import, and threadpoolctl limits of 1" +
                 ("; pools seen: " + ", ".join(f"{p['internal_api']} {p['num_threads']}"
                                                 for p in meta.get("threadpools", [])) if meta.get("threadpools")
                  else "") + ").")
    lines.append("")
    lines.append("Methods:")
    for k, v in meta["methods"].items():
        lines.append(f"- `{k}`: {v}")
    lines.append("")
    lines.append("## Single smooth, truth sin(2πx): median wall time of "
                 f"{meta['repeats']} fits (s)")
    lines.append("")
    lines.append("| family | n | " + " | ".join(names) + " |")
    lines.append("|---|---:|" + "---:|" * len(names))
    for family in FAMILIES:
        for n in SIZES:
            case = store.get(f"time/single/{family}/{n}")
            if case:
                lines.append(f"| {family} | {n:,} | " + " | ".join(_cell(case["methods"].get(m)) for m in names) + " |")
    lines.append("")
    peers = [m for m in names if m != "vorsk"]
    if peers:
        lines.append("Peer time / vorsk time (above 1: vorsk is faster):")
        lines.append("")
        lines.append("| family | n | " + " | ".join(peers) + " |")
        lines.append("|---|---:|" + "---:|" * len(peers))
        for n in (10_000, 100_000, 1_000_000):
            for family in FAMILIES:
                if store.get(f"time/single/{family}/{n}"):
                    lines.append(f"| {family} | {n:,} | " +
                                 " | ".join(_ratio(store, family, n, peer) for peer in peers) + " |")
        lines.append("")
    acc = [c for c in store.data["cases"].values() if c["kind"] == "accuracy"]
    if acc:
        lines.append(f"## Single smooth, accuracy and 95 % bands on the link scale, n = {acc[0]['n']:,}")
        lines.append("")
        lines.append("RMSE of the fitted linear predictor against the truth on 99 grid points in "
                     "[0.01, 0.99], averaged over replicate data sets; band: mean width and the "
                     "fraction of grid points covered (nominal 0.95). Truths: smooth sin(2πx), wiggly "
                     "sin(6πx)·e^(−x), flat 0 on [0, 0.5] then 2(2x − 1)²; scaled ×1.5 for binary "
                     "responses, +0.5 for Poisson.")
        lines.append("")
        lines.append("| family | truth | method | replicates | RMSE | band width | coverage |")
        lines.append("|---|---|---|---:|---:|---:|---:|")
        for c in acc:
            for m in names:
                r = c["methods"].get(m)
                if not r:
                    continue
                rep = f"{r['replicates']}" + (f" ({r['timed_out']} timed out)" if r.get("timed_out") else "")
                if r.get("rmse") is None:
                    lines.append(f"| {c['family']} | {c['truth']} | {m} | {rep} | — | — | — |")
                    continue
                se = f" ± {r['rmse_se']:.3f}" if r.get("rmse_se") is not None else ""
                band = f"{r['width']:.3f} | {r['coverage']:.3f}" if "width" in r else "— | —"
                lines.append(f"| {c['family']} | {c['truth']} | {m} | {rep} | {r['rmse']:.3f}{se} | {band} |")
        lines.append("")
    add = [c for c in store.data["cases"].values() if c["kind"] == "additive"]
    if add:
        lines.append("## Additive models: median wall time (s)")
        lines.append("")
        lines.append("Three cr terms (k = 10) on x0..x2, optionally te(5, 5) on (x3, x4); pygam with "
                     "s(j, n_splines=10) and te(3, 4, n_splines=5); statsmodels has no tensor-product smooth.")
        lines.append("")
        amethods = [m for m in names if any(m in c["methods"] for c in add)]
        lines.append("| model | family | n | " + " | ".join(amethods) + " |")
        lines.append("|---|---|---:|" + "---:|" * len(amethods))
        for c in add:
            lines.append(f"| {c['model']} | {c['family']} | {c['n']:,} | " +
                         " | ".join(_cell(c["methods"].get(m)) for m in amethods) + " |")
        lines.append("")
    aacc = [c for c in store.data["cases"].values() if c["kind"] == "additive_accuracy"]
    if aacc:
        lines.append(f"## Additive models: accuracy of the whole linear predictor, n = {aacc[0]['n']:,}")
        lines.append("")
        lines.append("RMSE on 1000 held-out uniform points, band width and coverage there, averaged over "
                     "replicates.")
        lines.append("")
        lines.append("| model | family | method | replicates | RMSE | band width | coverage |")
        lines.append("|---|---|---|---:|---:|---:|---:|")
        for c in aacc:
            for m in names:
                r = c["methods"].get(m)
                if not r:
                    continue
                if r.get("rmse") is None:
                    lines.append(f"| {c['model']} | {c['family']} | {m} | 0 | {r.get('status', '—')} | | |")
                    continue
                band = f"{r['width']:.3f} | {r['coverage']:.3f}" if "width" in r else "— | —"
                lines.append(f"| {c['model']} | {c['family']} | {m} | {r['replicates']} | {r['rmse']:.3f} | {band} |")
        lines.append("")
    sc = [c for c in store.data["cases"].values() if c["kind"] == "scaling"]
    if sc:
        lines.append("## Scaling: Poisson, vorsk, one fit per fresh process")
        lines.append("")
        lines.append("Peak = the process's own high-water mark (VmHWM); extra = beyond the data. Floor = "
                     "formations of XᵀWX (counted by bench_fit on its own draw of the same model) × one "
                     "single-threaded NumPy `X.T @ (w[:, None] * X)` of the same shape; floor ratio = "
                     "bench_fit's fit time / floor, Python ratio = this fit's time / floor.")
        lines.append("")
        lines.append("| model | n | time (s) | peak MB | extra MB | data MB | formations | floor (s) | "
                     "floor ratio | Python ratio |")
        lines.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for c in sc:
            if c.get("status") != "ok":
                lines.append(f"| {c['model']} | {c['n']:,} | {c.get('status')} | | | | | | | |")
                continue
            fl = (f"{c['formations']} | {c['floor_s']:.3g} | {c['floor_ratio']:.2f} | {c['python_floor_ratio']:.2f}"
                  if "formations" in c else "— | — | — | —")
            lines.append(f"| {c['model']} | {c['n']:,} | {c['time_s']:.3g} | {c['peak_mb']:.0f} | "
                         f"{c['extra_mb']:.0f} | {c['data_mb']:.0f} | {fl} |")
        lines.append("")
    path.write_text("\n".join(lines))


def write_plots(store: Store, out: Path, names: list) -> list:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return []
    written = []
    fig, axes = plt.subplots(1, len(FAMILIES), figsize=(15, 4.5), sharey=True)
    for ax, family in zip(axes, FAMILIES):
        for m in names:
            pts = [(c["n"], c["methods"][m]["median_s"]) for c in store.data["cases"].values()
                   if c["kind"] == "single" and c["family"] == family and m in c["methods"]
                   and c["methods"][m].get("median_s") is not None]
            if pts:
                pts.sort()
                ax.plot(*zip(*pts), marker="o", label=m)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(f"{family}, one smooth")
        ax.set_xlabel("n")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("median wall time (s)")
    axes[-1].legend(fontsize=8)
    fig.suptitle("Fit time against n, one BLAS thread")
    fig.tight_layout()
    fig.savefig(out / "peers_time.png", dpi=110)
    plt.close(fig)
    written.append(out / "peers_time.png")
    sc = [c for c in store.data["cases"].values() if c["kind"] == "scaling" and c.get("status") == "ok"]
    if sc:
        fig, axes = plt.subplots(1, 2, figsize=(11, 4.5))
        for model in ("single", "3cr+te"):
            pts = sorted((c["n"], c["time_s"], c["peak_mb"], c.get("floor_s")) for c in sc if c["model"] == model)
            if not pts:
                continue
            ns = [p[0] for p in pts]
            (line,) = axes[0].plot(ns, [p[1] for p in pts], marker="o", label=f"{model}: fit")
            if all(p[3] is not None for p in pts):
                axes[0].plot(ns, [p[3] for p in pts], ls="--", color=line.get_color(), label=f"{model}: XᵀWX floor")
            axes[1].plot(ns, [p[2] for p in pts], marker="o", label=model)
        for ax, label in zip(axes, ("time (s)", "peak memory (MB)")):
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_xlabel("n")
            ax.set_ylabel(label)
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=8)
        fig.suptitle("vorsk, Poisson: time and peak memory per fresh process")
        fig.tight_layout()
        fig.savefig(out / "peers_scaling.png", dpi=110)
        plt.close(fig)
        written.append(out / "peers_scaling.png")
    return written


# ---------------------------------------------------------------------------------------


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true",
                        help="vorsk only, smallest sizes, outputs to a temporary directory unless --out")
    parser.add_argument("--only", default="single,accuracy,additive,scaling",
                        help="comma-separated sections: single, accuracy, additive, scaling")
    parser.add_argument("--scaling", action="store_true", help="the scaling section only")
    parser.add_argument("--out", type=Path, default=None)
    parser.add_argument("--fresh", action="store_true", help="discard earlier results in OUT/peers.json")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--replicates", type=int, default=20)
    parser.add_argument("--max-fit-seconds", type=float, default=60.0,
                        help="skip a peer at a size where the previous size projects a longer fit")
    parser.add_argument("--report-only", action="store_true",
                        help="rewrite peers.md and the plots from OUT/peers.json without fitting anything")
    parser.add_argument("--reinstall-vorsk", action="store_true",
                        help="rebuild vorsk from this checkout into the benchmark environment")
    args = parser.parse_args()

    if not args.smoke and not in_peers_venv():
        ensure_peers_venv(args.reinstall_vorsk)  # does not return

    warnings.simplefilter("ignore")  # the peers warn on every non-converged inner step
    import numpy as np  # noqa: F401

    if not args.smoke:
        # Load every peer's own BLAS and OpenMP runtimes now, so that threadpoolctl sees and pins them all.
        import pygam  # noqa: F401
        import sklearn.linear_model  # noqa: F401
        import statsmodels.api  # noqa: F401
    threadpools = limit_threads()

    sections = {"scaling"} if args.scaling else set(args.only.split(","))
    if args.smoke:
        out = args.out or Path(tempfile.mkdtemp(prefix="vorsk-peers-smoke-"))
        sizes, families, add_sizes = [1_000], FAMILIES, [1_000]
        replicates, repeats, acc_n, add_acc_n = 3, 1, 1_000, 1_000
        scaling_single, scaling_add, with_floor = [1_000], [1_000], False
    else:
        out = args.out or HERE / "results"
        sizes, families, add_sizes = SIZES, FAMILIES, ADDITIVE_SIZES
        replicates, repeats, acc_n, add_acc_n = args.replicates, args.repeats, 1_000, 10_000
        scaling_single, scaling_add, with_floor = SCALING_SINGLE, SCALING_ADDITIVE, True
    out.mkdir(parents=True, exist_ok=True)
    store = Store(out / "peers.json")
    if args.fresh:
        store.data = {"meta": {}, "cases": {}}

    meths = methods(peers=not args.smoke)
    names = list(meths)
    if args.report_only:
        write_markdown(store, out / "peers.md", names)
        for p in write_plots(store, out, names):
            log(f"wrote {p}")
        return 0
    runs = store.data.get("meta", {}).get("runs", []) + [
        {"started": time.strftime("%Y-%m-%d %H:%M:%S"), "load_average": list(os.getloadavg())}]
    store.data["meta"] = {"machine": machine_info(), "runs": runs, "versions": versions(peers=not args.smoke),
                          "threadpools": threadpools, "repeats": repeats, "replicates": replicates,
                          "smoke": args.smoke, "statsmodels_cap_s": STATSMODELS_CAP_S,
                          "max_fit_seconds": args.max_fit_seconds,
                          "methods": {k: v[2] for k, v in meths.items()}}
    store.save()
    log("one BLAS/OpenMP thread for every library: " +
        (", ".join(f"{p['internal_api']}={p['num_threads']}" for p in threadpools) or "threadpoolctl absent; "
         "environment variables only"))
    start = time.perf_counter()
    if "single" in sections:
        run_single_timing(store, meths, sizes, families, repeats, args.max_fit_seconds)
    if "accuracy" in sections:
        run_accuracy(store, meths, families, TRUTHS, acc_n, replicates)
    if "additive" in sections:
        run_additive_timing(store, meths, add_sizes, ADDITIVE_FAMILIES, ADDITIVE_MODELS, repeats,
                            args.max_fit_seconds)
        run_additive_accuracy(store, meths, ADDITIVE_FAMILIES, ADDITIVE_MODELS, add_acc_n, replicates)
    if "scaling" in sections:
        run_scaling(store, scaling_single, scaling_add, with_floor)
    write_markdown(store, out / "peers.md", names)
    plots = write_plots(store, out, names)
    log(f"finished in {time.perf_counter() - start:.0f} s; wrote {out / 'peers.json'}, {out / 'peers.md'}" +
        "".join(f", {p}" for p in plots))
    return 0


if __name__ == "__main__":
    sys.exit(main())
