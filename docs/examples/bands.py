"""Pointwise intervals and simultaneous bands of a smooth and of the predictions."""
import numpy as np

import vorsk

rng = np.random.default_rng(4)
n = 400
data = {"x": rng.uniform(0, 1, n)}
data["y"] = np.sin(3 * np.pi * data["x"]) * np.exp(-data["x"]) + rng.normal(0, 0.4, n)
model = vorsk.gam("y ~ s(x)", data)

grid = {"x": np.linspace(0, 1, 100)}
pointwise = model.partial_effect("s(x)", new_data=grid)
band = model.partial_effect("s(x)", new_data=grid, simultaneous=True)
# The same curve; the band is wider by the critical value over the standard errors.
print("pointwise multiplier 1.96, simultaneous:", round(float(((band.upper - band.effect) / band.se).max()), 2))

fit, lower, upper = model.predict_ci(grid, level=0.95, simultaneous=True)
assert np.all(lower <= fit) and np.all(fit <= upper)
