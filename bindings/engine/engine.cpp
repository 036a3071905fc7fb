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
#include "fit/pieces.hpp"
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

// Pieces run elsewhere: `run(plan, job)` returns the pieces' results (bytes) in piece
// order; the plan is sent again only when it changed. An exception it raises stops the
// fit and is raised again after.
class PythonPieces final : public PieceRunner {
 public:
  explicit PythonPieces(py::object run) : run_(std::move(run)) {}

  Result<PiecePartial> run(const PiecePlan& plan, const PieceJob& job) override {
    if (!plan_bytes_ || plan.stage() != plan_stage_) {
      plan_bytes_ = py::bytes(plan.to_bytes());
      plan_stage_ = plan.stage();
    }
    PiecePartial merged;
    merged.kind = job.kind;
    try {
      const py::object results = run_(*plan_bytes_, py::bytes(to_bytes(job)));
      std::uint64_t index = 0;
      bool first = true;
      for (const py::handle item : py::iter(results)) {
        if (cancel_requested()) return VorskError::cancelled();
        if (item.is_none()) {  // a piece of no rows
          ++index;
          continue;
        }
        if (!py::isinstance<py::bytes>(item))
          raise(PyExc_TypeError, "fit_model_pieces: a piece's result must be bytes or None");
        Result<PiecePartial> piece = piece_partial_from_bytes(std::string_view(py::reinterpret_borrow<py::bytes>(item)));
        Status s = piece.ok() ? Status::success() : Status(piece.error());
        if (s.ok()) s = first ? (merged = std::move(*piece), Status::success()) : merged.merge(*piece);
        first = false;
        if (!s.ok()) return s.error().in_context(fmt("partition {}: ", index));
        ++index;
      }
    } catch (...) {
      error_ = std::current_exception();
      return VorskError::cancelled();
    }
    return merged;
  }

  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  py::object run_;
  std::optional<py::bytes> plan_bytes_;
  std::uint64_t plan_stage_ = 0;
  std::exception_ptr error_;
};

FittedModel fit_pieces(const std::string& family, const py::object& run, const py::list& terms, const py::object& sp,
                       std::int64_t n_jobs, const py::object& metadata, const py::dict& options,
                       const py::object& progress) {
  const ModelCall call(family, py::array_t<double>(std::vector<py::ssize_t>{0, 0}),
                       py::array_t<double>(std::vector<py::ssize_t>{0}), terms, py::none(), py::none(), sp, n_jobs,
                       options);
  PythonPieces pieces(run);
  FittedModel fitted = run_fit(progress, [&] {
    auto out = fit_model_in_pieces(pieces, call.request);
    pieces.rethrow();
    return out;
  });
  add_metadata(fitted, py::dict(py::isinstance<py::dict>(metadata) ? metadata : metadata()));
  return fitted;
}

// A fit's plan on a worker: runs the client's jobs on the worker's rows.
class PlanHandle {
 public:
  explicit PlanHandle(const py::bytes& bytes) : plan_(unwrap(PiecePlan::from_bytes(std::string_view(bytes)))) {}

  py::bytes run(const py::bytes& job_bytes, const py::object& x, const py::object& y, const py::object& weights,
                const py::object& offset) const {
    const PieceJob job = unwrap(piece_job_from_bytes(std::string_view(job_bytes)));
    const MatrixArg xs(x, kFitModelSig, "x");
    const VectorArg ys(y, kFitModelSig, "y");
    const std::optional<Vector> w = to_optional_vector_copy(weights, kFitModelSig, "weights");
    const std::optional<Vector> o = to_optional_vector_copy(offset, kFitModelSig, "offset");
    std::string out;
    std::optional<VorskError> error;
    {
      // The arrays stay alive with their Python owners; the computation reads no Python
      // object, so threads of one worker run their pieces at once.
      py::gil_scoped_release release;
      // Without the GIL no check may ask the interpreter for signals: a caller's scope
      // (a fit whose pieces run in this process) is shadowed, and polled between pieces.
      const CancelScope quiet([](void*) { return false; }, nullptr);
      Result<PiecePartial> partial = plan_.run(job, ChunkRows{xs.view(), ys.view(), w, o});
      if (partial.ok()) out = to_bytes(*partial);
      else error = partial.error();
    }
    if (error) raise_error(*error);
    return py::bytes(out);
  }

 private:
  PiecePlan plan_;
};

void check_pieces(const std::string& family, const py::list& terms, const py::object& sp, std::int64_t n_jobs,
                  const py::dict& options) {
  const ModelCall call(family, py::array_t<double>(std::vector<py::ssize_t>{0, 0}),
                       py::array_t<double>(std::vector<py::ssize_t>{0}), terms, py::none(), py::none(), sp, n_jobs,
                       options);
  const Status s = check_pieces_request(call.request);
  if (!s.ok()) raise_error(s.error());
}

void register_fit_model(py::module_& m) {
  m.def("check_pieces_request", &check_pieces, py::arg("family"), py::arg("terms"), py::arg("sp") = py::none(),
        py::arg("n_jobs") = 1, py::arg("options") = py::dict(),
        "Raise what fit_model_pieces raises of its request before it reads any row.");
  py::class_<PlanHandle>(m, "PiecePlan", "A fit's plan, read on a worker from the bytes the client sent.")
      .def(py::init<const py::bytes&>(), py::arg("plan"))
      .def("run", &PlanHandle::run, py::arg("job"), py::arg("x"), py::arg("y"), py::arg("weights") = py::none(),
           py::arg("offset") = py::none(),
           "Run a job (bytes) on rows (x, y, weights, offset); returns the piece's result as bytes.");
  m.def("fit_model_pieces", &fit_pieces, py::arg("family"), py::arg("run"), py::arg("terms"),
        py::arg("sp") = py::none(), py::arg("n_jobs") = 1, py::arg("metadata") = py::dict(),
        py::arg("options") = py::dict(), py::arg("progress") = py::none(),
        "Fit a general model by the fast method from rows held in pieces elsewhere: `run(plan, job)` runs the job "
        "(bytes) on every piece with the plan (bytes) and returns the pieces' results (bytes) in piece order.");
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
