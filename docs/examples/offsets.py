"""Rates: counts over an exposure, with offset(log(exposure)) in the formula."""
import numpy as np

import vorsk

rng = np.random.default_rng(6)
n = 1500
data = {"age": rng.uniform(0, 1, n), "years": rng.uniform(0.2, 5.0, n)}
data["claims"] = rng.poisson(data["years"] * np.exp(-1 + np.sin(2 * np.pi * data["age"]))).astype(float)

model = vorsk.gam("claims ~ s(age) + offset(log(years))", data, family="poisson")
# Predictions need the offset's column: the expected claims over one year and over two.
one, two = model.predict({"age": np.array([0.25, 0.25]), "years": np.array([1.0, 2.0])})
print(one, two)
assert abs(two / one - 2.0) < 1e-9

# Two exposures multiply: their logs are two offsets, added together.
data["fleet"] = rng.integers(1, 20, n).astype(float)
data["fleet_claims"] = rng.poisson(data["fleet"] * data["years"] * np.exp(-1 + np.sin(2 * np.pi * data["age"])))
both = vorsk.gam("fleet_claims ~ s(age) + offset(log(years)) + offset(log(fleet))", data, family="poisson")
rate = both.predict({"age": np.array([0.25]), "years": np.array([1.0]), "fleet": np.array([1.0])})
print(rate)
assert abs(rate[0] / one - 1.0) < 0.2  # the same yearly rate per vehicle
