#pragma once
// The caller's arrays, read in place. NumPy hands out views whose strides may be zero
// (a broadcast row or column), negative (a reversed view) or not a whole number of
// elements (a field of a record array); Eigen's views cannot hold the first two and
// would read the wrong memory, so inputs keep their byte strides and every element is
// read through memcpy, which needs no alignment. The core copies the columns it uses.

#include <cstddef>
#include <cstring>

#include <Eigen/Core>

#include "common/cancel.hpp"
#include "linalg/types.hpp"

namespace vorsk {

class InputMatrix {
 public:
  // `base` points at element (0, 0); the strides are in bytes and may be any value.
  InputMatrix(const void* base, Index rows, Index cols, std::ptrdiff_t row_stride,
              std::ptrdiff_t col_stride)
      : base_(static_cast<const std::byte*>(base)),
        rows_(rows),
        cols_(cols),
        row_stride_(row_stride),
        col_stride_(col_stride) {}

  // Any Eigen matrix or block with direct storage (the core's own arrays and tests).
  template <typename Derived>
  InputMatrix(const Eigen::DenseBase<Derived>& m)  // NOLINT(google-explicit-constructor)
      : InputMatrix(m.derived().data(), m.rows(), m.cols(),
                    static_cast<std::ptrdiff_t>(m.derived().rowStride() * Index{sizeof(double)}),
                    static_cast<std::ptrdiff_t>(m.derived().colStride() * Index{sizeof(double)})) {}

  Index rows() const { return rows_; }
  Index cols() const { return cols_; }

  double operator()(Index i, Index j) const {
    double v;
    std::memcpy(&v, base_ + i * row_stride_ + j * col_stride_, sizeof v);
    return v;
  }

  // Column j as an owned vector; j must be below cols().
  Vector column(Index j) const {
    Vector out(rows_);
    for (Index i = 0; i < rows_; ++i) {
      if (stop_at_row(i)) break;  // partial; the caller's scope reports the stop
      out[i] = (*this)(i, j);
    }
    return out;
  }

  // Column j as an n × 1 input sharing this storage.
  InputMatrix column_input(Index j) const {
    return InputMatrix(rows_ == 0 ? base_ : base_ + j * col_stride_, rows_, 1, row_stride_, col_stride_);
  }

 private:
  const std::byte* base_;
  Index rows_;
  Index cols_;
  std::ptrdiff_t row_stride_;
  std::ptrdiff_t col_stride_;
};

class InputVector {
 public:
  InputVector(const void* base, Index size, std::ptrdiff_t stride)
      : base_(static_cast<const std::byte*>(base)), size_(size), stride_(stride) {}

  template <typename Derived>
  InputVector(const Eigen::DenseBase<Derived>& v)  // NOLINT(google-explicit-constructor)
      : InputVector(v.derived().data(), v.size(),
                    static_cast<std::ptrdiff_t>(v.derived().innerStride() * Index{sizeof(double)})) {
    static_assert(Derived::IsVectorAtCompileTime, "InputVector views a vector");
  }

  Index size() const { return size_; }

  double operator[](Index i) const {
    double v;
    std::memcpy(&v, base_ + i * stride_, sizeof v);
    return v;
  }

  Vector to_vector() const {
    Vector out(size_);
    for (Index i = 0; i < size_; ++i) out[i] = (*this)[i];
    return out;
  }

 private:
  const std::byte* base_;
  Index size_;
  std::ptrdiff_t stride_;
};

}  // namespace vorsk
