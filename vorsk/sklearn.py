"""scikit-learn estimators over the general model: ``GAMRegressor`` and ``GAMClassifier``.

Importing this module needs scikit-learn (``pip install 'vorsk[all]'``). Both estimators
fit ``vorsk.fit_model`` and keep its result in ``fitted_``; predictions are that model's.

``sample_weight`` is passed on as prior weights after the rows of weight zero are dropped.
Prior weights are precision weights: with fixed smoothing parameters integer weights give
exactly the fit of replicated rows, but when REML selects them a fit with an estimated
scale counts rows, not the sum of the weights, so the selected smoothness differs from
that of the replicated data.
"""

from __future__ import annotations

import inspect
import re
import textwrap
from collections.abc import Mapping, Sequence
from typing import Any, Optional, TypeVar

import numpy as np

from ._optional import import_optional

import_optional("sklearn", "vorsk.sklearn (the scikit-learn estimators)")

from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin  # noqa: E402
from sklearn.utils.multiclass import check_classification_targets, type_of_target  # noqa: E402
from sklearn.utils.validation import _check_sample_weight, check_is_fitted  # noqa: E402

from ._families import all_families, family_info  # noqa: E402
from .model import FittedModel, TermLike, fit_model  # noqa: E402

try:
    from sklearn.utils.validation import validate_data as _validate_data
except ImportError:  # scikit-learn < 1.6 validates through a method of the estimator

    def _validate_data(estimator: Any, X: Any = "no_validation", y: Any = "no_validation", **kwargs: Any) -> Any:
        return estimator._validate_data(X, y, **kwargs)


__all__ = ["GAMClassifier", "GAMRegressor", "expected_failed_checks"]

# Families with a numeric response on the real line or part of it (all their names); the
# binomial families belong to the classifier and ordered categories to neither.
REGRESSION_FAMILIES = tuple(
    name
    for info in all_families()
    if info.route != "ordinal" and info.response != "unit interval"
    for name in info.names
)
_POSITIVE_RESPONSES = ("non-negative", "positive")
_BASES = ("cr", "cr_stable", "cc", "ps")
# The regressor's parameters of the family, passed on to fit_model under the same names.
_FAMILY_OPTIONS = ("theta", "nu", "tweedie_p", "tau", "elf_sigma", "elf_lambda")

# Docstring sections that both estimators carry, written once: ``_with_shared_docs`` puts
# each in place of a line ``{name}`` of a docstring.
_SHARED_DOCS = {
    "spline_parameters": """\
k : int, default=10
    Basis size of the default spline terms (at least 3).
bs : str, default="cr"
    Kind of the default spline terms: "cr", "cr_stable", "cc" or "ps".
sp : sequence of float, optional
    Smoothing parameters, one per penalty; None or NaN entries are selected by REML.
n_jobs : int, default=1
    Threads for the fit.
method : {"exact", "fast"}, default="exact"
    How the smoothing parameters are selected, as for ``vorsk.fit_model``: "fast" makes
    one pass over the rows per iteration and selects them on each iteration's working
    model (the standard families only).""",
    "feature_attributes": """\
n_features_in_ : int
    Number of features seen in ``fit``.
feature_names_in_ : numpy.ndarray of str
    Feature names, when ``X`` in ``fit`` had them.""",
    "predict_parameters": """\
Parameters
----------
X : array_like or DataFrame, shape (n_samples, n_features)
    Features, with the columns seen in ``fit``.""",
}
_DOC_FIELD = re.compile(r"^( *)\{(\w+)\}$", re.MULTILINE)

_Class = TypeVar("_Class", bound=type)
_Estimator = TypeVar("_Estimator", bound="_GAMBase")


def _with_shared_docs(cls: _Class) -> _Class:
    """Fill the ``{name}`` lines of the docstrings of ``cls`` and its methods from ``_SHARED_DOCS``."""
    for obj in (cls, *filter(inspect.isfunction, vars(cls).values())):
        if obj.__doc__:  # None under python -OO
            obj.__doc__ = _DOC_FIELD.sub(lambda m: textwrap.indent(_SHARED_DOCS[m[2]], m[1]), obj.__doc__)
    return cls


def _positive_only(family: str) -> bool:
    info = family_info(family)
    return info is not None and info.response in _POSITIVE_RESPONSES


# Checks of scikit-learn's suite that cannot pass, with the reason (see
# expected_failed_checks below).
_WEIGHTS_ARE_PRECISION = (
    "sample_weight is a prior (precision) weight: with an estimated scale, REML counts "
    "rows rather than the sum of the weights, so the selected smoothness of a weighted "
    "fit differs from that of replicated rows; the check's 15 rows of 30 features also "
    "leave no identifiable additive model"
)
_SEPARATED = (
    "the check fits make_blobs data whose two classes are linearly separable: the "
    "logistic maximum-likelihood estimate does not exist and the fit raises ValueError "
    "(all of these pass with a pseudo_count)"
)
_SEPARATED_CHECKS = (
    "check_estimators_overwrite_params",
    "check_dont_overwrite_parameters",
    "check_estimators_fit_returns_self",
    "check_readonly_memmap_input",
    "check_positive_only_tag_during_fit",
    "check_pipeline_consistency",
    "check_estimators_pickle",
    "check_f_contiguous_array_estimator",
    "check_methods_sample_order_invariance",
    "check_methods_subset_invariance",
    "check_fit2d_1feature",
    "check_dict_unchanged",
    "check_fit2d_predict1d",
)


def expected_failed_checks(estimator: Any) -> dict[str, str]:
    """The checks of ``sklearn.utils.estimator_checks`` that cannot pass, with the reason.

    Parameters
    ----------
    estimator : GAMRegressor or GAMClassifier
        The estimator as it will be checked (the list depends on its parameters).

    Returns
    -------
    dict of str to str
        Check name to reason, for ``check_estimator(..., expected_failed_checks=...)``.
    """
    failing = {"check_sample_weight_equivalence_on_dense_data": _WEIGHTS_ARE_PRECISION}
    if isinstance(estimator, GAMClassifier) and not estimator.pseudo_count:
        failing.update(dict.fromkeys(_SEPARATED_CHECKS, _SEPARATED))
    return failing


def _default_terms(X: np.ndarray, k: int, bs: str) -> list[tuple[int, str] | tuple[int, str, int]]:
    """One term per feature, sized so that the model stays well inside the data.

    A constant feature is left to the intercept, one with two values is a linear term,
    and a spline never has more basis functions than its feature has distinct values.
    The basis sizes shrink (to 3 at least) until the coefficients number at most half
    the distinct rows; if even that is too many, every spline becomes a linear term.
    Counts are of distinct values, so repeating rows never changes the terms.
    """
    n_rows = np.unique(X, axis=0).shape[0] if X.shape[0] else 0
    distinct = [np.unique(X[:, j]).size for j in range(X.shape[1])]
    linear = [j for j, u in enumerate(distinct) if u == 2]
    sizes = {j: min(k, u) for j, u in enumerate(distinct) if u >= 3}
    budget = n_rows // 2

    def width() -> int:
        return 1 + len(linear) + sum(s - 1 for s in sizes.values())

    while width() > budget and any(s > 3 for s in sizes.values()):
        largest = max(sizes, key=lambda j: (sizes[j], -j))
        sizes[largest] -= 1
    if width() > budget:
        linear = sorted(linear + list(sizes))
        sizes = {}
    if 1 + len(linear) >= n_rows:
        raise ValueError(
            f"too few distinct rows for one term per feature: {n_rows} distinct row(s) "
            f"({X.shape[0]} samples) for {len(linear)} varying feature(s); "
            "give fewer features or the terms explicitly"
        )
    terms: list[tuple[int, str] | tuple[int, str, int]] = []
    for j in range(X.shape[1]):
        if j in sizes:
            terms.append((j, bs, sizes[j]))
        elif j in linear:
            terms.append((j, "linear"))
    return terms


class _GAMBase(BaseEstimator):
    """What the two estimators share: parameters, validation, terms, the fit and its predictions.

    A subclass validates its training data in ``_training_data`` and fits the rows that
    carry weight in ``_fit_rows``; ``fit`` runs the two around the weights.
    """

    def __init__(
        self, terms: Optional[Sequence[TermLike]], k: int, bs: str, sp: Any, n_jobs: int, method: str
    ) -> None:
        self.terms = terms
        self.k = k
        self.bs = bs
        self.sp = sp
        self.n_jobs = n_jobs
        self.method = method

    def fit(self: _Estimator, X: Any, y: Any, sample_weight: Any = None) -> _Estimator:
        """Fit the model.

        Parameters
        ----------
        X : array_like or DataFrame, shape (n_samples, n_features)
            Numeric features.
        y : array_like, shape (n_samples,)
            For ``GAMRegressor`` the response, in the family's range; for ``GAMClassifier``
            labels of exactly two classes.
        sample_weight : array_like, shape (n_samples,), optional
            Prior weights, finite and >= 0; rows of weight zero are left out.

        Returns
        -------
        GAMRegressor or GAMClassifier
            The fitted estimator.

        Raises
        ------
        ValueError
            For invalid terms or too few samples. ``GAMRegressor`` also raises it for an
            unknown family or a response outside the family's range; ``GAMClassifier`` if
            y has one class or more than two, and when the classes are separated by the
            unpenalised part of the model (without a ``pseudo_count``).
        """
        X, y = self._training_data(X, y)
        X, y, weights = self._weighted_rows(X, y, sample_weight)
        self.fitted_ = self._fit_rows(X, y, weights)
        return self

    def _training_data(self, X: Any, y: Any) -> tuple[np.ndarray, np.ndarray]:
        raise NotImplementedError

    def _fit_rows(self, X: np.ndarray, y: np.ndarray, weights: Optional[np.ndarray]) -> FittedModel:
        raise NotImplementedError

    def _resolve_column(self, col: Any, where: str) -> int:
        if isinstance(col, str):
            names = getattr(self, "feature_names_in_", None)
            if names is None:
                raise ValueError(f"{where} names the column {col!r}, but X had no feature names")
            found = np.flatnonzero(names == col)
            if found.size == 0:
                raise ValueError(f"{where} names the column {col!r}, which X does not have")
            return int(found[0])
        if isinstance(col, (bool, np.bool_)) or not isinstance(col, (int, np.integer)):
            raise TypeError(f"{where} columns must be int indices or feature names; got {col!r}")
        if not 0 <= col < self.n_features_in_:
            raise ValueError(f"{where} column {col} is out of range for {self.n_features_in_} feature(s)")
        return int(col)

    def _resolve_terms(self, X: np.ndarray) -> list[TermLike]:
        if self.terms is None:
            if not (isinstance(self.k, (int, np.integer)) and not isinstance(self.k, bool) and self.k >= 3):
                raise ValueError(f"k must be an int >= 3; got {self.k!r}")
            if self.bs not in _BASES:
                raise ValueError(f"bs must be one of {', '.join(_BASES)}; got {self.bs!r}")
            return list(_default_terms(X, int(self.k), self.bs))
        resolved: list[TermLike] = []
        for i, term in enumerate(self.terms):
            where = f"terms[{i}]"
            if isinstance(term, Mapping):
                spec = dict(term)
                key = "col" if "col" in spec else "cols"
                cols = spec.get(key)
                if isinstance(cols, Sequence) and not isinstance(cols, str):
                    spec[key] = [self._resolve_column(c, where) for c in cols]
                else:
                    spec[key] = self._resolve_column(cols, where)
                resolved.append(spec)
            elif isinstance(term, Sequence) and not isinstance(term, str) and len(term) >= 2:
                cols = term[0]
                if isinstance(cols, Sequence) and not isinstance(cols, str):
                    first: Any = tuple(self._resolve_column(c, where) for c in cols)
                else:
                    first = self._resolve_column(cols, where)
                resolved.append((first, *term[1:]))
            else:
                raise TypeError(f"{where} must be a dict or a (cols, kind[, k]) tuple; got {term!r}")
        return resolved

    def _weighted_rows(
        self, X: np.ndarray, y: np.ndarray, sample_weight: Any
    ) -> tuple[np.ndarray, np.ndarray, Optional[np.ndarray]]:
        if X.shape[0] < 2:
            raise ValueError(f"a GAM needs at least 2 samples; got n_samples = {X.shape[0]}")
        if sample_weight is None:
            return X, y, None
        weights = _check_sample_weight(sample_weight, X, dtype=np.float64, ensure_non_negative=True)
        # A row of zero weight adds nothing to the likelihood; left in, it would still
        # place knots and count as an observation of the scale.
        keep = weights > 0
        if not keep.any():
            raise ValueError("sample_weight is zero for every sample")
        if keep.all():
            return X, y, weights
        return X[keep], y[keep], weights[keep]

    def _fit_model(
        self, X: np.ndarray, y: np.ndarray, weights: Optional[np.ndarray], family: str, options: dict[str, Any]
    ) -> FittedModel:
        terms = self._resolve_terms(X)
        return fit_model(
            family,
            X,
            y,
            terms,
            weights=weights,
            sp=self.sp,
            n_jobs=self.n_jobs,
            method=self.method,
            progress=False,  # estimators stay quiet, as scikit-learn's do by default
            **options,
        )

    def _validated(self, X: Any) -> np.ndarray:
        check_is_fitted(self, "fitted_")
        out: np.ndarray = _validate_data(self, X, reset=False, dtype=np.float64)
        return out


@_with_shared_docs
class GAMRegressor(RegressorMixin, _GAMBase):
    """A penalised GAM of a numeric response, with REML smoothing selection.

    Parameters
    ----------
    family : str, default="gaussian"
        One of "gaussian", "poisson", "quasipoisson", "gamma", "inverse_gaussian",
        "negbin", "tdist", "tweedie" and "quantile" (the ``tau``-th conditional quantile).
    terms : sequence of dict or tuple, optional
        Terms as ``vorsk.fit_model`` takes them; columns may be given by index or, when
        the estimator is fitted on a DataFrame, by feature name. By default one term per
        feature: a spline of kind ``bs`` with ``k`` basis functions (fewer for a feature
        with fewer distinct values, or when the data are few), a linear term for a feature
        with two values, nothing for a constant one.
    {spline_parameters}
    theta, nu, tweedie_p, tau, elf_sigma, elf_lambda : float, optional
        The family's own parameters, as for ``vorsk.fit_model``.

    Attributes
    ----------
    fitted_ : vorsk.FittedModel
        The fitted model.
    {feature_attributes}

    Examples
    --------
    >>> import numpy as np
    >>> from vorsk.sklearn import GAMRegressor
    >>> rng = np.random.default_rng(0)
    >>> X = rng.uniform(size=(200, 2))
    >>> y = np.sin(2 * np.pi * X[:, 0]) + X[:, 1] + rng.normal(0, 0.2, 200)
    >>> model = GAMRegressor(k=8).fit(X, y)
    >>> model.predict(X[:3]).shape
    (3,)
    """

    def __init__(
        self,
        family: str = "gaussian",
        terms: Optional[Sequence[TermLike]] = None,
        k: int = 10,
        bs: str = "cr",
        sp: Any = None,
        n_jobs: int = 1,
        method: str = "exact",
        theta: Optional[float] = None,
        nu: Optional[float] = None,
        tweedie_p: Optional[float] = None,
        tau: Optional[float] = None,
        elf_sigma: Optional[float] = None,
        elf_lambda: Optional[float] = None,
    ) -> None:
        super().__init__(terms, k, bs, sp, n_jobs, method)
        self.family = family
        self.theta = theta
        self.nu = nu
        self.tweedie_p = tweedie_p
        self.tau = tau
        self.elf_sigma = elf_sigma
        self.elf_lambda = elf_lambda

    def _training_data(self, X: Any, y: Any) -> tuple[np.ndarray, np.ndarray]:
        if self.family not in REGRESSION_FAMILIES:
            raise ValueError(f"family must be one of {', '.join(REGRESSION_FAMILIES)}; got {self.family!r}")
        X, y = _validate_data(self, X, y, dtype=np.float64, y_numeric=True)
        return X, np.asarray(y, dtype=np.float64)

    def _fit_rows(self, X: np.ndarray, y: np.ndarray, weights: Optional[np.ndarray]) -> FittedModel:
        options = {name: getattr(self, name) for name in _FAMILY_OPTIONS}
        return self._fit_model(X, y, weights, self.family, options)

    def predict(self, X: Any) -> np.ndarray:
        """The fitted mean (the quantile for "quantile") on the response scale.

        {predict_parameters}

        Returns
        -------
        numpy.ndarray, shape (n_samples,)
            Predictions.
        """
        X = self._validated(X)
        return self.fitted_.predict_response(X)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.target_tags.positive_only = _positive_only(self.family)
        return tags

    def _more_tags(self) -> dict[str, Any]:  # scikit-learn < 1.6
        return {"requires_positive_y": _positive_only(self.family), "_xfail_checks": expected_failed_checks(self)}


@_with_shared_docs
class GAMClassifier(ClassifierMixin, _GAMBase):
    """A penalised logistic GAM for binary targets, with REML smoothing selection.

    Parameters
    ----------
    terms : sequence of dict or tuple, optional
        As for ``GAMRegressor``.
    {spline_parameters}
    pseudo_count : float, default=0.0
        A total prior count spread evenly over the samples, each share split between the
        classes in the proportion of the data (after Clogg et al., 1991, "Multiple
        imputation of industry and occupation codes in census public-use samples using
        Bayesian logistic regression", JASA 86). It keeps the estimate finite when the
        classes are separated, where the plain fit has none; about the number of
        unpenalised coefficients is a common choice. 0 fits the data as they are.

    Attributes
    ----------
    classes_ : numpy.ndarray, shape (2,)
        The two class labels; the model gives the probability of ``classes_[1]``.
    fitted_ : vorsk.FittedModel
        The fitted binomial model.
    {feature_attributes}

    Examples
    --------
    >>> from sklearn.datasets import make_moons
    >>> from vorsk.sklearn import GAMClassifier
    >>> X, y = make_moons(300, noise=0.3, random_state=0)
    >>> GAMClassifier(k=8).fit(X, y).predict_proba(X[:2]).shape
    (2, 2)
    """

    def __init__(
        self,
        terms: Optional[Sequence[TermLike]] = None,
        k: int = 10,
        bs: str = "cr",
        sp: Any = None,
        n_jobs: int = 1,
        method: str = "exact",
        pseudo_count: float = 0.0,
    ) -> None:
        super().__init__(terms, k, bs, sp, n_jobs, method)
        self.pseudo_count = pseudo_count

    def _training_data(self, X: Any, y: Any) -> tuple[np.ndarray, np.ndarray]:
        X, y = _validate_data(self, X, y, dtype=np.float64)
        check_classification_targets(y)
        target = type_of_target(y, input_name="y")
        if target not in ("binary", "multiclass"):
            raise ValueError(f"Only binary classification is supported. The type of the target is {target}.")
        return X, y

    def _fit_rows(self, X: np.ndarray, y: np.ndarray, weights: Optional[np.ndarray]) -> FittedModel:
        # The classes are those of the rows that carry weight.
        self.classes_, encoded = np.unique(y, return_inverse=True)
        if self.classes_.size > 2:
            raise ValueError(
                "Only binary classification is supported: GAMClassifier fits a logistic model "
                f"of two classes; got {self.classes_.size} classes"
            )
        if self.classes_.size < 2:
            raise ValueError("GAMClassifier needs samples of 2 classes (of positive weight); got 1 class")
        response = encoded.astype(np.float64)
        if not (np.isfinite(self.pseudo_count) and self.pseudo_count >= 0):
            raise ValueError(f"pseudo_count must be finite and >= 0; got {self.pseudo_count!r}")
        if self.pseudo_count > 0:
            # Binomial rows of w trials gain c trials of which a share ȳ succeed: the
            # response becomes a proportion and the weight the new number of trials.
            trials = np.ones_like(response) if weights is None else weights
            share = float(self.pseudo_count) / response.size
            rate = float(np.average(response, weights=trials))
            response = (trials * response + share * rate) / (trials + share)
            weights = trials + share
        try:
            return self._fit_model(X, response, weights, "binomial", {})
        except RuntimeError as exc:
            if not str(exc).startswith("singular system"):
                raise
            raise ValueError(
                "the logistic fit is singular: the classes are (nearly) separated by the "
                "unpenalised part of the model (the intercept, linear and factor terms and the "
                "linear trend of every spline), where no maximum-likelihood estimate exists; "
                "give a pseudo_count, fewer terms or more data"
            ) from exc

    def decision_function(self, X: Any) -> np.ndarray:
        """The linear predictor: the log-odds of ``classes_[1]``.

        {predict_parameters}

        Returns
        -------
        numpy.ndarray, shape (n_samples,)
            Log-odds.
        """
        X = self._validated(X)
        return self.fitted_.predict(X)

    def predict_proba(self, X: Any) -> np.ndarray:
        """Class probabilities.

        {predict_parameters}

        Returns
        -------
        numpy.ndarray, shape (n_samples, 2)
            Probabilities of ``classes_[0]`` and ``classes_[1]``; the second column is the
            model's response prediction.
        """
        X = self._validated(X)
        p = self.fitted_.predict_response(X)
        return np.column_stack([1.0 - p, p])

    def predict(self, X: Any) -> np.ndarray:
        """The more probable class.

        {predict_parameters}

        Returns
        -------
        numpy.ndarray, shape (n_samples,)
            Labels from ``classes_``.
        """
        positive = self.decision_function(X) > 0
        labels: np.ndarray = self.classes_[positive.astype(int)]
        return labels

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = False
        return tags

    def _more_tags(self) -> dict[str, Any]:  # scikit-learn < 1.6
        return {"binary_only": True, "_xfail_checks": expected_failed_checks(self)}
