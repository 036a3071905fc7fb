"""The general model with several terms, one thread against two, in one run.

    python3 benchmarks/model_threads.py [--n 100000] [--repeats 3] [--out benchmarks/results/model_threads.md]

Uses the installed vorsk (``pip install .``). For each case it fits the same data with
``n_jobs=1`` and ``n_jobs=2`` alternately, checks that both give the same bits, and
reports the median wall time of each and their ratio.
"""

from __future__ import annotations

import argparse
import os
import platform
import time
from pathlib import Path

import numpy as np

import vorsk


def _data(n: int, seed: int = 12):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 5))
    eta = 0.3 + np.sin(2 * np.pi * x[:, 0]) + 0.5 * np.cos(3 * x[:, 1]) + 0.4 * x[:, 2] ** 2
    eta += 0.3 * np.sin(3 * x[:, 3] * x[:, 4])
    counts = rng.poisson(rng.gamma(3.0, np.exp(eta) / 3.0)).astype(float)
    poisson = rng.poisson(np.exp(eta)).astype(float)
    return x, poisson, counts


CASES = [
    ("poisson", "3 cr + te(5, 5)", [(0, "cr"), (1, "cr"), (2, "cr"), ((3, 4), "te", (5, 5))]),
    ("negbin", "3 cr", [(0, "cr"), (1, "cr"), (2, "cr")]),
    ("tweedie", "3 cr", [(0, "cr"), (1, "cr"), (2, "cr")]),
]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--out", default="benchmarks/results/model_threads.md")
    args = parser.parse_args()

    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    x, poisson, counts = _data(args.n)
    rows = []
    for family, label, terms in CASES:
        y = poisson if family == "poisson" else counts
        times = {1: [], 2: []}
        bits = {}
        for _ in range(args.repeats):
            for jobs in (1, 2):
                t = time.perf_counter()
                m = vorsk.fit_model(family, x, y, terms, n_jobs=jobs)
                times[jobs].append(time.perf_counter() - t)
                bits[jobs] = (m.coefficients.tobytes(), m.rho.tobytes(), m.shape_params.tobytes())
        same = bits[1] == bits[2]
        t1, t2 = float(np.median(times[1])), float(np.median(times[2]))
        rows.append((family, label, t1, t2, t1 / t2, same))
        print(f"{family:8s} {label:18s} 1 thread {t1:7.2f} s  2 threads {t2:7.2f} s  ratio {t1 / t2:4.2f}  same bits {same}")

    lines = [
        "# The general model: one thread against two",
        "",
        f"n = {args.n:,}, median of {args.repeats}, one and two threads alternating in one run; "
        f"{platform.processor() or platform.machine()}, {os.cpu_count()} logical CPUs; vorsk {vorsk.__version__}.",
        "",
        "| family | terms | 1 thread (s) | 2 threads (s) | speed-up | same bits |",
        "|---|---|---:|---:|---:|---|",
    ]
    for family, label, t1, t2, ratio, same in rows:
        lines.append(f"| {family} | {label} | {t1:.2f} | {t2:.2f} | {ratio:.2f} | {same} |")
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text("\n".join(lines) + "\n")
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
