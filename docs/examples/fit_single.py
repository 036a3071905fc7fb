"""One smooth of one column: vorsk.fit."""
import numpy as np

import vorsk

rng = np.random.default_rng(1)
x = rng.uniform(size=(500, 1))                      # float64, shape (n, 1)
y = rng.poisson(np.exp(1 + np.sin(2 * np.pi * x[:, 0]))).astype(float)

model = vorsk.fit("poisson", x, y, k=10)
grid = np.linspace(0, 1, 50).reshape(-1, 1)
mean, lo, hi = model.predict_ci(grid, level=0.95)   # response scale
print(f"edf {model.edf_total:.2f}, lambda {getattr(model, 'lambda')[0]:.3g}")

truth = np.exp(1 + np.sin(2 * np.pi * grid[:, 0]))
assert np.corrcoef(mean, truth)[0, 1] > 0.98
