"""The scikit-learn estimators: the estimator checks, model selection, feature names, the
default terms, and agreement with the general model they wrap."""

import pickle

import numpy as np
import pytest

import vorsk

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from sklearn.model_selection import GridSearchCV, cross_val_score  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.utils.estimator_checks import check_estimator  # noqa: E402

from vorsk.sklearn import GAMClassifier, GAMRegressor, expected_failed_checks  # noqa: E402


@pytest.fixture
def regression_data():
    rng = np.random.default_rng(11)
    n = 160
    X = rng.uniform(size=(n, 3))
    y = np.sin(2 * np.pi * X[:, 0]) + X[:, 1] ** 2 + rng.normal(0.0, 0.3, n)
    return X, y


@pytest.fixture
def binary_data():
    rng = np.random.default_rng(12)
    n = 300
    X = rng.uniform(size=(n, 2))
    p = 1 / (1 + np.exp(-2.5 * np.sin(2 * np.pi * X[:, 0]) - X[:, 1]))
    return X, np.where(rng.uniform(size=n) < p, "yes", "no")


# The checks that cannot pass are listed, with the reason, by vorsk.sklearn.expected_failed_checks:
# a weighted REML fit is not a fit of replicated rows, and the classifier's default (no
# pseudo_count) refuses the linearly separable blobs that several checks fit.
@pytest.mark.parametrize(
    "estimator",
    [
        GAMRegressor(),
        GAMRegressor(family="poisson", k=6),
        GAMRegressor(family="gamma", bs="cr_stable"),
        GAMClassifier(),
        GAMClassifier(pseudo_count=3.0),
    ],
    ids=["gaussian", "poisson", "gamma", "classifier", "classifier-pseudo-count"],
)
def test_passes_the_estimator_checks(estimator):
    check_estimator(estimator, expected_failed_checks=expected_failed_checks(estimator), on_skip=None)


def test_pipeline_grid_search_and_cross_validation(regression_data, binary_data):
    X, y = regression_data
    search = GridSearchCV(make_pipeline(StandardScaler(), GAMRegressor()), {"gamregressor__k": [4, 8]}, cv=3)
    search.fit(X, y)
    # sin(2πx) needs more than 3 free functions per term: the larger basis wins.
    assert search.best_params_ == {"gamregressor__k": 8}
    assert search.best_score_ > 0.6

    Xb, yb = binary_data
    accuracy = cross_val_score(GAMClassifier(k=6), Xb, yb, cv=3)
    assert accuracy.shape == (3,) and accuracy.min() > 0.6


def test_predictions_are_the_general_model_bit_for_bit(regression_data, binary_data):
    X, y = regression_data
    terms = [(0, "cr", 8), {"kind": "cc", "cols": [1], "k": 6}, (2, "linear")]
    est = GAMRegressor(family="gamma", terms=terms).fit(X, np.exp(y))
    ref = vorsk.fit_model("gamma", X, np.exp(y), terms)
    assert np.array_equal(est.predict(X), ref.predict_response(X))
    assert np.array_equal(est.fitted_.coefficients, ref.coefficients)
    again = pickle.loads(pickle.dumps(est))
    assert np.array_equal(again.predict(X), est.predict(X))

    Xb, yb = binary_data
    clf = GAMClassifier(terms=[(0, "cr", 8), (1, "linear")]).fit(Xb, yb)
    ref = vorsk.fit_model("binomial", Xb, (yb == "yes").astype(float), [(0, "cr", 8), (1, "linear")])
    assert list(clf.classes_) == ["no", "yes"]
    proba = clf.predict_proba(Xb)
    assert np.array_equal(proba[:, 1], ref.predict_response(Xb))
    assert np.allclose(proba.sum(axis=1), 1.0)
    assert np.array_equal(clf.decision_function(Xb), ref.predict(Xb))
    assert np.array_equal(clf.predict(Xb), np.where(ref.predict(Xb) > 0, "yes", "no"))


@pytest.mark.parametrize(
    "columns, k, expected",
    [
        # distinct values per column: a spline of at most that many functions, two values
        # a linear term, a constant column nothing
        ({"a": 200, "b": 5, "c": 2, "d": 1}, 10, [(0, "cr", 10), (1, "cr", 5), (2, "linear")]),
        ({"a": 200, "b": 200}, 4, [(0, "cr", 4), (1, "cr", 4)]),
        # 24 rows leave room for 12 coefficients: the largest bases shrink first, ties from the first
        ({"a": 24, "b": 24, "c": 24}, 10, [(0, "cr", 4), (1, "cr", 5), (2, "cr", 5)]),
        # 10 rows: not even splines of 3 fit within 5 coefficients, so every term is linear
        ({"a": 10, "b": 10, "c": 2}, 10, [(0, "linear"), (1, "linear"), (2, "linear")]),
    ],
)
def test_default_terms_fit_the_data(columns, k, expected):
    rng = np.random.default_rng(3)
    n = max(columns.values())
    X = np.column_stack([rng.permutation(np.resize(np.arange(u, dtype=float), n)) for u in columns.values()])
    y = X.sum(axis=1) + rng.normal(0.0, 0.1, n)
    est = GAMRegressor(k=k).fit(X, y)
    assert np.array_equal(est.predict(X), vorsk.fit_model("gaussian", X, y, expected).predict_response(X))
    assert [t["kind"] for t in est.fitted_.terms] == [t[1] for t in expected]


def test_feature_names_from_a_dataframe(regression_data):
    X, y = regression_data
    frame = pd.DataFrame(X, columns=["age", "dose", "weight"])
    est = GAMRegressor(terms=[("age", "cr", 8), (("dose", "weight"), "te", (4, 4))]).fit(frame, y)
    assert list(est.feature_names_in_) == ["age", "dose", "weight"]
    assert est.n_features_in_ == 3
    ref = vorsk.fit_model("gaussian", X, y, [(0, "cr", 8), ((1, 2), "te", (4, 4))])
    assert np.array_equal(est.predict(frame), ref.predict_response(X))
    with pytest.raises(ValueError, match="feature names"):
        est.predict(frame[["dose", "age", "weight"]])
    with pytest.raises(ValueError, match="had no feature names"):
        GAMRegressor(terms=[("age", "cr")]).fit(X, y)
    with pytest.raises(ValueError, match="'height', which X does not have"):
        GAMRegressor(terms=[("height", "cr")]).fit(frame, y)


def test_integer_weights_are_replicated_rows(regression_data):
    X, y = regression_data
    w = np.random.default_rng(5).integers(0, 4, y.size)
    # With the smoothing parameters fixed, prior weights are exactly repeated rows, and
    # rows of weight zero (which must place no knots) are absent ones.
    est = GAMRegressor(k=8, sp=[0.5, 2.0, 1.0])
    weighted = est.fit(X, y, sample_weight=w).predict(X)
    replicated = GAMRegressor(k=8, sp=[0.5, 2.0, 1.0]).fit(np.repeat(X, w, 0), np.repeat(y, w)).predict(X)
    np.testing.assert_allclose(weighted, replicated, rtol=0, atol=1e-8)
    # Under REML a weight of zero still means an absent row.
    dropped = GAMRegressor(k=8).fit(X[w > 0], y[w > 0], sample_weight=w[w > 0]).predict(X)
    assert np.array_equal(GAMRegressor(k=8).fit(X, y, sample_weight=w).predict(X), dropped)


def test_pseudo_count_keeps_separated_classes_finite():
    rng = np.random.default_rng(8)
    X = np.vstack([rng.normal(0.0, 1.0, (30, 2)), rng.normal(5.0, 1.0, (30, 2))])
    y = np.repeat([0, 1], 30)
    with pytest.raises(ValueError, match="separated"):
        GAMClassifier(k=5).fit(X, y)
    clf = GAMClassifier(k=5, pseudo_count=2.0).fit(X, y)
    p = clf.predict_proba(X)[:, 1]
    assert np.all((p > 0) & (p < 1))
    assert np.array_equal(clf.predict(X), y)

    # On data that are not separated a small prior count moves the probabilities by about
    # its share of the sample.
    X = rng.uniform(size=(2000, 1))
    y = (rng.uniform(size=2000) < 1 / (1 + np.exp(-2 * np.sin(2 * np.pi * X[:, 0])))).astype(int)
    plain = GAMClassifier(k=8).fit(X, y).predict_proba(X)[:, 1]
    prior = GAMClassifier(k=8, pseudo_count=3.0).fit(X, y).predict_proba(X)[:, 1]
    assert np.max(np.abs(plain - prior)) < 0.01


@pytest.mark.parametrize(
    "make, y, message",
    [
        (GAMClassifier, np.arange(40) % 3, "Only binary classification is supported"),
        (GAMClassifier, np.ones(40), "2 classes"),
        (lambda: GAMRegressor(family="binomial"), np.ones(40), "family must be one of"),
        (lambda: GAMRegressor(k=2), np.ones(40), "k must be an int >= 3"),
        (lambda: GAMRegressor(bs="tp"), np.ones(40), "bs must be one of"),
        (lambda: GAMRegressor(family="poisson"), -np.ones(40), "y ≥ 0"),
        (lambda: GAMRegressor(terms=[(5, "cr")]), np.ones(40), "out of range"),
        (lambda: GAMClassifier(pseudo_count=-1.0), np.arange(40) % 2, "pseudo_count"),
    ],
)
def test_invalid_settings_raise_value_errors(make, y, message):
    X = np.random.default_rng(1).uniform(size=(40, 2))
    with pytest.raises(ValueError, match=message):
        make().fit(X, y)


def test_too_few_rows_for_the_features():
    X = np.random.default_rng(2).uniform(size=(6, 8))
    with pytest.raises(ValueError, match="too few distinct rows"):
        GAMRegressor().fit(X, X[:, 0])
