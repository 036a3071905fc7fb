/*
 * Attaches persistence to the Python FittedModel class. serialize turns a model into a frame with
 * serialize_model, deserialize reads a frame back through load, and __reduce__ pairs the two so
 * that pickling stores only the frame. Both directions run under run_cancellable. deserialize is
 * installed as a C-level class-method descriptor rather than through cls.def, so __reduce__ can
 * hand pickle the attribute it finds on the class.
 */
#include "persist.hpp"

#include <string>
#include <string_view>

#include "../common.hpp"
#include "../methods.hpp"
#include "persist/model_frame.hpp"

namespace vorsk::py_bindings {

namespace {

// The signature that deserialize_classmethod binds args and kwargs against; its one parameter is
// data.
const Signature kDeserializeSig{"deserialize", {"data"}, 1};

py::bytes frame_of(const FittedModel& model) {
  // The frame is copied into a new Python bytes object of exactly its size, so embedded NUL bytes
  // survive.
  const std::string frame = run_cancellable([&] { return serialize_model(model); });
  return py::bytes(frame.data(), frame.size());
}

// bytes is decoded in place; any other buffer (bytearray, memoryview, ...) is copied
// first, since a mutable buffer could change while it is read.
FittedModel load(const py::handle data) {
  if (PyBytes_Check(data.ptr())) {
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    // This yields a pointer into the bytes object's own storage. A nonzero return leaves a Python
    // error set, which is rethrown.
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0) throw py::error_already_set();
    // The string_view points straight into data without copying. It stays valid because data
    // outlives this call.
    return run_cancellable(
        [&] { return deserialize_model(std::string_view(buffer, static_cast<std::size_t>(size))); });
  }
  Py_buffer view;
  // PyBUF_SIMPLE asks for one contiguous run of bytes. Objects without the buffer protocol, and
  // non-contiguous views, fail here.
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
    // This is called while the buffer error is still pending, before it is cleared and replaced by
    // the TypeError below.
    pass_through_control_errors();
    PyErr_Clear();
    raise(PyExc_TypeError, "deserialize() argument 'data' must be a bytes-like object (bytes, "
                           "bytearray or contiguous memoryview), not " +
                               std::string(Py_TYPE(data.ptr())->tp_name));
  }
  // The copy is taken before PyBuffer_Release, because view.buf may no longer be valid once the
  // view is released.
  std::string copy(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
  PyBuffer_Release(&view);
  return run_cancellable([&] { return deserialize_model(copy); });
}

// Always the base class, whatever class the method was reached through.
py::object deserialize_classmethod(py::handle /*cls*/, const py::args& args, const py::kwargs& kwargs) {
  const auto bound = bind_arguments(kDeserializeSig, args, kwargs);
  // bound[0] is data. The loaded model is moved into the new Python object rather than copied.
  return py::cast(load(bound[0]), py::return_value_policy::move);
}

}  // namespace

void add_model_persistence(py::class_<FittedModel>& cls) {
  cls.def("serialize", &frame_of,
          "The model as a length-framed binary buffer: the magic b\"VORSK\", format version 2,\n"
          "the body length and a compact JSON body holding every field (terms, statistics and\n"
          "metadata included). FittedModel.deserialize(m.serialize()) predicts exactly as m.\n"
          "NaN and infinite values are stored as null and read back as NaN.");

  // A class method at the C level, as FittedGam's: the loader found on the class is a
  // builtin bound to FittedModel, which pickles as getattr(FittedModel, "deserialize").
  auto* def = detail::new_method_def(
      "deserialize",
      reinterpret_cast<PyCFunction>(
          reinterpret_cast<void (*)()>(&detail::classmethod_trampoline<&deserialize_classmethod>)),
      METH_VARARGS | METH_KEYWORDS | METH_CLASS,
      "deserialize($cls, data)\n--\n\n"
      "A new FittedModel from a bytes-like buffer made by serialize().\n\n"
      "Bytes after the frame are ignored. A frame of FittedGam.serialize() (version 1) loads\n"
      "too, as a model of the same terms whose family is \"unknown\" and which carries no\n"
      "training data, statistics or term tests.\n\n"
      "Parameters\n----------\ndata : bytes, bytearray or memoryview\n    The frame.\n\n"
      "Returns\n-------\nFittedModel\n\n"
      "Raises\n------\nTypeError\n    For anything but a bytes-like object.\nValueError\n"
      "    For a buffer too short for the header, a bad magic, another version, a truncated\n"
      "    body or one that is not a model.");
  // PyDescr_NewClassMethod returns a new reference, hence reinterpret_steal. On failure it returns
  // null with a Python error set.
  py::object descriptor = py::reinterpret_steal<py::object>(
      PyDescr_NewClassMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
  if (!descriptor) throw py::error_already_set();
  py::setattr(cls, "deserialize", descriptor);

  cls.def(
      "__reduce__",
      [](const FittedModel& model) -> py::tuple {
        // The callable is looked up on FittedModel itself, so every pickled model names the same
        // loader. Unpickling calls it with the frame as data.
        return py::make_tuple(py::type::of<FittedModel>().attr("deserialize"), py::make_tuple(frame_of(model)));
      },
      "Pickle support through the frame: (FittedModel.deserialize, (frame,)).");
}

}  // namespace vorsk::py_bindings
