"""Time from SIGINT to the KeyboardInterrupt in a long fit, for one or more builds.

    python benchmarks/stop_latency.py [--python PY ...] [--waits 0.2 1 2 3 5]

Each fit runs in a child interpreter (the given ones, default: this one) and gets SIGINT
a fixed time after its data exist; the child reports the monotonic clock when the
exception reaches it. Waits early in the fit hit the design build, later ones the
iterations. Pass the interpreters of two builds to measure them side by side in one run.
"""

from __future__ import annotations

import argparse
import signal
import statistics
import subprocess
import sys
import textwrap
import time

FITS = {
    "fit poisson k=300, 2e5 rows": """
        x = rng.uniform(0.0, 1.0, (200_000, 1))
        y = rng.poisson(np.exp(np.sin(2 * np.pi * x[:, 0]))).astype(float)
        print("ready", flush=True)
        vorsk.fit("poisson", x, y, k=300)
    """,
    "fit_additive 10 cr(15), 4e5 rows": """
        x = rng.uniform(0.0, 1.0, (400_000, 10))
        y = rng.poisson(np.exp(np.sin(2 * np.pi * x[:, 0]))).astype(float)
        print("ready", flush=True)
        vorsk.fit_additive("poisson", x, y, [(j, "cr", 15) for j in range(10)])
    """,
}

PROGRAM = """
import sys, time
import numpy as np
import vorsk

rng = np.random.default_rng(3)
try:
{}
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


def latency(python: str, body: str, wait: float) -> float:
    code = PROGRAM.format(textwrap.indent(textwrap.dedent(body), "    "))
    child = subprocess.Popen([python, "-c", code], stdout=subprocess.PIPE, text=True, cwd="/tmp")
    assert child.stdout is not None and child.stdout.readline().strip() == "ready"
    time.sleep(wait)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=600)
    return float(out.split()[1]) - sent


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--python", nargs="+", default=[sys.executable])
    parser.add_argument("--waits", nargs="+", type=float, default=[0.2, 1.0, 2.0, 3.0, 5.0, 8.0])
    args = parser.parse_args()
    print("| fit | build | median (s) | max (s) | each wait (s) |")
    print("|---|---|---:|---:|---|")
    for name, body in FITS.items():
        for python in args.python:
            times = [latency(python, body, w) for w in args.waits]
            each = ", ".join(f"{w:g}: {t:.3f}" for w, t in zip(args.waits, times))
            print(f"| {name} | {python} | {statistics.median(times):.3f} | {max(times):.3f} | {each} |", flush=True)


if __name__ == "__main__":
    main()
