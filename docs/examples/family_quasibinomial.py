"""Quasi-binomial: proportions more variable than binomial; the dispersion is estimated."""
import numpy as np

import vorsk

rng = np.random.default_rng(5)
n = 800
x = rng.uniform(size=n)
mean = 1 / (1 + np.exp(-2 * np.sin(2 * np.pi * x)))
p = rng.beta(5 * mean, 5 * (1 - mean))                # extra-binomial variation
trials = rng.integers(5, 30, n).astype(float)
data = {"x": x, "share": rng.binomial(trials.astype(int), p) / trials, "trials": trials}

model = vorsk.gam("share ~ s(x)", data, family="quasibinomial", weights="trials")
print(model.fitted.scale)                            # well above 1
assert model.fitted.scale > 1.5
