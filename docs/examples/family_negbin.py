"""Negative binomial: overdispersed counts, V = μ + μ²/θ with θ estimated."""
import numpy as np

import vorsk

rng = np.random.default_rng(8)
data = {"x": rng.uniform(size=2000)}
mu = np.exp(1 + 0.5 * np.sin(2 * np.pi * data["x"]))
data["y"] = rng.negative_binomial(3, 3 / (3 + mu)).astype(float)   # θ = 3

model = vorsk.gam("y ~ s(x)", data, family="negbin")               # theta= gives the start
print(model.fitted.scale)                                          # θ̂, about 3
assert 2 < model.fitted.scale < 4.5
