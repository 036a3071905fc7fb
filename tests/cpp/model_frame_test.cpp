/*
 * Tests saving and loading fitted models as frames: a 17-byte header, made of the "VORSK" magic, a
 * 4-byte little-endian format version and an 8-byte body length, followed by a compact JSON body.
 * A Poisson fit with an offset and one term of each of seven kinds, and a negbin fit, are fitted
 * once per suite, saved with serialize_model, read back with deserialize_model, and compared field
 * by field, bit for bit, and through their predictions and residuals. Version-1 frames of saved
 * fits must load as models with an unknown family and no training data. Damaged headers and bodies
 * must fail with messages that say what and where.
 */
#include "persist/model_frame.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "fit/additive_driver.hpp"
#include "fit/driver.hpp"
#include "fit/predict.hpp"
#include "persist/saved_fit.hpp"
#include "test_support.hpp"

namespace vorsk {
namespace {

using test_support::kInf;
using test_support::kNaN;

// ---- data and fits

// Columns: 0, 1 smooth inputs; 2 a grouping of 5 levels; 3, 4 a surface; 5 an angle;
// 6 a slope; 7 a factor of 3 levels.
Matrix inputs(Index n, std::uint64_t seed) {
  // A fixed seed, so every call with the same n and seed gives the same inputs.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Matrix x(n, 8);
  for (Index i = 0; i < n; ++i) {
    x(i, 0) = unit(rng);
    x(i, 1) = 3.0 * unit(rng) - 1.0;
    // Group levels 0 to 4, stored as doubles.
    x(i, 2) = static_cast<double>(rng() % 5);
    x(i, 3) = unit(rng);
    x(i, 4) = unit(rng);
    // An angle in [0, 2π).
    x(i, 5) = 6.283185307179586 * unit(rng);
    x(i, 6) = unit(rng) - 0.5;
    x(i, 7) = static_cast<double>(rng() % 3);
  }
  return x;
}

// log μ of the counts, before the offset.
double signal(const Matrix& x, Index i) {
  return 0.5 + 0.6 * std::sin(6.0 * x(i, 0)) + 0.3 * x(i, 1) + 0.1 * (x(i, 2) - 2.0) +
         0.4 * x(i, 3) * x(i, 4) + 0.3 * std::cos(x(i, 5)) + 0.5 * x(i, 6) + 0.2 * x(i, 7);
}

struct Training {
  Matrix x;
  Vector y;
  Vector log_exposure;
};

Training counts(Index n) {
  // The inputs use seed 11 and the counts a separate engine with seed 12.
  Training t{inputs(n, 11), Vector(n), Vector(n)};
  std::mt19937_64 rng(12);
  for (Index i = 0; i < n; ++i) {
    // The exposure cycles through 7 values from 0.5 (i % 7 = 0) to 2.0 (i % 7 = 6).
    t.log_exposure[i] = std::log(0.5 + 1.5 * static_cast<double>(i % 7) / 6.0);
    // The Poisson mean is exposure·exp(signal), so the offset is log exposure.
    std::poisson_distribution<int> draw(std::exp(signal(t.x, i) + t.log_exposure[i]));
    t.y[i] = draw(rng);
  }
  return t;
}

// k is left empty for kinds that take no basis size.
ModelTermSpec term(TermKind kind, std::vector<std::uint64_t> cols, std::vector<std::uint64_t> k = {}) {
  ModelTermSpec t;
  t.kind = kind;
  t.cols = std::move(cols);
  t.k = std::move(k);
  return t;
}

std::vector<ModelTermSpec> every_kind() {
  // One term for each kind in this list; the tensor term takes two columns and two basis sizes.
  return {term(TermKind::Cr, {0}, {5}),       term(TermKind::CrStable, {1}, {5}), term(TermKind::Re, {2}),
          term(TermKind::Te, {3, 4}, {3, 3}), term(TermKind::Cc, {5}, {5}),       term(TermKind::Linear, {6}),
          term(TermKind::Factor, {7})};
}

FittedModel fitted(const Training& t, const std::string& family, std::vector<ModelTermSpec> terms, bool offset) {
  ModelRequest request;
  request.family = family;
  request.terms = std::move(terms);
  if (offset) request.offset = t.log_exposure;
  // A failed fit records a test failure, and value() on it would then be the next error.
  auto fit = fit_model(t.x, t.y, request);
  EXPECT_TRUE(fit.ok()) << fit.error().display();
  FittedModel m = std::move(fit).value();
  // The metadata holds quotes, a two-byte UTF-8 character and an empty key with an empty value, to
  // exercise escaping.
  m.metadata = {{"units", "counts per day"}, {"source", "synthetic \"quoted\" \xC3\xA9"}, {"", ""}};
  return m;
}

// ---- bit-for-bit comparison

bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
// The frame keeps every finite double's bits and stores any NaN as null.
bool same_or_nan(double a, double b) { return same(a, b) || (std::isnan(a) && std::isnan(b)); }

// Checks the shape, then every element's bits in storage order.
template <typename A>
void expect_same_array(const A& a, const A& b) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.cols(), b.cols());
  for (Index i = 0; i < a.size(); ++i)
    EXPECT_TRUE(same(a.data()[i], b.data()[i])) << "element " << i << ": " << a.data()[i] << " vs " << b.data()[i];
}

// The same bitwise check for plain lists of doubles such as levels.
void expect_same_list(const std::vector<double>& a, const std::vector<double>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(same(a[i], b[i])) << i;
}

// One overload per predictor payload type; the std::visit in expect_same picks the overload by the
// alternative held.
void expect_same_payload(const CrPredictor& a, const CrPredictor& b) {
  expect_same_array(a.knots, b.knots);
  expect_same_array(a.centring, b.centring);
}
void expect_same_payload(const CrStablePredictor& a, const CrStablePredictor& b) {
  expect_same_array(a.knots, b.knots);
  expect_same_array(a.centring, b.centring);
  expect_same_array(a.reparam_v, b.reparam_v);
}
void expect_same_payload(const RePredictor& a, const RePredictor& b) { expect_same_list(a.levels, b.levels); }
void expect_same_payload(const TpPredictor& a, const TpPredictor& b) {
  expect_same_array(a.points, b.points);
  expect_same_array(a.uz, b.uz);
  expect_same_array(a.centring, b.centring);
}
void expect_same_payload(const TensorPredictor& a, const TensorPredictor& b) {
  EXPECT_EQ(a.col_a, b.col_a);
  EXPECT_EQ(a.col_b, b.col_b);
  expect_same_array(a.knots_a, b.knots_a);
  expect_same_array(a.knots_b, b.knots_b);
  expect_same_array(a.xp_a, b.xp_a);
  expect_same_array(a.xp_b, b.xp_b);
  expect_same_array(a.centring, b.centring);
}
void expect_same_payload(const CyclicPredictor& a, const CyclicPredictor& b) {
  expect_same_array(a.knots, b.knots);
  EXPECT_TRUE(same(a.start, b.start));
  EXPECT_TRUE(same(a.period, b.period));
  expect_same_array(a.centring, b.centring);
}
// A linear term holds no payload to compare.
void expect_same_payload(const LinearPredictor&, const LinearPredictor&) {}
void expect_same_payload(const FactorPredictor& a, const FactorPredictor& b) { expect_same_list(a.levels, b.levels); }
// The interaction term's payload is a tensor payload, compared the same way.
void expect_same_payload(const TiPredictor& a, const TiPredictor& b) { expect_same_payload(a.tensor, b.tensor); }
void expect_same_payload(const PsPredictor& a, const PsPredictor& b) {
  EXPECT_TRUE(same(a.lo, b.lo));
  EXPECT_TRUE(same(a.hi, b.hi));
  expect_same_array(a.centring, b.centring);
}

// Compares every saved field. Doubles are compared by their bits, except the statistics, where NaN
// is written as null.
void expect_same(const FittedModel& a, const FittedModel& b) {
  expect_same_array(a.fit.beta, b.fit.beta);
  expect_same_array(a.fit.rho, b.fit.rho);
  expect_same_array(a.fit.lambda, b.fit.lambda);
  EXPECT_TRUE(same(a.fit.scale, b.fit.scale));
  EXPECT_TRUE(same(a.fit.edf_total, b.fit.edf_total));
  expect_same_array(a.fit.edf_per_term, b.fit.edf_per_term);
  EXPECT_EQ(a.fit.n, b.fit.n);
  EXPECT_EQ(a.fit.n_iters, b.fit.n_iters);
  EXPECT_EQ(a.fit.converged, b.fit.converged);
  EXPECT_TRUE(same(a.fit.reml_value, b.fit.reml_value));
  expect_same_array(a.fit.vcov, b.fit.vcov);
  EXPECT_EQ(a.fit.link_kind, b.fit.link_kind);
  expect_same_array(a.fit.shape_params, b.fit.shape_params);

  EXPECT_EQ(a.family_id, b.family_id);
  EXPECT_EQ(a.family, b.family);
  EXPECT_EQ(a.predictor.width, b.predictor.width);
  ASSERT_EQ(a.predictor.terms.size(), b.predictor.terms.size());
  for (std::size_t i = 0; i < a.predictor.terms.size(); ++i) {
    const ModelTerm& s = a.predictor.terms[i];
    const ModelTerm& t = b.predictor.terms[i];
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.name, t.name);
    EXPECT_EQ(s.kind, t.kind);
    EXPECT_EQ(s.cols, t.cols);
    EXPECT_EQ(s.range, t.range);
    EXPECT_EQ(s.penalties, t.penalties);
    // Equal alternative indices first, so the std::get inside the visit cannot throw.
    ASSERT_EQ(s.predictor.index(), t.predictor.index());
    std::visit([&](const auto& p) { expect_same_payload(p, std::get<std::decay_t<decltype(p)>>(t.predictor)); },
               s.predictor);
  }
  EXPECT_EQ(a.has_offset, b.has_offset);
  expect_same_array(a.y, b.y);
  expect_same_array(a.prior_weights, b.prior_weights);
  expect_same_array(a.fitted_values, b.fitted_values);
  expect_same_array(a.linear_predictor, b.linear_predictor);

  const ModelStatistics& s = a.statistics;
  const ModelStatistics& t = b.statistics;
  // Statistics may be NaN, so these use same_or_nan.
  for (const auto& [x, y] : {std::pair{s.deviance, t.deviance}, {s.null_deviance, t.null_deviance},
                             {s.deviance_explained, t.deviance_explained}, {s.log_likelihood, t.log_likelihood},
                             {s.aic, t.aic}, {s.pearson_statistic, t.pearson_statistic},
                             {s.residual_df, t.residual_df}})
    EXPECT_TRUE(same_or_nan(x, y)) << x << " vs " << y;
  EXPECT_EQ(s.scale_estimated, t.scale_estimated);
  ASSERT_EQ(s.term_tests.size(), t.term_tests.size());
  for (std::size_t i = 0; i < s.term_tests.size(); ++i) {
    EXPECT_TRUE(same_or_nan(s.term_tests[i].edf, t.term_tests[i].edf));
    EXPECT_TRUE(same_or_nan(s.term_tests[i].ref_df, t.term_tests[i].ref_df));
    EXPECT_TRUE(same_or_nan(s.term_tests[i].statistic, t.term_tests[i].statistic));
    EXPECT_TRUE(same_or_nan(s.term_tests[i].p_value, t.term_tests[i].p_value));
  }
  EXPECT_EQ(a.metadata, b.metadata);
}

// On failure, a default model comes back so the caller can go on after the recorded failure.
FittedModel loaded(const std::string& frame) {
  auto m = deserialize_model(frame);
  EXPECT_TRUE(m.ok()) << m.error().message();
  return m.ok() ? std::move(m).value() : FittedModel{};
}

// An empty string comes back after a recorded failure.
std::string saved(const FittedModel& m) {
  auto frame = serialize_model(m);
  EXPECT_TRUE(frame.ok()) << frame.error().message();
  return frame.ok() ? *frame : std::string();
}

// Every load failure must be InvalidParameter; "(loaded)" marks a frame that should have failed
// but loaded.
std::string load_error(std::string_view frame) {
  const auto m = deserialize_model(frame);
  if (m.ok()) return "(loaded)";
  EXPECT_EQ(m.error().kind(), VorskError::Kind::InvalidParameter);
  return m.error().message();
}

// Builds a header by hand for any body and version, so tests can frame edited or invalid bodies.
std::string frame_of(std::string_view body, std::uint32_t version = 2) {
  std::string out = "VORSK";
  // The version goes out least significant byte first: version 2 gives the bytes 02 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
  const std::uint64_t length = body.size();
  // The body length goes out the same way over 8 bytes: a body of "{}" gives 02 followed by seven
  // zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  return out + std::string(body);
}

// Rows inside and beyond the training range, with levels that were seen.
Matrix new_rows() {
  // Rows 0, 1 and 2 each get one value outside the training inputs: -0.5, 1.5 and 20.
  Matrix x = inputs(9, 99);
  x(0, 0) = -0.5;
  x(1, 3) = 1.5;
  x(2, 5) = 20.0;
  return x;
}

void expect_same_predictions(const FittedModel& a, const FittedModel& b, const Matrix& x) {
  // An offset is passed only to models that were fitted with one.
  const std::optional<Vector> offset =
      a.has_offset ? std::optional<Vector>(Vector::LinSpaced(x.rows(), -1.0, 1.0)) : std::nullopt;
  const NewData data{x, offset};
  // Both the link and the response scale, then 90% intervals on the response scale.
  for (const bool response : {false, true}) {
    const auto p = model_predict(a, data, response, nullptr);
    const auto q = model_predict(b, data, response, nullptr);
    ASSERT_TRUE(p.ok() && q.ok()) << (p.ok() ? q.error().display() : p.error().display());
    expect_same_array(*p, *q);
  }
  const auto p = model_predict_ci(a, data, 0.9, "response", nullptr);
  const auto q = model_predict_ci(b, data, 0.9, "response", nullptr);
  ASSERT_TRUE(p.ok() && q.ok());
  expect_same_array(p->lo, q->lo);
  expect_same_array(p->hi, q->hi);
}

class ModelFrame : public testing::Test {
 protected:
  // Fitted once for the whole suite and read only by the tests; the raw pointers are freed in
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    const Training t = counts(300);
    // The Poisson model has every kind of term and the offset; the negbin model has two terms and
    // none.
    poisson_ = new FittedModel(fitted(t, "poisson", every_kind(), true));
    negbin_ = new FittedModel(
        fitted(t, "negbin", {term(TermKind::Cr, {0}, {6}), term(TermKind::Factor, {7})}, false));
  }
  static void TearDownTestSuite() {
    delete poisson_;
    delete negbin_;
  }
  static const FittedModel* poisson_;
  static const FittedModel* negbin_;
};
const FittedModel* ModelFrame::poisson_ = nullptr;
const FittedModel* ModelFrame::negbin_ = nullptr;

// ---------------------------------------------------------------------------- tests

TEST_F(ModelFrame, EveryTermKindRoundTripsBitForBit) {
  // One term for each entry of every_kind.
  ASSERT_EQ(poisson_->predictor.terms.size(), 7u);
  // A copy whose non-finite values are written as null and read back as NaN.
  FittedModel non_finite = *negbin_;  // NaN and the infinities are written as null
  non_finite.fit.scale = kInf;
  non_finite.statistics.aic = -kInf;
  non_finite.statistics.term_tests[0].p_value = kNaN;
  non_finite.y[0] = kNaN;

  for (const FittedModel* m : {poisson_, negbin_, static_cast<const FittedModel*>(&non_finite)}) {
    SCOPED_TRACE(m->family);
    const std::string frame = saved(*m);
    const FittedModel back = loaded(frame);
    // Infinities come back as NaN, so the model cannot match bit for bit; instead it must save to
    // the same frame again.
    if (m == &non_finite) {
      EXPECT_TRUE(std::isnan(back.fit.scale));
      EXPECT_TRUE(std::isnan(back.statistics.aic));
      EXPECT_TRUE(std::isnan(back.statistics.term_tests[0].p_value));
      EXPECT_TRUE(std::isnan(back.y[0]));
      EXPECT_EQ(saved(back), frame);
      continue;
    }
    // For finite models: same fields, the same frame when saved again, and the same predictions
    // and residuals.
    expect_same(*m, back);
    EXPECT_EQ(saved(back), frame);
    expect_same_predictions(*m, back, new_rows());
    const auto r = model_residuals(back, "deviance");
    const auto s = model_residuals(*m, "deviance");
    ASSERT_TRUE(r.ok() && s.ok());
    expect_same_array(*r, *s);
  }
}

TEST_F(ModelFrame, BodyLayout) {
  const std::string frame = saved(*poisson_);
  ASSERT_GT(frame.size(), kFrameHeaderSize);
  // The magic and version 2 in little-endian order; the length is given because the string holds
  // NUL bytes.
  EXPECT_EQ(frame.substr(0, 9), std::string("VORSK\x02\x00\x00\x00", 9));
  std::uint64_t length = 0;
  // Reads bytes 9 to 16 as a little-endian length, from the most significant byte down.
  for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(frame[9 + i]);
  EXPECT_EQ(length, frame.size() - kFrameHeaderSize);

  const std::string body = frame.substr(kFrameHeaderSize);
  // The first blank in the body is the one inside the metadata value "counts per day", so nothing
  // outside strings is spaced out.
  EXPECT_EQ(body.find_first_of(" \n"), body.find(" per day"));  // compact: blanks only inside strings
  // ordered_json keeps keys in the order written, so the key order can be checked.
  const auto j = nlohmann::ordered_json::parse(body);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fit", "family", "predictor", "has_offset", "y", "prior_weights",
                                            "fitted_values", "linear_predictor", "statistics", "metadata"}));
  // The predictor sits at the top level, not inside fit.
  EXPECT_FALSE(j["fit"].contains("predictor"));
  EXPECT_EQ(j["fit"]["link_kind"], "Log");
  EXPECT_EQ(j["family"], "poisson");
  EXPECT_EQ(j["predictor"]["width"], poisson_->fit.beta.size());
  std::vector<std::string> kinds;
  for (const auto& t : j["predictor"]["terms"]) {
    kinds.push_back(t["kind"].get<std::string>() + "/" + t["predictor"]["kind"].get<std::string>());
    std::vector<std::string> term_keys;
    for (const auto& item : t.items()) term_keys.push_back(item.key());
    EXPECT_EQ(term_keys, (std::vector<std::string>{"name", "kind", "cols", "range", "penalties", "predictor"}));
  }
  // Each pair is the term kind and its predictor's kind: a te term holds a tensor predictor and a
  // cc term a cyclic one.
  EXPECT_EQ(kinds, (std::vector<std::string>{"cr/cr", "cr_stable/cr_stable", "re/re", "te/tensor", "cc/cyclic",
                                             "linear/linear", "factor/factor"}));
  EXPECT_EQ(j["predictor"]["terms"][3]["cols"], nlohmann::ordered_json::parse("[3,4]"));
  // The tensor term's two penalties are smoothing parameters 3 and 4, after the single penalties
  // of terms 0 to 2.
  EXPECT_EQ(j["predictor"]["terms"][3]["penalties"], nlohmann::ordered_json::parse("[3,4]"));
  // Factor levels are written as doubles.
  EXPECT_EQ(j["predictor"]["terms"][6]["predictor"]["levels"], nlohmann::ordered_json::parse("[0.0,1.0,2.0]"));
  // A linear term's predictor holds only its kind field.
  EXPECT_EQ(j["predictor"]["terms"][5]["predictor"].size(), 1u);  // a slope needs nothing but its column
  EXPECT_EQ(j["has_offset"], true);
  // Vectors are objects with a dim list; y has the 300 training rows.
  EXPECT_EQ(j["y"]["dim"], nlohmann::ordered_json::parse("[300]"));
  EXPECT_EQ(j["statistics"]["term_tests"].size(), 7u);
  EXPECT_EQ(j["metadata"].dump(), R"({"units":"counts per day","source":"synthetic \"quoted\" é","":""})");
}

// Frames of fit and fit_additive load as models of the same terms and predict as the
// fits do.
TEST(ModelFrameVersion1, SavedFitsLoadAsModels) {
  const Training t = counts(200);
  // log1p of the counts serves as the response for the Gaussian fits.
  const Vector y = t.y.array().log1p().matrix();
  const Matrix x0 = t.x.col(0);
  const Matrix groups = t.x.col(2);
  // Options that select the stable basis with 6 columns, and options for a grouping term.
  FitOptions cr_stable;
  cr_stable.design = "cr_stable";
  cr_stable.k = 6;
  FitOptions re;
  re.design = "re";

  struct Case {
    std::string name;
    Result<FittedGam> fit;
    Matrix x_new;
    std::vector<std::string> terms;  // name/kind/cols/range/penalties
  };
  const Matrix x_new = new_rows();
  std::vector<Case> cases;
  // Each case lists its terms as "name kind cols [range) penalties". Ranges start at 1, so
  // coefficient 0 belongs to no term; the cr term here spans coefficients 1 to 9.
  cases.push_back({"cr", fit_single("gaussian", x0, y, std::nullopt, FitOptions{}), x_new.col(0),
                   {"s(x0) cr [0] [1,10) [0]"}});
  cases.push_back({"cr_stable", fit_single("poisson", x0, t.y, std::nullopt, cr_stable), x_new.col(0),
                   {"s_stable(x0) cr_stable [0] [1,6) [0]"}});
  // Single fits name their input x0 even when it is column 2 of the training inputs; 5 levels give
  // coefficients [1, 6).
  cases.push_back({"re", fit_single("gamma", groups, Vector(y.array() + 0.5), std::nullopt, re), x_new.col(2),
                   {"re(x0) re [0] [1,6) [0]"}});
  // The cubic term with k = 5 takes [1, 5), the grouping term [5, 10), and the 3×3 tensor term
  // [10, 18) with two penalties.
  cases.push_back({"additive",
                   fit_additive_core("gaussian", t.x, y, std::nullopt,
                                     {CrTermSpec{1, 5}, ReTermSpec{2}, TensorTermSpec{3, 4, 3, 3}}),
                   x_new,
                   {"s(x1) cr [1] [1,5) [0]", "re(x2) re [2] [5,10) [1]", "te(x3,x4) te [3,4] [10,18) [2,3]"}});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.fit.ok()) << c.fit.error().display();
    const FittedGam& fit = *c.fit;
    const auto frame = serialize_fit(fit);
    ASSERT_TRUE(frame.ok());
    const FittedModel m = loaded(*frame);

    // A version-1 frame names no family, so the model's family is "unknown" and it has no training
    // vectors, statistics or metadata.
    EXPECT_EQ(m.family, "unknown");
    EXPECT_EQ(m.fit.link_kind, fit.link_kind);
    expect_same_array(m.fit.beta, fit.beta);
    expect_same_array(m.fit.vcov, fit.vcov);
    std::vector<std::string> terms;
    for (const ModelTerm& term : m.predictor.terms) {
      const auto list = [](const std::vector<std::uint64_t>& v) {
        std::string s = "[";
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (i > 0) s += ",";
          s += std::to_string(v[i]);
        }
        return s + "]";
      };
      terms.push_back(term.name + " " + std::string(term_kind_name(term.kind)) + " " + list(term.cols) + " [" +
                      std::to_string(term.range.first) + "," + std::to_string(term.range.second) + ") " +
                      list(term.penalties));
    }
    EXPECT_EQ(terms, c.terms);
    EXPECT_FALSE(m.has_offset);
    EXPECT_EQ(m.y.size(), 0);
    EXPECT_EQ(m.fitted_values.size(), 0);
    EXPECT_TRUE(std::isnan(m.statistics.deviance) && std::isnan(m.statistics.aic) &&
                std::isnan(m.statistics.residual_df));
    EXPECT_TRUE(m.statistics.term_tests.empty());
    EXPECT_TRUE(m.metadata.empty());
    // Residuals need the family, so they fail with a message that says the family is unknown.
    const auto residuals = model_residuals(m, "response");
    ASSERT_FALSE(residuals.ok());
    EXPECT_NE(residuals.error().message().find("family is unknown"), std::string::npos);

    // Predictions from the loaded model have the bits of the FittedGam's own predict functions.
    for (const bool response : {false, true}) {
      const auto want = response ? predict_response(fit, c.x_new) : predict(fit, c.x_new);
      const auto got = model_predict(m, NewData{c.x_new, std::nullopt}, response, nullptr);
      ASSERT_TRUE(want.ok() && got.ok()) << (got.ok() ? want.error().display() : got.error().display());
      expect_same_array(*got, *want);
    }
    const auto want = predict_ci(fit, c.x_new, 0.95, "response");
    const auto got = model_predict_ci(m, NewData{c.x_new, std::nullopt}, 0.95, "response", nullptr);
    ASSERT_TRUE(want.ok() && got.ok());
    expect_same_array(got->lo, want->lo);
    expect_same_array(got->hi, want->hi);

    // Saved again it is a model frame, which loads to the same model.
    const std::string again = saved(m);
    // Byte 5 is the low byte of the version, so saving the model writes a version-2 frame.
    EXPECT_EQ(again[5], '\x02');
    expect_same(m, loaded(again));
    EXPECT_EQ(saved(loaded(again)), again);
  }
}

TEST(ModelFrameVersion1, FramesThatAreNoModelAreRefused) {
  // A fit with five coefficients and one smoothing parameter, shared by every case below.
  FittedGam fit;
  fit.beta = Vector::Zero(5);
  fit.lambda = Vector::Ones(1);
  AdditivePredictor nested;
  // The second term is itself additive.
  nested.term_predictors = {Predictor{CrPredictor{}}, Predictor{AdditivePredictor{}}};
  nested.cols_used = {{0}, {}};
  nested.term_col_ranges = {{1, 3}, {3, 5}};
  // One column list fewer than the two terms.
  AdditivePredictor short_lists = nested;
  short_lists.cols_used.pop_back();
  // A term whose coefficients [1, 9) run past the five of the fit.
  AdditivePredictor beyond;
  beyond.term_predictors = {Predictor{RePredictor{{1.0, 2.0}}}};
  beyond.cols_used = {{0}};
  beyond.term_col_ranges = {{1, 9}};
  // Each predictor is serialised without complaint; only the model loader refuses it, with the
  // text after the common prefix.
  const std::vector<std::pair<Predictor, std::string>> cases = {
      {Predictor{std::move(nested)}, "additive term 1 is itself additive"},
      {Predictor{std::move(short_lists)},
       "an additive predictor of 2 terms with 1 column lists and 2 coefficient ranges"},
      {Predictor{std::move(beyond)}, "term `re(x0)` (terms[0]) has coefficients [1, 9) outside [1, 5)"},
      {Predictor{TensorPredictor{}},
       "term `te(x0,x0)` (terms[0]) has penalty 1 but the fit has 1 smoothing parameters"},
  };
  for (const auto& [predictor, what] : cases) {
    fit.predictor = predictor;
    const auto frame = serialize_fit(fit);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(load_error(*frame), "FittedModel::deserialize: a version-1 frame that is not a model: " + what);
  }
}

TEST_F(ModelFrame, HeaderAndVersionErrors) {
  // The negbin frame, saved once and then cut or altered below.
  const std::string good = saved(*negbin_);
  // Cutting 10 bytes leaves size − 27 body bytes against the size − 17 that the header announces.
  std::string truncated = good.substr(0, good.size() - 10);
  std::string bad_magic = good;
  // The second magic byte is changed.
  bad_magic[1] = 'X';
  // 12 bytes are fewer than the 17 of the header, and versions 0 and 3 are both outside the two
  // the loader reads.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good.substr(0, 12), "FittedModel::deserialize: buffer too short (12 < 17 header bytes)"},
      {bad_magic, "FittedModel::deserialize: bad magic; expected [86, 79, 82, 83, 75], got [86, 88, 82, 83, 75]"},
      {frame_of("{}", 3), "FittedModel::deserialize: unsupported format_version=3 (this build reads 1 and 2)"},
      {frame_of("{}", 0), "FittedModel::deserialize: unsupported format_version=0 (this build reads 1 and 2)"},
      {truncated, "FittedModel::deserialize: truncated body (have " + std::to_string(good.size() - 27) +
                      " bytes, header says " + std::to_string(good.size() - 17) +
                      " payload bytes follow the 17-byte header)"},
      {frame_of("{\"beta\":1}", 1),
       "FittedModel::deserialize: version-1 frame: JSON decode failed at byte 9: invalid type: integer `1`, "
       "expected an array object at line 1 column 9"},
  };
  for (const auto& [frame, message] : cases) EXPECT_EQ(load_error(frame), message);

  // The saved-fit reader keeps refusing every version but its own.
  const auto as_fit = deserialize_fit(good);
  // deserialize_fit reads only version 1, so a version-2 model frame is refused.
  ASSERT_FALSE(as_fit.ok());
  EXPECT_EQ(as_fit.error().message(),
            "FittedGam::deserialize: unsupported format_version=2 (this build expects 1). Re-serialize with a "
            "matching vorsk release, or roll a migration.");

  // Bytes after the frame are not read.
  expect_same(*negbin_, loaded(good + "trailing {"));
}

// Edits of a real body: each error names what is wrong, and where.
TEST_F(ModelFrame, BodyErrorsSayWhatAndWhere) {
  // The negbin body without its header, edited below and re-framed with frame_of.
  const std::string body = saved(*negbin_).substr(kFrameHeaderSize);
  // Replaces the first occurrence only; the EXPECT_NE fails the test if the text to replace is no
  // longer in the body.
  const auto edit = [&](std::string_view from, std::string_view to) {
    std::string text = body;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    std::string body;
    std::string what;  // after "JSON decode failed at byte N: ", or after "inconsistent model: "
  };
  // Where a value is displaced, it is kept under a dummy key "_" so that the JSON stays well
  // formed and only the intended fault remains. The first "kind":"cr" is the term's kind; the one
  // followed by "knots" belongs to its predictor.
  const std::vector<Case> cases = {
      {edit(R"("has_offset":false)", R"("has_offset":"no")"), R"(invalid type: string "no", expected a boolean)"},
      {edit(R"("family":"negbin")", R"("family":"binomial2")"), "unknown family `binomial2`, expected `unknown` or"},
      {edit(R"("kind":"cr",)", R"("kind":"cx",)"), "unknown variant `cx`, expected one of `cr`, `cr_stable`"},
      {edit(R"("kind":"cr",)", R"("kind":"re",)"), "a `re` term holds a `cr` predictor"},
      {edit(R"({"kind":"cr","knots")", R"({"knots")"), "missing field `kind`"},
      {edit(R"("metadata":{)", R"("metadata":{"units":"twice",)"), "duplicate metadata key `units`"},
      {edit(R"("metadata":{"units":"counts per day")", R"("metadata":{"units":7)"),
       "invalid type: integer `7`, expected a string"},
      {edit(R"("statistics":{)", R"("statistics":{"aic":1.0,)"), "duplicate field `aic`"},
      {edit(R"(,"metadata")", R"(,"metadata_":{},"ignored")"), "missing field `metadata`"},
      {edit(R"("deviance":)", R"("deviance":true,"_":)"), "invalid type: boolean `true`, expected f64"},
      // Relations between fields.
      {edit(R"("cols":[0])", R"("cols":[0,1])"), "term `s(x0)` (terms[0]) lists 2 column(s)"},
      {edit(R"("penalties":[0])", R"("penalties":[7])"), "term `s(x0)` (terms[0]) has penalty 7 but the fit has 1"},
      {edit(R"("range":[1,6])", R"("range":[0,6])"), "term `s(x0)` (terms[0]) has coefficients [0, 6) outside"},
      {edit(R"("width":)", R"("width":1000,"_":)"), "the predictor is 1000 columns wide but the fit has"},
      {edit(R"("term_tests":[{)", R"("term_tests":[{},{)"), "missing field `edf`"},
      {edit(R"("term_tests":[)", R"("term_tests":[{"edf":0,"ref_df":0,"statistic":0,"p_value":0},)"),
       "3 term tests for 2 terms"},
      {edit(R"("y":{"v":1,"dim":[300])", R"("y":{"v":1,"dim":[0],"data":[]},"_":{"dim":[300])"),
       "the training vectors differ in length: y 0, prior_weights 300"},
      {edit(R"("shape_params":{"v":1,"dim":[1])", R"("shape_params":{"v":1,"dim":[0],"data":[]},"_":{"dim":[1])"),
       "the negbin family has 1 shape parameters; got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each edited body gets a valid version-2 header, so only the body can fail.
    const std::string message = load_error(frame_of(c.body));
    EXPECT_NE(message.find(c.what), std::string::npos) << message;
    // Type and syntax errors carry a position; faults in the relations between fields are reported
    // as an inconsistent model.
    EXPECT_TRUE(message.starts_with("FittedModel::deserialize: JSON decode failed at byte ") ||
                message.starts_with("FittedModel::deserialize: inconsistent model: "))
        << message;
  }

  // The position is the byte offset in the body, with its line and column.
  const std::string pretty = "{\n  \"fit\": 5\n}";
  EXPECT_EQ(load_error(frame_of(pretty)),
            "FittedModel::deserialize: JSON decode failed at byte 12: invalid type: integer `5`, expected struct "
            "FittedGam at line 2 column 10");
  EXPECT_EQ(load_error(frame_of("[]")),
            "FittedModel::deserialize: JSON decode failed at byte 0: invalid type: sequence, expected struct "
            "FittedModel at line 1 column 0");
  // Nested arrays 100 deep; byte 76 is the 65th opening bracket after the 12-byte prefix.
  const std::string deep = "{\"metadata\":" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(load_error(frame_of(deep)),
            "FittedModel::deserialize: JSON decode failed at byte 76: recursion limit exceeded at line 1 column 76");
}

// Random damage to a real body never crashes; whatever still loads saves to a frame that
// loads to the same bytes, and predicts or fails cleanly.
TEST_F(ModelFrame, DamagedFramesFailCleanly) {
  const std::string body = saved(*poisson_).substr(kFrameHeaderSize);
  std::mt19937_64 rng(5);
  // JSON punctuation, digits, pieces of keywords and field names, and a few bytes that are not
  // valid UTF-8 on their own.
  const std::string alphabet = "{}[]:,\"\\ 0123456789.-+eE nulltruefalse kind v dim data range cols \x01\x80\xC3\xFF";
  const Matrix x = new_rows();
  const std::optional<Vector> offset = Vector::Zero(x.rows());
  int loads = 0;
  for (int trial = 0; trial < 1500; ++trial) {
    std::string damaged = body;
    // One to three edits per trial, each a replacement, an erasure of up to 8 bytes or an
    // insertion.
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % damaged.size();
      switch (rng() % 3) {
        case 0: damaged[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: damaged.erase(at, 1 + rng() % 8); break;
        default: damaged.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
      // Keeps the body non-empty, so the next rng() % damaged.size() never divides by zero.
      if (damaged.empty()) damaged.push_back('{');
    }
    const auto m = deserialize_model(frame_of(damaged));
    if (!m.ok()) {
      // Every failure carries the loader's prefix.
      EXPECT_TRUE(m.error().message().starts_with("FittedModel::deserialize: ")) << m.error().message();
      continue;
    }
    ++loads;
    // Whatever loads must save and reload to the same bytes. The predictions and residuals only
    // have to return, whether or not they succeed.
    const std::string again = saved(*m);
    EXPECT_EQ(saved(loaded(again)), again);
    (void)model_predict_ci(*m, NewData{x, m->has_offset ? offset : std::nullopt}, 0.9, "link", nullptr);
    (void)model_residuals(*m, "pearson");
  }
  // At least one damaged body loads, so the path of loading success is exercised too.
  EXPECT_GT(loads, 0);
}

}  // namespace
}  // namespace vorsk
