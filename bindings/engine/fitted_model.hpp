#pragma once
// The class FittedModel: the fitted general model's properties, residuals and
// predictions at new rows, with its persistence.

#include <pybind11/pybind11.h>

namespace vorsk::py_bindings {

void register_fitted_model(pybind11::module_& m);

}  // namespace vorsk::py_bindings
