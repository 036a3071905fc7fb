#!/usr/bin/env python3
"""Time and peak memory of the newer kinds of term, each against a familiar term on the
same rows, measured side by side in one run (each case in a fresh process, so its peak
memory is its own; the ratio is what carries across machines).

    .venv/bin/python benchmarks/terms.py
    .venv/bin/python benchmarks/terms.py --rows 1000,10000

Cases: a thin-plate surface s(a, b, k=30) against te(a, b, k=(6, 6)); ten level curves
s(x, by=g) against one s(x) + g; ten random curves s(x, g, bs="fs") against s(x) + re(g).
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile

PAIRS = [
    ("y ~ s(a, b, k=30)", "y ~ te(a, b, k=(6, 6))"),
    ("y ~ g + s(x, by=g)", "y ~ s(x) + g"),
    ("y ~ s(x) + s(x, g, bs='fs', k=6)", "y ~ s(x) + re(g)"),
]

CHILD = r"""
import json, resource, sys, time
import numpy as np, pandas as pd, vorsk
formula, n, method = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = np.random.default_rng(1)
df = pd.DataFrame({"a": rng.uniform(size=n), "b": rng.uniform(size=n), "x": rng.uniform(size=n),
                   "g": pd.Categorical(rng.integers(0, 10, n).astype(str))})
df["y"] = np.sin(3 * df.a) * np.cos(3 * df.b) + np.sin(6 * df.x) + 0.1 * rng.standard_normal(n)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
vorsk.gam(formula, df, method=method, progress=False)
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": seconds, "peak_mb": peak / 1024, "data_mb": before / 1024}))
"""


def run(formula: str, n: int, method: str) -> dict[str, float]:
    # Outside the source tree, so that the installed package is the one imported.
    out = subprocess.run([sys.executable, "-c", CHILD, formula, str(n), method], capture_output=True, text=True,
                         cwd=tempfile.gettempdir())
    if out.returncode != 0:
        raise SystemExit(f"{formula} at {n} rows failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="1000,10000,100000")
    parser.add_argument("--method", default="fast")
    args = parser.parse_args()
    print(f"{'term':<36} {'against':<26} {'rows':>7} {'time s':>8} {'ratio':>7} {'peak MB':>8}")
    for n in (int(v) for v in args.rows.split(",")):
        for new, old in PAIRS:
            a, b = run(new, n, args.method), run(old, n, args.method)
            ratio = a["seconds"] / max(b["seconds"], 1e-9)
            print(f"{new[4:]:<36} {old[4:]:<26} {n:>7} {a['seconds']:>8.2f} {ratio:>7.1f} {a['peak_mb']:>8.0f}",
                  flush=True)


if __name__ == "__main__":
    main()
