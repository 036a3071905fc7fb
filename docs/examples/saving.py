"""Saving and loading: bytes, files and pickle."""
import pickle

import numpy as np

import vorsk

rng = np.random.default_rng(2)
x = rng.uniform(size=(400, 2))
y = np.sin(2 * np.pi * x[:, 0]) + x[:, 1] + rng.normal(0, 0.3, 400)
model = vorsk.fit_model("gaussian", x, y, [(0, "cr"), (1, "linear")])

with open("model.vorsk", "wb") as f:
    f.write(model.serialize())
with open("model.vorsk", "rb") as f:
    loaded = vorsk.FittedModel.deserialize(f.read())
assert np.array_equal(loaded.predict(x), model.predict(x))       # bit for bit

clone = pickle.loads(pickle.dumps(model))                         # the same bytes underneath
assert np.array_equal(clone.coefficients, model.coefficients)

# A formula model saves the same frame, with its formula, column names and levels.
named = vorsk.gam("y ~ s(a) + b", {"a": x[:, 0], "b": x[:, 1], "y": y})
named.save("named.vorsk")
again = vorsk.load("named.vorsk")
assert again.formula == named.formula
assert np.array_equal(again.predict({"a": x[:, 0], "b": x[:, 1]}), named.predict({"a": x[:, 0], "b": x[:, 1]}))
