"""Inverse Gaussian: positive responses with variance growing as μ³ (log link)."""
import numpy as np

import vorsk

rng = np.random.default_rng(7)
data = {"x": rng.uniform(size=1000)}
mean = np.exp(0.5 + 0.5 * np.sin(2 * np.pi * data["x"]))
data["time"] = rng.wald(mean, 4.0)                    # variance μ³/4

model = vorsk.gam("time ~ s(x)", data, family="inverse_gaussian")
print(model.fitted.scale)                            # about 1/4
assert abs(model.fitted.scale - 0.25) < 0.06
