#pragma once
// Where the rows of a model matrix come from. The sums over rows (Xᵀ·W·X, Xᵀ·W·z, the
// quadratic forms x_iᵀ·M·x_i, η = X·β) read X one block of consecutive rows at a time, in
// ascending order, through this interface alone. The bits of every sum depend on the
// block boundaries the kernels choose, never on where the rows live, so a source that
// reads its blocks from files or from other machines gives the fit of the same rows
// held in memory.

#include <Eigen/Core>

#include "linalg/types.hpp"

namespace vorsk {

class ModelMatrix;
class DiscreteMatrix;

// A block of rows with unit column stride.
using RowBlock = Eigen::Map<const Matrix, 0, Eigen::OuterStride<>>;

class RowBlockSource {
 public:
  virtual ~RowBlockSource() = default;
  virtual Index rows() const = 0;
  virtual Index cols() const = 0;
  // Rows [first, first + count) of X. A source that cannot hand out its own storage
  // copies into `scratch` (resized as needed); the block stays valid until the next call
  // with the same scratch.
  virtual RowBlock block(Index first, Index count, Matrix& scratch) const = 0;
  // A source that keeps its rows in the structure of their terms, which the kernels read
  // without forming the rows (linalg/model_matrix.hpp).
  virtual const ModelMatrix* as_model_matrix() const { return nullptr; }
  // A source whose terms read rounded covariates through an index per row
  // (linalg/discrete_matrix.hpp): its sums come from weight sums per value.
  virtual const DiscreteMatrix* as_discrete_matrix() const { return nullptr; }
};

// A matrix (or any strided view of one) in memory: rows with unit column stride are read
// in place, any other layout is copied block by block.
class MatrixRows final : public RowBlockSource {
 public:
  explicit MatrixRows(const MatrixView& x) : x_(x) {}  // x must outlive the source
  Index rows() const override { return x_.rows(); }
  Index cols() const override { return x_.cols(); }
  RowBlock block(Index first, Index count, Matrix& scratch) const override {
    if (x_.cols() == 0) return RowBlock(nullptr, count, 0, Eigen::OuterStride<>(0));
    if (x_.innerStride() == 1 || x_.cols() == 1)
      return RowBlock(x_.data() + first * x_.outerStride(), count, x_.cols(), Eigen::OuterStride<>(x_.outerStride()));
    scratch = x_.middleRows(first, count);
    return RowBlock(scratch.data(), count, x_.cols(), Eigen::OuterStride<>(x_.cols()));
  }

 private:
  MatrixView x_;
};

}  // namespace vorsk
