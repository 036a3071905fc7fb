#!/usr/bin/env python3
"""Peak memory of a Poisson single smooth against the size of its input arrays.

    python3 benchmarks/memory.py --out benchmarks/results/memory.md
    python3 benchmarks/memory.py --sizes 100000          # a few seconds

The model: ``fit_model("poisson", x, y, [(0, "cr", 10)])`` with x of shape (n, 1) and y,
both float64 (16 bytes a row). Each case runs in its own process on one thread. The data
are simulated there in slices into arrays allocated once, so that the simulation adds
nothing to the high-water mark; the figure is the peak resident memory (ru_maxrss) of the
fit minus that before the data existed, over the bytes of x and y. It counts the input
arrays themselves, so 1.0 is the least a fit can reach, and it counts the fitted model,
whose per-row vectors (fitted values, linear predictor, response and prior weights) are
two more times the inputs unless ``keep_rows=False``.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
    os.environ[_var] = "1"

CASES = {
    "exact": dict(method="exact"),
    "fast": dict(method="fast"),
    "fast, keep_rows=False": dict(method="fast", keep_rows=False),
}

CHILD = r"""
import json, resource, sys, time
import numpy as np
import vorsk
n, options = int(sys.argv[1]), json.loads(sys.argv[2])
def hwm():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
base = hwm()
rng = np.random.default_rng(1)
x = np.empty((n, 1))
y = np.empty(n)
step = 1 << 18
for a in range(0, n, step):
    b = min(a + step, n)
    x[a:b, 0] = rng.uniform(0, 1, b - a)
    y[a:b] = rng.poisson(np.exp(1 + np.sin(6 * x[a:b, 0])))
start = time.perf_counter()
model = vorsk.fit_model("poisson", x, y, [(0, "cr", 10)], progress=False, **options)
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "peak": hwm() - base, "input": x.nbytes + y.nbytes}))
"""


def run(n: int, options: dict) -> dict:
    out = subprocess.run([sys.executable, "-c", CHILD, str(n), json.dumps(options)], capture_output=True, text=True,
                         cwd="/")
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1_000_000, 10_000_000])
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    lines = [
        "# Peak memory of a Poisson single smooth (k = 10), one thread",
        "",
        f"Measured {time.strftime('%Y-%m-%d')} by `benchmarks/memory.py`: peak resident memory of the fit "
        "minus that before the data, over the bytes of x and y (16 bytes a row).",
        "",
        "| rows | fit | time (s) | peak (MB) | peak / input |",
        "|---:|:---|---:|---:|---:|",
    ]
    for n in args.sizes:
        for name, options in CASES.items():
            r = run(n, options)
            row = f"| {n:,} | {name} | {r['seconds']:.2f} | {r['peak'] / 1e6:.0f} | {r['peak'] / r['input']:.2f} |"
            print(row, flush=True)
            lines.append(row)
    text = "\n".join(lines) + "\n"
    if args.out:
        args.out.write_text(text)
    else:
        print(text)


if __name__ == "__main__":
    main()
