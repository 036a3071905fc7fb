#!/usr/bin/env python3
"""Large data in memory: the exact method, the fast method and the fast method with
discretised covariates, next to glum's one fixed-penalty fit of the same spline basis.

    python3 benchmarks/large.py --out benchmarks/results/large.md
    python3 benchmarks/large.py --sizes 20000 --smoke     # a few seconds, vorsk only

The model: Poisson, four cubic regression splines (k = 10), te(5, 5) and a 20-level
factor, every smoothing parameter (six) selected. Each case runs in its own process on
one thread, so that its peak resident memory (ru_maxrss, the data included) is its own;
the data are simulated in the child from a fixed seed and take 8·8 bytes a row. The exact
method runs only where it is expected to end within --max-exact seconds (estimated from
the fast fit at the same size, 20 times as long, and from the smaller sizes).

glum (``pip install glum``; run the script in an environment that has it) fits the same
basis at one fixed penalty: scikit-learn's SplineTransformer columns of each covariate
(10 each), the row-wise products of two 5-column bases for the tensor, and the one-hot
factor, with glum's ridge penalty at alpha = 1e-3. Its time counts the fit alone; the
basis it needs is built before the clock starts. ``--glum-python`` names an interpreter
that has glum and scikit-learn, when this one does not.

Data in chunks: the same model by formula (``C(g)`` for the factor) fitted with the fast
method and discretised covariates from a Parquet dataset of --chunked-rows rows (10⁸ by
default) that the script writes first, in files of 10⁶ rows (row groups of 2.5·10⁵), from
the same simulation; the fit reads it in row groups and never holds more than one. Its
peak memory is set against the data's size uncompressed (8 float64 columns). Passes:
the iterations; the reads of the data are those plus three for the set-up (levels of the
factor, ranges and knots, constraint sums) and one for the statistics. ``--chunked-rows
0`` skips it; ``--parquet-dir`` keeps the data set there (it is reused if it has the
right size) instead of a temporary directory.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

DATA = r"""
import numpy as np
n = int(sys.argv[2])
rng = np.random.default_rng(1)
x = rng.uniform(size=(n, 7))
x[:, 6] = rng.integers(0, 20, n)
eta = (np.sin(2 * np.pi * x[:, 0]) + 0.5 * x[:, 1] + np.cos(3 * x[:, 2]) + 0.3 * x[:, 3] ** 2
       + 0.4 * np.sin(3 * x[:, 4] * x[:, 5]) + 0.1 * np.sin(x[:, 6]))
y = rng.poisson(np.exp(eta)).astype(float)
"""

VORSK = r"""
import sys, time, json, resource
""" + DATA + r"""
import vorsk
case = sys.argv[1]
terms = [(0, "cr", 10), (1, "cr", 10), (2, "cr", 10), (3, "cr", 10), ((4, 5), "te", (5, 5)), (6, "factor")]
options = {"exact": {}, "fast": {"method": "fast"}, "discrete": {"method": "fast", "discrete": True}}[case]
t = time.perf_counter()
m = vorsk.fit_model("poisson", x, y, terms, progress=False, **options)
seconds = time.perf_counter() - t
print(json.dumps({"seconds": seconds, "passes": m.n_iters, "edf": m.edf_total,
                  "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""

GLUM = r"""
import sys, time, json, resource
""" + DATA + r"""
from glum import GeneralizedLinearRegressor
from sklearn.preprocessing import OneHotEncoder, SplineTransformer
blocks = [SplineTransformer(n_knots=8, degree=3).fit_transform(x[:, [j]]) for j in range(4)]
a = SplineTransformer(n_knots=3, degree=3).fit_transform(x[:, [4]])
b = SplineTransformer(n_knots=3, degree=3).fit_transform(x[:, [5]])
blocks.append((a[:, :, None] * b[:, None, :]).reshape(len(x), -1))
blocks.append(OneHotEncoder(drop="first", sparse_output=False).fit_transform(x[:, [6]]))
basis = np.hstack(blocks)
t = time.perf_counter()
model = GeneralizedLinearRegressor(family="poisson", alpha=1e-3, l1_ratio=0.0).fit(basis, y)
seconds = time.perf_counter() - t
print(json.dumps({"seconds": seconds, "passes": model.n_iter_, "edf": float(basis.shape[1] + 1),
                  "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


WRITE = r"""
import sys, os
import numpy as np, pyarrow as pa, pyarrow.parquet as pq
n, out = int(sys.argv[2]), sys.argv[3]
block = 1_000_000
rng = np.random.default_rng(1)
for i, start in enumerate(range(0, n, block)):
    m = min(block, n - start)
    x = rng.uniform(size=(m, 7))
    g = rng.integers(0, 20, m)
    eta = (np.sin(2 * np.pi * x[:, 0]) + 0.5 * x[:, 1] + np.cos(3 * x[:, 2]) + 0.3 * x[:, 3] ** 2
           + 0.4 * np.sin(3 * x[:, 4] * x[:, 5]) + 0.1 * np.sin(g))
    columns = {f"x{j}": x[:, j] for j in range(6)}
    columns.update(g=g.astype(np.float64), y=rng.poisson(np.exp(eta)).astype(np.float64))
    pq.write_table(pa.table(columns), os.path.join(out, f"part-{i:05d}.parquet"), row_group_size=250_000)
"""

CHUNKED = r"""
import sys, time, json, resource
import vorsk
path = sys.argv[3]
formula = "y ~ s(x0) + s(x1) + s(x2) + s(x3) + te(x4, x5, k=(5, 5)) + C(g)"
t = time.perf_counter()
m = vorsk.gam(formula, path, family="poisson", method="fast", discrete=True, progress=False)
seconds = time.perf_counter() - t
print(json.dumps({"seconds": seconds, "passes": m.fitted.n_iters, "edf": m.edf_total,
                  "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def chunked(n: int, directory: Path | None) -> dict | None:
    """The fit of n rows from Parquet, the data written first (or reused)."""
    keep = directory is not None
    directory = directory or Path(tempfile.mkdtemp(prefix="vorsk-large-"))
    try:
        directory.mkdir(parents=True, exist_ok=True)
        marker = directory / "_rows"  # a leading underscore: not part of the data set
        if not (marker.exists() and marker.read_text() == str(n)):
            for old in directory.glob("part-*.parquet"):
                old.unlink()
            if run(WRITE, "write", n, extra=[str(directory)]) is None and not list(directory.glob("part-*")):
                return None
            marker.write_text(str(n))
        result = run(CHUNKED, "chunked", n, extra=[str(directory)])
        if result is not None:
            result["data_mb"] = 8 * 8 * n / 2**20
        return result
    finally:
        if not keep:
            shutil.rmtree(directory, ignore_errors=True)


def run(program: str, case: str, n: int, python: str = sys.executable, extra: list[str] | None = None) -> dict | None:
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    # From outside the checkout, so that the source tree does not shadow the build.
    done = subprocess.run([python, "-c", program, case, str(n), *(extra or [])], env=env, cwd="/",
                          capture_output=True, text=True)
    if done.returncode != 0:
        print(f"{case} at n={n} failed:\n{done.stderr[-2000:]}", file=sys.stderr)
        return None
    lines = done.stdout.strip().splitlines()
    return json.loads(lines[-1]) if lines else {}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[1_000_000, 10_000_000])
    parser.add_argument("--max-exact", type=float, default=600.0, help="seconds an exact fit may be expected to take")
    parser.add_argument("--smoke", action="store_true", help="vorsk only")
    parser.add_argument("--glum-python", default=sys.executable, help="an interpreter with glum and scikit-learn")
    parser.add_argument("--glum-max", type=int, default=1_000_000,
                        help="largest n for glum, whose dense basis takes 79·8 bytes a row, twice")
    parser.add_argument("--chunked-rows", type=int, default=100_000_000, help="rows of the Parquet fit (0: none)")
    parser.add_argument("--parquet-dir", type=Path, help="where to keep the Parquet data (default: a temporary one)")
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()

    rows = []
    for n in args.sizes:
        results = {}
        for case in ("discrete", "fast"):
            results[case] = run(VORSK, case, n)
        fast = results["fast"]
        if fast is not None and 20 * fast["seconds"] <= args.max_exact:
            results["exact"] = run(VORSK, "exact", n)
        if not args.smoke and n <= args.glum_max:
            results["glum"] = run(GLUM, "glum", n, args.glum_python)
        for case, r in results.items():
            if r is None:
                continue
            rows.append((n, case, r))
            print(f"n={n:>11,} {case:9s} {r['seconds']:8.2f} s  passes {r['passes']:4d}  "
                  f"edf {r['edf']:7.2f}  peak {r['peak_mb']:8.0f} MB", flush=True)

    if args.chunked_rows:
        r = chunked(args.chunked_rows, args.parquet_dir)
        if r is not None:
            rows.append((args.chunked_rows, "discrete, chunked from Parquet", r))
            print(f"n={args.chunked_rows:>11,} chunked   {r['seconds']:8.2f} s  passes {r['passes']:4d}  "
                  f"edf {r['edf']:7.2f}  peak {r['peak_mb']:8.0f} MB  (data {r['data_mb']:.0f} MB)", flush=True)

    by = {(n, case): r for n, case, r in rows}
    lines = ["| rows | fit | time (s) | passes / iterations | edf | peak memory (MB) |", "|---:|---|---:|---:|---:|---:|"]
    for n, case, r in rows:
        lines.append(f"| {n:,} | {case} | {r['seconds']:.2f} | {r['passes']} | {r['edf']:.2f} | {r['peak_mb']:.0f} |")
    ratios = []
    for n in args.sizes:
        if (n, "discrete") in by and (n, "glum") in by:
            ratios.append(f"- n = {n:,}: fast + discrete over glum: "
                          f"{by[(n, 'discrete')]['seconds'] / by[(n, 'glum')]['seconds']:.2f}")
    if len(args.sizes) >= 2:
        small, large = args.sizes[0], args.sizes[-1]
        for case in ("discrete", "fast"):
            if (small, case) in by and (large, case) in by:
                ratios.append(f"- {case}: time at n = {large:,} over n = {small:,}: "
                              f"{by[(large, case)]['seconds'] / by[(small, case)]['seconds']:.2f}")
    for n, case, r in rows:
        if "data_mb" in r:
            ratios.append(f"- {case}, n = {n:,}: peak memory over the data's size uncompressed "
                          f"({r['data_mb']:.0f} MB): {r['peak_mb'] / r['data_mb']:.3f}")
    text = "\n".join(lines + [""] + ratios) + "\n"
    print(text)
    if args.out:
        args.out.parent.mkdir(parents=True, exist_ok=True)
        args.out.write_text(text)


if __name__ == "__main__":
    main()
