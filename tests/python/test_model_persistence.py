"""Saving and loading general models: the frame, pickling, frames of FittedGam read as
models, and the errors of deserialize."""

import copy
import inspect
import json
import math
import pickle
import struct

import numpy as np
import pytest

import vorsk

RNG = np.random.default_rng(31)
N = 240
# Columns: 0, 1 smooth inputs; 2 five groups; 3, 4 a surface; 5 an angle; 6 a slope;
# 7 a factor of three levels; 8 a P-spline's input.
X = np.column_stack(
    [
        RNG.uniform(0, 1, N),
        RNG.uniform(-1, 2, N),
        RNG.integers(0, 5, N),
        RNG.uniform(0, 1, N),
        RNG.uniform(0, 1, N),
        RNG.uniform(0, 2 * np.pi, N),
        RNG.uniform(-0.5, 0.5, N),
        RNG.integers(0, 3, N),
        RNG.uniform(-3, 3, N),
    ]
).astype(np.float64)
ETA = 0.4 + 0.6 * np.sin(6 * X[:, 0]) + 0.3 * X[:, 1] + 0.4 * X[:, 3] * X[:, 4] + 0.3 * np.cos(X[:, 5]) + 0.2 * X[:, 7]
LOG_EXPOSURE = np.log(RNG.uniform(0.5, 2.0, N))
EVERY_KIND = [
    (0, "cr", 5),
    (1, "cr_stable", 5),
    (2, "re"),
    ((3, 4), "te", (3, 3)),
    (5, "cc", 5),
    (6, "linear"),
    (7, "factor"),
    (8, "ps", 6),
    ((0, 8), "ti", (3, 4)),
    # One level's curve of a smooth by a factor, and a varying coefficient.
    {"kind": "cr", "cols": [0], "k": 4, "by": 7, "by_level": 2.0},
    {"kind": "ps", "cols": [3], "k": 5, "by": 5},
]
# Rows inside and beyond the training range, levels all seen.
X_NEW = X[:7].copy()
X_NEW[0, 0], X_NEW[1, 3], X_NEW[2, 5], X_NEW[3, 8] = -0.5, 1.5, 20.0, 4.0
OFFSET_NEW = np.linspace(-1.0, 1.0, len(X_NEW))


@pytest.fixture(scope="module")
def models():
    counts = RNG.poisson(np.exp(ETA + LOG_EXPOSURE)).astype(np.float64)
    metadata = {"units": "counts per day", "note": "ünïcode ✓", "": ""}
    return {
        "poisson, every kind, offset": vorsk.fit_model(
            "poisson", X, counts, EVERY_KIND, offset=LOG_EXPOSURE, metadata=metadata
        ),
        # A quasi family: its log-likelihood and AIC are NaN.
        "quasipoisson": vorsk.fit_model("quasipoisson", X, counts, [(0, "cr", 6), (7, "factor")]),
        "negbin, weights": vorsk.fit_model(
            "negbin", X, counts, [(1, "cr", 5), (2, "re")], weights=RNG.uniform(0.5, 1.5, N)
        ),
        "gaussian, fixed sp": vorsk.fit_model("gaussian", X, ETA + RNG.normal(0, 0.3, N), [(0, "cc", 6)], sp=[2.5]),
    }


MODEL_NAMES = ["poisson, every kind, offset", "quasipoisson", "negbin, weights", "gaussian, fixed sp"]


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype and a.shape == b.shape
    assert a.tobytes() == b.tobytes()


def same_value(a, b):
    """Equal, with floats compared by their bits; NaN, which the frame stores as null,
    equals NaN."""
    if isinstance(a, float):
        assert isinstance(b, float), (a, b)
        assert (math.isnan(a) and math.isnan(b)) or struct.pack("<d", a) == struct.pack("<d", b), (a, b)
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for key in a:
            same_value(a[key], b[key])
    elif isinstance(a, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b)
        for x, y in zip(a, b):
            same_value(x, y)
    else:
        assert a == b


def offset_for(model):
    return OFFSET_NEW if model.has_offset else None


def assert_identical(original, loaded):
    """Every property, prediction and residual of `loaded` is bit for bit that of `original`."""
    assert type(loaded) is vorsk.FittedModel
    for name in ("coefficients", "rho", "sp", "edf_per_penalty", "shape_params", "y", "prior_weights",
                 "fitted_values", "linear_predictor"):
        same_bits(getattr(original, name), getattr(loaded, name))
    for name in ("family", "link", "scale", "edf_total", "n", "n_iters", "converged", "reml_value", "has_offset",
                 "terms", "statistics", "metadata"):
        same_value(getattr(original, name), getattr(loaded, name))
    same_bits(original.vcov(), loaded.vcov())
    offset = offset_for(original)
    for method in ("predict", "predict_response"):
        same_bits(getattr(original, method)(X_NEW, offset=offset), getattr(loaded, method)(X_NEW, offset=offset))
    same_bits(original.evaluate_lpmatrix(X_NEW), loaded.evaluate_lpmatrix(X_NEW))
    for level, scale in ((0.95, "response"), (0.8, "link")):
        for a, b in zip(original.predict_ci(X_NEW, level, scale, offset=offset),
                        loaded.predict_ci(X_NEW, level, scale, offset=offset)):
            same_bits(a, b)
    other = offset if offset is None else offset[:1]
    for a, b in zip(original.predict_diff(X_NEW, X_NEW[:1], offset_a=offset, offset_b=other),
                    loaded.predict_diff(X_NEW, X_NEW[:1], offset_a=offset, offset_b=other)):
        same_bits(a, b)
    for kind in ("response", "pearson", "deviance", "working"):
        same_bits(original.residuals(kind), loaded.residuals(kind))
    assert loaded.serialize() == original.serialize()


@pytest.mark.parametrize("name", MODEL_NAMES)
def test_serialize_round_trip_is_bit_for_bit(models, name):
    model = models[name]
    data = model.serialize()
    assert isinstance(data, bytes) and data[:5] == b"VORSK"
    assert struct.unpack("<IQ", data[5:17]) == (2, len(data) - 17)
    for buffer in (data, bytearray(data), memoryview(data), memoryview(b"xx" + data)[2:]):
        assert_identical(model, vorsk.FittedModel.deserialize(buffer))


def test_every_term_kind_and_the_metadata_are_in_the_frame(models):
    model = models["poisson, every kind, offset"]
    body = json.loads(model.serialize()[17:])
    assert list(body) == ["fit", "family", "predictor", "has_offset", "y", "prior_weights", "fitted_values",
                          "linear_predictor", "statistics", "metadata"]
    assert [(t["kind"], t["predictor"]["kind"]) for t in body["predictor"]["terms"]] == [
        ("cr", "cr"), ("cr_stable", "cr_stable"), ("re", "re"), ("te", "tensor"), ("cc", "cyclic"),
        ("linear", "linear"), ("factor", "factor"), ("ps", "ps"),
        ("ti", "tensor_interaction"), ("cr", "cr"), ("ps", "ps")]
    assert [(t.get("by"), t.get("by_level")) for t in body["predictor"]["terms"][-3:]] == [
        (None, None), (7, 2.0), (5, None)]
    assert body["metadata"] == {"units": "counts per day", "note": "ünïcode ✓", "": ""}
    loaded = vorsk.FittedModel.deserialize(model.serialize())
    assert [t["name"] for t in loaded.terms] == ["s(x0)", "s_stable(x1)", "re(x2)", "te(x3,x4)", "cc(x5)", "x6",
                                                 "factor(x7)", "ps(x8)", "ti(x0,x8)", "s(x0):x7=2", "ps(x3):x5"]


def test_nan_fields_come_back_nan(models):
    model = models["quasipoisson"]
    assert math.isnan(model.statistics["log_likelihood"]) and math.isnan(model.statistics["aic"])
    loaded = vorsk.FittedModel.deserialize(model.serialize())
    assert math.isnan(loaded.statistics["log_likelihood"]) and math.isnan(loaded.statistics["aic"])
    body = json.loads(model.serialize()[17:])
    assert body["statistics"]["aic"] is None


def test_pickling(models):
    model = models["poisson, every kind, offset"]
    load, args = model.__reduce__()
    assert load == vorsk.FittedModel.deserialize
    assert args == (model.serialize(),)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert_identical(model, pickle.loads(pickle.dumps(model, protocol=protocol)))
    assert_identical(model, copy.deepcopy(model))
    assert_identical(model, copy.copy(model))


def test_pickle_loads_in_another_process(models, unpickled_in_child):
    model = models["negbin, weights"]
    name, data, interval = unpickled_in_child(model, X_NEW)
    assert name == "FittedModel" and data == model.serialize()
    for a, b in zip(model.predict_ci(X_NEW), interval):
        same_bits(a, b)


def _single(design):
    y = ETA + RNG.normal(0, 0.3, N)
    if design == "re":
        return vorsk.fit("gamma", X[:, 2:3], np.exp(y / 4), design="re"), X_NEW[:, 2:3]
    return vorsk.fit("poisson", X[:, :1], RNG.poisson(np.exp(y)).astype(float), k=7, design=design), X_NEW[:, :1]


VERSION_1 = {
    "cr": (lambda: _single("cr"), "log", [("s(x0)", "cr", [0], (1, 7))]),
    "cr_stable": (lambda: _single("cr_stable"), "log", [("s_stable(x0)", "cr_stable", [0], (1, 7))]),
    "re": (lambda: _single("re"), "log", [("re(x0)", "re", [0], (1, 6))]),
    "additive": (
        lambda: (
            vorsk.fit_additive("gaussian", X, ETA + RNG.normal(0, 0.3, N), [(1, "cr", 5), (2, "re"), ((3, 4), "te", (3, 3))]),
            X_NEW,
        ),
        "identity",
        [("s(x1)", "cr", [1], (1, 5)), ("re(x2)", "re", [2], (5, 10)), ("te(x3,x4)", "te", [3, 4], (10, 18))],
    ),
}


@pytest.mark.parametrize("name", list(VERSION_1))
def test_fitted_gam_frames_load_as_models(name):
    make, link, terms = VERSION_1[name]
    gam, x_new = make()
    model = vorsk.FittedModel.deserialize(gam.serialize())
    assert model.family == "unknown" and model.link == link
    same_bits(model.coefficients, gam.beta)
    same_bits(model.sp, getattr(gam, "lambda"))
    same_bits(model.vcov(), gam.vcov())
    assert [(t["name"], t["kind"], t["cols"], t["coefficients"]) for t in model.terms] == terms
    assert all(math.isnan(t["edf"]) and math.isnan(t["p_value"]) for t in model.terms)
    assert all(math.isnan(v) for k, v in model.statistics.items() if k != "scale_estimated")
    assert model.y.size == 0 and model.fitted_values.size == 0 and model.metadata == {}
    assert not model.has_offset
    for method in ("predict", "predict_response", "evaluate_lpmatrix"):
        same_bits(getattr(model, method)(x_new), getattr(gam, method)(x_new))
    for a, b in zip(model.predict_ci(x_new, 0.9, "link"), gam.predict_ci(x_new, 0.9, "link")):
        same_bits(a, b)
    for a, b in zip(model.predict_diff(x_new, x_new[:1]), gam.predict_diff(x_new, x_new[:1])):
        same_bits(a, b)
    with pytest.raises(ValueError, match="family is unknown"):
        model.residuals()
    # Saved again it is a model frame, which loads to the same model.
    again = model.serialize()
    assert struct.unpack("<I", again[5:9]) == (2,)
    assert vorsk.FittedModel.deserialize(again).serialize() == again


def test_fitted_gam_refuses_a_model_frame(models):
    data = models["gaussian, fixed sp"].serialize()
    with pytest.raises(ValueError) as error:
        vorsk.FittedGam.deserialize(data)
    assert str(error.value) == (
        "FittedGam::deserialize: unsupported format_version=2 (this build expects 1). "
        "Re-serialize with a matching vorsk release, or roll a migration."
    )


def test_deserialize_errors(models):
    data = models["gaussian, fixed sp"].serialize()
    body = data[17:]

    def frame(text, version=2):
        return b"VORSK" + struct.pack("<IQ", version, len(text)) + text

    with pytest.raises(TypeError, match="must be a bytes-like object .* not str"):
        vorsk.FittedModel.deserialize(data.decode("latin-1"))
    with pytest.raises(TypeError, match="must be a bytes-like object .* not int"):
        vorsk.FittedModel.deserialize(5)
    with pytest.raises(TypeError, match="not memoryview"):  # not contiguous
        vorsk.FittedModel.deserialize(memoryview(data)[::2])
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'data'"):
        vorsk.FittedModel.deserialize()
    assert list(inspect.signature(vorsk.FittedModel.deserialize).parameters) == ["data"]
    # A class method, reachable from an instance too.
    model = models["gaussian, fixed sp"]
    assert model.deserialize(data=data).serialize() == data
    cases = [
        (b"", r"^FittedModel::deserialize: buffer too short \(0 < 17 header bytes\)$"),
        (b"VORSQ" + data[5:], r"^FittedModel::deserialize: bad magic; expected \[86, 79, 82, 83, 75\], got "),
        (frame(body, 7), r"^FittedModel::deserialize: unsupported format_version=7 \(this build reads 1 and 2\)$"),
        (data[:-1], r"^FittedModel::deserialize: truncated body \(have "),
        (frame(body.replace(b'"has_offset":false', b'"has_offset":0')),
         r"^FittedModel::deserialize: JSON decode failed at byte \d+: invalid type: integer `0`, expected a boolean "
         r"at line 1 column \d+$"),
        (frame(body.replace(b'"family":"gaussian"', b'"family":"gauss"')), "unknown family `gauss`"),
        (frame(body.replace(b'"penalties":[0]', b'"penalties":[1]')),
         r"inconsistent model: term `cc\(x0\)` \(terms\[0\]\) has penalty 1 but the fit has 1 smoothing parameters"),
        (frame(b'{"fit":' * 100), "recursion limit exceeded"),
        (frame(b'{"fit":{}}', 1), r"^FittedModel::deserialize: version-1 frame: JSON decode failed at byte 10: "
                                  r"missing field `beta`"),
    ]
    for buffer, match in cases:
        with pytest.raises(ValueError, match=match):
            vorsk.FittedModel.deserialize(buffer)
    # Bytes after the frame are not read.
    assert vorsk.FittedModel.deserialize(data + b"more").serialize() == data
