#pragma once
// The family descriptor table and the reported values of shape parameters, as the core
// states them, for the Python package.

#include <pybind11/pybind11.h>

namespace vorsk::py_bindings {

void register_families(pybind11::module_& m);

}  // namespace vorsk::py_bindings
