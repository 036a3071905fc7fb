#pragma once
// serialize, deserialize and pickling of FittedModel through the version-2 frame.

#include <pybind11/pybind11.h>

#include "fit/model.hpp"

namespace vorsk::py_bindings {

void add_model_persistence(pybind11::class_<FittedModel>& cls);

}  // namespace vorsk::py_bindings
