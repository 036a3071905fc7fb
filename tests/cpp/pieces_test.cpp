// Pieces of rows: a plan sent as bytes runs every job as the plan it came from, the
// results merged in piece order are the fit of chunks read in turn, and bytes that are
// not a plan, a job or a result are refused without a crash.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fit/pieces.hpp"

namespace vorsk {
namespace {

struct Rows {
  Matrix x;
  Vector y, w, o;
};

Rows rows(Index n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Rows r{Matrix(n, 4), Vector(n), Vector(n), Vector(n)};
  for (Index i = 0; i < n; ++i) {
    r.x(i, 0) = u(rng);
    r.x(i, 1) = u(rng);
    r.x(i, 2) = std::floor(4.0 * u(rng));
    r.x(i, 3) = 24.0 * u(rng);
    const double eta = std::sin(6.0 * r.x(i, 0)) + 0.5 * r.x(i, 1) + 0.2 * r.x(i, 2);
    r.y[i] = std::poisson_distribution<int>(std::exp(eta))(rng);
    r.w[i] = 0.5 + u(rng);
    r.o[i] = 0.1 * u(rng);
  }
  return r;
}

std::vector<ModelTermSpec> terms() {
  return {term_spec(TermKind::Cr, {0}, {8}), term_spec(TermKind::Te, {0, 1}, {4, 4}),
          term_spec(TermKind::Factor, {2}, {}), term_spec(TermKind::Cc, {3}, {6})};
}

// The rows cut at `bounds`, each piece run with `plan` and merged in order.
Result<PiecePartial> over_pieces(const PiecePlan& plan, const PieceJob& job, const Rows& r,
                                 const std::vector<Index>& bounds) {
  PiecePartial merged;
  for (std::size_t c = 0; c + 1 < bounds.size(); ++c) {
    const Index a = bounds[c], n = bounds[c + 1] - bounds[c];
    const Matrix x = r.x.middleRows(a, n);
    const Vector y = r.y.segment(a, n);
    const std::optional<Vector> w = Vector(r.w.segment(a, n)), o = Vector(r.o.segment(a, n));
    VORSK_ASSIGN_OR_RETURN(PiecePartial piece, plan.run(job, ChunkRows{x, y, w, o}));
    if (c == 0) merged = std::move(piece);
    else VORSK_RETURN_IF_ERROR(merged.merge(piece));
  }
  return merged;
}

PiecePlan set_up(const Rows& r, const std::vector<Index>& bounds) {
  PiecePlan plan = *PiecePlan::create(FamilyId::Poisson, terms(), 0);
  const Result<PiecePartial> first = over_pieces(plan, PieceJob{}, r, bounds);
  EXPECT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(plan.take_summary(first->summary).ok());
  PieceJob sums;
  sums.kind = PieceKind::SetupSums;
  const Result<PiecePartial> second = over_pieces(plan, sums, r, bounds);
  EXPECT_TRUE(second.ok()) << second.error().message();
  EXPECT_TRUE(plan.take_sums(second->sums).ok());
  return plan;
}

TEST(Pieces, APlanSentAsBytesRunsEveryJobAsItsOrigin) {
  const Rows r = rows(3000, 1);
  const std::vector<Index> bounds = {0, 700, 1900, 3000};
  const PiecePlan plan = set_up(r, bounds);
  const Result<PiecePlan> copy = PiecePlan::from_bytes(plan.to_bytes());
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  EXPECT_EQ(copy->to_bytes(), plan.to_bytes());

  PieceJob pass;
  pass.kind = PieceKind::Pass;
  pass.beta = Vector::LinSpaced(plan.design().design.model_matrix.cols(), -0.1, 0.1);
  const Result<PieceJob> job = piece_job_from_bytes(to_bytes(pass));
  ASSERT_TRUE(job.ok());
  const Result<PiecePartial> here = over_pieces(plan, pass, r, bounds);
  const Result<PiecePartial> there = over_pieces(*copy, *job, r, bounds);
  ASSERT_TRUE(here.ok() && there.ok());
  EXPECT_EQ(to_bytes(*here), to_bytes(*there));
  const Result<PiecePartial> back = piece_partial_from_bytes(to_bytes(*here));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(to_bytes(*back), to_bytes(*here));
  // The merged sums are the sums of all rows at once, to rounding.
  const Result<PiecePartial> whole = over_pieces(plan, pass, r, {0, 3000});
  ASSERT_TRUE(whole.ok());
  EXPECT_LT((whole->pass.sums.gram - here->pass.sums.gram).cwiseAbs().maxCoeff(),
            1e-11 * whole->pass.sums.gram.cwiseAbs().maxCoeff());
}

TEST(Pieces, BytesThatAreNotAPlanAJobOrAResultAreRefused) {
  const Rows r = rows(500, 2);
  const PiecePlan plan = set_up(r, {0, 500});
  const std::string bytes = plan.to_bytes();
  std::mt19937_64 rng(3);
  std::vector<std::string> bad = {"", "not cbor", bytes.substr(0, bytes.size() / 2), to_bytes(PieceJob{})};
  for (int i = 0; i < 50; ++i) {  // single bytes flipped
    std::string b = bytes;
    b[rng() % b.size()] ^= static_cast<char>(1 + rng() % 255);
    bad.push_back(b);
  }
  for (const std::string& b : bad) {
    const Result<PiecePlan> p = PiecePlan::from_bytes(b);  // refused or read, never a crash
    if (!p.ok()) {
      EXPECT_FALSE(p.error().message().empty());
    }
  }
  const Result<PiecePlan> other = PiecePlan::from_bytes(to_bytes(PieceJob{}));
  ASSERT_FALSE(other.ok());
  EXPECT_FALSE(piece_job_from_bytes("garbage").ok());
  EXPECT_FALSE(piece_partial_from_bytes(bytes.substr(0, 10)).ok());

  // A job whose coefficients do not fit the plan is an error, not a read out of bounds.
  PieceJob pass;
  pass.kind = PieceKind::Pass;
  pass.beta = Vector::Zero(3);
  const Vector y = r.y;
  EXPECT_FALSE(plan.run(pass, ChunkRows{r.x, y, std::nullopt, std::nullopt}).ok());
}

TEST(Pieces, RowsOfAnotherKindInALaterPieceAreNamedAtTheMerge) {
  const Rows r = rows(600, 4);
  const PiecePlan plan = *PiecePlan::create(FamilyId::Poisson, terms(), 0);
  const Vector y = r.y;
  const std::optional<Vector> w = r.w;
  const Result<PiecePartial> weighted = plan.run(PieceJob{}, ChunkRows{r.x, y, w, std::nullopt});
  const Result<PiecePartial> unweighted = plan.run(PieceJob{}, ChunkRows{r.x, y, std::nullopt, std::nullopt});
  ASSERT_TRUE(weighted.ok() && unweighted.ok());
  PiecePartial merged = *weighted;
  const Status s = merged.merge(*unweighted);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("every chunk must carry weights"), std::string::npos);
}

}  // namespace
}  // namespace vorsk
