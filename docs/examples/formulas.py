"""A formula over a DataFrame: fit, summary and predictions by column name."""
import numpy as np
import pandas as pd

import vorsk

rng = np.random.default_rng(1)
n = 1000
df = pd.DataFrame({
    "age": rng.uniform(20, 80, n),
    "income": rng.lognormal(3, 0.5, n),
    "plan": rng.choice(["basic", "plus", "premium"], n),
})
df["spend"] = (np.sin(df["age"] / 10) + 0.02 * df["income"]
               + df["plan"].map({"basic": 0.0, "plus": 0.5, "premium": 1.0}) + rng.normal(0, 0.3, n))

model = vorsk.gam("spend ~ s(age, k=12) + income + plan", df)
print(model.summary())

new = pd.DataFrame({"age": [30.0, 60.0], "income": [20.0, 20.0], "plan": ["plus", "plus"]})
mean, lower, upper = model.predict_ci(new, level=0.95)
print(np.round(mean, 2), np.round(upper - lower, 2))
assert [t.kind for t in model.terms] == ["cr", "linear", "factor"]
