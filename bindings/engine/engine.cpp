// vorsk._engine: the general model on the same core. One registration per class or
// function; the request of fit_model is parsed by ModelCall (request.hpp).

#include <pybind11/stl.h>

#include <exception>
#include <optional>
#include <vector>

#include <pybind11/numpy.h>

#include "../common.hpp"
#include "common/progress.hpp"
#include "families.hpp"
#include "fit/chunked.hpp"
#include "fit/model.hpp"
#include "fitted_model.hpp"
#include "request.hpp"

namespace vorsk::py_bindings {

namespace {

// The caller's progress callable, called with (stage, step, deviance, edf) at each step. An
// exception it raises stops the fit (through the cancel check) and is raised again after.
struct ProgressCall {
  py::object callback;
  std::optional<py::error_already_set> error;

  static void sink(const ProgressEvent& event, void* context) {
    auto* self = static_cast<ProgressCall*>(context);
    if (self->error) return;
    try {
      self->callback(std::string(event.stage), event.step, event.deviance, event.edf);
    } catch (py::error_already_set& e) {
      self->error.emplace(std::move(e));
    }
  }
  static bool stop(void* context) {
    return static_cast<ProgressCall*>(context)->error.has_value() || python_signal_raised(nullptr);
  }
};

// Runs a fit with the caller's progress callable and Ctrl-C polled; raises its error.
void add_metadata(FittedModel& fitted, const py::dict& metadata) {
  for (const auto& [k, v] : metadata)
    fitted.metadata.emplace_back(py::str(k).cast<std::string>(), py::str(v).cast<std::string>());
}

template <typename Run>
FittedModel run_fit(const py::object& progress, Run&& run) {
  ProgressCall reporter{progress, std::nullopt};
  Result<FittedModel> result = [&] {
    CancelScope scope(&ProgressCall::stop, &reporter);
    ProgressScope sink(progress.is_none() ? nullptr : &ProgressCall::sink, &reporter);
    auto out = run();
    if (reporter.error) throw std::move(*reporter.error);
    if (cancel_requested()) raise_error(VorskError::cancelled());
    return out;
  }();
  return unwrap(std::move(result));
}

FittedModel fit(const std::string& family, const py::object& x, const py::object& y, const py::list& terms,
                const py::object& weights, const py::object& offset, const py::object& sp, std::int64_t n_jobs,
                const py::dict& metadata, const py::dict& options, const py::object& progress) {
  const ModelCall call(family, x, y, terms, weights, offset, sp, n_jobs, options);
  FittedModel fitted = run_fit(progress, [&] { return fit_model(call.x.view(), call.y.view(), call.request); });
  add_metadata(fitted, metadata);
  return fitted;
}

// Chunks from a Python callable that returns a fresh iterator of (x, y, weights, offset)
// on every call. An exception it raises stops the fit and is raised again after.
class PythonChunks final : public ChunkSource {
 public:
  explicit PythonChunks(py::object factory) : factory_(std::move(factory)) {}

  Status for_each(const Visit& visit) override {
    try {
      const py::object chunks = factory_();
      for (const py::handle item : py::iter(chunks)) {
        const auto t = py::reinterpret_borrow<py::tuple>(item);
        if (!py::isinstance<py::tuple>(item) || t.size() != 4)
          raise(PyExc_TypeError, "fit_model_chunks: a chunk must be a tuple (x, y, weights, offset)");
        const MatrixArg x(t[0], kFitModelSig, "x");
        const VectorArg y(t[1], kFitModelSig, "y");
        const std::optional<Vector> weights = to_optional_vector_copy(t[2], kFitModelSig, "weights");
        const std::optional<Vector> offset = to_optional_vector_copy(t[3], kFitModelSig, "offset");
        if (x.view().rows() == 0) continue;
        Status s = visit(ChunkRows{x.view(), y.view(), weights, offset});
        if (!s.ok()) return s;
      }
    } catch (...) {
      error_ = std::current_exception();
      return VorskError::cancelled();
    }
    return Status::success();
  }

  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  py::object factory_;
  std::exception_ptr error_;
};

FittedModel fit_chunks(const std::string& family, const py::object& chunks, const py::list& terms,
                       const py::object& sp, std::int64_t n_jobs, const py::object& metadata,
                       const py::dict& options, const py::object& progress) {
  const ModelCall call(family, py::array_t<double>(std::vector<py::ssize_t>{0, 0}),
                       py::array_t<double>(std::vector<py::ssize_t>{0}), terms, py::none(), py::none(), sp, n_jobs,
                       options);
  PythonChunks source(chunks);
  FittedModel fitted = run_fit(progress, [&] {
    auto out = fit_model_chunked(source, call.request);
    source.rethrow();
    return out;
  });
  // Read after the fit, so that it may describe what the passes saw.
  add_metadata(fitted, py::dict(py::isinstance<py::dict>(metadata) ? metadata : metadata()));
  return fitted;
}

void register_fit_model(py::module_& m) {
  m.def("fit_model", &fit, py::arg("family"), py::arg("x"), py::arg("y"), py::arg("terms"),
        py::arg("weights") = py::none(), py::arg("offset") = py::none(), py::arg("sp") = py::none(),
        py::arg("n_jobs") = 1, py::arg("metadata") = py::dict(), py::arg("options") = py::dict(),
        py::arg("progress") = py::none(), "Fit a general model; see vorsk.fit_model for the arguments.");
  m.def("fit_model_chunks", &fit_chunks, py::arg("family"), py::arg("chunks"), py::arg("terms"),
        py::arg("sp") = py::none(), py::arg("n_jobs") = 1, py::arg("metadata") = py::dict(),
        py::arg("options") = py::dict(), py::arg("progress") = py::none(),
        "Fit a general model by the fast method from rows in chunks: `chunks()` returns a fresh iterator "
        "of (x, y, weights, offset) on every call; metadata, a dict or a callable returning one, is read after "
        "the fit.");
}

}  // namespace

}  // namespace vorsk::py_bindings

PYBIND11_MODULE(_engine, m) {
  m.doc() = "The general model of vorsk on the same compiled core.";
  vorsk::py_bindings::register_fitted_model(m);
  vorsk::py_bindings::register_fit_model(m);
  vorsk::py_bindings::register_families(m);
}
