"""Tweedie: non-negative amounts with exact zeros (V = φ·μ^p, 1 < p < 2)."""
import numpy as np

import vorsk

rng = np.random.default_rng(10)
x = rng.uniform(size=1500)
claims = rng.poisson(0.6 * np.exp(0.5 * np.sin(2 * np.pi * x)))
amount = np.array([rng.gamma(2.0, 50.0, c).sum() for c in claims])   # a compound Poisson sum
data = {"x": x, "amount": amount}

model = vorsk.gam("amount ~ s(x)", data, family="tweedie")
p = 1 + 1 / (1 + np.exp(-model.fitted.shape_params[1]))
print(np.mean(amount == 0), p)                       # many zeros; p̂ between 1 and 2
assert 1.05 <= p <= 1.95
