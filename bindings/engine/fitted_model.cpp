/*
 * Defines the Python class FittedModel over a core fit result. Read-only properties copy fields
 * out as NumPy arrays or plain Python values, and terms and statistics assemble dicts from the
 * predictor, the fit and the saved statistics. Each prediction method first converts its new rows
 * and optional offset, runs the core computation through run_cancellable so Ctrl-C can stop it,
 * then warns about rows with unseen random-effect levels. Persistence methods are attached first,
 * through add_model_persistence.
 */
#include "fitted_model.hpp"

#include <limits>
#include <string>

#include <pybind11/stl.h>

#include "../common.hpp"
#include "fit/model.hpp"
#include "persist.hpp"

namespace vorsk::py_bindings {

namespace {

// No parameters are bound with this signature; it only names the function in conversion error
// messages, and every prediction method shares it, so predict_ci or predict_diff errors also read
// "FittedModel.predict".
const Signature kPredictSig{"FittedModel.predict", {}, 0};

// Does nothing for a zero count; a count of 3 yields the message "3 row(s) have a random-effect
// level ...".
void warn_unseen(std::uint64_t unseen) {
  if (unseen == 0) return;
  const std::string message = std::to_string(unseen) +
                              " row(s) have a random-effect level not seen in fitting; those effects are "
                              "predicted at the population level (zero)";
  // PyErr_WarnEx returns nonzero when a warnings filter turns the warning into an exception;
  // rethrowing it as error_already_set makes the prediction call raise that exception instead of
  // returning.
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

// The tuple order mean, lo, hi is what the docstrings name fit, lower, upper and difference,
// lower, upper.
py::tuple interval_tuple(const Interval& interval) {
  return py::make_tuple(to_numpy(interval.mean), to_numpy(interval.lo), to_numpy(interval.hi));
}

// Builds one term's dict; "sp" gathers the fitted lambda of each penalty index the term owns, so
// penalties [2, 3] give [lambda[2], lambda[3]], one entry per entry of "penalties".
py::dict term_dict(const ModelTerm& term, const TermTest& test, const FittedModel& m) {
  py::dict d;
  d["name"] = term.name;
  d["kind"] = std::string(term_kind_name(term.kind));
  d["cols"] = term.cols;
  d["coefficients"] = py::make_tuple(term.range.first, term.range.second);
  d["penalties"] = term.penalties;
  // Optional by and by_level fields become None when absent; by is returned as an int and by_level
  // as a float.
  d["by"] = term.by ? py::object(py::int_(*term.by)) : py::object(py::none());
  d["by_level"] = term.by_level ? py::object(py::float_(*term.by_level)) : py::object(py::none());
  py::list lambdas;
  for (const std::uint64_t j : term.penalties) lambdas.append(m.fit.lambda[static_cast<Index>(j)]);
  d["sp"] = lambdas;
  d["edf"] = test.edf;
  d["ref_df"] = test.ref_df;
  d["statistic"] = test.statistic;
  d["p_value"] = test.p_value;
  return d;
}

// Copies the saved statistics and adds one derived value, the dispersion ratio.
py::dict statistics_dict(const FittedModel& m) {
  const ModelStatistics& s = m.statistics;
  py::dict d;
  d["deviance"] = s.deviance;
  d["null_deviance"] = s.null_deviance;
  d["deviance_explained"] = s.deviance_explained;
  d["log_likelihood"] = s.log_likelihood;
  d["aic"] = s.aic;
  d["pearson_statistic"] = s.pearson_statistic;
  d["residual_df"] = s.residual_df;
  // Pearson statistic over residual df, e.g. 120 over 100 df gives 1.2; with zero or negative
  // residual df the ratio is NaN instead of a division by zero or a negative ratio.
  d["dispersion_ratio"] = s.residual_df > 0.0 ? s.pearson_statistic / s.residual_df
                                              : std::numeric_limits<double>::quiet_NaN();
  d["scale_estimated"] = s.scale_estimated;
  return d;
}

// Bundles new inputs with their optional offset. Members are built in declaration order, so an
// error in x is raised before the offset is looked at; MatrixArg keeps the array alive, so the
// view handed out by data() is valid only while this object lives.
struct NewRows {
  MatrixArg x;
  std::optional<Vector> offset;
  NewRows(const py::object& x_new, const py::object& off, const char* x_name, const char* off_name)
      : x(x_new, kPredictSig, x_name), offset(to_optional_vector_copy(off, kPredictSig, off_name)) {}
  // The returned NewData refers to x's view, so it must be used within the lifetime of this
  // NewRows, as each method below does inside run_cancellable.
  NewData data() const { return NewData{x.view(), offset}; }
};

}  // namespace

// The class is registered without a constructor, so Python obtains instances only from the fitting
// functions or from the persistence methods.
void register_fitted_model(py::module_& m) {
  py::class_<FittedModel> cls(m, "FittedModel",
                              "A fitted general model: coefficients, smoothing parameters, covariance, "
                              "statistics and predictions at new inputs.");
  // Persistence methods are added before the properties; both go onto the same class object.
  add_model_persistence(cls);
  cls
      .def_property_readonly("family", [](const FittedModel& f) { return f.family; },
          "The family's name, as given to fit_model.")
      .def_property_readonly("method", [](const FittedModel& f) { return f.method == FitMethod::Fast ? "fast" : "exact"; },
          "How the smoothing parameters were selected: 'exact' (nested REML) or 'fast' (one pass over "
          "the rows per iteration).")
      .def_property_readonly("discrete_values",
          [](const FittedModel& f) -> py::object {
            // Zero marks a fit without discretisation and is reported as None rather than 0.
            if (f.discrete_values == 0) return py::none();
            return py::int_(f.discrete_values);
          },
          "The most distinct values a covariate of a spline term was rounded to (method='fast' with "
          "discrete=True), or None.")
      .def_property_readonly("coefficients", [](const FittedModel& f) { return to_numpy(f.fit.beta); },
          "The coefficients: the intercept, then each term's block in term order.")
      .def_property_readonly("rho", [](const FittedModel& f) { return to_numpy(f.fit.rho); },
          "The log smoothing parameters, one per penalty in term order.")
      .def_property_readonly("sp", [](const FittedModel& f) { return to_numpy(f.fit.lambda); },
          "The smoothing parameters λ = exp(ρ), one per penalty in term order.")
      .def_property_readonly("scale", [](const FittedModel& f) { return f.fit.scale; },
          "The scale: the estimated dispersion, 1 for the Poisson and binomial families, or the family's "
          "fitted shape scale.")
      .def_property_readonly("edf_total", [](const FittedModel& f) { return f.fit.edf_total; },
          "The total effective degrees of freedom, the intercept included.")
      .def_property_readonly("edf_per_penalty", [](const FittedModel& f) { return to_numpy(f.fit.edf_per_term); },
          "The effective degrees of freedom of the coefficients of each penalty.")
      .def_property_readonly("n", [](const FittedModel& f) { return f.fit.n; }, "The number of rows fitted.")
      .def_property_readonly("n_iters", [](const FittedModel& f) { return f.fit.n_iters; },
          "The iterations of the smoothing-parameter selection.")
      .def_property_readonly("converged", [](const FittedModel& f) { return f.fit.converged; },
          "Whether the smoothing-parameter selection met its convergence test.")
      .def_property_readonly("reml_value", [](const FittedModel& f) { return f.fit.reml_value; },
          "The REML criterion at the selected smoothing parameters.")
      .def_property_readonly("has_offset", [](const FittedModel& f) { return f.has_offset; },
          "Whether the model was fitted with an offset (every prediction then needs one).")
      .def_property_readonly("shape_params", [](const FittedModel& f) { return to_numpy(f.fit.shape_params); },
          "The family's fitted shape coordinates (log θ; log σ², log(ν − 2); log φ, log((p − 1)/(2 − p)); "
          "the threshold coordinates), empty for the other families.")
      .def_property_readonly("link", [](const FittedModel& f) { return std::string(link_kind_name(f.fit.link_kind)); },
          "The link function: \"identity\", \"log\" or \"logit\".")
      .def_property_readonly("y", [](const FittedModel& f) { return to_numpy(f.y); }, "The response as fitted.")
      .def_property_readonly("prior_weights", [](const FittedModel& f) { return to_numpy(f.prior_weights); },
          "The prior weights as fitted (ones when none were given).")
      .def_property_readonly("fitted_values", [](const FittedModel& f) { return to_numpy(f.fitted_values); },
          "The fitted means of the training rows (the latent linear predictor for ordered categories).")
      .def_property_readonly("linear_predictor", [](const FittedModel& f) { return to_numpy(f.linear_predictor); },
          "The linear predictor of the training rows, offset included.")
      .def_property_readonly("terms", [](const FittedModel& f) {
        // Tests are looked up by term index, since term_tests may be shorter than the term list or
        // empty.
        py::list out;
        // A model read from a saved fit has no term tests.
        constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
        // Every field is NaN, so a term without a test reports NaN for edf, ref_df, statistic and
        // p_value whatever the field order.
        const TermTest untested{kNaN, kNaN, kNaN, kNaN};
        for (std::size_t i = 0; i < f.predictor.terms.size(); ++i) {
          const auto& tests = f.statistics.term_tests;
          out.append(term_dict(f.predictor.terms[i], i < tests.size() ? tests[i] : untested, f));
        }
        return out;
      },
          "One dict per term: name, kind, cols, coefficients (first, last), penalties, sp, edf, ref_df, "
          "statistic and p_value of its Wald test.")
      .def_property_readonly("statistics", &statistics_dict,
          "Deviance, null deviance, deviance explained, log-likelihood, AIC, Pearson statistic, residual "
          "df, the dispersion ratio and whether the scale was estimated.")
      .def_property_readonly("metadata", [](const FittedModel& f) {
        // Metadata is stored as a list of string pairs; assigning into a dict means a repeated key
        // keeps its last value.
        py::dict d;
        for (const auto& [k, v] : f.metadata) d[py::str(k)] = v;
        return d;
      }, "The metadata given to fit_model, returned unread.")
      .def("vcov", [](const FittedModel& f) { return to_numpy(f.fit.vcov); },
           "The posterior covariance of the coefficients.\n\nReturns\n-------\nnumpy.ndarray\n"
           "    Shape (p, p), in the order of coefficients.")
      .def(
          "residuals",
          [](const FittedModel& f, const std::string& kind) { return to_numpy(unwrap(model_residuals(f, kind))); },
          py::arg("kind") = "deviance",
          "Residuals of the training rows.\n\nParameters\n----------\nkind : str\n"
          "    \"deviance\", \"pearson\", \"response\" or \"working\".\n\nReturns\n-------\nnumpy.ndarray")
      .def(
          "evaluate_lpmatrix",
          [](const FittedModel& f, const py::object& x_new) {
            // Conversion happens before the cancellable run, so a wrong array type raises
            // TypeError without starting the computation.
            const MatrixArg x(x_new, kPredictSig, "x_new");
            std::uint64_t unseen = 0;
            // The core fills the unseen counter through the pointer; the warning follows only a
            // successful run, since a failure or cancellation raises out of run_cancellable first.
            Matrix out = run_cancellable([&] { return model_lpmatrix(f, x.view(), &unseen); });
            warn_unseen(unseen);
            return to_numpy(out);
          },
          py::arg("x_new"),
          "The model matrix of new rows (random-effect levels not seen in fitting get zero columns, with a "
          "UserWarning).\n\nParameters\n----------\nx_new : numpy.ndarray\n"
          "    New inputs of shape (m, d), float64, columns as in fitting.\n\nReturns\n-------\n"
          "numpy.ndarray\n"
          "    Shape (m, p).")
      .def(
          "predict",
          [](const FittedModel& f, const py::object& x_new, const py::object& offset) {
            const NewRows rows(x_new, offset, "x_new", "offset");
            std::uint64_t unseen = 0;
            // false asks for the linear predictor, offset included; predict_response passes true
            // for the inverse link of the same value.
            Vector out = run_cancellable([&] { return model_predict(f, rows.data(), false, &unseen); });
            warn_unseen(unseen);
            return to_numpy(out);
          },
          py::arg("x_new"), py::arg("offset") = py::none(),
          "The linear predictor at new rows.\n\nParameters\n----------\nx_new : numpy.ndarray\n"
          "    New inputs of shape (m, d), float64, columns as in fitting.\n"
          "offset : numpy.ndarray, optional\n"
          "    The new rows' offset; required exactly when the model has one.\n\n"
          "Returns\n-------\nnumpy.ndarray")
      .def(
          "predict_response",
          [](const FittedModel& f, const py::object& x_new, const py::object& offset) {
            const NewRows rows(x_new, offset, "x_new", "offset");
            std::uint64_t unseen = 0;
            // Identical to predict except for the true flag, which applies the inverse link to the
            // linear predictor.
            Vector out = run_cancellable([&] { return model_predict(f, rows.data(), true, &unseen); });
            warn_unseen(unseen);
            return to_numpy(out);
          },
          py::arg("x_new"), py::arg("offset") = py::none(),
          "The mean at new rows: the inverse link of the linear predictor.\n\nParameters\n----------\n"
          "x_new : numpy.ndarray\n    New inputs of shape (m, d), float64, columns as in fitting.\n"
          "offset : numpy.ndarray, optional\n"
          "    The new rows' offset; required exactly when the model has one.\n\n"
          "Returns\n-------\nnumpy.ndarray")
      .def(
          "predict_ci",
          [](const FittedModel& f, const py::object& x_new, double level, const std::string& scale,
             const py::object& offset) {
            const NewRows rows(x_new, offset, "x_new", "offset");
            std::uint64_t unseen = 0;
            // level and scale are passed to the core as given; the core computes the interval, and
            // the tuple is built only after any unseen-level warning.
            Interval out = run_cancellable([&] { return model_predict_ci(f, rows.data(), level, scale, &unseen); });
            warn_unseen(unseen);
            return interval_tuple(out);
          },
          py::arg("x_new"), py::arg("level") = 0.95, py::arg("scale") = "response", py::arg("offset") = py::none(),
          "Predictions with pointwise Wald intervals.\n\nParameters\n----------\nx_new : numpy.ndarray\n"
          "    New inputs of shape (m, d), float64, columns as in fitting.\n"
          "level : float\n    Coverage, in (0, 1).\nscale : str\n    \"response\" (the interval of the "
          "linear predictor under the inverse link) or \"link\".\noffset : numpy.ndarray, optional\n"
          "    The new rows' offset; required exactly when the model has one.\n\nReturns\n-------\n"
          "fit, lower, upper : numpy.ndarray")
      .def(
          "predict_diff",
          [](const FittedModel& f, const py::object& x_a, const py::object& x_b, double level,
             const py::object& offset_a, const py::object& offset_b) {
            // Both row sets are converted in turn, so errors name x_a or offset_a before x_b or
            // offset_b.
            const NewRows a(x_a, offset_a, "x_a", "offset_a");
            const NewRows b(x_b, offset_b, "x_b", "offset_b");
            // No unseen counter is passed here, so predict_diff issues no warning for
            // random-effect levels not seen in fitting.
            return interval_tuple(run_cancellable([&] { return model_predict_diff(f, a.data(), b.data(), level); }));
          },
          py::arg("x_a"), py::arg("x_b"), py::arg("level") = 0.95, py::arg("offset_a") = py::none(),
          py::arg("offset_b") = py::none(),
          "The difference of the linear predictors of two sets of rows, η(x_a) − η(x_b), with its Wald "
          "interval.\n\nParameters\n----------\nx_a, x_b : numpy.ndarray\n    Rows of the same shape (m, d).\n"
          "level : float\n    Coverage, in (0, 1).\noffset_a, offset_b : numpy.ndarray, optional\n"
          "    The rows' offsets; required exactly when the model has one.\n\nReturns\n-------\n"
          "difference, lower, upper : numpy.ndarray");
}

}  // namespace vorsk::py_bindings
