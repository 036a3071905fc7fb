/*
 * Exposes the single-smooth fit as the module function fit. fit_entry binds the fifteen
 * parameters, converts them in order into the family name, array views, optional weights and a
 * FitOptions, and runs fit_single under run_cancellable. The result is wrapped as a FittedGam
 * object. The docstring is formatted once, at registration, from ShapeDefaults.
 */
#include <cstdio>
#include <string>

#include "common.hpp"
#include "fit/driver.hpp"
#include "fitted_gam.hpp"

namespace vorsk::py_bindings {

namespace {

// The order of these names fixes the bound[] indices read in fit_entry; only the first three
// parameters are required.
const Signature kFitSignature{
    "fit",
    {"family_name", "x", "y", "weights", "k", "design", "theta", "nu", "sigma2", "tweedie_p",
     "tweedie_phi", "r", "tau", "elf_sigma", "elf_lambda"},
    3};

// The shape defaults are filled in from the driver's, so the text cannot drift from them.
constexpr const char* kFitDocTemplate =
    "fit(family_name, x, y, weights=None, k=10, design=\"cr\", theta=None, nu=None, sigma2=None, "
    "tweedie_p=None, tweedie_phi=None, r=None, tau=None, elf_sigma=None, elf_lambda=None)\n--\n\n"
    "Fit one smooth of column 0 of x with automatic (REML) smoothing selection.\n\n"
    "x is a 2-D float64 array (n, c), y a 1-D float64 array (n,), weights None or a 1-D\n"
    "float64 array of prior weights. Arrays are never converted: pass float64 NumPy arrays.\n\n"
    "family_name (exact, case-sensitive), with the arguments each family reads:\n"
    "  \"gaussian\"                               identity link\n"
    "  \"bernoulli\", \"binomial\"                  logit link\n"
    "  \"poisson\"                                log link\n"
    "  \"quasipoisson\"                           log link, estimated dispersion\n"
    "  \"quasibinomial\"                          logit link, estimated dispersion\n"
    "  \"gamma\"                                  log link\n"
    "  \"inverse_gaussian\", \"inverse.gaussian\"   log link\n"
    "  \"negbin\", \"nb\"                           log link; theta (default %.1f)\n"
    "  \"tdist\", \"scat\"                          identity link; nu (%.1f), sigma2 (%.1f)\n"
    "  \"tweedie\", \"tw\"                          log link; tweedie_p (%.1f), tweedie_phi (%.1f)\n"
    "  \"ocat\"                                   ordered categories; r = number of categories (required, >= 3)\n"
    "  \"elf\", \"quantile\"                        quantile regression; tau (%.1f), elf_sigma and\n"
    "                                           elf_lambda (0 = tuned automatically)\n\n"
    "design: \"cr\" (cubic regression spline with k basis functions, the default),\n"
    "\"re\" (random effect, one coefficient per distinct value; k ignored) or\n"
    "\"cr_stable\" (cubic regression spline with a stable reparametrisation).\n\n"
    "Returns a FittedGam. Invalid input raises ValueError; numerical failures raise RuntimeError.";

py::object fit_entry(const py::args& args, const py::kwargs& kwargs) {
  const auto& sig = kFitSignature;
  const auto bound = bind_arguments(sig, args, kwargs);
  // Converted one by one in parameter order; the first failure wins.
  const std::string family_name = to_string(bound[0], sig, "family_name");
  const MatrixArg x(bound[1], sig, "x");
  const VectorArg y(bound[2], sig, "y");
  // weights is copied, while x and y stay views of the caller's arrays.
  std::optional<Vector> weights = to_optional_vector_copy(bound[3], sig, "weights");
  FitOptions options;
  // k and design keep their FitOptions defaults only when omitted. An explicit None reaches to_u64
  // or to_string and raises TypeError, whereas None for the shape arguments means "use the
  // default".
  if (bound[4]) options.k = to_u64(bound[4], sig, "k");
  if (bound[5]) options.design = to_string(bound[5], sig, "design");
  options.theta = to_optional_f64(bound[6], sig, "theta");
  options.nu = to_optional_f64(bound[7], sig, "nu");
  options.sigma2 = to_optional_f64(bound[8], sig, "sigma2");
  options.tweedie_p = to_optional_f64(bound[9], sig, "tweedie_p");
  options.tweedie_phi = to_optional_f64(bound[10], sig, "tweedie_phi");
  options.r = to_optional_u64(bound[11], sig, "r");
  options.tau = to_optional_f64(bound[12], sig, "tau");
  options.elf_sigma = to_optional_f64(bound[13], sig, "elf_sigma");
  options.elf_lambda = to_optional_f64(bound[14], sig, "elf_lambda");
  // The lambda captures by reference. The x and y views stay valid because their MatrixArg and
  // VectorArg live until fit_entry returns.
  return wrap_fitted(run_cancellable([&] { return fit_single(family_name, x.view(), y.view(), weights, options); }));
}

const char* fit_doc() {
  // Static, so the text is formatted once and the returned pointer stays valid for the life of the
  // process.
  static const std::string doc = [] {
    using D = ShapeDefaults;
    // snprintf with a null buffer and size 0 returns the length the text needs. The six values
    // must match the template's six %.1f placeholders in order: theta, nu, sigma2, tweedie_p,
    // tweedie_phi, tau.
    const int size = std::snprintf(nullptr, 0, kFitDocTemplate, D::kTheta, D::kNu, D::kSigma2,
                                   D::kTweedieP, D::kTweediePhi, D::kTau);
    // One extra byte holds the terminating NUL that snprintf writes; pop_back then removes it so
    // the string holds only the text.
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), kFitDocTemplate, D::kTheta, D::kNu, D::kSigma2,
                  D::kTweedieP, D::kTweediePhi, D::kTau);
    text.pop_back();
    return text;
  }();
  return doc.c_str();
}

}  // namespace

void register_fit(py::module_& m) {
  // The docstring's first line followed by "--" uses CPython's text-signature form, so
  // inspect.signature can report the parameters.
  m.def("fit", &fit_entry, fit_doc());
}

}  // namespace vorsk::py_bindings
