"""Comparing nested models fitted to the same data: vorsk.compare."""
import numpy as np

import vorsk

rng = np.random.default_rng(8)
n = 500
data = {"x": rng.uniform(size=n), "z": rng.uniform(size=n), "w": rng.uniform(size=n)}
data["y"] = rng.poisson(np.exp(0.5 + np.sin(2 * np.pi * data["x"]) + 0.4 * data["z"])).astype(float)

small = vorsk.gam("y ~ s(x)", data, family="poisson")
medium = vorsk.gam("y ~ s(x) + s(z)", data, family="poisson")
large = vorsk.gam("y ~ s(x) + s(z) + s(w)", data, family="poisson")
comparison = vorsk.compare(small, medium, large)
print(comparison)             # each model against the next smaller one, and every AIC
tests = comparison.tests
assert tests[0]["p_value"] < 0.01           # z matters
