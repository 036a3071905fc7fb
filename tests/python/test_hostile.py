"""Careless and hostile input, each case in a child process with a memory and time limit.

A case is a snippet that leaves its outcome in `result`. The child reports what it got:
an exception (type and text), a fitted model (checked there for the properties every
model must have) or a plain value. A crash, a hang or a blown memory limit shows as the
child's death and fails the case.
"""

import json
import os
import resource
import subprocess
import sys
import textwrap

import pytest

MEMORY_LIMIT = 4 << 30  # bytes of address space per case
TIME_LIMIT = 120  # seconds per case

PRELUDE = textwrap.dedent(
    """
    import json, math, sys, threading
    import numpy as np
    import vorsk

    rng = np.random.default_rng(11)
    N = 120
    X = np.sort(rng.uniform(0.0, 1.0, N)).reshape(N, 1)
    X3 = np.column_stack([X[:, 0], rng.uniform(0.0, 1.0, (N, 1)), rng.integers(0, 4, N), rng.uniform(0.0, 1.0, N)])
    Y = np.sin(2 * np.pi * X[:, 0]) + rng.normal(0.0, 0.3, N)
    COUNTS = rng.poisson(np.exp(1.0 + np.sin(2 * np.pi * X[:, 0]))).astype(float)
    W = rng.uniform(0.5, 2.0, N)
    TERMS = [(3, "cr", 6), (2, "re"), ((0, 1), "te", (4, 4))]
    MODEL = vorsk.fit("gaussian", X, Y, k=8)
    ADDITIVE = vorsk.fit_additive("poisson", X3, COUNTS, TERMS)

    def fingerprint(value):
        if isinstance(value, vorsk.FittedGam):
            return value.serialize()
        if isinstance(value, tuple):
            return b"|".join(fingerprint(v) for v in value)
        return np.asarray(value).tobytes()

    def layouts(a):
        # Views whose contents equal a, in every layout NumPy produces.
        out = {"fortran": np.asfortranarray(a), "every-other": np.repeat(a, 2, axis=0)[::2]}
        out["reversed-rows"] = np.flip(np.flip(a, 0).copy(), 0)
        if a.ndim == 2:
            out["reversed-columns"] = np.flip(np.flip(a, 1).copy(), 1)
            out["reversed-both"] = np.flip(np.flip(a).copy())
        record = np.zeros(a.shape, dtype=[("pad", "i1"), ("v", "f8")])
        record["v"] = a
        out["odd-strides"] = record["v"]
        return out

    def same_as_copies(call, views):
        # Every view gives the bits of its contiguous copy.
        for view in views:
            if fingerprint(call(view)) != fingerprint(call(np.ascontiguousarray(view))):
                return False
        return True

    def in_all_layouts(call, a):
        return same_as_copies(call, layouts(a).values())

    def mutated_frames(seed, count):
        frame = bytearray(ADDITIVE.serialize())
        gen = np.random.default_rng(seed)
        for _ in range(count):
            damaged = bytearray(frame)
            for _ in range(int(gen.integers(1, 4))):
                damaged[int(gen.integers(0, len(damaged)))] = int(gen.integers(0, 256))
            if gen.uniform() < 0.2:
                damaged = damaged[: int(gen.integers(0, len(damaged)))]
            try:
                model = vorsk.FittedGam.deserialize(bytes(damaged))
                model.predict_ci(X3)
                model.vcov()
            except (ValueError, RuntimeError):
                pass
        return True

    def report(value):
        if isinstance(value, vorsk.FittedGam):
            p = value.beta.size
            v = value.vcov()
            nan_scale = math.isnan(value.scale)
            sym = bool(np.array_equal(v, v.T)) if not nan_scale else bool(np.all(np.isnan(v)))
            eig = np.linalg.eigvalsh(v) if not nan_scale else np.zeros(1)
            return {
                "kind": "model",
                "finite": bool(np.all(np.isfinite(value.beta)) and math.isfinite(value.reml_value)),
                "converged": value.converged,
                "nan_scale": nan_scale,
                "vcov_ok": sym and bool(eig.min() >= -1e-9 * max(1.0, abs(eig).max())),
                "edf_ok": 1.0 - 1e-9 <= value.edf_total <= p + 1e-9,
            }
        return {"kind": "value", "value": value if isinstance(value, (bool, int, float, str)) else repr(value)}

    try:
        result = None
        exec(compile(sys.argv[1], "<case>", "exec"))
        outcome = report(result)
    except Exception as error:
        outcome = {"kind": "error", "type": type(error).__name__, "message": str(error)}
    print(json.dumps(outcome))
    """
)


def limit_resources():
    # AddressSanitizer reserves terabytes of address space for its shadow memory.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def run_case(code, tmp_path):
    done = subprocess.run(
        [sys.executable, "-c", PRELUDE, code],
        cwd=tmp_path,  # the installed package, not the source tree
        capture_output=True,
        text=True,
        timeout=TIME_LIMIT,
        preexec_fn=limit_resources,
    )
    assert done.returncode == 0, f"child died ({done.returncode}):\n{done.stderr[-3000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


# What a case may end in.
def error(kind, *fragments):
    """A clean exception of this type whose text holds every fragment."""
    return ("error", kind, fragments)


MODEL = ("model",)  # a valid model: finite, PSD covariance, edf within [1, p]
NAN_SCALE = ("nan-scale",)  # a model whose scale and covariance are NaN (n ≤ dimension of the null space)
NAN_FIT = ("nan-fit",)  # the kept NaN-response behaviour: returned, flagged not converged
TRUE = ("value", True)
# A shape running toward a bound: a valid model, or the iteration cap or a singular
# system as RuntimeError.
SHAPE_END = ("model-or-cap",)

FIT = 'vorsk.fit("gaussian", {x}, {y}, k=6)'

CASES = {
    # strides: every array argument, every layout, the same bits as a contiguous copy
    "strides: x in fit": ('result = in_all_layouts(lambda v: vorsk.fit("poisson", v, COUNTS, k=6), X3)', TRUE),
    "strides: y in fit": ('result = in_all_layouts(lambda v: vorsk.fit("gaussian", X, v, k=6), Y)', TRUE),
    "strides: weights": ('result = in_all_layouts(lambda v: vorsk.fit("gamma", X, np.exp(Y), weights=v, k=6), W)', TRUE),
    "strides: x in fit_additive": ('result = in_all_layouts(lambda v: vorsk.fit_additive("poisson", v, COUNTS, TERMS), X3)', TRUE),
    "strides: y in fit_additive": ('result = in_all_layouts(lambda v: vorsk.fit_additive("poisson", X3, v, TERMS), COUNTS)', TRUE),
    "strides: x_new in predict": ("result = in_all_layouts(ADDITIVE.predict, X3)", TRUE),
    "strides: x_new in predict_response": ("result = in_all_layouts(ADDITIVE.predict_response, X3)", TRUE),
    "strides: x_new in predict_ci": ('result = in_all_layouts(lambda v: ADDITIVE.predict_ci(v, 0.9, "link"), X3)', TRUE),
    "strides: x_new in evaluate_lpmatrix": ("result = in_all_layouts(ADDITIVE.evaluate_lpmatrix, X3)", TRUE),
    "strides: x_a in predict_diff": ("result = in_all_layouts(lambda v: ADDITIVE.predict_diff(v, X3[::-1]), X3)", TRUE),
    "strides: x_b in predict_diff": ("result = in_all_layouts(lambda v: ADDITIVE.predict_diff(X3[:1], v), X3)", TRUE),
    "strides: zero strides in x_new": (
        "row = X3[5:6]\n"
        "result = same_as_copies(ADDITIVE.predict, [np.broadcast_to(row, (7, 4)),"
        " np.broadcast_to(X3[:, :1], (N, 4)), np.broadcast_to(0.25, (4, 4))])",
        TRUE,
    ),
    "strides: zero strides in x, y and weights": (
        "result = same_as_copies(lambda v: vorsk.fit('gaussian', np.broadcast_to(X, (N, 4)), Y, weights=v, k=6),"
        " [np.broadcast_to(2.0, (N,))]) and same_as_copies(lambda v: vorsk.fit('poisson', X, v, k=5),"
        " [np.broadcast_to(3.0, (N,))])",
        TRUE,
    ),
    "strides: zero-stride x_a against x_b": (
        "result = same_as_copies(lambda v: MODEL.predict_diff(v, X), [np.broadcast_to(X[3:4], (N, 1))])",
        TRUE,
    ),
    "strides: a broadcast row of ten million": (
        "view = np.broadcast_to(np.array([[0.5]]), (10**7, 1))\n"
        "p = MODEL.predict(view)\n"
        "result = fingerprint(p) == fingerprint(MODEL.predict(np.ascontiguousarray(view)))\n"
        "result = result and bool(np.all(p == p[0]))",
        TRUE,
    ),
    "strides: a term of the last of 2**40 broadcast columns": (
        'a = vorsk.fit_additive("gaussian", np.broadcast_to(X, (N, 2**40)), Y, [(2**40 - 1, "cr", 5)])\n'
        'result = fingerprint(a.beta) == fingerprint(vorsk.fit_additive("gaussian", X, Y, [(0, "cr", 5)]).beta)',
        TRUE,
    ),
    "strides: a view of 10**10 rows": ('vorsk.fit("gaussian", np.broadcast_to(X[:1], (10**10, 1)), np.broadcast_to(1.0, (10**10,)))',
                              error("MemoryError")),
    # dtypes and shapes: refused, never converted
    "float32 x": ('vorsk.fit("gaussian", X.astype(np.float32), Y)', error("TypeError", "'x'", "float32")),
    "int64 y": ('vorsk.fit("poisson", X, COUNTS.astype(np.int64))', error("TypeError", "'y'", "int64")),
    "complex weights": ('vorsk.fit("gaussian", X, Y, weights=W.astype(complex))', error("TypeError", "'weights'")),
    "object x_new": ("MODEL.predict(X.astype(object))", error("TypeError", "'x_new'")),
    "big-endian x": ('vorsk.fit("gaussian", X.astype(">f8"), Y)', error("TypeError", "'x'")),
    "float16 x_a": ("MODEL.predict_diff(X.astype(np.float16), X)", error("TypeError", "'x_a'")),
    "bool x_b": ("MODEL.predict_diff(X, X > 0.5)", error("TypeError", "'x_b'")),
    "3-D x": ('vorsk.fit("gaussian", X[:, :, None], Y)', error("TypeError", "'x'", "3 dimensions")),
    "0-D y": ('vorsk.fit("gaussian", X, np.float64(1.0) * np.ones(()))', error("TypeError", "'y'")),
    "list y": ('vorsk.fit("gaussian", X, list(Y))', error("TypeError", "'y'")),
    "masked x": ('result = vorsk.fit("gaussian", np.ma.masked_array(X, mask=X > 2.0), Y, k=6)', MODEL),
    "no rows": ('vorsk.fit("gaussian", X[:0], Y[:0])', error("ValueError", "no rows")),
    "no rows to predict": ("result = ADDITIVE.predict(X3[:0]).size", ("value", 0)),
    "no columns to predict": ("ADDITIVE.predict(X3[:, :0])", error("ValueError", "column")),
    # special values
    "NaN in x": ('vorsk.fit("gaussian", np.where(X == X[7], np.nan, X), Y)', error("ValueError", "knots")),
    "inf in x": ('vorsk.fit("gaussian", np.where(X == X[7], np.inf, X), Y)', error("ValueError", "finite")),
    "NaN in a gaussian y": ('result = vorsk.fit("gaussian", X, np.where(X[:, 0] == X[3, 0], np.nan, Y))', NAN_FIT),
    "NaN in a poisson y": ('result = vorsk.fit("poisson", X, np.where(X[:, 0] == X[3, 0], np.nan, COUNTS))', NAN_FIT),
    "inf in y": ('result = vorsk.fit("gaussian", X, np.where(X[:, 0] == X[3, 0], np.inf, Y))', NAN_FIT),
    "NaN in a bernoulli y": ('vorsk.fit("bernoulli", X, np.where(Y > 0, 1.0, np.nan))', error("ValueError", "got y=NaN at row")),
    "negative weight": ('vorsk.fit("gaussian", X, Y, weights=-W)', error("ValueError", "prior_weights", "row 0")),
    "NaN weight": ('vorsk.fit_additive("poisson", X3, COUNTS, TERMS, weights=np.where(W > 1.9, np.nan, W))',
                   error("ValueError", "prior_weights", "NaN")),
    "subnormal weights": ('vorsk.fit("gaussian", X, Y, weights=np.full(N, 5e-324))', error("RuntimeError", "singular")),
    "NaN and inf to predict": ("result = bool(np.all(np.isnan(MODEL.predict(np.array([[np.nan]])))))", TRUE),
    "infinite random-effect level": ('vorsk.fit("gaussian", np.where(X3[:, 2:] == 1, -np.inf, X3[:, 2:]), Y, design="re")',
                                     error("ValueError", "column 0", "-inf")),
    "constant y": ('result = vorsk.fit("gaussian", X, np.ones(N))', MODEL),
    "all-zero counts": ('result = vorsk.fit("poisson", X, np.zeros(N))', MODEL),
    "huge x": ('result = vorsk.fit("gaussian", X * 1e300, Y)', MODEL),
    "two rows": ('result = vorsk.fit("gaussian", X[:2], Y[:2], k=3)', NAN_SCALE),
    "separable bernoulli": ('vorsk.fit("bernoulli", X, (X[:, 0] > 0.5).astype(float))', error("RuntimeError", "singular system")),
    "level within rounding of one": ("MODEL.predict_ci(X, level=1 - 2**-53)", error("ValueError", "level")),
    # callbacks that raise or misbehave while arguments are read
    "index that raises ValueError": (
        "class K:\n    def __index__(self): raise ValueError('no')\n"
        'vorsk.fit("gaussian", X, Y, k=K())', error("TypeError", "'k'")),
    "float that returns a string": (
        "class F:\n    def __float__(self): return 'x'\n"
        'vorsk.fit("negbin", X, COUNTS, theta=F())', error("TypeError", "'theta'")),
    "index beyond 64 bits": ('vorsk.fit("gaussian", X, Y, k=2**64)', error("OverflowError", "'k'")),
    "term whose repr raises": (
        "class T:\n    def __repr__(self): raise RuntimeError('repr')\n"
        'vorsk.fit_additive("gaussian", X3, Y, [T()])', error("RuntimeError", "repr")),
    "index that empties the term list": (
        "terms = [(0, 'cr', 5), (1, 'cr', 5)]\n"
        "class C:\n    def __index__(self):\n        terms.clear()\n        return 5\n"
        "terms[0] = (0, 'cr', C())\n"
        'vorsk.fit_additive("gaussian", X3, Y, terms)', error("IndexError")),
    "string subclass names": (
        "class S(str):\n    pass\n"
        'result = vorsk.fit(S("gaussian"), X, Y, k=5, design=S("cr"))', MODEL),
    "lone surrogate design": ('vorsk.fit("gaussian", X, Y, design="\\udcff")', error("TypeError", "'design'")),
    # sizes just inside and just outside the documented limits
    "k just too small": ('vorsk.fit("gaussian", X, Y, k=2)', error("ValueError", "k ≥ 3")),
    "k of 10**12": ('vorsk.fit("gaussian", X, Y, k=10**12)', error("ValueError", "k ≤")),
    "tensor of 10**6 columns": ('vorsk.fit_additive("gaussian", X3, Y, [((0, 1), "te", (1000, 1000))])',
                                error("ValueError", "k ≤")),
    "limit: k at the limit": (
        'x = rng.uniform(0.0, 1.0, (10**4, 1))\n'
        'result = vorsk.fit("poisson", x, rng.poisson(np.exp(np.sin(6 * x[:, 0]))).astype(float), k=350)', MODEL),
    "limit: k beyond": ('vorsk.fit("gaussian", X, Y, k=351)', error("ValueError", "k ≤ 350 (got 351)")),
    "limit: levels at the limit": (
        'x = np.concatenate([np.arange(1000.0), rng.integers(0, 1000, 9000)]).reshape(-1, 1)\n'
        'result = vorsk.fit("poisson", x, rng.poisson(2.0, 10**4).astype(float), design="re")', MODEL),
    "limit: levels beyond": ('vorsk.fit("gaussian", np.arange(1001.0).reshape(-1, 1), np.ones(1001), design="re")',
                             error("ValueError", "1001 levels exceed the limit of 1000")),
    "limit: tensor at the limit": (  # also the iterated-work limit: 5·300² = 450000
        'x = rng.uniform(0.0, 1.0, (10**4, 2))\n'
        'y = rng.poisson(np.exp(np.sin(3 * x[:, 0]) * np.cos(3 * x[:, 1]))).astype(float)\n'
        'result = vorsk.fit_additive("poisson", x, y, [((0, 1), "te", (15, 20))])', MODEL),
    "limit: tensor beyond": ('vorsk.fit_additive("gaussian", X3, Y, [((0, 1), "te", (16, 19))])',
                             error("ValueError", "k_a·k_b ≤ 300")),
    "limit: additive width at the limit": (
        'x = rng.uniform(0.0, 1.0, (10**4, 35))\n'
        'y = np.sin(3 * x[:, 0]) + rng.normal(0.0, 0.3, 10**4)\n'
        'result = vorsk.fit_additive("gaussian", x, y, [(j, "cr", 11) for j in range(35)])', MODEL),
    "limit: additive width beyond": (
        'vorsk.fit_additive("gaussian", np.tile(X3, (1, 9)), Y, [(j, "cr", 11) for j in range(35)] + [(35, "cr", 3)])',
        error("ValueError", "353 columns; the limit is 351")),
    "limit: iterated work beyond": ('vorsk.fit_additive("poisson", X3, Y, [(0, "cr", 175), (1, "cr", 175)])',
                                    error("ValueError", "(2·2+1)·349² = 609005, above the limit of 450000")),
    "limit: inverse gaussian work beyond": (
        'vorsk.fit_additive("inverse_gaussian", X3, Y, [(0, "cr", 80), (1, "cr", 80)])',
        error("ValueError", "the inverse_gaussian family: 2 smoothing parameters and 159 columns")),
    "limit: ocat r at the limit": (
        'x = rng.uniform(0.0, 1.0, (10**4, 1))\n'
        'grade = 1.0 + np.searchsorted(np.linspace(-1.0, 2.0, 9), np.sin(6 * x[:, 0]) + rng.logistic(size=10**4))\n'
        'result = vorsk.fit("ocat", x, grade, r=10)', MODEL),
    "limit: ocat r beyond": ('vorsk.fit("ocat", X, Y, r=10**18)', error("ValueError", "ocat requires r ≤ 10, got r=1000000000000000000")),
    "ocat response far outside": ('vorsk.fit("ocat", X, np.r_[np.ones(N - 1), 1e300], r=3)',
                                  error("ValueError", "Ocat requires y to be an integer in 1..=3; got y=")),
    "three huge terms": ('vorsk.fit_additive("gaussian", np.repeat(X3, 100, axis=0)[:, :1], np.repeat(Y, 100),'
                         ' [(0, "cr", 10**4)] * 3)', error("ValueError")),
    # shape families on responses that push a shape to a bound
    "shape: tweedie all zero": ('result = vorsk.fit("tweedie", X, np.zeros(N))', SHAPE_END),
    "shape: tweedie one huge": ('result = vorsk.fit("tweedie", X, np.r_[np.zeros(N - 1), 1e300])', SHAPE_END),
    "shape: tdist constant": ('result = vorsk.fit("tdist", X, np.ones(N))', SHAPE_END),
    "shape: tdist one infinite": ('result = vorsk.fit("tdist", X, np.r_[Y[:-1], np.inf])', NAN_FIT),
    "shape: negbin on Poisson counts": ('result = vorsk.fit("negbin", X, COUNTS)', SHAPE_END),
    "shape: negbin all zero": ('result = vorsk.fit("nb", X, np.zeros(N), theta=1e-300)', SHAPE_END),
    # quantile fits on responses that push the tuned σ to its floor or past the doubles
    "quantile: constant y": ('result = vorsk.fit("quantile", X, np.ones(N), tau=0.01)', MODEL),
    "quantile: y of 1e-300": ('result = vorsk.fit("quantile", X, Y * 1e-300, tau=0.99)', MODEL),
    "quantile: y of 1e154": ('vorsk.fit("quantile", X, Y * 1e154)', error("ValueError", "cannot be tuned", "mean square inf")),
    "quantile: one huge outlier": ('vorsk.fit("quantile", X, np.r_[Y[:-1], 1e300], tau=0.9)',
                                   error("ValueError", "cannot be tuned", "mean square inf")),
    "quantile: tiny sigma": ('vorsk.fit("quantile", X, Y, elf_sigma=5e-324, elf_lambda=0.1)',
                             error("ValueError", "smallest normal double")),
    # The data carry no weight against the solver's ridge: every coefficient rests at 0.
    "quantile: huge sigma": ('m = vorsk.fit("quantile", X, Y, elf_sigma=1e308)\n'
                             'result = bool(m.edf_total < 1e-6 and np.all(m.beta == 0.0))', TRUE),
    # saved frames: damaged copies load and predict, or fail cleanly
    "mutated frames 1": ("result = mutated_frames(1, 400)", TRUE),
    "mutated frames 2": ("result = mutated_frames(2, 400)", TRUE),
    "frame as bytearray": ("vorsk.FittedGam.deserialize(bytearray(MODEL.serialize()))", error("TypeError", "bytes")),
    # threads: six fits at once give the same model as one
    "six threads": (
        "out = [None] * 6\n"
        "def work(i):\n    out[i] = fingerprint(vorsk.fit_additive('poisson', X3, COUNTS, TERMS))\n"
        "threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]\n"
        "[t.start() for t in threads]\n[t.join() for t in threads]\n"
        "result = len(set(out)) == 1 and out[0] == fingerprint(ADDITIVE)",
        TRUE,
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_hostile_input(name, tmp_path):
    code, expected = CASES[name]
    outcome = run_case(code, tmp_path)
    kind = expected[0]
    if kind == "error":
        assert outcome["kind"] == "error", outcome
        assert outcome["type"] == expected[1], outcome
        for fragment in expected[2]:
            assert fragment in outcome["message"], outcome
    elif kind == "value":
        assert outcome == {"kind": "value", "value": expected[1]}
    elif kind == "model":
        assert outcome["kind"] == "model", outcome
        assert outcome["finite"] and outcome["vcov_ok"] and outcome["edf_ok"], outcome
        assert not outcome["nan_scale"], outcome
    elif kind == "model-or-cap":
        if outcome["kind"] == "error":
            message = outcome["message"]
            assert outcome["type"] == "RuntimeError", outcome
            assert "did not converge after 50" in message or message.startswith("singular system"), outcome
        else:
            assert outcome["kind"] == "model" and outcome["finite"] and outcome["vcov_ok"], outcome
            assert outcome["edf_ok"] and not outcome["nan_scale"], outcome
    elif kind == "nan-scale":
        assert outcome["kind"] == "model" and outcome["nan_scale"] and outcome["vcov_ok"], outcome
    else:  # the NaN response passes the family's check; the fit says it did not converge
        assert outcome["kind"] == "model" and not outcome["converged"] and not outcome["finite"], outcome
