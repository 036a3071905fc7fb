"""What a fit shows while it runs, and what a progress callable receives."""

import sys

import numpy as np
import pytest

import vorsk


@pytest.fixture(scope="module")
def poisson_data():
    rng = np.random.default_rng(3)
    n = 5000
    x = rng.uniform(size=(n, 3))
    y = rng.poisson(np.exp(np.sin(6 * x[:, 0]) + x[:, 1])).astype(float)
    return x, y, [(0, "cr", 10), (1, "cr", 10), (2, "cr", 10)]


@pytest.mark.parametrize("method, stage", [("exact", "outer step"), ("fast", "pass")])
def test_a_callable_receives_every_step(method, stage, poisson_data):
    x, y, terms = poisson_data
    events = []
    model = vorsk.fit_model("poisson", x, y, terms, method=method, progress=events.append)
    assert all(isinstance(e, vorsk.FitProgress) and e.stage == stage for e in events)
    assert [e.step for e in events] == list(range(1, model.n_iters + 1))
    assert all(b.elapsed >= a.elapsed >= 0 for a, b in zip(events, events[1:]))
    # The last step is the fitted model's, to the tolerance the fit converged to.
    assert events[-1].deviance == pytest.approx(model.statistics["deviance"], rel=1e-5)
    assert events[-1].edf == pytest.approx(model.edf_total, rel=1e-3)
    quiet = vorsk.fit_model("poisson", x, y, terms, method=method, progress=False)
    assert quiet.serialize() == model.serialize()


@pytest.mark.parametrize("method", ["exact", "fast"])
def test_an_exception_of_the_callable_stops_the_fit_and_is_raised(method, poisson_data):
    x, y, terms = poisson_data

    def stop(event):
        if event.step == 2:
            raise ZeroDivisionError("enough")

    with pytest.raises(ZeroDivisionError, match="enough"):
        vorsk.fit_model("poisson", x, y, terms, method=method, progress=stop)
    # Nothing is left behind: the next fit is the fit without a callable.
    again = vorsk.fit_model("poisson", x, y, terms, method=method, progress=lambda e: None)
    assert again.serialize() == vorsk.fit_model("poisson", x, y, terms, method=method, progress=False).serialize()


def test_the_display_uses_tqdm_or_plain_lines(poisson_data, capsys, monkeypatch):
    x, y, terms = poisson_data
    vorsk.fit_model("poisson", x, y, terms, method="fast", progress=False)
    assert capsys.readouterr().err == ""
    # A short fit shows nothing by default.
    vorsk.fit_model("poisson", x, y, terms, method="fast")
    assert capsys.readouterr().err == ""
    # Without tqdm: one plain line per step.
    with monkeypatch.context() as patch:
        patch.setitem(sys.modules, "tqdm.auto", None)
        model = vorsk.fit_model("poisson", x, y, terms, method="fast", progress=True)
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == model.n_iters
    assert lines[0].startswith("vorsk: pass 1   deviance ")
    pytest.importorskip("tqdm")
    vorsk.fit_model("poisson", x, y, terms, method="fast", progress=True)
    assert "vorsk fit" in capsys.readouterr().err


def test_a_bad_progress_argument_is_refused_naming_it(poisson_data):
    x, y, terms = poisson_data
    with pytest.raises(TypeError, match="progress must be None, True, False or a callable; got str"):
        vorsk.fit_model("poisson", x, y, terms, progress="yes")
