// vorsk._engine: the general model on the same core. One registration per class or
// function; the request of fit_model is parsed by ModelCall (request.hpp).

#include <pybind11/stl.h>

#include "../common.hpp"
#include "families.hpp"
#include "fit/model.hpp"
#include "fitted_model.hpp"
#include "request.hpp"

namespace vorsk::py_bindings {

namespace {

FittedModel fit(const std::string& family, const py::object& x, const py::object& y, const py::list& terms,
                const py::object& weights, const py::object& offset, const py::object& sp, std::int64_t n_jobs,
                const py::dict& metadata, const py::dict& options) {
  const ModelCall call(family, x, y, terms, weights, offset, sp, n_jobs, options);
  FittedModel fitted = run_cancellable([&] { return fit_model(call.x.view(), call.y.view(), call.request); });
  for (const auto& [k, v] : metadata)
    fitted.metadata.emplace_back(py::str(k).cast<std::string>(), py::str(v).cast<std::string>());
  return fitted;
}

void register_fit_model(py::module_& m) {
  m.def("fit_model", &fit, py::arg("family"), py::arg("x"), py::arg("y"), py::arg("terms"),
        py::arg("weights") = py::none(), py::arg("offset") = py::none(), py::arg("sp") = py::none(),
        py::arg("n_jobs") = 1, py::arg("metadata") = py::dict(), py::arg("options") = py::dict(),
        "Fit a general model; see vorsk.fit_model for the arguments.");
}

}  // namespace

}  // namespace vorsk::py_bindings

PYBIND11_MODULE(_engine, m) {
  m.doc() = "The general model of vorsk on the same compiled core.";
  vorsk::py_bindings::register_fitted_model(m);
  vorsk::py_bindings::register_fit_model(m);
  vorsk::py_bindings::register_families(m);
}
