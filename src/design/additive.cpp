// Additive designs: one shared intercept followed by the blocks of the terms in order,
// each term penalty padded to the full coefficient space.

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "basis/cr.hpp"
#include "common/cancel.hpp"
#include "common/format.hpp"
#include "design/design.hpp"
#include "design/model_design.hpp"
#include "linalg/kernels.hpp"

namespace vorsk {

namespace {

// The shape a term's block will have, from its parameters (and the levels of a random
// effect's column), or nothing when the term's builder refuses it: the design is then
// built up to that term, which reports its own error.
struct PlannedTerm {
  std::uint64_t width = 0;
  std::uint64_t penalties = 1;
  bool indicator = false;  // one nonzero per row: cheap in cross-products
};

struct PlanTerm {
  const InputMatrix& x;

  static std::optional<PlannedTerm> spline(std::uint64_t k) {
    if (k < 3 || k > kMaxSplineDimension) return std::nullopt;
    return PlannedTerm{k - 1};
  }
  std::optional<PlannedTerm> operator()(const CrTermSpec& t) const { return spline(t.k); }
  std::optional<PlannedTerm> operator()(const CrStableTermSpec& t) const { return spline(t.k); }
  std::optional<PlannedTerm> operator()(const ReTermSpec& t) const {
    const std::uint64_t levels = count_re_levels(x.column(static_cast<Index>(t.col)));
    if (levels == 0 || levels > kMaxReLevels) return std::nullopt;
    return PlannedTerm{levels, 1, true};
  }
  std::optional<PlannedTerm> operator()(const TensorTermSpec& t) const {
    if (t.col_a == t.col_b || !spline(t.k_a) || !spline(t.k_b) || tensor_exceeds_limit(t.k_a, t.k_b))
      return std::nullopt;
    return PlannedTerm{t.k_a * t.k_b - 1, 2};
  }
};

// The block width a stored term predictor produces, read from its shapes so that the
// result is allocated once (0 for a nested additive predictor, which is refused).
struct StoredWidth {
  std::uint64_t operator()(const CrPredictor& p) const { return p.centring.cols(); }
  std::uint64_t operator()(const CrStablePredictor& p) const { return p.reparam_v.cols(); }
  std::uint64_t operator()(const RePredictor& p) const { return p.levels.size(); }
  std::uint64_t operator()(const TensorPredictor& p) const { return p.centring.cols(); }
  std::uint64_t operator()(const AdditivePredictor&) const { return 0; }
};

}  // namespace

Result<Design> additive_design(const InputMatrix& x, const std::vector<TermSpec>& terms,
                               const std::optional<WorkBound>& bound) {
  const auto d = static_cast<std::uint64_t>(x.cols());
  std::vector<ModelTermSpec> specs;
  specs.reserve(terms.size());
  for (const TermSpec& term : terms) specs.push_back(model_spec(term));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    for (const std::uint64_t col : specs[i].cols) {
      if (col >= d) {
        return VorskError::invalid_parameter(
            fmt("Additive term {} reads column {} but x has only {} columns", i, col, d));
      }
    }
  }

  // The width and the work before anything is built; each width is bounded by its
  // term's limits, so the sums cannot overflow.
  std::uint64_t planned = 1, dense = 1, smoothing_params = 0;
  for (const TermSpec& spec : terms) {
    const std::optional<PlannedTerm> t = std::visit(PlanTerm{x}, spec);
    if (!t) break;
    planned += t->width;
    if (!t->indicator) dense += t->width;
    smoothing_params += t->penalties;
  }
  if (planned > kMaxAdditiveColumns) {
    return VorskError::invalid_parameter(
        fmt("Additive design would have {} columns; the limit is {}", planned, kMaxAdditiveColumns));
  }
  // An iterated inner fit forms the dense cross-products at every step of each of the
  // 2m + 1 fits behind one outer step (the Hessian comes from differences of gradients).
  if (bound) {
    const std::uint64_t work = bound->weight * (2 * smoothing_params + 1) * dense * dense;
    if (work > kMaxIteratedAdditiveWork) {
      return VorskError::invalid_parameter(fmt(
          "Additive design is too costly for the {} family: {} smoothing parameters and {} "
          "columns outside random effects give {}·(2·{}+1)·{}² = {}, above the limit of {}; use "
          "fewer or smaller terms",
          bound->family, smoothing_params, dense, bound->weight, smoothing_params, dense, work,
          kMaxIteratedAdditiveWork));
    }
  }

  std::vector<BuiltModelTerm> built_terms;
  built_terms.reserve(specs.size());
  for (const ModelTermSpec& spec : specs) {
    if (cancel_requested()) return VorskError::cancelled();
    VORSK_ASSIGN_OR_RETURN(BuiltModelTerm term, build_model_term(x, spec));
    built_terms.push_back(std::move(term));
  }

  std::vector<TermColumns> columns;
  columns.reserve(built_terms.size());
  for (BuiltModelTerm& term : built_terms) columns.push_back({std::move(term.block), std::move(term.penalties)});
  std::vector<TermPlacement> placements;
  VORSK_ASSIGN_OR_RETURN(Design design, assemble_design(x.rows(), columns, placements));

  AdditivePredictor predictor;
  predictor.term_predictors.reserve(built_terms.size());
  predictor.cols_used.reserve(built_terms.size());
  for (std::size_t i = 0; i < built_terms.size(); ++i) {
    VORSK_ASSIGN_OR_RETURN(Predictor term, v1_predictor(std::move(built_terms[i].predictor)));
    predictor.term_predictors.push_back(std::move(term));
    predictor.cols_used.push_back(std::move(specs[i].cols));
    predictor.term_col_ranges.push_back(placements[i].range);
  }
  design.predictor = Predictor{std::move(predictor)};
  return design;
}

// Term by term, each term's columns checked just before it is rebuilt. A saved frame
// edited by hand is the only way to get a term list that does not fit the rebuild; such a
// term is refused when it is reached, after the terms before it.
Result<ModelMatrix> additive_rows(const AdditivePredictor& p, const InputMatrix& x_new) {
  const std::vector<Predictor>& terms = p.term_predictors;
  // The widths up to the first term that would take the result past its bound; the
  // result is allocated for those, and that term is refused when reached.
  std::vector<Index> widths;
  widths.reserve(terms.size());
  std::uint64_t total = 1;
  for (const Predictor& term : terms) {
    const std::uint64_t w = std::visit(StoredWidth{}, term.value);
    if (w > kMaxStoredAdditiveColumns - total) break;
    total += w;
    widths.push_back(static_cast<Index>(w));
  }

  const auto d = static_cast<std::uint64_t>(x_new.cols());
  const Index n = x_new.rows();
  ModelMatrix out = ModelMatrix::intercept(n);
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (cancel_requested()) return VorskError::cancelled();
    if (i >= p.cols_used.size()) {
      return VorskError::internal(fmt("AdditivePredictor: cols_used has {} entries for {} terms",
                                      p.cols_used.size(), terms.size()));
    }
    const std::vector<std::uint64_t>& cols = p.cols_used[i];
    for (const std::uint64_t col : cols) {
      if (col >= d) {
        return VorskError::invalid_parameter(fmt(
            "AdditivePredictor: term {} expects column {} but x has only {} columns", i, col, d));
      }
    }
    // A tensor term takes the whole input and checks its own columns.
    const bool tensor = std::holds_alternative<TensorPredictor>(terms[i].value);
    if (std::holds_alternative<AdditivePredictor>(terms[i].value)) {
      return VorskError::internal(fmt("AdditivePredictor: term {} is itself an additive predictor", i));
    }
    if (!tensor && cols.empty()) {
      return VorskError::internal(fmt("AdditivePredictor: term {} lists no input column", i));
    }
    if (i >= widths.size()) {
      return VorskError::internal(
          fmt("AdditivePredictor: the terms have more than {} columns", kMaxStoredAdditiveColumns));
    }
    const InputMatrix input = tensor ? x_new : x_new.column_input(static_cast<Index>(cols[0]));
    VORSK_ASSIGN_OR_RETURN(SparsePart block, std::visit(
                                                 [&]<typename P>(const P& term) -> Result<SparsePart> {
                                                   if constexpr (std::is_same_v<P, AdditivePredictor>)
                                                     return VorskError::internal("nested additive predictor");
                                                   else
                                                     return rebuild_rows(term, input);
                                                 },
                                                 terms[i].value));
    // Its width follows from the shapes read above, so a mismatch here would be a fault
    // of the rebuild itself.
    const Index w = widths[i];
    if (block.rows != n || block.cols() != w) {
      return VorskError::internal(
          fmt("AdditivePredictor: term {} rebuilt {} columns, expected {}", i, block.cols(), w));
    }
    out.append(std::move(block));
  }
  return out;
}

}  // namespace vorsk
