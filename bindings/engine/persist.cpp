#include "persist.hpp"

namespace vorsk::py_bindings {

void add_model_persistence(pybind11::class_<FittedModel>&) {}

}  // namespace vorsk::py_bindings
