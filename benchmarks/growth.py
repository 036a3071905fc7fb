#!/usr/bin/env python3
"""How the time of a fit grows with n and with the basis size, for two builds side by side.

    python3 benchmarks/growth.py --before /path/to/old/site --out benchmarks/results/growth.md

Each measurement runs in its own process on one thread: the build given by --before (a
directory put first on PYTHONPATH), then the installed vorsk, alternating, so that both
see the same machine load. Cases:

- a Poisson single smooth, ``vorsk.fit("poisson", x, y, k)``, against n at k = 10 and
  against k at n = 2·10⁵;
- three cubic regression splines (k = 10) and te(5, 5), Poisson, through ``fit_model``
  with all five smoothing parameters selected, against n.

A case of the old build that would take longer than --max-seconds (estimated from its
growth so far) is not run.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from pathlib import Path

CHILD = r"""
import sys, time, numpy as np, vorsk
kind, n, k = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(1)
if kind == "single":
    x = rng.uniform(0, 1, n)
    y = rng.poisson(np.exp(np.sin(6 * x))).astype(float)
    t = time.perf_counter()
    m = vorsk.fit("poisson", x.reshape(-1, 1), y, k=k)
else:
    X = rng.uniform(0, 1, (n, 5))
    eta = np.sin(6 * X[:, 0]) + 0.5 * np.cos(4 * X[:, 1]) + X[:, 2] ** 2 + np.sin(3 * X[:, 3] * X[:, 4])
    y = rng.poisson(np.exp(0.5 * eta)).astype(float)
    terms = [(0, "cr", 10), (1, "cr", 10), (2, "cr", 10), ((3, 4), "te", (5, 5))]
    t = time.perf_counter()
    m = vorsk.fit_model("poisson", X, y, terms)
print(time.perf_counter() - t, m.edf_total)
"""


def run(kind: str, n: int, k: int, path: str | None) -> tuple[float, float]:
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    if path:
        env["PYTHONPATH"] = path
    # From outside the checkout, so that the source tree does not shadow the build.
    out = subprocess.run([sys.executable, "-c", CHILD, kind, str(n), str(k)], env=env, check=True, cwd="/",
                         capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True, help="site directory of the old build")
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--max-seconds", type=float, default=40.0)
    args = parser.parse_args()
    cases = ([("single", n, 10) for n in (25_000, 50_000, 100_000, 200_000, 400_000)]
             + [("single", 200_000, k) for k in (20, 40, 80, 160, 300)]
             + [("model", n, 0) for n in (25_000, 50_000, 100_000)])
    rows = []
    last_before: dict[str, float] = {}
    for kind, n, k in cases:
        after, edf_after = run(kind, n, k, None)
        key = f"{kind}-{'k' if kind == 'single' and n == 200_000 and k > 10 else 'n'}"
        # Old single-smooth fits cost O(n·k²): skip those that would run past the bound.
        guess = last_before.get(key, 0.0) * (4.0 if key == "single-k" else 2.0)
        if guess > args.max_seconds:
            before, edf_before = float("nan"), float("nan")
        else:
            before, edf_before = run(kind, n, k, args.before)
            last_before[key] = before
        rows.append((kind, n, k, before, after, edf_before, edf_after))
        print(rows[-1], flush=True)
    lines = ["| case | n | k | before (s) | after (s) | before / after | edf before | edf after |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for kind, n, k, before, after, eb, ea in rows:
        ratio = before / after if before == before else float("nan")
        name = "Poisson single smooth" if kind == "single" else "3 cr + te(5,5), fit_model"
        kk = str(k) if kind == "single" else "10, (5,5)"
        b = f"{before:.3g}" if before == before else "not run"
        r = f"{ratio:.2f}" if ratio == ratio else "–"
        e = f"{eb:.4f}" if eb == eb else "–"
        lines.append(f"| {name} | {n:,} | {kk} | {b} | {after:.3g} | {r} | {e} | {ea:.4f} |")
    args.out.write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
