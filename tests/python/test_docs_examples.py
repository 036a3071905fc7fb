"""Every example of the user guide runs as printed (docs/examples/*.py)."""

from __future__ import annotations

import pathlib
import runpy

import pytest

EXAMPLES = sorted((pathlib.Path(__file__).resolve().parents[2] / "docs" / "examples").glob("*.py"))


@pytest.fixture(autouse=True)
def _headless(monkeypatch: pytest.MonkeyPatch, tmp_path: pathlib.Path):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    monkeypatch.chdir(tmp_path)  # examples that save files write them here
    yield
    import matplotlib.pyplot as plt

    plt.close("all")


def test_examples_are_found() -> None:
    assert EXAMPLES, "docs/examples was not found next to tests/"


@pytest.mark.parametrize("path", EXAMPLES, ids=[p.stem for p in EXAMPLES])
def test_example_runs(path: pathlib.Path) -> None:
    # Examples carry their own asserts of what the guide says about their results.
    runpy.run_path(str(path), run_name="__main__")
