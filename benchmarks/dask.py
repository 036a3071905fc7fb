#!/usr/bin/env python3
"""The fast fit on a local Dask cluster of two worker processes, next to the same fit in
one process: chunked from the same Parquet data, and in memory.

    python3 benchmarks/dask.py --parquet-dir /tmp/vorsk-parquet --out benchmarks/results/dask.md
    python3 benchmarks/dask.py --rows 1000000 --smoke          # a minute, small data

The model is that of the large-data benchmark (``benchmarks/large.py``): Poisson,
``y ~ s(x0) + s(x1) + s(x2) + s(x3) + te(x4, x5, k=(5, 5)) + C(g)``, discretised covariates,
every smoothing parameter selected. Its data are the Parquet dataset that benchmark writes
(files of 10⁶ rows; written here when --parquet-dir does not hold them); a fit of n rows
reads the first n / 10⁶ files.

Cases, each in its own process, one thread per worker and in the client:
- dask: ``dd.read_parquet(files)`` fitted on ``LocalCluster(n_workers=2, processes=True)``
  (one partition a file); the time includes starting nothing (the cluster is up before the
  clock starts) but every pass's scheduling. Peak memory of the client process (which
  also runs the scheduler) and of each worker (ru_maxrss, data included).
- chunked: the same files read by the fit in one process (``vorsk.gam(formula, path)``).
- memory: the same rows read into a pandas frame first (not timed), then the in-memory fast
  fit; only for the smaller sizes (--memory-max rows).

Targets: the Dask fit of 10⁷ rows within 3 times the in-memory fast fit of the same rows;
the client's peak memory the same at 10⁶ and 10⁷ rows.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from large import WRITE  # noqa: E402  (the data of the large-data benchmark)

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
    os.environ[_var] = "1"

FORMULA = "y ~ s(x0) + s(x1) + s(x2) + s(x3) + te(x4, x5, k=(5, 5)) + C(g)"

COMMON = r"""
import sys, time, json, resource, glob, os
n, directory = int(sys.argv[1]), sys.argv[2]
files = sorted(glob.glob(os.path.join(directory, "part-*.parquet")))[: max(1, n // 1_000_000)]
formula = %r
def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
""" % FORMULA

DASK = COMMON + r"""
import dask.dataframe as dd
from distributed import Client, LocalCluster
import vorsk
if __name__ == "__main__":
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        ddf = dd.read_parquet(files)
        t = time.perf_counter()
        m = vorsk.gam(formula, ddf, family="poisson", method="fast", discrete=True, progress=False)
        seconds = time.perf_counter() - t
        workers = sorted(client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024).values())
        print(json.dumps({"seconds": seconds, "passes": m.fitted.n_iters, "edf": m.edf_total, "client_mb": peak_mb(),
                          "worker_mb": workers, "partitions": ddf.npartitions,
                          "coefficients": m.coefficients.tolist()}))
"""

CHUNKED = COMMON + r"""
import vorsk
source = files[0] if len(files) == 1 else None
def chunks():
    import pyarrow.parquet as pq
    for path in files:
        for batch in pq.ParquetFile(path).iter_batches(batch_size=1 << 18):
            yield batch.to_pandas()
t = time.perf_counter()
m = vorsk.gam(formula, chunks, family="poisson", method="fast", discrete=True, progress=False)
seconds = time.perf_counter() - t
print(json.dumps({"seconds": seconds, "passes": m.fitted.n_iters, "edf": m.edf_total, "client_mb": peak_mb(),
                  "coefficients": m.coefficients.tolist()}))
"""

MEMORY = COMMON + r"""
import pandas as pd
import vorsk
df = pd.concat([pd.read_parquet(path) for path in files], ignore_index=True)
t = time.perf_counter()
m = vorsk.gam(formula, df, family="poisson", method="fast", discrete=True, progress=False)
seconds = time.perf_counter() - t
print(json.dumps({"seconds": seconds, "passes": m.fitted.n_iters, "edf": m.edf_total, "client_mb": peak_mb(),
                  "coefficients": m.coefficients.tolist()}))
"""


def run(program: str, n: int, directory: Path) -> dict | None:
    out = subprocess.run([sys.executable, "-c", program, str(n), str(directory)], capture_output=True, text=True,
                         cwd="/")
    if out.returncode != 0:
        print(out.stderr[-3000:], file=sys.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def ensure_data(directory: Path, n: int) -> None:
    marker = directory / "_rows"
    if marker.exists() and int(marker.read_text()) >= n:
        return
    directory.mkdir(parents=True, exist_ok=True)
    for old in directory.glob("part-*.parquet"):
        old.unlink()
    subprocess.run([sys.executable, "-c", "import sys\n" + WRITE, "write", str(n), str(directory)], check=True)
    marker.write_text(str(n))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--parquet-dir", type=Path, default=Path("/tmp/vorsk-parquet"))
    parser.add_argument("--rows", type=int, nargs="+", default=[1_000_000, 10_000_000, 100_000_000])
    parser.add_argument("--memory-max", type=int, default=10_000_000, help="largest n fitted in memory")
    parser.add_argument("--smoke", action="store_true", help="only the Dask and in-memory fits")
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    ensure_data(args.parquet_dir, max(args.rows))

    lines = [
        "# The fast fit on a local Dask cluster (two worker processes, one thread each)",
        "",
        f"Measured {time.strftime('%Y-%m-%d')} by `benchmarks/dask.py`: Poisson, `{FORMULA}`, discretised, "
        "from the large-data benchmark's Parquet files (10⁶ rows each, one partition a file). Each case in "
        "its own process; peak memory is ru_maxrss (the client's includes the scheduler).",
        "",
        "| rows | fit | time (s) | passes | client peak (MB) | worker peaks (MB) | max rel. coefficient diff. from memory or chunked |",
        "|---:|---|---:|---:|---:|---:|---:|",
    ]
    notes = []
    for n in args.rows:
        results = {"dask": run(DASK, n, args.parquet_dir)}
        if not args.smoke:
            results["chunked"] = run(CHUNKED, n, args.parquet_dir)
        if n <= args.memory_max:
            results["memory"] = run(MEMORY, n, args.parquet_dir)
        reference = results.get("memory") or results.get("chunked")
        for name, r in results.items():
            if r is None:
                lines.append(f"| {n:,} | {name} | failed | | | | |")
                continue
            diff = ""
            if reference is not None and r is not reference:
                a, b = r["coefficients"], reference["coefficients"]
                diff = f"{max(abs(u - v) for u, v in zip(a, b)) / max(abs(v) for v in b):.1e}"
            workers = " / ".join(f"{w:.0f}" for w in r.get("worker_mb", []))
            row = f"| {n:,} | {name} | {r['seconds']:.1f} | {r['passes']} | {r['client_mb']:.0f} | {workers} | {diff} |"
            print(row, flush=True)
            lines.append(row)
        d = results.get("dask")
        for name in ("memory", "chunked"):
            other = results.get(name)
            if d and other:
                notes.append(f"- n = {n:,}: Dask fit over the {name} fit: {d['seconds'] / other['seconds']:.2f}")
    dask_runs = {}
    for line in lines:
        parts = [p.strip() for p in line.split("|")]
        if len(parts) > 4 and parts[2] == "dask" and parts[3] != "failed":
            dask_runs[parts[1]] = float(parts[5])
    if len(dask_runs) > 1:
        sizes = list(dask_runs)
        notes.append(f"- client peak memory of the Dask fit at {sizes[-1]} rows over that at {sizes[0]} rows: "
                     f"{dask_runs[sizes[-1]] / dask_runs[sizes[0]]:.2f}")
    text = "\n".join(lines + [""] + notes) + "\n"
    print(text)
    if args.out:
        args.out.write_text(text)


if __name__ == "__main__":
    main()
