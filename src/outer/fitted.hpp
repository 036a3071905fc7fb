#pragma once
// The fitted record every fit returns. The outer routines fill the fit itself (FitCore);
// each entry point adds the predictor it rebuilds its model matrix with: the contract's
// record (FittedGam) its stored Predictor, the general model its ModelPredictor. Built
// once by a driver (or a frame reader) and only read afterwards.

#include <cstdint>
#include <utility>

#include "design/design.hpp"
#include "family/link.hpp"
#include "linalg/types.hpp"

namespace vorsk {

struct FitCore {
  Vector beta;          // p; element 0 is the intercept
  Vector rho;           // one log smoothing parameter per penalty
  Vector lambda;        // exp(rho)
  double scale = 1.0;   // dispersion used for vcov; the learning rate σ of a quantile fit
  double edf_total = 0.0;
  Vector edf_per_term;  // one per penalty
  std::uint64_t n = 0;
  std::uint64_t n_iters = 0;
  bool converged = false;
  double reml_value = 0.0;
  Matrix vcov;          // p × p
  LinkKind link_kind = LinkKind::Identity;
  Vector shape_params;  // possibly empty
};

// The contract's record: the fit and the predictor of its version-1 layout.
struct FittedGam : FitCore {
  Predictor predictor;
};

inline FittedGam with_predictor(FitCore fit, Predictor predictor) {
  FittedGam out;
  static_cast<FitCore&>(out) = std::move(fit);
  out.predictor = std::move(predictor);
  return out;
}

}  // namespace vorsk
