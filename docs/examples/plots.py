"""Partial effects and residual checks of a fitted model."""
import numpy as np

import vorsk

rng = np.random.default_rng(10)
n = 1500
data = {"x": rng.uniform(size=n), "a": rng.uniform(size=n), "b": rng.uniform(size=n),
        "group": rng.choice(["g1", "g2", "g3", "g4"], n)}
eta = (np.sin(2 * np.pi * data["x"]) + np.sin(np.pi * data["a"]) * np.cos(np.pi * data["b"])
       + (data["group"] == "g2") * 0.5)
data["y"] = rng.poisson(np.exp(0.5 + eta)).astype(float)

model = vorsk.gam("y ~ s(x) + te(a, b, k=5) + group", data, family="poisson")
vorsk.plot_effects(model, ncols=3)
vorsk.plot_diagnostics(model)      # also prints the overdispersion check
