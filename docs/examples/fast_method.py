"""The fast method: one pass over the rows per iteration, λ selected on each working model."""
import numpy as np

import vorsk

rng = np.random.default_rng(11)
n = 20_000
data = {"age": rng.uniform(20, 80, n), "hour": rng.uniform(0, 24, n), "lon": rng.uniform(size=n),
        "lat": rng.uniform(size=n)}
eta = (np.sin(data["age"] / 10) + 0.4 * np.cos(2 * np.pi * data["hour"] / 24)
       + 0.5 * np.sin(3 * data["lon"] * data["lat"]))
data["claims"] = rng.poisson(np.exp(eta))

formula = "claims ~ s(age) + cc(hour, period=24, start=0) + te(lon, lat)"
exact = vorsk.gam(formula, data, family="poisson")
fast = vorsk.gam(formula, data, family="poisson", method="fast")
print(fast.summary())

# The two select λ by nearly the same criterion: their curves agree far inside the bands.
grid = {"age": np.linspace(20, 80, 7), "hour": np.full(7, 12.0), "lon": np.full(7, 0.5), "lat": np.full(7, 0.5)}
mean_exact, lower, upper = exact.predict_ci(grid, scale="link")
mean_fast = fast.predict_ci(grid, scale="link")[0]
print(np.round(mean_exact, 4), np.round(mean_fast, 4))
assert np.all(np.abs(mean_fast - mean_exact) < 0.01 * (upper - lower))
print("passes over the rows:", fast.fitted.n_iters)
