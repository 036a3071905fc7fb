"""The general model on arrays: vorsk.fit_model with any family and any terms."""
import numpy as np

import vorsk

rng = np.random.default_rng(7)
n = 2000
age, dose = rng.uniform(size=n), rng.uniform(size=n)
plan = rng.integers(0, 3, n)
exposure = rng.uniform(0.5, 5.0, n)
rate = np.exp(0.2 + np.sin(2 * np.pi * age) + (dose - 0.5) ** 2 + np.array([0.0, 0.4, -0.3])[plan])
visits = rng.poisson(rng.gamma(2.0, exposure * rate / 2.0))

model = vorsk.fit_model("negbin", np.column_stack([age, dose, plan]), visits,
                        [(0, "cr"), (1, "cr"), (2, "factor")], offset=np.log(exposure))
for term in model.terms:
    print(term["name"], round(term["edf"], 2), term["p_value"])
print("theta", np.exp(model.shape_params[0]))       # the truth is 2
assert 1.4 < np.exp(model.shape_params[0]) < 2.8
