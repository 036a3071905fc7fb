#pragma once
// The only door to Python: argument binding in the interpreter's own style, exact
// conversions without coercion, and the mapping of VorskError to exceptions.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "linalg/input.hpp"
#include "linalg/types.hpp"

namespace vorsk::py_bindings {

namespace py = pybind11;

[[noreturn]] void raise(PyObject* exception_type, const std::string& message);
[[noreturn]] void raise_error(const VorskError& error);

// Throws the pending Python error unchanged when it is not about a value: an interrupt,
// an exit request or a memory failure. Otherwise returns and leaves it pending.
void pass_through_control_errors();

template <typename T>
T unwrap(Result<T>&& result) {
  if (!result.ok()) raise_error(result.error());
  return std::move(result).value();
}

// The cancellation check of the core: runs the interpreter's signal handlers on this
// thread, and answers yes when one of them raised (the exception stays pending).
bool python_signal_raised(void* context);

// Runs a core computation that Ctrl-C may stop, and unwraps its result. A computation
// asked to stop ends in the exception the signal handler raised, whatever it returned.
template <typename Compute>
auto run_cancellable(Compute&& compute) {
  CancelScope scope(&python_signal_raised, nullptr);
  auto result = compute();
  if (cancel_requested()) raise_error(VorskError::cancelled());
  return unwrap(std::move(result));
}

// Parameters of one Python-facing function, in order; the first `required` of them
// have no default.
struct Signature {
  std::string_view function;  // as shown in messages, e.g. "fit"
  std::vector<std::string_view> params;
  std::size_t required;
};

// Binds positional and keyword arguments to the parameters. An omitted parameter is
// an empty handle. Binding failures raise TypeError worded as the interpreter words
// them for functions defined in Python.
std::vector<py::handle> bind_arguments(const Signature& sig, const py::args& args,
                                       const py::kwargs& kwargs);

// Conversions; `arg` names the parameter in the error message.
std::string to_string(py::handle value, const Signature& sig, std::string_view arg);
std::uint64_t to_u64(py::handle value, const Signature& sig, std::string_view arg);
double to_f64(py::handle value, const Signature& sig, std::string_view arg);
std::optional<double> to_optional_f64(py::handle value, const Signature& sig, std::string_view arg);
std::optional<std::uint64_t> to_optional_u64(py::handle value, const Signature& sig,
                                             std::string_view arg);

// A float64 NumPy array of 2 dimensions, read in place with whatever strides it has
// (zero, negative or unaligned included); the array is kept alive meanwhile.
class MatrixArg {
 public:
  MatrixArg(py::handle value, const Signature& sig, std::string_view arg);
  const InputMatrix& view() const { return view_; }

 private:
  py::array array_;
  InputMatrix view_;
};

class VectorArg {
 public:
  VectorArg(py::handle value, const Signature& sig, std::string_view arg);
  const InputVector& view() const { return view_; }

 private:
  py::array array_;
  InputVector view_;
};

// None → absent; otherwise a 1-D float64 array, copied.
std::optional<Vector> to_optional_vector_copy(py::handle value, const Signature& sig,
                                              std::string_view arg);

py::array_t<double> to_numpy(const Vector& v);
py::array_t<double> to_numpy(const Matrix& m);

void register_fitted_gam(py::module_& m);
void register_fit(py::module_& m);
void register_fit_additive(py::module_& m);

}  // namespace vorsk::py_bindings
