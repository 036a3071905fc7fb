#pragma once
// A call of fit_model as the core reads it: the request, and the caller's x and y read
// in place. Arguments arrive normalised by vorsk/model.py (float64 arrays, terms as
// dicts); each is converted in the order the call lists them, so the first bad one is
// the one reported.

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "../common.hpp"
#include "fit/model.hpp"

namespace vorsk::py_bindings {

extern const Signature kFitModelSig;

struct ModelCall {
  ModelRequest request;
  MatrixArg x;
  VectorArg y;

  // Options first, then the terms, x, y, weights, offset, sp and n_jobs.
  ModelCall(const std::string& family, const py::object& x, const py::object& y, const py::list& terms,
            const py::object& weights, const py::object& offset, const py::object& sp, std::int64_t n_jobs,
            const py::dict& options);
};

}  // namespace vorsk::py_bindings
