/*
 * Linear terms put the chosen input column in as a one-column block, unchanged, with no penalty
 * added, and rebuilding that block later returns the given column as it is; the cyclic and factor
 * builders and block functions here each return an internal error.
 */
#include "design/model_terms.hpp"
namespace vorsk {
Result<TermBlock<CyclicPredictor>> build_cyclic_term(const InputMatrix&, std::uint64_t, std::uint64_t, std::optional<double>, std::optional<double>) { return VorskError::internal("stub"); }
Result<Matrix> cyclic_block(const CyclicPredictor&, const VectorView&) { return VorskError::internal("stub"); }
Result<TermBlock<LinearPredictor>> build_linear_term(const InputMatrix& x, std::uint64_t col) { TermBlock<LinearPredictor> t; t.block = x.column(col); return t; }
Result<TermBlock<FactorPredictor>> build_factor_term(const InputMatrix&, std::uint64_t) { return VorskError::internal("stub"); }
// The block is the column itself, the same as the block that build_linear_term forms at fit time.
Result<Matrix> linear_block(const VectorView& c) { return Matrix(c); }
Result<Matrix> factor_block(const FactorPredictor&, const VectorView&) { return VorskError::internal("stub"); }
}
