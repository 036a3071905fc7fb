"""Quantile regression: the tau-th conditional quantile (0 < tau < 1)."""
import numpy as np

import vorsk

rng = np.random.default_rng(12)
x = rng.uniform(size=1500)
data = {"x": x, "y": np.sin(2 * np.pi * x) + (0.2 + 0.6 * x) * rng.standard_normal(1500)}

upper = vorsk.gam("y ~ s(x)", data, family="quantile", tau=0.9)
below = np.mean(data["y"] < upper.predict(data))
print(below)                                         # about 0.9
assert 0.86 < below < 0.94
