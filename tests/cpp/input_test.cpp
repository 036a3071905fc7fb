#include "linalg/input.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "design/design.hpp"

namespace vorsk {
namespace {

// A byte buffer holding doubles at arbitrary byte offsets, as a record array or a
// reversed or broadcast NumPy view lays them out.
struct Buffer {
  std::vector<std::byte> bytes;
  explicit Buffer(std::size_t size) : bytes(size) {}
  void put(std::ptrdiff_t offset, double v) { std::memcpy(bytes.data() + offset, &v, sizeof v); }
  const std::byte* at(std::ptrdiff_t offset) const { return bytes.data() + offset; }
};

double value_of(Index i, Index j) { return 0.37 * static_cast<double>(i * 7 + j) - 1.5; }

struct Layout {
  const char* label;
  std::ptrdiff_t row_stride;  // bytes
  std::ptrdiff_t col_stride;
};

// Every layout gives the same elements as the contiguous matrix it stands for.
TEST(InputMatrix, ReadsEveryStrideAsItsContiguousCopy) {
  constexpr Index rows = 6, cols = 3;
  const Layout layouts[] = {
      {"c order", cols * 8, 8},
      {"fortran order", 8, rows * 8},
      {"negative rows", -cols * 8, 8},
      {"negative both", -cols * 8, -8},
      {"odd strides", cols * 11, 11},
      {"zero row stride", 0, 8},
      {"zero column stride", 8, 0},
      {"all zero", 0, 0},
  };
  for (const Layout& l : layouts) {
    Buffer buffer(4096);
    // Start in the middle so that negative strides stay inside the buffer.
    const std::ptrdiff_t origin = 2048 + 1;
    for (Index i = 0; i < rows; ++i)
      for (Index j = 0; j < cols; ++j) {
        // A zero stride repeats element 0 along that dimension.
        const Index ii = l.row_stride == 0 ? 0 : i;
        const Index jj = l.col_stride == 0 ? 0 : j;
        buffer.put(origin + i * l.row_stride + j * l.col_stride, value_of(ii, jj));
      }
    const InputMatrix x(buffer.at(origin), rows, cols, l.row_stride, l.col_stride);
    for (Index j = 0; j < cols; ++j) {
      const Vector column = x.column(j);
      const InputMatrix one = x.column_input(j);
      for (Index i = 0; i < rows; ++i) {
        const double want = value_of(l.row_stride == 0 ? 0 : i, l.col_stride == 0 ? 0 : j);
        EXPECT_EQ(column[i], want) << l.label << " (" << i << ", " << j << ")";
        EXPECT_EQ(one(i, 0), want) << l.label;
      }
    }
  }
}

TEST(InputVector, ReadsNegativeZeroAndOddStrides) {
  Buffer buffer(256);
  const std::ptrdiff_t origin = 128 + 3;
  for (Index i = 0; i < 5; ++i) buffer.put(origin - i * 13, value_of(i, 0));
  const Vector reversed = InputVector(buffer.at(origin), 5, -13).to_vector();
  const Vector repeated = InputVector(buffer.at(origin), 5, 0).to_vector();
  for (Index i = 0; i < 5; ++i) {
    EXPECT_EQ(reversed[i], value_of(i, 0));
    EXPECT_EQ(repeated[i], value_of(0, 0));
  }
}

// The model matrix rebuilt from a broadcast row is that row's, bit for bit, and the
// huge view is never copied whole.
TEST(InputMatrix, BroadcastInputRebuildsTheSameModelMatrix) {
  Matrix x(40, 1);
  for (Index i = 0; i < 40; ++i) x(i, 0) = value_of(i, 0);
  auto design = single_smooth_design(SmoothKind::Cr, x, 6);
  ASSERT_TRUE(design.ok());
  const double half = 0.5;
  auto one = design->predictor.lpmatrix(InputMatrix(&half, 1, 1, 8, 8));
  auto many = design->predictor.lpmatrix(InputMatrix(&half, 5, 1, 0, 0));
  ASSERT_TRUE(one.ok() && many.ok());
  for (Index i = 0; i < 5; ++i) EXPECT_EQ(Vector(many->row(i)), Vector(one->row(0)));

  // 2⁴⁰ columns of one broadcast column: a term of the last column reads only that one.
  const std::vector<TermSpec> terms = {CrTermSpec{(std::uint64_t{1} << 40) - 1, 5}};
  const InputMatrix wide(x.data(), 40, Index{1} << 40, 8, 0);
  auto additive = additive_design(wide, terms);
  auto plain = additive_design(x, {CrTermSpec{0, 5}});
  ASSERT_TRUE(additive.ok() && plain.ok()) << additive.error().display();
  EXPECT_EQ(additive->model_matrix.dense(), plain->model_matrix.dense());
}

}  // namespace
}  // namespace vorsk
