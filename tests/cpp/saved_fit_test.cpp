/*
 * Tests the saved-fit frame, which is a 17-byte header followed by a JSON body: the magic text, a
 * 32-bit version and a 64-bit body length, both written little-endian by frame_of. Hand-built
 * records for each predictor variant, including an additive predictor nested inside another, are
 * saved, loaded and compared bit for bit, then saved again to check the bytes repeat. Other tests
 * edit the golden body as text and feed it back through frame_of. They check how numbers are
 * written and read, null loading as NaN, the order of the header checks, bytes past the frame, key
 * order and unknown keys, error messages with their byte positions, the nesting limit, and random
 * damage.
 */
#include "persist/saved_fit.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "test_support.hpp"

namespace vorsk {
namespace {

using test_support::kInf;
using test_support::kNaN;
using test_support::vec;

// ---- records built by hand, one per predictor variant

// Values with long expansions and mixed signs, distinct per `salt`.
Matrix awkward(Index rows, Index cols, double salt) {
  // Dividing sin by 3 keeps every value in [−1/3, 1/3] with a full-length decimal expansion, and
  // salt shifts the phase so that different fields hold different numbers.
  Matrix m(rows, cols);
  for (Index i = 0; i < rows; ++i)
    for (Index j = 0; j < cols; ++j)
      m(i, j) = std::sin(salt + 1.7 * static_cast<double>(i) - 0.3 * static_cast<double>(j)) / 3.0;
  return m;
}

Vector knots(Index k, double low) {
  Vector v(k);
  // The sqrt of an increasing argument keeps the knots strictly increasing, each set shifted by
  // `low`.
  for (Index i = 0; i < k; ++i) v[i] = low + std::sqrt(static_cast<double>(i) + 0.1);
  return v;
}

Matrix identity(Index n) { return Matrix::Identity(n, n); }

// The centring matrix is k × (k − 1), one column fewer than the knots.
CrPredictor cr(Index k) { return {knots(k, -0.25), awkward(k, k - 1, 1.0)}; }
CrStablePredictor cr_stable(Index k) { return {knots(k, 2.0), awkward(k, k - 1, 2.0), awkward(k - 1, k - 1, 3.0)}; }
// Negative zero, the smallest subnormal, 1/3 and 1e300 check that levels come back with their
// exact bits.
RePredictor re() { return {{-3.5, -0.0, 5e-324, 1.0 / 3.0, 2.0, 1e300}}; }
TensorPredictor tensor(std::uint64_t col_a, std::uint64_t col_b) {
  // The margins have 4 and 3 knots with identity matrices, which gives a 12-column product, and
  // the centring is 12 × 11.
  return {col_a, col_b, MarginBasis::Cr, MarginBasis::Cr, knots(4, 0.0), knots(3, 10.0), identity(4), identity(3),
          awkward(12, 11, 4.0)};
}

FittedGam record(Predictor predictor, Index p, Index penalties) {
  FittedGam m;
  m.beta = awkward(p, 1, 5.0).col(0);
  // The guard makes sure beta has four elements before they are overwritten with signed zero, the
  // smallest subnormal, another subnormal and a huge value.
  if (p > 3) {
    m.beta[0] = -0.0;
    m.beta[1] = 5e-324;
    m.beta[2] = -1e-310;  // subnormal
    m.beta[3] = 1e300;
  }
  // Scaling by 10 spreads rho over about ±3.3, so exp makes lambda span several orders of
  // magnitude.
  m.rho = awkward(penalties, 1, 6.0).col(0) * 10.0;
  m.lambda = m.rho.array().exp();
  m.scale = 1.2345678901234567;
  m.edf_total = 7.0;
  m.edf_per_term = awkward(penalties, 1, 7.0).col(0).cwiseAbs();
  // This is the largest uint64_t. It cannot be held exactly by a double, so it comes back equal
  // only if n never passes through one.
  m.n = 18446744073709551615ull;
  m.n_iters = 12;
  m.converged = true;
  m.reml_value = -123.456e-7;
  m.predictor = std::move(predictor);
  m.vcov = awkward(p, p, 8.0) * 1e-3;
  m.link_kind = LinkKind::Logit;
  m.shape_params = vec({-1.5, 0.25});
  return m;
}

FittedGam additive_record() {
  AdditivePredictor a;
  // The four terms take 4, 3, 6 and 11 columns, matching cr(5), cr_stable(4), the six re levels
  // and the tensor's centring.
  a.term_predictors = {Predictor{cr(5)}, Predictor{cr_stable(4)}, Predictor{re()}, Predictor{tensor(3, 4)}};
  a.cols_used = {{0}, {1}, {2}, {3, 4}};
  // The ranges run contiguously from 1 to 25, the p passed to record.
  a.term_col_ranges = {{1, 5}, {5, 8}, {8, 14}, {14, 25}};
  // p = 25 columns and 5 penalties set the sizes of beta, vcov, rho, lambda and edf_per_term.
  return record(Predictor{std::move(a)}, 25, 5);
}

// ---- bit-for-bit comparison

bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Shapes are compared first. Elements are then compared bit for bit through data(), so a NaN
// matches the same NaN and −0.0 does not match 0.0.
template <typename A>
void expect_same_array(const A& a, const A& b) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.cols(), b.cols());
  for (Index i = 0; i < a.size(); ++i)
    EXPECT_TRUE(same(a.data()[i], b.data()[i])) << "element " << i << ": " << a.data()[i] << " vs " << b.data()[i];
}

// This declaration is needed because the additive payload comparison below recurses into its
// terms.
void expect_same(const Predictor& a, const Predictor& b);

void expect_same_payload(const CrPredictor& x, const CrPredictor& y) {
  expect_same_array(x.knots, y.knots);
  expect_same_array(x.centring, y.centring);
}
void expect_same_payload(const RePredictor& x, const RePredictor& y) {
  ASSERT_EQ(x.levels.size(), y.levels.size());
  // The levels are a std::vector rather than an Eigen array, so they are compared element by
  // element with same.
  for (std::size_t i = 0; i < x.levels.size(); ++i) EXPECT_TRUE(same(x.levels[i], y.levels[i]));
}
void expect_same_payload(const CrStablePredictor& x, const CrStablePredictor& y) {
  expect_same_array(x.knots, y.knots);
  expect_same_array(x.centring, y.centring);
  expect_same_array(x.reparam_v, y.reparam_v);
}
void expect_same_payload(const AdditivePredictor& x, const AdditivePredictor& y) {
  ASSERT_EQ(x.term_predictors.size(), y.term_predictors.size());
  for (std::size_t i = 0; i < x.term_predictors.size(); ++i) expect_same(x.term_predictors[i], y.term_predictors[i]);
  EXPECT_EQ(x.cols_used, y.cols_used);
  EXPECT_EQ(x.term_col_ranges, y.term_col_ranges);
}
void expect_same_payload(const TensorPredictor& x, const TensorPredictor& y) {
  EXPECT_EQ(x.col_a, y.col_a);
  EXPECT_EQ(x.col_b, y.col_b);
  expect_same_array(x.knots_a, y.knots_a);
  expect_same_array(x.knots_b, y.knots_b);
  expect_same_array(x.xp_a, y.xp_a);
  expect_same_array(x.xp_b, y.xp_b);
  expect_same_array(x.centring, y.centring);
}

void expect_same(const Predictor& a, const Predictor& b) {
  // ASSERT returns from this function on a mismatch, so std::get below never meets the wrong
  // alternative and cannot throw.
  ASSERT_EQ(a.value.index(), b.value.index());
  // std::visit dispatches on a's alternative, and overload resolution picks the matching
  // expect_same_payload with b's payload of the same type.
  std::visit([&](const auto& x) { expect_same_payload(x, std::get<std::decay_t<decltype(x)>>(b.value)); }, a.value);
}

void expect_same(const FittedGam& a, const FittedGam& b) {
  expect_same_array(a.beta, b.beta);
  expect_same_array(a.rho, b.rho);
  expect_same_array(a.lambda, b.lambda);
  EXPECT_TRUE(same(a.scale, b.scale));
  EXPECT_TRUE(same(a.edf_total, b.edf_total));
  expect_same_array(a.edf_per_term, b.edf_per_term);
  EXPECT_EQ(a.n, b.n);
  EXPECT_EQ(a.n_iters, b.n_iters);
  EXPECT_EQ(a.converged, b.converged);
  EXPECT_TRUE(same(a.reml_value, b.reml_value));
  expect_same(a.predictor, b.predictor);
  expect_same_array(a.vcov, b.vcov);
  EXPECT_EQ(a.link_kind, b.link_kind);
  expect_same_array(a.shape_params, b.shape_params);
}

// ---- frames

std::string frame_of(std::string_view body, std::uint32_t version = 1) {
  // The frame is the magic, the version in 4 bytes and the body length in 8 bytes, each least
  // significant byte first; a 437-byte body gives the length bytes B5 01 followed by six zeros.
  std::string out = "VORSK";
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
  const std::uint64_t length = body.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  return out + std::string(body);
}

// Strips the header so tests can edit the JSON text. A failed save records a failure and yields an
// empty body.
std::string body_of(const FittedGam& m) {
  auto frame = serialize_fit(m);
  EXPECT_TRUE(frame.ok());
  return frame.ok() ? frame->substr(kFrameHeaderSize) : std::string();
}

// A frame that loads returns "(loaded)", so any comparison with an expected message fails visibly.
// Every refusal must also be of kind InvalidParameter.
std::string load_error(std::string_view frame) {
  const auto loaded = deserialize_fit(frame);
  if (loaded.ok()) return "(loaded)";
  EXPECT_EQ(loaded.error().kind(), VorskError::Kind::InvalidParameter);
  return loaded.error().message();
}

// The same `column` fills both the byte and the column slot of the expected message, as the
// decoder reports them on single-line bodies.
std::string decode_message(std::size_t column, std::string_view what, std::size_t line = 1) {
  return "FittedGam::deserialize: JSON decode failed at byte " + std::to_string(column) + ": " + std::string(what) +
         " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Only the first occurrence is replaced. A missing marker fails the test and leaves the text
// unchanged.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The body of the random-effect fit with two levels (p = 3), byte for byte.
const std::string kGolden =
    R"({"beta":{"v":1,"dim":[3],"data":[0.5,-0.25,0.25]},"rho":{"v":1,"dim":[1],"data":[0.0]},)"
    R"("lambda":{"v":1,"dim":[1],"data":[1.0]},"scale":1.0,"edf_total":2.5,)"
    R"("edf_per_term":{"v":1,"dim":[1],"data":[1.5]},"n":4,"n_iters":3,"converged":true,"reml_value":12.5,)"
    R"("predictor":{"kind":"re","levels":[1.0,2.0]},)"
    R"("vcov":{"v":1,"dim":[3,3],"data":[0.1,0.0,0.0,0.0,0.1,0.0,0.0,0.0,0.1]},"link_kind":"Identity",)"
    R"("shape_params":{"v":1,"dim":[0],"data":[]}})";

// Matches kGolden field by field; shape_params keeps its default and is written as an empty array
// with dim [0].
FittedGam golden_record() {
  FittedGam m;
  m.beta = vec({0.5, -0.25, 0.25});
  m.rho = vec({0.0});
  m.lambda = vec({1.0});
  m.scale = 1.0;
  m.edf_total = 2.5;
  m.edf_per_term = vec({1.5});
  m.n = 4;
  m.n_iters = 3;
  m.converged = true;
  m.reml_value = 12.5;
  m.predictor = Predictor{RePredictor{{1.0, 2.0}}};
  m.vcov = Matrix::Identity(3, 3) * 0.1;
  m.link_kind = LinkKind::Identity;
  return m;
}

// ---------------------------------------------------------------------------- tests

TEST(SavedFit, WritesTheHeaderAndACompactBodyInFieldOrder) {
  const auto frame = serialize_fit(golden_record());
  ASSERT_TRUE(frame.ok());
  ASSERT_EQ(kGolden.size(), 437u);  // 0x01B5
  // The expected header is built with an explicit length of 17 because it contains NUL bytes,
  // where a plain literal would end at the first one.
  EXPECT_EQ(frame->substr(0, kFrameHeaderSize), std::string("VORSK\x01\x00\x00\x00\xB5\x01\x00\x00\x00\x00\x00\x00", 17));
  EXPECT_EQ(frame->substr(kFrameHeaderSize), kGolden);
}

TEST(SavedFit, EveryPredictorVariantRoundTripsBitForBit) {
  // Its second term is additive_record's whole predictor, so loading has to recurse into an
  // additive predictor.
  AdditivePredictor nested;  // an additive term list that holds another additive predictor
  nested.term_predictors = {Predictor{tensor(0, 1)}, additive_record().predictor};
  nested.cols_used = {{0, 1}, {}};
  // The two terms take 11 and 24 columns and end at 36, the p passed to record below.
  nested.term_col_ranges = {{1, 12}, {12, 36}};
  const std::vector<std::pair<std::string, FittedGam>> cases = {
      {"cr", record(Predictor{cr(10)}, 10, 1)},
      {"re", record(Predictor{re()}, 7, 1)},
      {"cr_stable", record(Predictor{cr_stable(6)}, 6, 1)},
      {"tensor", record(Predictor{tensor(0, 2)}, 12, 2)},
      {"additive", additive_record()},
      {"nested additive", record(Predictor{std::move(nested)}, 36, 7)},
      {"empty arrays", record(Predictor{RePredictor{}}, 0, 0)},
  };
  for (const auto& [name, model] : cases) {
    SCOPED_TRACE(name);
    const auto frame = serialize_fit(model);
    ASSERT_TRUE(frame.ok());
    const auto loaded = deserialize_fit(*frame);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    expect_same(model, *loaded);
    // Saving the loaded record again gives the same bytes.
    const auto again = serialize_fit(*loaded);
    ASSERT_TRUE(again.ok());
    // Identical bytes on the second save show that saving depends only on the record's values,
    // which have survived the load.
    EXPECT_EQ(*again, *frame);
  }
}

TEST(SavedFit, DoublesRoundTripExactlyAndIntegralValuesKeepAFraction) {
  // Edge values include signed zero, subnormals of both signs, the smallest normal, the largest
  // finite value, and literals that need many digits to round-trip.
  std::vector<double> values = {0.1,     1.0 / 3.0, -0.0,   5e-324, -5e-324, 2.2250738585072014e-308,
                                1e-310,  1e300,     -1e300, std::numeric_limits<double>::max(),
                                1e15,    1e16,      1e22,   9007199254740993.0, 0.30000000000000004};
  std::mt19937_64 rng(20261211);
  while (values.size() < 20000) {
    // Random bit patterns reach every exponent. Non-finite patterns are skipped because they are
    // written as null and come back as NaN.
    const double x = std::bit_cast<double>(rng());
    if (std::isfinite(x)) values.push_back(x);
  }
  FittedGam m = golden_record();
  // Assigning a Map copies the values into beta.
  m.beta = Eigen::Map<const Vector>(values.data(), static_cast<Index>(values.size()));
  const auto loaded = deserialize_fit(*serialize_fit(m));
  ASSERT_TRUE(loaded.ok());
  expect_same_array(m.beta, loaded->beta);

  m.beta = vec({1.0, -0.0, 1024.0, 0.0});
  // Integral values keep a ".0" fraction, and negative zero keeps its sign.
  EXPECT_NE(body_of(m).find(R"("data":[1.0,-0.0,1024.0,0.0])"), std::string::npos);
}

// Significant digits of a decimal text: its mantissa's digits without leading and
// trailing zeros.
std::size_t significant_digits(std::string_view text) {
  // Only digits before any 'e' count, so the exponent is ignored.
  std::string digits;
  for (const char c : text.substr(0, text.find('e')))
    if (c >= '0' && c <= '9') digits += c;
  // For example "0.0061884317992124006" gives the digits 00061884317992124006, whose first and
  // last non-zero digits are at indexes 3 and 19, so it has 17 significant digits.
  const auto first = digits.find_first_not_of('0');
  // A zero value has no non-zero digit and counts as 0 digits.
  if (first == std::string::npos) return 0;
  return digits.find_last_not_of('0') - first + 1;
}

std::size_t shortest_digits(double x) {
  char buffer[64];
  // std::to_chars with a format and no precision writes the shortest text that reads back to the
  // same double, so this gives the lower bound.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  return significant_digits(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

// The texts the body gives the elements of beta.
std::vector<std::string> written(const std::vector<double>& values) {
  FittedGam m = golden_record();
  m.beta = Eigen::Map<const Vector>(values.data(), static_cast<Index>(values.size()));
  const std::string body = body_of(m);
  const std::string start = R"("beta":{"v":1,"dim":[)" + std::to_string(values.size()) + R"(],"data":[)";
  // The body starts with "{", so the prefix is compared one byte further in and the first element
  // starts at start.size() + 1.
  EXPECT_EQ(body.substr(0, start.size() + 1), "{" + start);
  const std::size_t first = start.size() + 1;
  std::vector<std::string> out;
  std::size_t at = first;
  while (out.size() < values.size()) {
    // Each element ends at the next comma or at the bracket that closes data.
    const std::size_t stop = body.find_first_of(",]", at);
    out.push_back(body.substr(at, stop - at));
    at = stop + 1;
  }
  return out;
}

// Each number is as short as it can be and still read back to its double; the layout,
// and the whole text wherever the earlier writer's digits were already shortest, are
// those of that writer (the JSON library's own dump), so such frames keep their bytes.
TEST(SavedFit, NumbersAreWrittenInTheirShortestRoundTripText) {
  std::vector<double> values = {-0.0, 0.0, 5e-324, -2.2250738585072014e-308, 1e-5, 1e-4, 1e14, 1e15, 1e16, 1e22,
                                std::numeric_limits<double>::max(), 9007199254740993.0};
  // Each edge value is joined by its neighbouring doubles on both sides.
  for (const double edge : {1e-5, 1e-4, 1e15, 1e16})
    for (const double toward : {0.0, kInf}) values.push_back(std::nextafter(edge, toward));
  std::mt19937_64 rng(20260314);
  std::uniform_real_distribution<double> decade(-6.0, 18.0);
  while (values.size() < 300000) {
    const std::uint64_t bits = rng();
    // The three generators take turns by the current size modulo 3.
    switch (values.size() % 3) {
      case 0: {  // any bit pattern: every exponent, subnormals, both signs
        const double x = std::bit_cast<double>(bits);
        if (std::isfinite(x)) values.push_back(x);
        break;
      }
      case 1:  // around the places where the layout changes
        values.push_back(std::pow(10.0, decade(rng)) * (bits & 1 ? -1.0 : 1.0));
        break;
      default:  // integers of every size
        // An arithmetic right shift by 0 to 63 bits gives signed integers of every magnitude;
        // those beyond 2^53 round when converted to double.
        values.push_back(static_cast<double>(static_cast<std::int64_t>(bits) >> (bits % 64)));
        break;
    }
  }
  const std::vector<std::string> texts = written(values);
  std::size_t shortened = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double x = values[i];
    const std::string& text = texts[i];
    // This is the library's own dump of x, the reference for layout and, where it is already
    // shortest, for the exact text.
    const std::string before = nlohmann::ordered_json(x).dump();
    SCOPED_TRACE(before);
    double back = kNaN;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
    // The parse must consume the whole element text and not stop at a prefix.
    ASSERT_EQ(parsed.ptr, text.data() + text.size()) << text;
    ASSERT_TRUE(same(back, x)) << text;
    // The text may have no more significant digits than the shortest round-trip form.
    ASSERT_LE(significant_digits(text), shortest_digits(x)) << text;
    // Where the library's dump is already shortest, the text must equal it byte for byte.
    if (significant_digits(before) <= shortest_digits(x)) {
      ASSERT_EQ(text, before);
      continue;
    }
    ++shortened;
    // Same layout: exponent or not, the same place of the decimal point, ".0" on integers.
    const auto layout = [](const std::string& t) {
      const auto e = t.find('e');
      // For example "6.3848974452243e-05" gives "exponent e-05" and "73293.3021629379" gives
      // "fixed 5", the index of its decimal point.
      return e == std::string::npos ? "fixed " + std::to_string(t.find('.')) : "exponent " + t.substr(e);
    };
    ASSERT_EQ(layout(text), layout(before)) << text;
  }
  // The count shows that the sample reached values the library writes with more digits than
  // needed, so the layout checks above ran.
  EXPECT_GT(shortened, 0u);

  // Doubles the earlier writer gave one digit too many, in each layout.
  const std::vector<std::tuple<double, std::string, std::string>> known = {
      {66720417.578800976, "66720417.578800976", "66720417.57880098"},
      {73293.30216293791, "73293.30216293791", "73293.3021629379"},
      {-0.024491161678451438, "-0.024491161678451438", "-0.02449116167845144"},
      {0.0061884317992124006, "0.0061884317992124006", "0.006188431799212401"},
      {0.0005881868649603909, "0.0005881868649603909", "0.000588186864960391"},
      {6.384897445224299e-05, "6.384897445224299e-05", "6.3848974452243e-05"},
      {3.6297582882482457e-200, "3.6297582882482457e-200", "3.629758288248246e-200"},
      {-2.2565467092700128e+16, "-2.2565467092700128e+16", "-2.256546709270013e+16"},
      {4.9638089685578274e+252, "4.9638089685578274e+252", "4.963808968557827e+252"},
  };
  std::vector<double> known_values;
  for (const auto& [x, before, after] : known) {
    // This confirms that the library still writes the longer text, so each case still tests
    // shortening.
    EXPECT_EQ(nlohmann::ordered_json(x).dump(), before);
    known_values.push_back(x);
  }
  const std::vector<std::string> known_texts = written(known_values);
  for (std::size_t i = 0; i < known.size(); ++i) EXPECT_EQ(known_texts[i], std::get<2>(known[i]));
}

TEST(SavedFit, ReadsAnyJsonNumberToTheCorrectlyRoundedDouble) {
  // The cases cover integers beyond both the 64-bit range and 2^53, which must be read as
  // correctly rounded doubles, and the two neighbours of half the smallest subnormal, which round
  // up to it or down to zero.
  const std::vector<std::pair<std::string, double>> cases = {
      {"1", 1.0},
      {"-0", -0.0},
      {"-7", -7.0},
      {"1E2", 100.0},
      {"0.1e1", 1.0},
      {"18446744073709551615", 18446744073709551615.0},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"-9223372036854775808", -9223372036854775808.0},
      {"4.9406564584124654e-324", 5e-324},
      {"2.4703282292062328e-324", 5e-324},  // just above half the smallest subnormal
      {"2.4703282292062327e-324", 0.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // Each text replaces the scale value in the golden body.
    const auto loaded = deserialize_fit(frame_of(replaced(kGolden, R"("scale":1.0)", R"("scale":)" + text)));
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_TRUE(same(loaded->scale, expected)) << loaded->scale;
  }
}

// A Gaussian fit with n ≤ p has a NaN scale and covariance: the frame writes null and
// must load again, with NaN where the null stood (an infinity therefore comes back NaN).
TEST(SavedFit, NullReadsAsNaNSoNonFiniteFitsLoad) {
  // With p = 4 the edge values of beta are set, and cr(4) is then replaced by an re predictor
  // holding a NaN level.
  FittedGam m = record(Predictor{cr(4)}, 4, 1);
  m.scale = kNaN;
  m.edf_total = -kInf;
  m.vcov(1, 2) = kNaN;
  m.vcov(3, 3) = kInf;
  m.predictor = Predictor{RePredictor{{kNaN, 1.0}}};
  const std::string body = body_of(m);
  // An infinity is written as null as well, so edf_total loads as NaN.
  EXPECT_NE(body.find(R"("scale":null,"edf_total":null)"), std::string::npos);
  EXPECT_NE(body.find(R"("levels":[null,1.0])"), std::string::npos);
  const auto loaded = deserialize_fit(frame_of(body));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_TRUE(std::isnan(loaded->scale));
  EXPECT_TRUE(std::isnan(loaded->edf_total));
  EXPECT_TRUE(std::isnan(loaded->vcov(1, 2)));
  EXPECT_TRUE(std::isnan(loaded->vcov(3, 3)));
  EXPECT_TRUE(std::isnan(std::get<RePredictor>(loaded->predictor.value).levels[0]));
  // Non-finite values come back as NaN whose bits need not match the originals. Both records zero
  // those fields and share one predictor, and the rest is compared bit for bit.
  m.scale = m.edf_total = m.vcov(1, 2) = m.vcov(3, 3) = 0.0;
  FittedGam back = *loaded;
  back.scale = back.edf_total = back.vcov(1, 2) = back.vcov(3, 3) = 0.0;
  back.predictor = m.predictor;
  expect_same(m, back);
}

TEST(SavedFit, HeaderChecksInOrder) {
  const std::string good = frame_of(kGolden);
  auto with_length = [&](std::uint64_t length, std::size_t keep) {
    std::string f = good.substr(0, keep);
    // The length occupies bytes 9 to 16, after the 5-byte magic and the 4-byte version; `keep` is
    // always at least 17 so these bytes exist.
    for (int i = 0; i < 8; ++i) f[9 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return f;
  };
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  // Changing the first and the fifth magic bytes shows that the message lists every byte it got.
  bad_magic[4] = '\xFF';
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "FittedGam::deserialize: buffer too short (0 < 17 header bytes)"},
      {good.substr(0, 16), "FittedGam::deserialize: buffer too short (16 < 17 header bytes)"},
      {"XORSK" + std::string(12, '\xFF'),  // the magic is checked before anything else
       "FittedGam::deserialize: bad magic; expected [86, 79, 82, 83, 75], got [88, 79, 82, 83, 75]"},
      {bad_magic, "FittedGam::deserialize: bad magic; expected [86, 79, 82, 83, 75], got [88, 79, 82, 83, 255]"},
      {frame_of(kGolden, 2),
       "FittedGam::deserialize: unsupported format_version=2 (this build expects 1). Re-serialize with a matching "
       "vorsk release, or roll a migration."},
      {frame_of(kGolden, 0x01000001) , "FittedGam::deserialize: unsupported format_version=16777217 (this build "
                                       "expects 1). Re-serialize with a matching vorsk release, or roll a migration."},
      {with_length(max - 16, 17), "FittedGam::deserialize: length overflow"},
      {with_length(max, 30), "FittedGam::deserialize: length overflow"},
      {with_length(max - 17, 17),
       "FittedGam::deserialize: truncated body (have 0 bytes, header says 18446744073709551598 payload bytes follow "
       "the 17-byte header)"},
      {with_length(100, 67),
       "FittedGam::deserialize: truncated body (have 50 bytes, header says 100 payload bytes follow the 17-byte "
       "header)"},
  };
  for (const auto& [frame, message] : cases) EXPECT_EQ(load_error(frame), message);

  // L = 0: an empty document, reported at its start.
  const std::string empty = load_error(with_length(0, 17));
  EXPECT_TRUE(empty.starts_with("FittedGam::deserialize: JSON decode failed at byte 0: ")) << empty;
  EXPECT_TRUE(empty.ends_with(" at line 1 column 0")) << empty;
}

TEST(SavedFit, OnlyTheFrameIsRead) {
  const FittedGam m = golden_record();
  // Bytes past the declared length are never looked at, even when they are not valid JSON.
  const auto trailing_bytes = deserialize_fit(frame_of(kGolden) + "not part of the frame {");
  ASSERT_TRUE(trailing_bytes.ok());
  expect_same(m, *trailing_bytes);

  // Whitespace after the document inside the body is accepted.
  for (const std::string blanks : {"\n", " \t\r\n "}) {
    const auto loaded = deserialize_fit(frame_of(kGolden + blanks));
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    expect_same(m, *loaded);
  }
  EXPECT_EQ(load_error(frame_of(kGolden + "\nx")), decode_message(1, "trailing characters", 2));
  // Any other text after the document is an error at the byte where it starts.
  EXPECT_EQ(load_error(frame_of(kGolden + "{}")), decode_message(kGolden.size() + 1, "trailing characters"));
}

TEST(SavedFit, AcceptsAnyKeyOrderWhitespaceAndUnknownKeys) {
  const FittedGam m = golden_record();
  // Keys reversed, pretty-printed over many lines, tag last in the predictor.
  const auto parsed = nlohmann::ordered_json::parse(kGolden);
  std::vector<std::pair<std::string, nlohmann::ordered_json>> members;
  for (const auto& item : parsed.items()) members.emplace_back(item.key(), item.value());
  nlohmann::ordered_json reversed = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so inserting the members back to front makes the dump list
  // them in reverse.
  for (auto it = members.rbegin(); it != members.rend(); ++it) reversed[it->first] = it->second;
  // Assigning an existing key keeps its place, and the replacement object puts kind after levels.
  reversed["predictor"] = nlohmann::ordered_json::parse(R"({"levels":[1.0,2.0],"kind":"re"})");
  const std::vector<std::string> bodies = {
      reversed.dump(2),
      replaced(kGolden, R"({"beta")", R"({"comment":{"deep":[1,[null,{"x":"y"}]],"v":7},"beta")"),
      replaced(kGolden, R"("kind":"re",)", R"("kind":"re","note":[1,2],"knots":"ignored",)"),
      replaced(kGolden, R"(,"shape_params":{"v":1,"dim":[0],"data":[]})", ""),  // shape_params defaults to empty
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const auto loaded = deserialize_fit(frame_of(body));
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    expect_same(m, *loaded);
  }
}

TEST(SavedFit, SchemaErrorsNameTheFieldAndWhereTheReaderStood) {
  struct Case {
    std::string body;
    std::string what;
    std::size_t column;
  };
  // Gives the position just past the first occurrence of `marker` at or after `skip`, which is
  // where the reader stands when it reports an error.
  auto after = [](const std::string& body, std::string_view marker, std::size_t skip = 0) {
    return body.find(marker, skip) + marker.size();
  };
  std::vector<Case> cases;
  auto add = [&](std::string body, std::string what, std::size_t column) {
    cases.push_back({std::move(body), std::move(what), column});
  };
  const std::string after_predictor = R"(,"vcov")";

  // Top level.
  std::string b = replaced(kGolden, R"(,"link_kind":"Identity")", "");
  // A missing field is known only once the whole object has been read, so the error points at the
  // end of the body.
  add(b, "missing field `link_kind`", b.size());
  b = replaced(kGolden, R"({"beta")", R"({"beta":{"v":1,"dim":[0],"data":[]},"beta")");
  // Starting the search at 2 skips the first "beta" key, so the error points just past the
  // duplicate key.
  add(b, "duplicate field `beta`", after(b, R"("beta")", 2));
  b = replaced(kGolden, R"("n":4)", R"("n":null)");
  // null is refused where an integer is expected, although floats read it as NaN.
  add(b, "invalid type: null, expected u64", after(b, "null"));
  b = replaced(kGolden, R"("n":4)", R"("n":-1)");
  add(b, "invalid value: integer `-1`, expected u64", after(b, "-1"));
  b = replaced(kGolden, R"("n_iters":3)", R"("n_iters":1.5)");
  add(b, "invalid type: floating point `1.5`, expected u64", after(b, R"("n_iters":1.5)"));
  b = replaced(kGolden, R"("converged":true)", R"("converged":1)");
  add(b, "invalid type: integer `1`, expected a boolean", after(b, R"("converged":1)"));
  b = replaced(kGolden, R"("scale":1.0)", R"("scale":"1.0")");
  add(b, "invalid type: string \"1.0\", expected f64", after(b, R"("1.0")"));
  b = replaced(kGolden, R"("Identity")", R"("identity")");
  add(b, "unknown variant `identity`, expected one of `Identity`, `Log`, `Logit`", after(b, R"("identity")"));
  // A top-level array is refused at byte 0, before anything inside it is read.
  add("[]", "invalid type: sequence, expected struct FittedGam", 0);

  // Array objects.
  b = replaced(kGolden, R"({"v":1,"dim":[3])", R"({"v":1,"w":0,"dim":[3])");
  add(b, "unknown field `w`, expected one of `v`, `dim`, `data`", after(b, R"("w")"));
  b = replaced(kGolden, R"({"v":1,"dim":[3])", R"({"v":1,"dim":[3],"v":1)");
  // Starting at 10 steps past the first "v" key of beta's array object, so the error points just
  // past the second one.
  add(b, "duplicate field `v`", after(b, R"("v")", 10));
  b = replaced(kGolden, R"({"v":1,"dim":[3])", R"({"v":2,"dim":[3])");
  add(b, "unknown array version: 2", after(b, R"("v":2)"));
  b = replaced(kGolden, R"({"v":1,"dim":[3],"data":[0.5,-0.25,0.25]})", R"({"dim":[3],"data":[0.5,-0.25,0.25],"v":3})");
  add(b, "unknown array version: 3", after(b, R"("v":3})"));  // the closing brace is stepped over
  b = replaced(kGolden, R"({"v":1,"dim":[3],)", R"({"dim":[3],)");
  // Both the missing version and the size mismatch are reported after the array object's closing
  // brace, once all its members have been read.
  add(b, "missing field `v`", after(b, "0.25]}"));
  b = replaced(kGolden, R"("dim":[3])", R"("dim":[4])");
  add(b, "data and dimension must match in size", after(b, "0.25]}"));
  b = replaced(kGolden, R"("dim":[3,3])", R"("dim":[4294967296,4294967296])");  // the product overflows
  // With 2^32 in each dimension the product wraps, and the wrapped value is still not taken as
  // matching the nine elements.
  add(b, "data and dimension must match in size", after(b, "0.1]}"));
  b = replaced(kGolden, R"("dim":[3,3],"data":[0.1,0.0,0.0,0.0,0.1,0.0,0.0,0.0,0.1]})",
               R"("dim":[9223372036854775808,0],"data":[]})");  // empty, but not indexable
  add(b, "data and dimension must match in size", after(b, R"("data":[]})"));
  b = replaced(kGolden, R"("dim":[0])", R"("dim":[0,0])");
  // A vector takes exactly one dimension and a matrix exactly two.
  add(b, "invalid length 2, expected an array of length 1", after(b, "[0,0]"));
  b = replaced(kGolden, R"("dim":[3,3])", R"("dim":[9])");
  add(b, "invalid length 1, expected an array of length 2", after(b, "[9]"));
  b = replaced(kGolden, R"("data":[0.0])", R"("data":[0.0,true])");
  add(b, "invalid type: boolean `true`, expected f64", after(b, "true"));
  b = replaced(kGolden, R"("beta":{)", R"("beta":[{)");
  b = replaced(b, R"(0.25]})", R"(0.25]}])");
  // The first '[' after the opening brace is the new one that opens beta's value, so the error
  // stands at the start of the value.
  add(b, "invalid type: sequence, expected an array object", b.find('[', 1));

  // The predictor's tag is checked where it stands; its payload after the whole predictor.
  b = replaced(kGolden, R"("kind":"re")", R"("kind":"xyz")");
  // Unlike the payload errors below, a bad tag is reported just past its own string.
  add(b, "unknown variant `xyz`, expected one of `cr`, `re`, `cr_stable`, `additive`, `tensor`", after(b, R"("xyz")"));
  b = replaced(kGolden, R"("kind":"re",)", "");
  // Without a tag the payload cannot be read, and the error points at the end of the predictor
  // object, just before ,"vcov".
  add(b, "missing field `kind`", b.find(after_predictor));
  b = replaced(kGolden, R"("kind":"re")", R"("kind":"re","kind":"re")");
  // The inner search starts past the first "kind", so the error points just past the second.
  add(b, "duplicate field `kind`", after(b, R"("kind")", after(b, R"("kind")")));
  b = replaced(kGolden, R"("kind":"re")", R"("kind":7)");
  add(b, "invalid type: integer `7`, expected variant identifier", after(b, R"("kind":7)"));
  b = replaced(kGolden, R"("predictor":{"kind":"re","levels":[1.0,2.0]})", R"("predictor":5)");
  add(b, "invalid type: integer `5`, expected internally tagged enum Predictor", after(b, R"("predictor":5)"));
  b = replaced(kGolden, R"("levels":[1.0,2.0])", R"("levels":[1.0,"two"])");
  add(b, "invalid type: string \"two\", expected f64", b.find(after_predictor));
  b = replaced(kGolden, R"(,"levels":[1.0,2.0])", "");
  add(b, "missing field `levels`", b.find(after_predictor));
  b = replaced(kGolden, R"("levels":[1.0,2.0])", R"("levels":[1.0,2.0],"levels":[])");
  add(b, "duplicate field `levels`", b.find(after_predictor));
  // The predictor is the last member: the reader steps over the top-level closing brace.
  b = replaced(kGolden, R"(,"predictor":{"kind":"re","levels":[1.0,2.0]})", "");
  // The predictor is moved to the end with a space before the final brace, so the reported
  // position is the end of the body, past both closing braces.
  b = replaced(b, R"("data":[]}})", R"("data":[]},"predictor":{"kind":"re","levels":"x"} })");
  add(b, "invalid type: string \"x\", expected a sequence", b.size());

  // Nested predictors and the tensor payload.
  const std::string tensor_body = body_of(record(Predictor{tensor(0, 1)}, 12, 2));
  const std::string additive_body = body_of(additive_record());
  const std::string end_tensor = R"(,"vcov")";
  b = replaced(tensor_body, R"("bs_b":"cr")", R"("bs_b":"ps")");
  // Errors anywhere inside a predictor, nested terms included, are reported at the end of the
  // outermost predictor, just before ,"vcov".
  add(b, "unknown variant `ps`, expected `cr`", b.find(end_tensor));
  b = replaced(tensor_body, R"("col_a":0)", R"("col_a":-2)");
  add(b, "invalid value: integer `-2`, expected u64", b.find(end_tensor));
  b = replaced(additive_body, R"("kind":"cr_stable")", R"("kind":"cs")");
  add(b, "unknown variant `cs`, expected one of `cr`, `re`, `cr_stable`, `additive`, `tensor`", b.find(end_tensor));
  b = replaced(additive_body, R"("kind":"tensor",)", "");
  add(b, "missing field `kind`", b.find(end_tensor));
  b = replaced(additive_body, R"([14,25])", R"([14,25,26])");
  // Each entry of term_col_ranges is a pair, so a third element is refused.
  add(b, "invalid length 3, expected a tuple of size 2", b.find(end_tensor));
  b = replaced(additive_body, R"("cols_used":[[0])", R"("cols_used":[[0.0])");
  add(b, "invalid type: floating point `0.0`, expected u64", b.find(end_tensor));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(load_error(frame_of(c.body)), decode_message(c.column, c.what));
  }
}

TEST(SavedFit, SyntaxErrorsReportLineAndColumn) {
  // The error position is reported as line and column across the body's newlines.
  const std::string message = load_error(frame_of("{\n  \"beta\":\n  x"));
  EXPECT_TRUE(message.starts_with("FittedGam::deserialize: JSON decode failed at byte 3: ")) << message;
  EXPECT_TRUE(message.ends_with(" at line 3 column 3")) << message;

  // A number too large for a double is an error, not an infinity.
  const std::string overflow = load_error(frame_of(replaced(kGolden, R"("scale":1.0)", R"("scale":1e400)")));
  EXPECT_TRUE(overflow.starts_with("FittedGam::deserialize: JSON decode failed at byte ")) << overflow;
  EXPECT_NE(overflow.find("1e400"), std::string::npos) << overflow;

  // Raw bytes quoted back from the input are escaped: messages are always valid UTF-8.
  const std::string raw = load_error(frame_of("{\"beta\":\xFF\xFE}"));
  EXPECT_NE(raw.find("\\xFF"), std::string::npos) << raw;
  EXPECT_EQ(raw.find('\xFF'), std::string::npos);
}

TEST(SavedFit, DeepNestingIsRefusedAtTheLimit) {
  auto nested = [](std::size_t depth) {
    // A member named deep holding `depth` nested empty arrays is inserted before beta.
    return replaced(kGolden, R"({"beta")",
                    "{\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"beta\"");
  };
  // The top-level object and 63 arrays make 64 levels, the limit.
  EXPECT_TRUE(deserialize_fit(frame_of(nested(63))).ok());
  // The refusal comes just past the 64th bracket of the member, where the 65th level would open.
  EXPECT_EQ(load_error(frame_of(nested(64))), decode_message(std::string("{\"deep\":").size() + 64,
                                                             "recursion limit exceeded"));
  // A million levels are refused at the same byte, so the reader stops at the limit and never
  // descends further.
  EXPECT_EQ(load_error(frame_of(nested(1000000))),
            decode_message(std::string("{\"deep\":").size() + 64, "recursion limit exceeded"));
}

// Random damage to a rich frame never crashes; whatever still loads saves to a frame
// that loads to the same record.
TEST(SavedFit, DamagedFramesFailCleanly) {
  const std::string body = body_of(additive_record());
  std::mt19937_64 rng(5);
  // The alphabet mixes JSON punctuation, literals, key names and non-ASCII or control bytes, so
  // the edits give text close to valid JSON.
  const std::string alphabet = "{}[]:,\"\\ 0123456789.-+eE nulltruefalse kind v dim data \x01\x80\xC3\xFF";
  for (int trial = 0; trial < 2000; ++trial) {
    std::string damaged = body;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % damaged.size();
      // Each edit replaces one byte, deletes 1 to 8 bytes (erase stops at the end) or inserts one
      // byte.
      switch (rng() % 3) {
        case 0: damaged[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: damaged.erase(at, 1 + rng() % 8); break;
        default: damaged = damaged.substr(0, at) + alphabet[rng() % alphabet.size()] + damaged.substr(at); break;
      }
      // Keeping the body non-empty stops the next rng() % damaged.size() from dividing by zero.
      if (damaged.empty()) damaged.push_back('{');
    }
    const auto loaded = deserialize_fit(frame_of(damaged));
    if (!loaded.ok()) {
      // frame_of always writes a valid header, so every refusal must come from the JSON stage.
      EXPECT_TRUE(loaded.error().message().starts_with("FittedGam::deserialize: JSON decode failed at byte "));
      continue;
    }
    const auto again = serialize_fit(*loaded);
    ASSERT_TRUE(again.ok());
    const auto reloaded = deserialize_fit(*again);
    ASSERT_TRUE(reloaded.ok()) << reloaded.error().message();
    // Whatever loads must save, load again and save to the same bytes, so a damaged body that
    // loads still gives a stable record.
    EXPECT_EQ(*serialize_fit(*reloaded), *again);
  }
}

}  // namespace
}  // namespace vorsk
