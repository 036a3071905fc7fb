"""Digests of a fixed set of fits, their saved frames and their predictions.

Run it before and after a change that must keep the numbers bit for bit and compare the
two outputs line by line (``diff``), or compare with the digests of the current kernels
kept next to it: ``python scripts/fit_digests.py --check scripts/fit_digests.expected``
(they are those of an x86-64 processor with AVX2 and FMA, as the test machines have;
without those instructions the cross-products round differently). The set covers every family of ``fit``, the term
kinds of ``fit_additive`` and ``fit_model``, and inputs long enough to span many row
blocks of every kernel.
"""

from __future__ import annotations

import hashlib
import sys

import numpy as np

import vorsk


def digest(*arrays: object) -> str:
    h = hashlib.sha256()
    for a in arrays:
        if isinstance(a, (bytes, bytearray)):
            h.update(bytes(a))
        elif isinstance(a, tuple):
            for b in a:
                h.update(np.ascontiguousarray(b, dtype=np.float64).tobytes())
        else:
            h.update(np.ascontiguousarray(a, dtype=np.float64).tobytes())
    return h.hexdigest()[:16]


def main() -> int:
    rng = np.random.default_rng(20261213)
    n = 20_011
    x = rng.uniform(0.0, 1.0, (n, 5))
    f = np.sin(2 * np.pi * x[:, 0]) + 0.5 * x[:, 1]
    g = rng.integers(0, 30, n).astype(float)
    xx = np.column_stack([x, g])
    counts = rng.poisson(np.exp(f)).astype(float)
    responses = {
        "gaussian": f + rng.normal(0, 0.3, n),
        "binomial": (rng.uniform(size=n) < 1 / (1 + np.exp(-f))).astype(float),
        "poisson": counts,
        "quasipoisson": counts,
        "quasibinomial": (rng.uniform(size=n) < 1 / (1 + np.exp(-f))).astype(float),
        "gamma": rng.gamma(3.0, np.exp(f) / 3.0),
        "inverse_gaussian": rng.wald(np.exp(f), 4.0),
        "negbin": counts,
        "tdist": f + rng.standard_t(5, n),
        "tweedie": rng.gamma(2.0, np.exp(f)) * (rng.uniform(size=n) < 0.7),
        "elf": f + rng.normal(0, 0.3, n),
        "ocat": np.digitize(f + rng.logistic(size=n), [-0.3, 0.6]).astype(float) + 1,
    }
    x_new = rng.uniform(-0.1, 1.1, (7_001, 6))
    x_new[:, 5] = rng.integers(0, 30, 7_001)
    lines = []

    def record(label: str, model: object, frame: bytes, cols: slice) -> None:
        xn = np.ascontiguousarray(x_new[:, cols])
        parts = [digest(frame), digest(model.predict(xn)), digest(model.predict_ci(xn))]
        if hasattr(model, "predict_diff"):
            parts.append(digest(model.predict_diff(xn, xn[::-1].copy())))
        lines.append(f"{label:40s} " + " ".join(parts))

    small = np.ascontiguousarray(x[:3_001, :1])
    for family, y in responses.items():
        options = {"r": 3} if family == "ocat" else {"tau": 0.3} if family == "elf" else {}
        rows = 3_001 if family in ("negbin", "tdist", "tweedie", "ocat", "elf") else n
        xs = small if rows < n else np.ascontiguousarray(x[:, :1])
        designs = ["cr", "cr_stable"] if family in ("poisson", "gaussian") else ["cr"]
        for design in designs:
            m = vorsk.fit(family, xs, y[:rows], k=12, design=design, **options)
            record(f"fit {family} {design}", m, m.serialize(), slice(0, 1))
    m = vorsk.fit("gaussian", np.ascontiguousarray(g[:, None]), responses["gaussian"], design="re")
    record("fit gaussian re", m, m.serialize(), slice(5, 6))
    additive_terms = [(0, "cr", 10), (1, "cr_stable", 8), ((2, 3), "te", (5, 4)), (5, "re", 0)]
    for family in ("gaussian", "poisson", "gamma", "binomial"):
        m = vorsk.fit_additive(family, xx, responses[family], additive_terms)
        record(f"fit_additive {family}", m, m.serialize(), slice(0, 6))
    model_terms = [(0, "cr", 10), (1, "cc", 8), ((2, 3), "te", (5, 4)), (5, "re"), (4, "linear")]
    for family in ("poisson", "tweedie", "negbin"):
        rows = n if family == "poisson" else 3_001
        m = vorsk.fit_model(family, xx[:rows], responses[family][:rows], model_terms,
                            weights=np.linspace(0.5, 2.0, rows))
        record(f"fit_model {family}", m, m.serialize(), slice(0, 6))
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            expected = f.read().splitlines()
        changed = [got for got, want in zip(lines, expected) if got != want]
        for line in changed:
            print("differs:", line)
        print(f"{len(lines) - len(changed)} of {len(lines)} digests as expected")
        return 1 if changed or len(lines) != len(expected) else 0
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
