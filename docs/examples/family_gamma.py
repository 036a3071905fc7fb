"""Gamma: positive, right-skewed responses whose spread grows with the mean (log link)."""
import numpy as np

import vorsk

rng = np.random.default_rng(6)
data = {"x": rng.uniform(size=1000)}
mean = np.exp(2 + np.sin(2 * np.pi * data["x"]))
data["cost"] = rng.gamma(4.0, mean / 4.0)             # shape 4: coefficient of variation 0.5

model = vorsk.gam("cost ~ s(x)", data, family="gamma")
print(model.fitted.scale)                            # the dispersion 1/shape, about 0.25
assert abs(model.fitted.scale - 0.25) < 0.05
