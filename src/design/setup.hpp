#pragma once
// A model's terms set up from summaries of its rows, so that rows read in chunks (or held
// by workers) and rows in memory give the same basis by one rule. The first pass gathers,
// for each column a term reads, its range, its distinct values (all of them up to a
// bound, a seeded sample of them beyond) and its levels; knots and levels are placed from
// those. The second pass sums what the constraints and penalty scales read: each spline
// block's column sums and largest absolute row sum, and the triangular factor of the
// parametric columns. Both passes merge chunk by chunk in any grouping with the same
// result, but for the rounding of the sums.
//
// The knot sample: the distinct values whose seeded hash of their bits is smallest, which
// is a uniform sample of the distinct values, the same whatever the order or chunking of
// the rows. While a column has at most kSetupValues distinct values the sample holds every
// one of them, and the knots are those the exact method places.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "basis/cr.hpp"
#include "common/result.hpp"
#include "design/model_design.hpp"
#include "design/term_parts.hpp"
#include "linalg/input.hpp"

namespace vorsk {

// Distinct values a column's sample keeps.
inline constexpr std::uint64_t kSetupValues = std::uint64_t{1} << 16;

struct ColumnSummary {
  std::uint64_t rows = 0;
  double lo = 0.0, hi = 0.0;  // over the rows so far (all finite)
  // Hash → value of the distinct values with the smallest hashes; `saturated` once some
  // value was dropped.
  std::map<std::uint64_t, double> sample;
  bool saturated = false;
  // Total-order keys of the distinct values, sorted; past kMaxFactorLevels + 1 it stops.
  std::vector<std::uint64_t> levels;

  // A value whose hash exceeds `bound` is dropped as it comes (a piece of rows whose
  // merge into a full sample with that largest hash would drop it anyway).
  void add(const VectorView& column, bool values, bool levels,
           std::uint64_t bound = std::numeric_limits<std::uint64_t>::max());
  // The largest hash the sample can still take: its largest when full, otherwise any.
  std::uint64_t bound() const {
    return sample.size() >= kSetupValues ? sample.rbegin()->first : std::numeric_limits<std::uint64_t>::max();
  }
  void merge(const ColumnSummary& other);
  // The sample's values, ascending.
  std::vector<double> sorted_values() const;
  // Every distinct value, when there are at most `cap` of them.
  std::optional<std::vector<double>> few_values(std::uint64_t cap) const;
};

// The distinct tuples of a tp term's columns whose seeded hashes are smallest, at most
// kMaxTpPoints of them: a uniform sample of the distinct points, the same whatever the
// order or chunking of the rows, and every point while there are no more.
struct TupleSample {
  std::map<std::uint64_t, std::vector<double>> points;
  void add(const InputMatrix& chunk, const std::vector<std::uint64_t>& cols);
  void merge(const TupleSample& other);
};

// What the first pass gathers over some rows: each column's summary (those no term reads
// stay empty), each tp term's sample of points (empty for other terms) and the number of
// rows.
struct SetupSummary {
  std::vector<ColumnSummary> columns;
  std::uint64_t rows = 0;
  std::vector<TupleSample> tuples;
};

// What the second pass sums over some rows, per term (in term order), and the
// triangular factor of their parametric columns. Sums of pieces merge in piece order.
struct SetupSums {
  struct Term {
    Vector column_sums;  // spline blocks: each column's sum (none for other kinds)
    double max_row_sum = 0.0;
    bool has_positions = false;  // cc: whether any row was seen, and the range of positions
    double position_lo = 0.0, position_hi = 0.0;
    std::uint64_t by_rows = 0;  // rows whose by-variable multiplier is not zero
  };
  std::vector<Term> terms;
  Eigen::MatrixXd parametric_r;  // no rows when the model has no parametric term
  std::uint64_t rows = 0;

  Status merge(const SetupSums& piece);
};

class ModelSetup {
 public:
  // Checks the terms against d columns as the in-memory design does.
  static Result<ModelSetup> create(std::vector<ModelTermSpec> terms, std::uint64_t d);

  // First pass: every chunk's rows, in any order; a non-finite value in a column a term
  // reads is refused. `first_row` is the chunk's first row, for messages.
  Status add_summary(const InputMatrix& chunk, std::uint64_t first_row);
  // Knots and levels from the summaries; refuses what the in-memory builders refuse.
  Status place();
  // Second pass, after place(), over the same rows.
  Status add_sums(const InputMatrix& chunk, std::uint64_t first_row);

  // The passes in pieces: what a piece of the rows gives, and the merge of pieces' results
  // in piece order (add_summary and add_sums are these for one chunk).
  // With `so_far` (the merge of the pieces before this one), values that its full samples
  // would drop are dropped at once: the merge is the same, and a piece costs what it adds.
  Result<SetupSummary> piece_summary(const InputMatrix& chunk, std::uint64_t first_row,
                                     const SetupSummary* so_far = nullptr) const;
  void merge_summary(const SetupSummary& piece);
  Result<SetupSums> piece_sums(const InputMatrix& chunk, std::uint64_t first_row) const;
  Status merge_sums(const SetupSums& piece);
  std::uint64_t d() const { return d_; }
  const SetupSums& sums() const { return sums_; }
  // The design, its model matrix of no rows: the rows are rebuilt from the predictor.
  Result<ModelDesign> finish();

  const std::vector<ModelTermSpec>& terms() const { return terms_; }
  const std::vector<ColumnSummary>& summaries() const { return summaries_; }
  const std::vector<TupleSample>& tuples() const { return tuples_; }
  std::uint64_t rows() const { return rows_; }

 private:
  struct Placed {
    std::optional<CrBasis> a, b;         // spline bases (b: a tensor's second margin)
    std::optional<CyclicKnots> cyclic;
    std::optional<PsBasis> ps;
    std::optional<TpBasis> tp;
    std::vector<double> levels;          // re and factor
    bool centre = true;                  // false: a varying coefficient, uncentred
  };

  std::vector<ModelTermSpec> terms_;
  std::vector<std::string> names_;
  std::uint64_t d_ = 0;
  std::vector<ColumnSummary> summaries_;
  std::vector<TupleSample> tuples_;
  std::vector<std::uint8_t> wants_values_, wants_levels_;
  std::vector<std::uint64_t> by_cols_;
  std::vector<Placed> placed_;
  SetupSums sums_;
  std::uint64_t rows_ = 0;
  bool placed_done_ = false;
};

// The design of a fast fit of rows in memory, by the set-up rule of rows in chunks (one
// chunk): its model matrix holds x's rows, or none when other rows stand in for them (the
// discretised ones).
Result<ModelDesign> setup_design(const InputMatrix& x, const std::vector<ModelTermSpec>& terms, bool with_rows = true);

}  // namespace vorsk
