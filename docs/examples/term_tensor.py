"""A smooth surface of two variables in different units: te(a, b, k=(ka, kb)), and the
same surface as two main effects and their interaction, s(a) + s(b) + ti(a, b)."""
import numpy as np

import vorsk

rng = np.random.default_rng(3)
n = 2000
data = {"depth": rng.uniform(0, 200, n), "temp": rng.uniform(2, 20, n)}
data["oxygen"] = (np.exp(-data["depth"] / 80) * (1 + np.sin(data["temp"] / 4))
                  + rng.normal(0, 0.1, n))

model = vorsk.gam("oxygen ~ te(depth, temp, k=(6, 6))", data)
surface = model.partial_effect("te(depth, temp)")     # a 30 x 30 grid, flattened
print(surface.grid["depth"].shape, round(float(surface.se.max()), 3))
print(model.sp)                                       # two smoothing parameters, one per direction
assert model.sp.size == 2

# Main effects and interaction apart: each term has its own test in the summary.
parts = vorsk.gam("oxygen ~ s(depth) + s(temp) + ti(depth, temp, k=(6, 6))", data)
print(parts.summary())
gap = parts.predict(data) - model.predict(data)
print("largest difference between the two fits:", round(float(np.abs(gap).max()), 3))

# An isotropic surface of two coordinates in the same units: a thin-plate spline.
east, north = rng.uniform(0, 10, n), rng.uniform(0, 10, n)
height = np.sin(east / 2) * np.cos(north / 3) + rng.normal(0, 0.1, n)
spatial = vorsk.gam("height ~ s(east, north, k=40)", {"height": height, "east": east, "north": north})
print(spatial.summary())
assert spatial.terms[0].kind == "tp"
