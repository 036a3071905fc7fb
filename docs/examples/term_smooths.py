"""Splines of one variable: s (cubic regression spline), s(..., bs="cr_stable"), the
P-spline s(..., bs="ps") and cc."""
import numpy as np

import vorsk

rng = np.random.default_rng(2)
n = 1500
data = {"temp": rng.uniform(-5, 30, n), "hour": rng.uniform(0, 24, n), "rain": rng.uniform(0, 10, n)}
data["load"] = (0.002 * (data["temp"] - 12) ** 2 + np.cos(2 * np.pi * data["hour"] / 24)
                + 0.05 * data["rain"] + rng.normal(0, 0.2, n))

model = vorsk.gam(
    "load ~ s(temp, k=8) + cc(hour, k=10, start=0, period=24) + s(rain, bs='cr_stable')", data
)
for term in model.terms:
    print(term.label, term.kind, round(model.fitted.terms[term.index]["edf"], 2))

# The cyclic smooth meets itself at midnight.
ends = model.partial_effect("cc(hour)", new_data={"hour": np.array([0.0, 24.0])})
assert abs(ends.effect[0] - ends.effect[1]) < 1e-8

# The same temperature effect as a P-spline: evenly spaced knots, a difference penalty.
p_spline = vorsk.gam(
    "load ~ s(temp, k=8, bs='ps') + cc(hour, k=10, start=0, period=24) + s(rain, bs='cr_stable')", data
)
grid = {"temp": np.linspace(-5, 30, 50)}
gap = p_spline.partial_effect("s(temp)", new_data=grid).effect - model.partial_effect("s(temp)", new_data=grid).effect
print("largest difference between the two temperature curves:", round(float(np.abs(gap).max()), 4))
