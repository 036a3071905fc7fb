#!/usr/bin/env python3
"""Time and memory of fits at the sizes the documented limits allow.

Every case runs in a fresh process (so peak memory is its own) against the installed
package, with a time-out. For each it prints the wall time of the fit call, the peak
resident memory beyond the data, the width p of the model matrix and the outer
iterations; a refused request prints the start of its message.

    .venv/bin/python benchmarks/sizes.py                       # every case
    .venv/bin/python benchmarks/sizes.py --only "re,te"        # cases whose name contains re or te
    .venv/bin/python benchmarks/sizes.py --timeout 300

Data are synthetic: x uniform on [0, 1], a smooth signal plus noise for splines and
tensors, normal group effects for random effects; Poisson responses use exp of the
signal as the mean.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time

# name: (family, n, kind, size). kind "cr": one spline of k = size; "re": one random
# effect with `size` levels; "te": one tensor term (size, size); "crs": `size` cr terms
# of k = 10, one per column; "wide": three cr terms of k = size (refused or fitted).
CASES = [
    ("cr k=200 n=200 gaussian", "gaussian", 200, "cr", 200),
    ("cr k=200 n=200 poisson", "poisson", 200, "cr", 200),
    ("cr k=400 n=200 gaussian", "gaussian", 200, "cr", 400),
    ("cr k=400 n=200 poisson", "poisson", 200, "cr", 400),
    ("cr k=1000 n=200 gaussian", "gaussian", 200, "cr", 1000),
    ("cr k=1000 n=200 poisson", "poisson", 200, "cr", 1000),
    ("cr k=200 n=1e4 gaussian", "gaussian", 10000, "cr", 200),
    ("cr k=200 n=1e4 poisson", "poisson", 10000, "cr", 200),
    ("cr k=400 n=1e4 gaussian", "gaussian", 10000, "cr", 400),
    ("cr k=400 n=1e4 poisson", "poisson", 10000, "cr", 400),
    ("cr k=1000 n=1e4 gaussian", "gaussian", 10000, "cr", 1000),
    ("cr k=1000 n=1e4 poisson", "poisson", 10000, "cr", 1000),
    ("cr k=2000 n=1e4 gaussian", "gaussian", 10000, "cr", 2000),
    ("cr k=2000 n=1e4 poisson", "poisson", 10000, "cr", 2000),
    ("re 1000 levels n=1e4 gaussian", "gaussian", 10000, "re", 1000),
    ("re 1000 levels n=1e4 poisson", "poisson", 10000, "re", 1000),
    ("re 2000 levels n=1e4 gaussian", "gaussian", 10000, "re", 2000),
    ("re 2000 levels n=1e4 poisson", "poisson", 10000, "re", 2000),
    ("re 5000 levels n=1e4 poisson", "poisson", 10000, "re", 5000),
    ("re 10000 levels n=1e4 poisson", "poisson", 10000, "re", 10000),
    ("te(20,20) n=1e4 gaussian", "gaussian", 10000, "te", 20),
    ("te(20,20) n=1e4 poisson", "poisson", 10000, "te", 20),
    ("te(40,40) n=1e4 poisson", "poisson", 10000, "te", 40),
    ("100 cr terms k=10 n=1e4 gaussian", "gaussian", 10000, "crs", 100),
    ("100 cr terms k=10 n=1e4 poisson", "poisson", 10000, "crs", 100),
    ("10 cr terms k=10 n=1e4 poisson", "poisson", 10000, "crs", 10),
    ("15 cr terms k=10 n=1e4 poisson", "poisson", 10000, "crs", 15),
    ("3 cr terms k=10000 n=1e4 (refused)", "gaussian", 10000, "wide", 10000),
]


def peak_mb() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return float(line.split()[1]) / 1024.0
    return float("nan")


def run_case(family: str, n: int, kind: str, size: int) -> dict:
    import numpy as np
    import vorsk

    rng = np.random.default_rng(20240611)
    cols = {"crs": size, "wide": 3, "te": 2}.get(kind, 1)
    x = rng.uniform(size=(n, cols))
    if kind == "re":
        x[:, 0] = rng.permutation(np.arange(n) % size).astype(float)
        effects = rng.normal(0, 0.5, size)
        eta = effects[x[:, 0].astype(int)]
    else:
        eta = np.sin(2 * np.pi * x[:, 0])
        if kind == "te":
            eta = eta * np.cos(np.pi * x[:, 1])
        elif kind == "crs":
            eta = eta + 0.3 * np.sin(np.pi * x[:, 1:]).sum(axis=1) / np.sqrt(cols)
    if family == "poisson":
        y = rng.poisson(np.exp(0.5 + eta)).astype(float)
    else:
        y = eta + rng.normal(0, 0.3, n)
    base = peak_mb()

    start = time.perf_counter()
    try:
        if kind in ("cr", "re"):
            m = vorsk.fit(family, x, y, k=size if kind == "cr" else 10, design=kind)
        elif kind == "te":
            m = vorsk.fit_additive(family, x, y, [((0, 1), "te", (size, size))])
        else:
            k = 10 if kind == "crs" else size
            m = vorsk.fit_additive(family, x, y, [(c, "cr", k) for c in range(cols)])
        seconds = time.perf_counter() - start
        out = {"seconds": seconds, "p": len(m.beta), "iters": m.n_iters, "converged": m.converged}
    except (ValueError, RuntimeError, MemoryError) as e:
        out = {"seconds": time.perf_counter() - start, "error": f"{type(e).__name__}: {e}"}
    out["peak_mb"] = peak_mb() - base
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="", help="comma-separated substrings of case names")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds per case")
    parser.add_argument("--case", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.case:
        family, n, kind, size = next(c[1:] for c in CASES if c[0] == args.case)
        print(json.dumps(run_case(family, n, kind, size)))
        return 0

    wanted = [s for s in args.only.split(",") if s]
    print(f"{'case':<36} {'time s':>8} {'peak MB':>8} {'p':>6} {'iters':>5}  note")
    for name, *_ in CASES:
        if wanted and not any(w in name for w in wanted):
            continue
        try:
            done = subprocess.run([sys.executable, __file__, "--case", name], capture_output=True,
                                  text=True, timeout=args.timeout)
        except subprocess.TimeoutExpired:
            print(f"{name:<36} {'>' + format(args.timeout, '.0f'):>8} {'':>8} {'':>6} {'':>5}  time-out",
                  flush=True)
            continue
        if done.returncode != 0:
            print(f"{name:<36} failed: {done.stderr.strip().splitlines()[-1:]}", flush=True)
            continue
        r = json.loads(done.stdout)
        note = r.get("error", "")[:60] or ("" if r["converged"] else "not converged")
        p = r.get("p", "")
        iters = r.get("iters", "")
        print(f"{name:<36} {r['seconds']:>8.2f} {r['peak_mb']:>8.0f} {p:>6} {iters:>5}  {note}",
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
