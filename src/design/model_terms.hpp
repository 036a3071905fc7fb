#pragma once
// TEMPORARY stub, replaced at merge.
#include <optional>
#include <vector>
#include "design/design.hpp"
namespace vorsk {
struct CyclicPredictor { Vector knots; double start = 0; double period = 1; Matrix centring; };
struct LinearPredictor {};
struct FactorPredictor { std::vector<double> levels; };
Result<TermBlock<CyclicPredictor>> build_cyclic_term(const InputMatrix& x, std::uint64_t col, std::uint64_t k,
                                                     std::optional<double> start, std::optional<double> period);
Result<Matrix> cyclic_block(const CyclicPredictor& p, const VectorView& column);
Result<TermBlock<LinearPredictor>> build_linear_term(const InputMatrix& x, std::uint64_t col);
Result<TermBlock<FactorPredictor>> build_factor_term(const InputMatrix& x, std::uint64_t col);
Result<Matrix> linear_block(const VectorView& column);
Result<Matrix> factor_block(const FactorPredictor& p, const VectorView& column);
}
