#pragma once
// The fast fit of rows held in pieces: chunks read in turn by this process, or the
// partitions of a cluster's workers. Every pass is a job that each piece runs on its own
// rows; the pieces' results merge in piece order, so the fit does not depend on which
// process ran which piece, only on how the rows are cut. A piece rebuilds the design from
// the plan (the terms, then the merged summaries and sums of the set-up passes) by the
// same rule as the client, so every process holds the same basis. Plans, jobs and results
// travel as bytes between builds of the same format.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "design/setup.hpp"
#include "family/names.hpp"
#include "fit/chunked.hpp"
#include "fit/model.hpp"
#include "outer/performance.hpp"

namespace vorsk {

enum class PieceKind : std::uint8_t { Summary, SetupSums, Pass, Statistics, LogLikelihood, NullStep };

// What a piece is asked to compute.
struct PieceJob {
  PieceKind kind = PieceKind::Summary;
  std::optional<Vector> beta;  // Pass (none: the family's start), Statistics, LogLikelihood
  // Shape families: the shape of the pass's family (and of its stencil) and of the one
  // that judges the step.
  Vector shape, accept_shape;
  bool all_zero_weights = false;  // every prior weight of the data is zero
  double mean = std::numeric_limits<double>::quiet_NaN();   // Statistics: the weighted mean of y
  double scale = std::numeric_limits<double>::quiet_NaN();  // the log density's scale
  double intercept = 0.0;  // NullStep: the intercept-only model's coefficient
};

// What the first pass learns of the rows besides the set-up.
struct RowTotals {
  std::uint64_t rows = 0;
  bool weighted = false, has_offset = false, seen = false;
  double weight = 0.0, weighted_y = 0.0, weighted_offset = 0.0;
};

// Sums at the fitted coefficients (Statistics, LogLikelihood) or at an intercept (NullStep).
struct StatisticSums {
  double pearson = 0.0, pearson_floor = 0.0, deviance = 0.0, null_at_mean = 0.0, log_likelihood = 0.0;
  double score = 0.0, information = 0.0;
};

// A piece's result, or the merge of several; only the fields of its kind are read.
struct PiecePartial {
  PieceKind kind = PieceKind::Summary;
  RowTotals totals;       // Summary
  SetupSummary summary;   // Summary: one entry per column of the rows
  SetupSums sums;         // SetupSums
  PassSums pass;          // Pass
  StatisticSums statistics;

  // Adds the next piece's result (pieces in order).
  Status merge(const PiecePartial& piece);
};

// What every piece needs to run the jobs of one fit.
class PiecePlan {
 public:
  static Result<PiecePlan> create(FamilyId family, std::vector<ModelTermSpec> terms, std::uint64_t discrete_values);
  // After the first pass: knots and levels from the merged summaries.
  Status take_summary(const SetupSummary& merged);
  // After the second: the design.
  Status take_sums(const SetupSums& merged);

  // The job on one piece of rows; errors count rows within the piece. `so_far`, the merge
  // of the pieces before it where the runner holds it, lets the first pass skip what the
  // merge would drop (the result merges to the same).
  Result<PiecePartial> run(const PieceJob& job, const ChunkRows& rows, const PiecePartial* so_far = nullptr) const;

  // Bumped whenever the plan changes, so that a runner sends it again.
  std::uint64_t stage() const { return stage_; }
  const ModelSetup& setup() const { return *setup_; }
  const ModelDesign& design() const { return *design_; }
  FamilyId family() const { return family_; }

  std::string to_bytes() const;
  static Result<PiecePlan> from_bytes(std::string_view bytes);

 private:
  FamilyId family_ = FamilyId::Gaussian;
  std::vector<ModelTermSpec> terms_;
  std::uint64_t discrete_values_ = 0;
  std::optional<ModelSetup> setup_;
  std::optional<ModelDesign> design_;
  std::uint64_t stage_ = 0;
};

std::string to_bytes(const PieceJob& job);
Result<PieceJob> piece_job_from_bytes(std::string_view bytes);
std::string to_bytes(const PiecePartial& partial);
Result<PiecePartial> piece_partial_from_bytes(std::string_view bytes);

// Where the pieces are: runs a job on every piece and merges their results in piece order.
class PieceRunner {
 public:
  virtual ~PieceRunner() = default;
  virtual Result<PiecePartial> run(const PiecePlan& plan, const PieceJob& job) = 0;
};

// The pieces are the chunks of a source, read in this process; errors name the chunk.
class ChunkPieces final : public PieceRunner {
 public:
  explicit ChunkPieces(ChunkSource& source) : source_(source) {}
  Result<PiecePartial> run(const PiecePlan& plan, const PieceJob& job) override;

 private:
  ChunkSource& source_;
};

// What fit_model_in_pieces checks of the request before it reads any row: the family, its
// options, the method and n_jobs.
Status check_pieces_request(const ModelRequest& request);

// The fast fit of the general model from its pieces (ModelRequest's weights and offset
// unused: each piece carries its own, every piece or none).
Result<FittedModel> fit_model_in_pieces(PieceRunner& runner, const ModelRequest& request);

}  // namespace vorsk
