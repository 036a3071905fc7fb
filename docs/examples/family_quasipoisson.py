"""Quasi-Poisson: counts more variable than Poisson; the dispersion is estimated."""
import numpy as np

import vorsk

rng = np.random.default_rng(4)
data = {"x": rng.uniform(size=1000)}
mu = np.exp(1 + np.sin(2 * np.pi * data["x"]))
data["y"] = rng.negative_binomial(2, 2 / (2 + mu)).astype(float)    # variance μ + μ²/2

model = vorsk.gam("y ~ s(x)", data, family="quasipoisson")
print(model.fitted.scale)                            # the dispersion, well above 1
assert model.fitted.scale > 1.5
