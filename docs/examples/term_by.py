"""Smooths by a variable: one curve per level of a factor, s(x, by=f), and a varying
coefficient, s(x, by=z)."""
import numpy as np
import pandas as pd

import vorsk

rng = np.random.default_rng(4)
n = 900
site = rng.choice(["north", "south", "west"], n)
day = rng.uniform(0, 1, n)
shape = {"north": np.sin(2 * np.pi * day), "south": day**2, "west": 0.5 * np.cos(np.pi * day)}
y = np.select([site == s for s in shape], list(shape.values())) + (site == "south") + rng.normal(0, 0.2, n)
data = pd.DataFrame({"y": y, "day": day, "site": pd.Categorical(site)})

# One curve per site, each with its own smoothing parameter; + site holds the site means.
model = vorsk.gam("y ~ site + s(day, by=site)", data)
print([t.label for t in model.terms])
print(model.summary())
north = model.partial_effect("s(day):site[north]")
assert north.effect.shape == (100,)

# The same curves sharing one smoothing parameter.
shared = vorsk.gam("y ~ site + s(day, by=site, id=1)", data)
print("one smoothing parameter:", shared.sp)
assert shared.sp.size == 1

# A varying coefficient: the effect of dose changes smoothly with day.
dose = rng.uniform(0.5, 2.0, n)
response = dose * (1 + np.sin(3 * day)) + rng.normal(0, 0.1, n)
vc = vorsk.gam("response ~ s(day, by=dose)", {"response": response, "day": day, "dose": dose})
slope = vc.partial_effect("s(day):dose", {"day": np.array([0.1, 0.5, 0.9])})
print("coefficient of dose at three days:", np.round(slope.effect + vc.coefficients[0], 2))

# Random curves: a population curve and a wiggly deviation per subject, shrunk towards it.
subject = np.repeat([f"p{i}" for i in range(15)], 40)
t = rng.uniform(0, 1, subject.size)
offset = {s: rng.normal(0, 0.4) + rng.normal(0, 0.3) * t for s in np.unique(subject)}
growth = np.sin(2 * np.pi * t) + np.select([subject == s for s in offset], list(offset.values()))
panel = pd.DataFrame({"growth": growth + rng.normal(0, 0.1, t.size), "t": t, "subject": pd.Categorical(subject)})
curves = vorsk.gam("growth ~ s(t) + s(t, subject, bs='fs', k=6)", panel)
print("smoothing parameters (population; wiggliness, constant, slope):", np.round(curves.sp, 3))
assert curves.sp.size == 4
