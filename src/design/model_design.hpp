#pragma once
// The design of a general model: an intercept, then the blocks of its terms in order
// (smooths, random effects, tensor products, cyclic smooths and unpenalised parametric
// effects), each term keeping its name, kind, input columns, coefficient range and
// penalties, so that prediction rebuilds every block and statistics address each term.

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "design/design.hpp"
#include "design/model_terms.hpp"

namespace vorsk {

// Fs: one level's curve of a factor-smooth interaction, a cubic regression spline times
// the level's indicator, uncentred, with its null space penalised too.
// Tp: a thin-plate regression spline of one to three columns (basis/tprs.hpp).
enum class TermKind { Cr, CrStable, Re, Te, Cc, Linear, Factor, Ps, Ti, Fs, Tp };

// "cr", "cr_stable", "re", "te", "cc", "linear", "factor", "ps", "ti", "fs" or "tp", matched exactly.
std::optional<TermKind> parse_term_kind(std::string_view name);
std::string_view term_kind_name(TermKind kind);
// Smooth terms carry penalties; linear and factor terms do not.
inline bool is_parametric(TermKind kind) { return kind == TermKind::Linear || kind == TermKind::Factor; }
// Terms of two columns: te and ti.
inline bool is_tensor(TermKind kind) { return kind == TermKind::Te || kind == TermKind::Ti; }

struct ModelTermSpec {
  TermKind kind = TermKind::Cr;
  std::vector<std::uint64_t> cols;  // one column; two for te and ti; one to three for tp
  std::vector<std::uint64_t> k;     // basis sizes: one (cr, cr_stable, cc, ps), two (te, ti), none otherwise
  std::optional<double> start;      // cc only
  std::optional<double> period;     // cc only
  std::string name;                 // empty: a name is made from the kind and columns
  // A by-variable (cr, cr_stable, cc, ps and te; fs needs a level): the term's rows times column `by`, or,
  // with `by_level`, times 1 where column `by` equals that level and 0 elsewhere (one
  // level's curve of a smooth by a factor). A level's term is centred over the level's
  // rows; a varying coefficient z·f(x) is not centred unless z is constant.
  std::optional<std::uint64_t> by;
  std::optional<double> by_level;
  // Terms of one non-empty id share their smoothing parameters: each of their penalties
  // is summed with the same penalty of the others under one λ.
  std::string id;
};

using TermPredictor = std::variant<CrPredictor, CrStablePredictor, RePredictor, TensorPredictor,
                                   CyclicPredictor, LinearPredictor, FactorPredictor, PsPredictor, TiPredictor,
                                   TpPredictor>;

struct ModelTerm {
  std::string name;
  TermKind kind = TermKind::Cr;
  std::vector<std::uint64_t> cols;
  ColumnRange range;                   // coefficients [first, last)
  std::vector<std::uint64_t> penalties;  // indices into the design's penalty list
  TermPredictor predictor;
  std::optional<std::uint64_t> by;       // the spec's by-variable, applied to the rows
  std::optional<double> by_level;
};

struct ModelPredictor {
  std::vector<ModelTerm> terms;
  std::uint64_t width = 1;  // p, the intercept included

  // [1 | blocks] at new inputs. A factor level not seen in fitting is an error; a
  // random-effect level not seen gives that term zero (the population level), and
  // `unseen_re_rows`, when given, receives how many rows had one in some term.
  Result<Matrix> lpmatrix(const InputMatrix& x_new, std::uint64_t* unseen_re_rows = nullptr) const;
  // The same in the structure of the terms, as the fit holds its model matrix: the
  // kernels of prediction read it without forming the rows.
  Result<ModelMatrix> rows(const InputMatrix& x_new, std::uint64_t* unseen_re_rows = nullptr) const;
};

// The rows of one term (without an intercept column) at new inputs, which hold every
// column the term reads.
Result<SparsePart> term_rows(const ModelTerm& term, const InputMatrix& x_new);
// The same before its by-variable (when it has one) multiplies them, and that multiplier
// at each row (none without a by-variable).
Result<SparsePart> unscaled_term_rows(const ModelTerm& term, const InputMatrix& x_new);
std::optional<Vector> by_multiplier(std::optional<std::uint64_t> by, std::optional<double> by_level,
                                    const InputMatrix& x);
// Row r of a part times m[r].
void scale_rows(SparsePart& part, const VectorView& m);
// Whether a kind takes a by-variable.
bool takes_by(TermKind kind);

// One term built at the training inputs: its predictor, block (n × w) and block penalties.
struct BuiltModelTerm {
  TermPredictor predictor;
  SparsePart block;
  std::vector<Matrix> penalties;
};
// The one builder of every kind of term, for every design; the spec's columns and basis
// sizes are the caller's to check (the term builders check what they read).
Result<BuiltModelTerm> build_model_term(const InputMatrix& x, const ModelTermSpec& spec);

// A term of the given kind, columns and basis sizes, named by default.
ModelTermSpec term_spec(TermKind kind, std::vector<std::uint64_t> cols, std::vector<std::uint64_t> k);

// The contract's designs in the general model's terms: a term of fit_additive (or the one
// smooth of fit, on column 0) as a term spec, and a built term's predictor in the
// version-1 layout, which holds the four kinds those two entry points build.
ModelTermSpec model_spec(const TermSpec& term);
ModelTermSpec model_spec(SmoothKind kind, std::uint64_t k);
Result<Predictor> v1_predictor(TermPredictor predictor);

struct ModelDesign {
  Design design;  // model matrix, penalties, ranks, log-dets (its predictor unused)
  ModelPredictor predictor;
};

// Builds the design, refusing a term that cannot be identified: a term listed twice, a
// linear term of a column that also has a cr, cr_stable or cc smooth, a parametric
// column that duplicates the intercept or an earlier parametric column.
Result<ModelDesign> model_design(const InputMatrix& x, const std::vector<ModelTermSpec>& terms);

// The steps of model_design, shared with the set-up from chunks of rows (design/setup.hpp).
// Each term's name (its own or the default) after checking its columns and basis sizes
// against d columns of x and the list for terms that cannot be identified.
Result<std::vector<std::string>> check_model_terms(const std::vector<ModelTermSpec>& terms, std::uint64_t d);
// Refuses a model of more than kMaxAdditiveColumns columns, naming the term that passes it.
Status check_model_width(std::uint64_t p, const std::string& name);
// [1 | parametric blocks] over the blocks given for every term (read for the parametric
// ones), and after each parametric term the columns up to and with it.
struct ParametricRows {
  ModelMatrix rows;
  std::vector<std::pair<std::size_t, Index>> ends;
};
ParametricRows parametric_rows(Index n, const std::vector<ModelTermSpec>& terms,
                               const std::vector<const SparsePart*>& blocks);
// The triangular factor R of [r0; X] (unpivoted QR) from X's rows in blocks, each block
// stacked under the R so far and reduced again: R's leading k columns have the rank of
// [r0; X]'s leading k columns, without X ever formed whole. r0 may have no rows.
Result<Eigen::MatrixXd> triangular_factor(const ModelMatrix& x, Eigen::MatrixXd r0 = Eigen::MatrixXd());
// Refuses a parametric term that adds fewer independent directions than it has columns.
Status check_parametric_rank(const Eigen::MatrixXd& r, const std::vector<std::pair<std::size_t, Index>>& ends,
                             const std::vector<std::string>& names);
// Side constraints of the tensor terms. A te term holds the main effect of each of its
// columns: every function of one margin alone. Where a smooth of that column (cr,
// cr_stable or ps) or an earlier te of it holds it too, the te term loses it, so that it
// keeps the interaction (the ti of the same margins, in its own parametrisation); where
// only a slope of the column is in the model, the te term loses the straight line alone.
// Otherwise the two would share directions, the straight line among them unpenalised in
// both, which no data could split. A te term of one level of a factor by-variable does the
// same with the terms of that level (over its rows); one by a numeric variable is left. The directions are the margin's functions centred over
// the training rows: `margin_means(term, margin)` gives each margin basis function's
// training mean. The predictor's centring, the block's map and the penalties take the
// constraint.
void side_constraints(const std::vector<ModelTermSpec>& terms, std::vector<BuiltModelTerm>& built,
                      const std::function<Vector(std::size_t, int)>& margin_means);

// The design of built terms, whose blocks have n rows (none when the rows are read
// elsewhere, chunk by chunk).
Result<ModelDesign> assemble_model(Index n, const std::vector<ModelTermSpec>& terms,
                                   const std::vector<std::string>& names, std::vector<BuiltModelTerm> built_terms);

// The name a term gets when none is given: s(x0), s_stable(x0), re(x0), te(x0,x1),
// cc(x0), x0, factor(x0), ps(x0), ti(x0,x1); with a by-variable ":x2" follows (and "=1"
// for a level of it).
std::string default_term_name(const ModelTermSpec& spec);

}  // namespace vorsk
