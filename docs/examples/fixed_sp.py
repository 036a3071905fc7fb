"""Fixing smoothing parameters: sp gives one per penalty; None or NaN leaves it to REML."""
import numpy as np

import vorsk

rng = np.random.default_rng(8)
n = 1000
data = {"x": rng.uniform(size=n), "z": rng.uniform(size=n)}
data["y"] = np.sin(2 * np.pi * data["x"]) + data["z"] ** 2 + rng.normal(0, 0.3, n)

free = vorsk.gam("y ~ s(x) + s(z)", data)
stiff = vorsk.gam("y ~ s(x) + s(z)", data, sp=[1e6, None])    # s(x) nearly a straight line
print(free.sp, stiff.sp)
edf = [m.fitted.terms[0]["edf"] for m in (free, stiff)]
print(np.round(edf, 2))
assert np.isclose(stiff.sp[0], 1e6) and edf[1] < 1.5 < edf[0]
