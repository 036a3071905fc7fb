"""Scaled t: a numeric response with heavy tails; ν and σ² are estimated."""
import numpy as np

import vorsk

rng = np.random.default_rng(9)
data = {"x": rng.uniform(size=1000)}
data["y"] = np.sin(2 * np.pi * data["x"]) + 0.3 * rng.standard_t(4, 1000)

model = vorsk.gam("y ~ s(x)", data, family="tdist")                # nu=, sigma2= give starts
nu = 2 + np.exp(model.fitted.shape_params[1])
print(nu, model.fitted.scale)                                      # ν̂ near 4, σ̂² near 0.09
assert 2.5 < nu < 8
