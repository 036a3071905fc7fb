"""Statistics of a fit: the summary table, term tests, AIC, deviance explained, residuals."""
import numpy as np

import vorsk

rng = np.random.default_rng(9)
n = 1000
data = {"x": rng.uniform(size=n), "noise": rng.uniform(size=n)}
data["y"] = rng.poisson(np.exp(1 + np.sin(2 * np.pi * data["x"]))).astype(float)

model = vorsk.gam("y ~ s(x) + s(noise)", data, family="poisson")
print(model.summary())                                   # term tests, coefficients, totals
stats = model.statistics
print(stats["aic"], stats["deviance_explained"], stats["dispersion_ratio"])
pearson = model.residuals("pearson")
assert np.isclose(np.sum(pearson**2), stats["pearson_statistic"])
p_values = {t["name"]: t["p_value"] for t in model.fitted.terms}
assert p_values["s(x)"] < 1e-6                             # s(noise) has no effect
