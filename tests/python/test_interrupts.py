"""Stopping a computation: Ctrl-C during a fit, and interrupts, exits and memory errors
raised by the caller's own objects while the arguments are read."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import vorsk

# Under the sanitizer build every loop runs several times slower; the bound still fails
# a loop that stops polling, since each computation below makes passes over its rows that take
# longer than that when nothing polls inside them.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
STOP_BOUND_S = 10.0 if SANITIZED else 1.0

# Computations of many minutes on any machine. Each prints "ready" once its data exist;
# the child reports the monotonic clock when the KeyboardInterrupt reaches it.
LONG_COMPUTATIONS = {
    # 10 spline terms on 400,000 rows: 21 inner fits per Newton trial, each forming a
    # 141-column cross-product several times.
    "additive": """
        n, d = 400_000, 10
        x = rng.uniform(0.0, 1.0, (n, d))
        y = rng.poisson(np.exp(np.sin(2 * np.pi * x[:, 0]))).astype(float)
        print("ready", flush=True)
        vorsk.fit_additive("poisson", x, y, [(j, "cr", 15) for j in range(d)])
    """,
    # The same through the general model, the evaluations of each outer step on 2 threads:
    # the workers see the stop through the flag the calling thread raises.
    "threads": """
        n, d = 400_000, 10
        x = rng.uniform(0.0, 1.0, (n, d))
        y = rng.poisson(np.exp(np.sin(2 * np.pi * x[:, 0]))).astype(float)
        print("ready", flush=True)
        vorsk.fit_model("poisson", x, y, [(j, "cr", 15) for j in range(d)], n_jobs=2)
    """,
    # Fast fits of a million rows, again and again: the stop must reach the passes over
    # the rows and the working model's search between them.
    "fast": """
        n, d = 1_000_000, 6
        x = rng.uniform(0.0, 1.0, (n, d))
        y = rng.poisson(np.exp(np.sin(2 * np.pi * x[:, 0]))).astype(float)
        print("ready", flush=True)
        while True:
            vorsk.fit_model("poisson", x, y, [(j, "cr", 15) for j in range(d)], method="fast")
    """,
    # The largest single smooth allowed: its design alone is a 200,000 × 300 product and
    # every cross-product 9·10⁹ multiply-adds.
    "single": """
        n = 200_000
        x = rng.uniform(0.0, 1.0, (n, 1))
        y = rng.poisson(np.exp(np.sin(2 * np.pi * x[:, 0]))).astype(float)
        print("ready", flush=True)
        vorsk.fit("poisson", x, y, k=300)
    """,
    # Predictions with intervals over a million rows, again and again.
    "predict": """
        x = rng.uniform(0.0, 1.0, (2_000, 1))
        model = vorsk.fit("poisson", x, rng.poisson(np.exp(np.sin(6 * x[:, 0]))).astype(float), k=100)
        x_new = rng.uniform(0.0, 1.0, (1_000_000, 1))
        print("ready", flush=True)
        while True:
            model.predict_ci(x_new)
    """,
    # Loading a general model's frame, which holds its n-vectors, again and again.
    "load": """
        n = 500_000
        x = rng.uniform(0.0, 1.0, (n, 1))
        y = np.sin(6 * x[:, 0]) + rng.normal(0.0, 0.3, n)
        frame = vorsk.fit_model("gaussian", x, y, [(0, "cr", 5)], sp=[1.0]).serialize()
        print("ready", flush=True)
        while True:
            vorsk.FittedModel.deserialize(frame)
    """,
}


def child_program(body):
    return textwrap.dedent(
        """
        import signal, sys, time
        import numpy as np
        import vorsk

        # A shell that starts the suite in the background leaves SIGINT ignored, and the
        # child would inherit that; the test is about the interpreter's own handler.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        rng = np.random.default_rng(3)
        try:
        {}
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
            sys.exit(0)
        print("finished", flush=True)
        """
    ).format(textwrap.indent(textwrap.dedent(body), "    "))


@pytest.mark.parametrize("wait", [0.2, 2.5], ids=["building", "iterating"])
@pytest.mark.parametrize("computation", sorted(LONG_COMPUTATIONS))
def test_ctrl_c_stops_a_long_computation_within_the_bound(tmp_path, computation, wait):
    # Run outside the source tree so that the installed package is imported. The signal
    # goes either early (a fit is building its design) or once the computation is well
    # under way; the stop is timed from the signal to the exception in the child.
    child = subprocess.Popen(
        [sys.executable, "-c", child_program(LONG_COMPUTATIONS[computation])],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(wait)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=STOP_BOUND_S + 60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    word, stopped = out.split()
    assert word == "interrupted"
    assert float(stopped) - sent < STOP_BOUND_S, f"{computation} took {float(stopped) - sent:.2f} s to stop"


class Raised(Exception):
    pass


def test_a_fit_stopped_by_a_raising_handler_leaves_nothing_half_made():
    # A handler that raises its own exception stops the fit with that exception; the
    # next identical fit gives the bits of one that was never interrupted.
    rng = np.random.default_rng(8)
    n = 20_000
    x = rng.uniform(0.0, 1.0, (n, 3))
    y = rng.poisson(np.exp(np.sin(2 * np.pi * x[:, 0]) + x[:, 1])).astype(float)
    terms = [(0, "cr", 12), ((1, 2), "te", (5, 5))]
    reference = vorsk.fit_model("poisson", x, y, terms).serialize()

    def handler(signum, frame):
        raise Raised()

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        for delay in (0.01, 0.1, 0.3):
            signal.setitimer(signal.ITIMER_REAL, delay)
            try:
                vorsk.fit_model("poisson", x, y, terms)
            except Raised:
                pass
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            assert vorsk.fit_model("poisson", x, y, terms).serialize() == reference
    finally:
        signal.signal(signal.SIGALRM, previous)


def raise_on_conversion(exc):
    class Hostile:
        def __index__(self):
            raise exc

        def __float__(self):
            raise exc

    return Hostile()


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError], ids=lambda e: e.__name__)
@pytest.mark.parametrize(
    "call",
    [
        lambda x, y, h: vorsk.fit("gaussian", x, y, k=h),
        lambda x, y, h: vorsk.fit("negbin", x, y, theta=h),
        lambda x, y, h: vorsk.fit("ocat", x, y, r=h),
        lambda x, y, h: vorsk.fit_additive("gaussian", x, y, [(h, "cr", 5)]),
        lambda x, y, h: vorsk.fit_additive("gaussian", x, y, [(0, "cr", h)]),
        lambda x, y, h: vorsk.fit_additive("gaussian", x, y, [((0, h), "te", (4, 4))]),
    ],
    ids=["k", "theta", "r", "term-column", "term-k", "tensor-column"],
)
def test_control_exceptions_of_the_callers_objects_pass_unchanged(smooth_data, call, exc):
    x, y = smooth_data
    sentinel = exc("from the caller")
    with pytest.raises(exc) as raised:
        call(x, y, raise_on_conversion(sentinel))
    assert raised.value is sentinel


@pytest.mark.parametrize("exc", [KeyboardInterrupt, MemoryError], ids=lambda e: e.__name__)
def test_control_exceptions_pass_through_method_arguments(smooth_data, exc):
    x, y = smooth_data
    model = vorsk.fit("gaussian", x, y, k=5)
    sentinel = exc("from the caller")
    with pytest.raises(exc) as raised:
        model.predict_ci(x, level=raise_on_conversion(sentinel))
    assert raised.value is sentinel


LONE = "\udc80"


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda x, y: vorsk.fit(LONE, x, y), "family_name"),
        (lambda x, y: vorsk.fit("gaussian", x, y, design=LONE), "design"),
        (lambda x, y: vorsk.fit_additive(LONE, x, y, [(0, "cr", 5)]), "family_name"),
        (lambda x, y: vorsk.fit_additive("gaussian", x, y, [(0, LONE, 5)]), r"terms\[0\]\[1\]"),
        (lambda x, y: vorsk.fit("gaussian", x, y, **{LONE: 1}), "unexpected keyword argument"),
    ],
    ids=["family", "design", "additive-family", "basis", "keyword"],
)
def test_strings_without_a_utf8_form_are_type_errors_naming_the_argument(smooth_data, call, argument):
    x, y = smooth_data
    with pytest.raises(TypeError, match=argument):
        call(x, y)


def test_an_unencodable_string_is_reported_in_argument_order(smooth_data):
    x, _ = smooth_data
    # family_name is converted before y, so its failure wins over y's wrong type.
    with pytest.raises(TypeError, match="family_name"):
        vorsk.fit(LONE, x, [1.0])
    model = vorsk.fit("gaussian", *smooth_data, k=5)
    with pytest.raises(TypeError, match="scale"):
        model.predict_ci(x, scale=LONE)
