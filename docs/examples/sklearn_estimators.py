"""scikit-learn estimators: GAMRegressor and GAMClassifier in a pipeline and a search."""
import numpy as np
from sklearn.model_selection import GridSearchCV, cross_val_score

from vorsk.sklearn import GAMClassifier, GAMRegressor

rng = np.random.default_rng(0)
X = rng.uniform(size=(600, 2))
y = np.sin(2 * np.pi * X[:, 0]) + X[:, 1] + rng.normal(0, 0.3, 600)

scores = cross_val_score(GAMRegressor(k=8), X, y, cv=3)          # R² per fold
search = GridSearchCV(GAMRegressor(), {"k": [5, 10]}, cv=3).fit(X, y)
print(np.round(scores, 3), search.best_params_)
print(search.best_estimator_.fitted_.terms[0]["edf"])            # the vorsk.FittedModel inside

labels = rng.uniform(size=600) < 1 / (1 + np.exp(-3 * np.sin(2 * np.pi * X[:, 0])))
clf = GAMClassifier(terms=[(0, "cr", 8), (1, "linear")]).fit(X, labels)
print(clf.predict_proba(X[:3]))
assert scores.min() > 0.7
