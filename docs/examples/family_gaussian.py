"""Gaussian: a numeric response with constant variance (identity link)."""
import numpy as np

import vorsk

rng = np.random.default_rng(1)
data = {"x": rng.uniform(size=500)}
data["y"] = np.sin(2 * np.pi * data["x"]) + rng.normal(0, 0.3, 500)

model = vorsk.gam("y ~ s(x)", data, family="gaussian")
print(model.fitted.scale)                           # the residual variance, about 0.09
assert abs(model.fitted.scale - 0.09) < 0.02
