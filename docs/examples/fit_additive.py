"""Several terms over the columns of one array: vorsk.fit_additive."""
import numpy as np

import vorsk

rng = np.random.default_rng(4)
X = rng.uniform(size=(1500, 4))
y = (np.sin(2 * np.pi * X[:, 0]) + X[:, 1] ** 2
     + np.sin(np.pi * X[:, 2]) * np.cos(np.pi * X[:, 3]) + rng.normal(0, 0.2, 1500))

terms = [(0, "cr", 10), (1, "cr", 10), ((2, 3), "te", (5, 5))]
model = vorsk.fit_additive("gaussian", X, y, terms)
print(np.round(model.edf_per_term, 2))              # a te term has two entries

first, last = model.term_col_ranges()[0]            # the columns of s(x0)
s0 = model.evaluate_lpmatrix(X)[:, first:last] @ model.beta[first:last]
truth = np.sin(2 * np.pi * X[:, 0])
assert np.corrcoef(s0, truth)[0, 1] > 0.99
