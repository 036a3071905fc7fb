// vorsk._engine: the general model on the same core. One registration per class or
// function; the request of fit_model is parsed by ModelCall (request.hpp).

#include <pybind11/stl.h>

#include <optional>

#include "../common.hpp"
#include "common/progress.hpp"
#include "families.hpp"
#include "fit/model.hpp"
#include "fitted_model.hpp"
#include "request.hpp"

namespace vorsk::py_bindings {

namespace {

// The caller's progress callable, called with (stage, step, deviance, edf) at each step. An
// exception it raises stops the fit (through the cancel check) and is raised again after.
struct ProgressCall {
  py::object callback;
  std::optional<py::error_already_set> error;

  static void sink(const ProgressEvent& event, void* context) {
    auto* self = static_cast<ProgressCall*>(context);
    if (self->error) return;
    try {
      self->callback(std::string(event.stage), event.step, event.deviance, event.edf);
    } catch (py::error_already_set& e) {
      self->error.emplace(std::move(e));
    }
  }
  static bool stop(void* context) {
    return static_cast<ProgressCall*>(context)->error.has_value() || python_signal_raised(nullptr);
  }
};

FittedModel fit(const std::string& family, const py::object& x, const py::object& y, const py::list& terms,
                const py::object& weights, const py::object& offset, const py::object& sp, std::int64_t n_jobs,
                const py::dict& metadata, const py::dict& options, const py::object& progress) {
  const ModelCall call(family, x, y, terms, weights, offset, sp, n_jobs, options);
  ProgressCall reporter{progress, std::nullopt};
  Result<FittedModel> result = [&] {
    CancelScope scope(&ProgressCall::stop, &reporter);
    ProgressScope sink(progress.is_none() ? nullptr : &ProgressCall::sink, &reporter);
    auto out = fit_model(call.x.view(), call.y.view(), call.request);
    if (reporter.error) throw std::move(*reporter.error);
    if (cancel_requested()) raise_error(VorskError::cancelled());
    return out;
  }();
  FittedModel fitted = unwrap(std::move(result));
  for (const auto& [k, v] : metadata)
    fitted.metadata.emplace_back(py::str(k).cast<std::string>(), py::str(v).cast<std::string>());
  return fitted;
}

void register_fit_model(py::module_& m) {
  m.def("fit_model", &fit, py::arg("family"), py::arg("x"), py::arg("y"), py::arg("terms"),
        py::arg("weights") = py::none(), py::arg("offset") = py::none(), py::arg("sp") = py::none(),
        py::arg("n_jobs") = 1, py::arg("metadata") = py::dict(), py::arg("options") = py::dict(),
        py::arg("progress") = py::none(), "Fit a general model; see vorsk.fit_model for the arguments.");
}

}  // namespace

}  // namespace vorsk::py_bindings

PYBIND11_MODULE(_engine, m) {
  m.doc() = "The general model of vorsk on the same compiled core.";
  vorsk::py_bindings::register_fitted_model(m);
  vorsk::py_bindings::register_fit_model(m);
  vorsk::py_bindings::register_families(m);
}
