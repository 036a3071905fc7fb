#include "common.hpp"

namespace vorsk::py_bindings {

void raise(PyObject* exception_type, const std::string& message) {
  // Built from the full byte string: messages may echo caller text with embedded NULs.
  py::str text(message);
  PyErr_SetObject(exception_type, text.ptr());
  throw py::error_already_set();
}

bool python_signal_raised(void* /*context*/) { return PyErr_CheckSignals() != 0; }

void raise_error(const VorskError& error) {
  switch (error.kind()) {
    case VorskError::Kind::InvalidParameter:
      raise(PyExc_ValueError, error.message());
    case VorskError::Kind::SingularSystem:
    case VorskError::Kind::NotConverged:
    case VorskError::Kind::Linalg:
    case VorskError::Kind::Internal:
      raise(PyExc_RuntimeError, error.display());
    case VorskError::Kind::Cancelled:
      // The check that stopped the computation left the signal handler's exception
      // (KeyboardInterrupt, or whatever the handler raised) pending.
      if (PyErr_Occurred()) throw py::error_already_set();
      raise(PyExc_KeyboardInterrupt, "");
  }
  raise(PyExc_RuntimeError, error.display());
}

}  // namespace vorsk::py_bindings
