/*
 * Converts the Python arguments of fit_model into a ModelRequest plus views of x and y.
 * request_head fills in the family, the family and fitting options, and the parsed terms. The
 * ModelCall constructor then reads x and y in its member initialisers and fills in weights,
 * offset, sp and n_jobs. Each converter is given kFitModelSig and a path such as terms[2]['cols'],
 * so that a failure can name the field.
 */
#include "request.hpp"

#include <string>

namespace vorsk::py_bindings {

// Passed to every converter in this file, together with the path of the field being read.
const Signature kFitModelSig{"fit_model", {}, 0};

namespace {

// kind and cols are read unconditionally. Every other key is looked up with contains first, so a
// missing one leaves the spec's default.
ModelTermSpec parse_term(const py::dict& term, std::size_t i) {
  const std::string where = "terms[" + std::to_string(i) + "]";
  ModelTermSpec spec;
  const std::string kind = to_string(term["kind"], kFitModelSig, where + "['kind']");
  // parse_term_kind returns an empty optional for any name it does not know, which is reported
  // with the list of accepted kinds.
  const auto parsed = parse_term_kind(kind);
  if (!parsed)
    raise(PyExc_ValueError, "fit_model: " + where + " has unknown kind '" + kind +
                                "'; kinds: cr, cr_stable, re, te, cc, linear, factor, ps, ti, fs, tp");
  spec.kind = *parsed;
  for (const py::handle c : py::reinterpret_borrow<py::sequence>(term["cols"]))
    spec.cols.push_back(to_u64(c, kFitModelSig, where + "['cols']"));
  if (term.contains("k"))
    for (const py::handle k : py::reinterpret_borrow<py::sequence>(term["k"]))
      spec.k.push_back(to_u64(k, kFitModelSig, where + "['k']"));
  // Unlike by, id and name, the keys start, period and by_level pass None on to to_optional_f64
  // instead of skipping it.
  if (term.contains("start")) spec.start = to_optional_f64(term["start"], kFitModelSig, where + "['start']");
  if (term.contains("period")) spec.period = to_optional_f64(term["period"], kFitModelSig, where + "['period']");
  if (term.contains("by") && !term["by"].is_none()) spec.by = to_u64(term["by"], kFitModelSig, where + "['by']");
  if (term.contains("by_level")) spec.by_level = to_optional_f64(term["by_level"], kFitModelSig, where + "['by_level']");
  if (term.contains("id") && !term["id"].is_none()) spec.id = to_string(term["id"], kFitModelSig, where + "['id']");
  if (term.contains("name") && !term["name"].is_none())
    spec.name = to_string(term["name"], kFitModelSig, where + "['name']");
  return spec;
}

FamilyOptions parse_options(const py::dict& options) {
  // An option that is absent or None stays nullopt. For example, {"theta": 2.5, "nu": None} sets
  // only theta.
  const auto option = [&](const char* name) -> std::optional<double> {
    if (!options.contains(name) || options[name].is_none()) return std::nullopt;
    return to_f64(options[name], kFitModelSig, name);
  };
  FamilyOptions out;
  out.theta = option("theta");
  out.nu = option("nu");
  out.sigma2 = option("sigma2");
  out.tweedie_p = option("tweedie_p");
  out.tweedie_phi = option("tweedie_phi");
  out.tau = option("tau");
  out.elf_sigma = option("elf_sigma");
  out.elf_lambda = option("elf_lambda");
  // r is the only integer option, so it goes through to_u64.
  if (options.contains("r") && !options["r"].is_none()) out.r = to_u64(options["r"], kFitModelSig, "r");
  return out;
}

std::vector<ModelTermSpec> parse_terms(const py::list& terms) {
  std::vector<ModelTermSpec> out;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    // A term that is not a dict is rejected with its index. For example, a list at position 1
    // gives "fit_model: terms[1] must be a dict".
    if (!py::isinstance<py::dict>(terms[i]))
      raise(PyExc_TypeError, "fit_model: terms[" + std::to_string(i) + "] must be a dict");
    out.push_back(parse_term(py::reinterpret_borrow<py::dict>(terms[i]), i));
  }
  return out;
}

// The request with its options and terms parsed; x and y are read next, in the call.
ModelRequest request_head(const std::string& family, const py::list& terms, const py::dict& options) {
  ModelRequest request;
  request.family = family;
  // This assigns only the FamilyOptions part of request.options, so any further members of its
  // type keep their values.
  static_cast<FamilyOptions&>(request.options) = parse_options(options);
  // Unlike the other options, warm_start goes through pybind11's own bool conversion rather than a
  // converter labelled with fit_model.
  if (options.contains("warm_start")) request.warm_start = options["warm_start"].cast<bool>();
  if (options.contains("method")) {
    const std::string method = to_string(options["method"], kFitModelSig, "method");
    // Only "exact" and "fast" are accepted. When method is absent, request.method keeps its
    // default.
    if (method != "exact" && method != "fast")
      raise(PyExc_ValueError, "fit_model: method must be 'exact' or 'fast'; got method='" + method + "'");
    request.method = method == "fast" ? FitMethod::Fast : FitMethod::Exact;
  }
  if (options.contains("discrete_values") && !options["discrete_values"].is_none())
    request.discrete_values = to_u64(options["discrete_values"], kFitModelSig, "discrete_values");
  request.terms = parse_terms(terms);
  return request;
}

}  // namespace

// Members are initialised in declaration order (request, x, y), so options and terms are validated
// before x and y are read.
ModelCall::ModelCall(const std::string& family, const py::object& x_in, const py::object& y_in,
                     const py::list& terms, const py::object& weights, const py::object& offset,
                     const py::object& sp, std::int64_t n_jobs, const py::dict& options)
    : request(request_head(family, terms, options)), x(x_in, kFitModelSig, "x"), y(y_in, kFitModelSig, "y") {
  request.weights = to_optional_vector_copy(weights, kFitModelSig, "weights");
  request.offset = to_optional_vector_copy(offset, kFitModelSig, "offset");
  // With sp None, the list stays empty. Otherwise None entries stay unset; for example, sp=[None,
  // 0.5] gives {nullopt, 0.5}.
  if (!sp.is_none())
    for (const py::handle v : py::reinterpret_borrow<py::sequence>(sp))
      request.sp.push_back(v.is_none() ? std::nullopt : std::optional<double>(v.cast<double>()));
  // The range is checked before the unsigned cast, because -1 would otherwise wrap to 2^64−1.
  if (n_jobs < 1) raise(PyExc_ValueError, "fit_model: n_jobs must be ≥ 1; got n_jobs=" + std::to_string(n_jobs));
  request.n_jobs = static_cast<std::uint64_t>(n_jobs);
}

}  // namespace vorsk::py_bindings
