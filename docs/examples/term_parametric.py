"""Parametric terms: a bare numeric column is a slope, a text column or C(x) a factor, and
a*b their interaction."""
import numpy as np

import vorsk

rng = np.random.default_rng(5)
n = 800
data = {"dose": rng.uniform(0, 2, n), "arm": rng.choice(["placebo", "low", "high"], n),
        "visit": rng.integers(1, 4, n)}
data["response"] = (1.5 * data["dose"] + np.where(data["arm"] == "high", 1.0, 0.0)
                    + 0.2 * data["visit"] + rng.normal(0, 0.5, n))

model = vorsk.gam("response ~ dose + arm + C(visit)", data)   # C(): a numeric column as levels
print(model.levels)          # level labels in sorted order; the first is the reference
print(model.summary())
slope = model.partial_effect("dose", new_data={"dose": np.array([0.0, 1.0])}).effect
assert abs((slope[1] - slope[0]) - 1.5) < 0.15

# Does the dose act differently in each arm? dose*arm is dose + arm + dose:arm.
crossed = vorsk.gam("response ~ dose*arm + C(visit)", data)
print(crossed.interaction_labels("dose:arm"))   # the slope differences from the first arm
print(crossed.summary())
