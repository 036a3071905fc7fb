"""Binomial ("bernoulli" is the same family): 0/1 outcomes, logit link."""
import numpy as np

import vorsk

rng = np.random.default_rng(2)
data = {"dose": rng.uniform(size=1000)}
p = 1 / (1 + np.exp(-(4 * data["dose"] - 2)))
data["cured"] = (rng.uniform(size=1000) < p).astype(float)

model = vorsk.gam("cured ~ s(dose)", data, family="binomial")
prob = model.predict({"dose": np.array([0.1, 0.5, 0.9])})          # on the probability scale
print(np.round(prob, 2))                                           # about 0.17, 0.5, 0.83
assert prob[0] < 0.35 and prob[2] > 0.65
