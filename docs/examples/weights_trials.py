"""Prior weights, and binomial counts of successes out of trials."""
import numpy as np

import vorsk

rng = np.random.default_rng(7)
n = 600
data = {"x": rng.uniform(size=n), "trials": rng.integers(1, 20, n).astype(float)}
p = 1 / (1 + np.exp(-3 * np.sin(2 * np.pi * data["x"])))
data["successes"] = rng.binomial(data["trials"].astype(int), p).astype(float)

# The response is the count; the model fits proportions weighted by the trials.
model = vorsk.gam("successes ~ s(x)", data, family="binomial", trials="trials")
print(model.y[:3], model.predict({"x": np.array([0.25])}))   # proportions; a probability

# The same fit written with proportions and prior weights.
by_weight = vorsk.gam("share ~ s(x)", {"x": data["x"], "share": data["successes"] / data["trials"]},
                      family="binomial", weights=data["trials"])
assert np.allclose(by_weight.coefficients, model.coefficients)
