"""Ordered categories: grades 1..r through a latent logistic variable; r is required."""
import numpy as np

import vorsk

rng = np.random.default_rng(11)
data = {"x": rng.uniform(size=1000)}
latent = 1.5 * np.sin(2 * np.pi * data["x"]) + rng.logistic(size=1000)
data["grade"] = 1.0 + np.searchsorted([-1.0, 0.5, 1.5], latent)   # 4 grades

model = vorsk.gam("grade ~ s(x)", data, family="ocat", r=4)
probs = model.predict_proba({"x": np.array([0.25, 0.75])})         # (2, 4), rows sum to 1
print(np.round(probs, 2))
assert probs[0, 3] > probs[1, 3] and np.allclose(probs.sum(axis=1), 1)
