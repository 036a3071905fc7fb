"""Poisson: counts, log link, dispersion fixed at 1."""
import numpy as np

import vorsk

rng = np.random.default_rng(3)
data = {"hour": rng.uniform(0, 24, 1000)}
data["calls"] = rng.poisson(np.exp(1 + np.sin(2 * np.pi * data["hour"] / 24))).astype(float)

model = vorsk.gam("calls ~ cc(hour, start=0, period=24)", data, family="poisson")
print(model.statistics["dispersion_ratio"])          # the overdispersion check: about 1
assert 0.8 < model.statistics["dispersion_ratio"] < 1.2
