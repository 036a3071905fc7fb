/*
 * Converts Python call arguments for the module's functions into C++ values and raises TypeError
 * messages that name the function and the argument. bind_arguments first maps positional and
 * keyword arguments onto a Signature's parameter list and leaves a null handle for each optional
 * parameter that was not passed. The to_* converters and the MatrixArg and VectorArg wrappers then
 * turn each handle into a string, an integer, a float or an array view. Every failure starts as a
 * pending Python error: pass_through_control_errors rethrows interrupts, exits and memory errors
 * unchanged, and any other error is replaced or re-raised with the argument's name in front. Input
 * arrays are viewed in place, never converted, and to_numpy copies results into new NumPy arrays.
 */
#include <climits>

#include "common.hpp"

namespace vorsk::py_bindings {

namespace {

// Joins names the way Python's own missing-argument messages do: 'a'; 'a' and 'b'; 'a', 'b', and
// 'c'. Callers pass a non-empty list, because the general case reads names.back().
std::string quoted_list(const std::vector<std::string_view>& names) {
  auto q = [](std::string_view s) { return "'" + std::string(s) + "'"; };
  if (names.size() == 1) return q(names[0]);
  if (names.size() == 2) return q(names[0]) + " and " + q(names[1]);
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) out += q(names[i]) + ", ";
  return out + "and " + q(names.back());
}

// Builds the common head of every conversion message, for example "fit() argument 'x'".
std::string prefix(const Signature& sig, std::string_view arg) {
  return std::string(sig.function) + "() argument '" + std::string(arg) + "'";
}

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// The pending error's text, clearing it.
std::string take_pending_text() {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  // Fetching clears the error indicator. The three stolen references below release the exception
  // when the function returns. Normalising turns a raw value into an instance, so str() gives the
  // message text.
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  py::object keep_type = py::reinterpret_steal<py::object>(type);
  py::object keep_value = py::reinterpret_steal<py::object>(value);
  py::object keep_trace = py::reinterpret_steal<py::object>(trace);
  // Returns an empty string when nothing was pending, or when str() or the UTF-8 encoding fails;
  // that second error is cleared so none is left pending.
  if (!value) return {};
  PyObject* text = PyObject_Str(value);
  if (!text) {
    PyErr_Clear();
    return {};
  }
  py::object keep_text = py::reinterpret_steal<py::object>(text);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// Re-raises the pending Python error with the argument's name in front, keeping its type
// when that type can be built from a message alone (TypeError otherwise). An interrupt,
// an exit or a memory failure raised meanwhile is not about the argument and passes
// through unchanged.
[[noreturn]] void reraise_named(const Signature& sig, std::string_view arg) {
  // Runs first, so an interrupt is rethrown before anything below can clear or replace it.
  pass_through_control_errors();
  PyObject* type = PyErr_Occurred();
  // The pending type is borrowed into kind before take_pending_text releases the pending
  // exception, which keeps the type alive for the call below.
  py::object kind = py::reinterpret_borrow<py::object>(type ? type : PyExc_TypeError);
  const std::string message = prefix(sig, arg) + ": " + take_pending_text();
  py::str text(message);
  // Builds a new exception of the same type from the prefixed message alone. For example, an
  // OverflowError for k becomes an OverflowError whose text starts "fit() argument 'k': ". A type
  // whose constructor needs more than one argument fails here and falls back to TypeError.
  PyObject* instance = PyObject_CallOneArg(kind.ptr(), text.ptr());
  if (!instance) {
    PyErr_Clear();
    raise(PyExc_TypeError, message);
  }
  // Raises the instance with its own type as the exception type, then throws so pybind11 reports
  // it.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
  Py_DECREF(instance);
  throw py::error_already_set();
}

}  // namespace

std::vector<py::handle> bind_arguments(const Signature& sig, const py::args& args,
                                       const py::kwargs& kwargs) {
  // Reproduces Python's message for too many positional arguments. For fit, with 15 parameters of
  // which 3 are required, 16 positional arguments give "fit() takes from 3 to 15 positional
  // arguments but 16 were given".
  const std::size_t total = sig.params.size();
  const std::string fn = std::string(sig.function) + "()";
  if (args.size() > total) {
    const std::string takes = sig.required == total
                                  ? std::to_string(total)
                                  : "from " + std::to_string(sig.required) + " to " + std::to_string(total);
    raise(PyExc_TypeError, fn + " takes " + takes + " positional argument" + (total == 1 ? "" : "s") +
                               " but " + std::to_string(args.size()) +
                               (args.size() == 1 ? " was" : " were") + " given");
  }
  // A default-constructed handle is null, which marks "not passed"; callers test for that. The
  // handles are borrowed from args and kwargs, so they live only as long as the call's own
  // arguments.
  std::vector<py::handle> bound(total);
  for (std::size_t i = 0; i < args.size(); ++i) bound[i] = args[i];
  for (auto item : kwargs) {
    Py_ssize_t key_size = 0;
    const char* key_data = PyUnicode_AsUTF8AndSize(item.first.ptr(), &key_size);
    if (!key_data) {
      // A name without a UTF-8 form (a lone surrogate) matches no parameter.
      pass_through_control_errors();
      PyErr_Clear();
      raise(PyExc_TypeError, fn + " got an unexpected keyword argument " + py::repr(item.first).cast<std::string>());
    }
    const std::string key(key_data, static_cast<std::size_t>(key_size));
    // index stays equal to total when no parameter has the keyword's name.
    std::size_t index = total;
    for (std::size_t i = 0; i < total; ++i)
      if (sig.params[i] == key) index = i;
    if (index == total) raise(PyExc_TypeError, fn + " got an unexpected keyword argument '" + key + "'");
    // A keyword that repeats a positional argument is refused as Python refuses it, for example
    // fit(f, x, y, x=...).
    if (bound[index]) raise(PyExc_TypeError, fn + " got multiple values for argument '" + key + "'");
    bound[index] = item.second;
  }
  std::vector<std::string_view> missing;
  // Only the first sig.required parameters are checked, so required parameters must come first in
  // params. For example, fit("gaussian") reports that 2 required positional arguments are missing:
  // 'x' and 'y'.
  for (std::size_t i = 0; i < sig.required; ++i)
    if (!bound[i]) missing.push_back(sig.params[i]);
  if (!missing.empty())
    raise(PyExc_TypeError, fn + " missing " + std::to_string(missing.size()) + " required positional argument" +
                               (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
  return bound;
}

void pass_through_control_errors() {
  // An error that is not an Exception subclass, such as KeyboardInterrupt or SystemExit, is
  // rethrown unchanged, and so is MemoryError. Any other pending error is left in place for the
  // caller to clear or rename. With no error pending, nothing happens.
  if (PyErr_Occurred() && (!PyErr_ExceptionMatches(PyExc_Exception) ||
                           PyErr_ExceptionMatches(PyExc_MemoryError)))
    throw py::error_already_set();
}

std::string to_string(py::handle value, const Signature& sig, std::string_view arg) {
  // PyUnicode_Check also accepts subclasses of str.
  if (!PyUnicode_Check(value.ptr()))
    raise(PyExc_TypeError, prefix(sig, arg) + " must be str, not " + type_name(value));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) {
    pass_through_control_errors();
    // A lone surrogate has no UTF-8 form: the value is not a usable string.
    raise(PyExc_TypeError, prefix(sig, arg) + " must be a str encodable as UTF-8: " + take_pending_text());
  }
  // The result is a copy and does not depend on the Python object.
  return std::string(data, static_cast<std::size_t>(size));
}

std::uint64_t to_u64(py::handle value, const Signature& sig, std::string_view arg) {
  // PyNumber_Index accepts int and objects with __index__ but not float, so 3.0 is refused as
  // "must be an integer".
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) {
    pass_through_control_errors();
    PyErr_Clear();
    raise(PyExc_TypeError, prefix(sig, arg) + " must be an integer, not " + type_name(value));
  }
  // A negative or too-large value sets OverflowError, which is re-raised under the argument's
  // name. The sentinel equals ULLONG_MAX, which is also a valid result, so the pending error is
  // checked as well.
  const unsigned long long out = PyLong_AsUnsignedLongLong(index.ptr());
  if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) reraise_named(sig, arg);
  return out;
}

double to_f64(py::handle value, const Signature& sig, std::string_view arg) {
  // PyFloat_AsDouble accepts floats and objects with __float__ or __index__. Because -1.0 is also
  // a valid result, the pending error is checked too.
  const double out = PyFloat_AsDouble(value.ptr());
  if (out == -1.0 && PyErr_Occurred()) {
    pass_through_control_errors();
    // Only a type that cannot be converted gets this fixed message. Other errors, such as an int
    // too large for a double or an exception raised inside __float__, keep their type under the
    // argument's name.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise(PyExc_TypeError, prefix(sig, arg) + " must be a real number, not " + type_name(value));
    }
    reraise_named(sig, arg);
  }
  return out;
}

std::optional<double> to_optional_f64(py::handle value, const Signature& sig, std::string_view arg) {
  // A null handle (not passed) and None both mean the value is absent.
  if (!value || value.is_none()) return std::nullopt;
  return to_f64(value, sig, arg);
}

std::optional<std::uint64_t> to_optional_u64(py::handle value, const Signature& sig,
                                             std::string_view arg) {
  if (!value || value.is_none()) return std::nullopt;
  return to_u64(value, sig, arg);
}

namespace {

// The array itself when it is a float64 array of `ndim` dimensions; TypeError otherwise.
py::array checked_array(py::handle value, int ndim, const Signature& sig, std::string_view arg) {
  // For example: "fit() argument 'x' must be a 2-D float64 NumPy array; got an array of 1
  // dimension". No conversion is tried, so lists and int or float32 arrays are refused.
  const std::string want = std::string("a ") + std::to_string(ndim) + "-D float64 NumPy array";
  if (!py::isinstance<py::array>(value))
    raise(PyExc_TypeError, prefix(sig, arg) + " must be " + want + ", not " + type_name(value));
  auto array = py::reinterpret_borrow<py::array>(value);
  if (array.ndim() != ndim)
    raise(PyExc_TypeError, prefix(sig, arg) + " must be " + want + "; got an array of " +
                               std::to_string(array.ndim()) + " dimension" + (array.ndim() == 1 ? "" : "s"));
  if (!array.dtype().equal(py::dtype::of<double>()))
    raise(PyExc_TypeError, prefix(sig, arg) + " must be " + want + "; got dtype " +
                               py::str(array.dtype()).cast<std::string>());
  return array;
}

}  // namespace

// view_ is built from array_, so array_ must be declared before view_. array_ keeps the buffer
// alive while the view points into it. Strides are passed through, so non-contiguous arrays are
// read in place; the view is valid only while this MatrixArg exists.
MatrixArg::MatrixArg(py::handle value, const Signature& sig, std::string_view arg)
    : array_(checked_array(value, 2, sig, arg)),
      view_(array_.data(), array_.shape(0), array_.shape(1), array_.strides(0), array_.strides(1)) {}

VectorArg::VectorArg(py::handle value, const Signature& sig, std::string_view arg)
    : array_(checked_array(value, 1, sig, arg)), view_(array_.data(), array_.shape(0), array_.strides(0)) {}

std::optional<Vector> to_optional_vector_copy(py::handle value, const Signature& sig,
                                              std::string_view arg) {
  // Copies the data, so the returned weights outlive the temporary VectorArg and do not share
  // memory with the caller's array.
  if (!value || value.is_none()) return std::nullopt;
  VectorArg view(value, sig, arg);
  return view.view().to_vector();
}

py::array_t<double> to_numpy(const Vector& v) {
  // Each call allocates a new array, so later changes on the Python side never reach the source
  // vector.
  py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
  std::copy(v.data(), v.data() + v.size(), out.mutable_data());
  return out;
}

py::array_t<double> to_numpy(const Matrix& m) {
  // Copies the elements in Matrix's storage order into a new C-ordered array of shape (rows,
  // cols).
  py::array_t<double> out({static_cast<py::ssize_t>(m.rows()), static_cast<py::ssize_t>(m.cols())});
  std::copy(m.data(), m.data() + m.size(), out.mutable_data());
  return out;
}

}  // namespace vorsk::py_bindings
