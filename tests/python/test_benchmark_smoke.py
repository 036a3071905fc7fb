"""The peer benchmark's smoke mode runs end to end with vorsk alone."""

import json
import subprocess
import sys
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "benchmarks" / "peers.py"


def test_smoke_run_writes_every_section(tmp_path):
    proc = subprocess.run([sys.executable, str(SCRIPT), "--smoke", "--out", str(tmp_path)],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    cases = json.loads((tmp_path / "peers.json").read_text())["cases"]
    kinds = {c["kind"] for c in cases.values()}
    assert kinds == {"single", "accuracy", "additive", "additive_accuracy", "scaling"}
    for c in cases.values():
        if c["kind"] in ("single", "additive"):
            assert c["methods"]["vorsk"]["status"] == "ok"
        elif c["kind"] == "scaling":
            assert c["status"] == "ok" and c["peak_mb"] > c["data_mb"]
        else:
            r = c["methods"]["vorsk"]
            # A fit or band gone wrong shows up as an error far from the noise level or a band that
            # misses the truth nearly everywhere.
            assert r["replicates"] == 3 and r["rmse"] < 0.5 and r["coverage"] > 0.5, (c, r)
    table = (tmp_path / "peers.md").read_text()
    assert "| poisson | 1,000 |" in table and "Scaling" in table


def test_second_run_resumes_without_refitting(tmp_path):
    args = [sys.executable, str(SCRIPT), "--smoke", "--out", str(tmp_path), "--only", "single"]
    subprocess.run(args, check=True, capture_output=True, timeout=120, cwd=tmp_path)
    first = (tmp_path / "peers.json").read_text()
    subprocess.run(args, check=True, capture_output=True, timeout=120, cwd=tmp_path)
    assert json.loads((tmp_path / "peers.json").read_text())["cases"] == json.loads(first)["cases"]


def test_thread_benchmark_runs_and_finds_the_same_bits(tmp_path):
    script = SCRIPT.parent / "model_threads.py"
    out = tmp_path / "threads.md"
    proc = subprocess.run([sys.executable, str(script), "--n", "3000", "--repeats", "1", "--out", str(out)],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    table = out.read_text()
    assert table.count("| True |") == 3, table


def test_large_data_smoke_run_writes_its_table(tmp_path):
    script = SCRIPT.parent / "large.py"
    out = tmp_path / "large.md"
    proc = subprocess.run([sys.executable, str(script), "--smoke", "--sizes", "3000", "6000", "--chunked-rows", "4000",
                           "--out", str(out)], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    table = out.read_text()
    for case in ("discrete", "fast", "exact"):
        assert f"| 3,000 | {case} |" in table and f"| 6,000 | {case} |" in table
    assert "discrete: time at n = 6,000 over n = 3,000" in table
    assert "| 4,000 | discrete, chunked from Parquet |" in table
    assert "peak memory over the data's size uncompressed" in table
