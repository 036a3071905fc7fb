"""Grouped data: a random effect re(g), one shrunken coefficient per level."""
import numpy as np

import vorsk

rng = np.random.default_rng(4)
n, groups = 1200, 30
school = rng.integers(0, groups, n)
school_effect = rng.normal(0, 0.5, groups)
data = {"school": np.array([f"s{j:02d}" for j in school]), "hours": rng.uniform(0, 10, n)}
data["score"] = 0.3 * data["hours"] + school_effect[school] + rng.normal(0, 1, n)

model = vorsk.gam("score ~ hours + re(school)", data)
effects = model.partial_effect("re(school)")           # every level, by label
print(effects.grid["school"][:3], np.round(effects.effect[:3], 2))
assert np.corrcoef(effects.effect, school_effect)[0, 1] > 0.8

# A level not seen in fitting is predicted at the population level, with a warning.
import warnings
with warnings.catch_warnings(record=True):
    warnings.simplefilter("always")
    model.predict({"hours": np.array([5.0]), "school": np.array(["new school"])})
