"""Checking the basis dimension of each smooth: model.check()."""
import numpy as np

import vorsk

rng = np.random.default_rng(6)
n = 500
data = {"x": rng.uniform(size=n)}
data["y"] = np.sin(8 * np.pi * data["x"]) + rng.normal(0, 0.3, n)

short = vorsk.gam("y ~ s(x, k=5)", data)
frame = short.check()                        # k-index well below 1, tiny p-value: k is too small
longer = vorsk.gam("y ~ s(x, k=30)", data)
assert longer.check()["k_index"].iloc[0] > frame["k_index"].iloc[0]
