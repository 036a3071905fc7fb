"""Stopping a computation: Ctrl-C during a fit, and interrupts, exits and memory errors
raised by the caller's own objects while the arguments are read."""

import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vorsk

# A fit of many minutes: 10 spline terms on 400,000 rows, 21 inner fits per Newton
# trial, each forming a 141-column cross-product several times.
LONG_FIT = textwrap.dedent(
    """
    import sys
    import numpy as np
    import vorsk

    rng = np.random.default_rng(3)
    n, d = 400_000, 10
    x = rng.uniform(0.0, 1.0, (n, d))
    y = rng.poisson(np.exp(np.sin(2 * np.pi * x[:, 0]))).astype(float)
    terms = [(j, "cr", 15) for j in range(d)]
    print("ready", flush=True)
    try:
        if sys.argv[1:] == ["threads"]:
            vorsk.fit_model("poisson", x, y, terms, n_jobs=2)
        else:
            vorsk.fit_additive("poisson", x, y, terms)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(0)
    print("finished", flush=True)
    """
)


@pytest.mark.parametrize("mode", ["one thread", "threads"])
def test_ctrl_c_stops_a_long_fit(tmp_path, mode):
    # Run outside the source tree so that the installed package is imported. With threads
    # the workers see the signal through the flag the calling thread raises.
    child = subprocess.Popen(
        [sys.executable, "-c", LONG_FIT] + (["threads"] if mode == "threads" else []),
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        # Let the fit get under way (design built, iterations running) before the signal.
        try:
            child.wait(timeout=3.0)
        except subprocess.TimeoutExpired:
            pass
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert out.strip() == "interrupted"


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
