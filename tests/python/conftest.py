import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vorsk


def pytest_report_header(config):
    return f"vorsk {vorsk.__version__}, numpy {np.__version__}"


@pytest.fixture
def smooth_data():
    """x of shape (n, 1) with distinct values, y = sin(2πx) + noise."""
    rng = np.random.default_rng(20261211)
    n = 200
    x = np.sort(rng.uniform(0.0, 1.0, n)).reshape(n, 1)
    y = np.sin(2 * np.pi * x[:, 0]) + rng.normal(0.0, 0.3, n)
    return x, y


@pytest.fixture
def count_data(smooth_data):
    x, _ = smooth_data
    rng = np.random.default_rng(7)
    y = rng.poisson(np.exp(1.0 + np.sin(2 * np.pi * x[:, 0]))).astype(np.float64)
    return x, y


_UNPICKLE_CHILD = textwrap.dedent(
    """
    import pickle, sys
    model, x_new = pickle.loads(sys.stdin.buffer.read())
    mean, lo, hi = model.predict_ci(x_new)
    sys.stdout.buffer.write(pickle.dumps((type(model).__name__, model.serialize(), mean, lo, hi)))
    """
)


@pytest.fixture
def unpickled_in_child(tmp_path):
    """Pickles (model, x_new) into a fresh interpreter, which returns the loaded model's
    class name, its frame and its predict_ci(x_new)."""

    def run(model, x_new):
        # Run outside the source tree so that the installed package is the one imported.
        done = subprocess.run(
            [sys.executable, "-c", _UNPICKLE_CHILD],
            input=pickle.dumps((model, x_new)),
            capture_output=True,
            cwd=tmp_path,
            check=False,
        )
        assert done.returncode == 0, done.stderr.decode()
        name, data, *interval = pickle.loads(done.stdout)
        return name, data, interval

    return run
