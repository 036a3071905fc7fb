/*
 * Turns a list of term specs into one penalised model design, and rebuilds that design's rows at
 * new inputs. A fit runs check_model_terms (each spec alone, then the list for duplicated or
 * confounded terms) and then build_model_term for each term. Next, side_constraints removes from
 * each te term the main effects and slopes that other terms already hold, the rank of the
 * parametric columns is checked, and assemble_model places the blocks after an intercept, pads the
 * penalties and merges those of terms that share an id. The ModelPredictor records a column range
 * and penalty indices per term, and ModelPredictor::rows uses them to rebuild and check each block
 * at x_new in the same order.
 */
#include "design/model_design.hpp"

#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "basis/cr.hpp"
#include "basis/tprs.hpp"
#include "common/cancel.hpp"
#include "common/format.hpp"
#include "design/setup.hpp"
#include "design/transform.hpp"
#include "linalg/kernels.hpp"

namespace vorsk {

namespace {

// One table serves both parse_term_kind and term_kind_name; both scan it in order, and a kind
// missing from it is named "?".
constexpr std::pair<TermKind, std::string_view> kKindNames[] = {
    {TermKind::Cr, "cr"},     {TermKind::CrStable, "cr_stable"}, {TermKind::Re, "re"},
    {TermKind::Te, "te"},     {TermKind::Cc, "cc"},              {TermKind::Linear, "linear"},
    {TermKind::Factor, "factor"}, {TermKind::Ps, "ps"}, {TermKind::Ti, "ti"}, {TermKind::Fs, "fs"}, {TermKind::Tp, "tp"},
};

std::string kind_term_name(const ModelTermSpec& spec);

// Column numbers joined with an x in front of each, for example {0, 3} gives "x0,x3".
std::string column_list(const std::vector<std::uint64_t>& cols) {
  std::string out;
  for (std::size_t i = 0; i < cols.size(); ++i) out += (i ? ",x" : "x") + std::to_string(cols[i]);
  return out;
}

bool is_smooth_of_one_column(TermKind kind) {  // and of the whole column: not an fs level
  return kind == TermKind::Cr || kind == TermKind::CrStable || kind == TermKind::Cc || kind == TermKind::Ps;
}

// The columns and basis sizes a kind takes, checked before anything is built.
Status check_spec(const ModelTermSpec& t, const std::string& name, std::uint64_t d) {
  const std::size_t want_cols = is_tensor(t.kind) ? 2 : 1;
  if (t.kind == TermKind::Tp) {
    if (t.cols.empty() || t.cols.size() > kMaxTpVariables)
      return VorskError::invalid_parameter(
          fmt("term {}: a tp term reads 1 to {} columns; got {}", name, kMaxTpVariables, t.cols.size()));
    for (std::size_t a = 0; a < t.cols.size(); ++a)
      for (std::size_t b = 0; b < a; ++b)
        if (t.cols[a] == t.cols[b])
          return VorskError::invalid_parameter(fmt("term {}: a tp term lists column {} twice", name, t.cols[a]));
  } else if (t.kind == TermKind::Linear && t.cols.size() > 1) {
    // Several columns entered as they are: an interaction of parametric terms.
    for (std::size_t a = 0; a < t.cols.size(); ++a)
      for (std::size_t b = 0; b < a; ++b)
        if (t.cols[a] == t.cols[b])
          return VorskError::invalid_parameter(fmt("term {}: a linear term lists column {} twice", name, t.cols[a]));
  } else if (t.cols.size() != want_cols)
    return VorskError::invalid_parameter(
        fmt("term {}: a {} term reads {} column(s); got {}", name, term_kind_name(t.kind), want_cols, t.cols.size()));
  for (const std::uint64_t col : t.cols)
    if (col >= d)
      return VorskError::invalid_parameter(fmt("term {} reads column {} but x has only {} columns", name, col, d));
  const bool one_k = is_smooth_of_one_column(t.kind) || t.kind == TermKind::Fs || t.kind == TermKind::Tp;
  // Tensor kinds take one basis size per margin; cr, cr_stable, cc, ps, fs and tp take one; the
  // rest (re, factor, linear and any other kind) take none.
  const std::size_t want_k = is_tensor(t.kind) ? 2 : (one_k ? 1 : 0);
  if (t.k.size() != want_k)
    return VorskError::invalid_parameter(
        fmt("term {}: a {} term takes {} basis size(s); got {}", name, term_kind_name(t.kind), want_k, t.k.size()));
  if (is_tensor(t.kind) && t.cols[0] == t.cols[1])
    return VorskError::invalid_parameter(
        fmt("term {}: a {} term needs two different columns", name, term_kind_name(t.kind)));
  if (t.kind != TermKind::Cc && (t.start || t.period))
    return VorskError::invalid_parameter(fmt("term {}: start and period apply to cc terms only", name));
  if (t.by_level && !t.by)
    return VorskError::invalid_parameter(fmt("term {}: a by level needs a by column", name));
  if (t.kind == TermKind::Fs && !t.by_level)
    return VorskError::invalid_parameter(
        fmt("term {}: an fs term is one level's curve: it needs a by column and a by level", name));
  if (t.by) {
    if (!takes_by(t.kind))
      return VorskError::invalid_parameter(
          fmt("term {}: a {} term takes no by-variable (cr, cr_stable, cc, ps and te do)", name,
              term_kind_name(t.kind)));
    if (*t.by >= d)
      return VorskError::invalid_parameter(
          fmt("term {} reads by column {} but x has only {} columns", name, *t.by, d));
    // The level must be finite because by_multiplier matches rows with ==, and a NaN level would
    // match no row.
    if (t.by_level && !std::isfinite(*t.by_level))
      return VorskError::invalid_parameter(fmt("term {}: the by level must be finite; got {}", name, *t.by_level));
  }
  return Status::success();
}

template <typename P>
BuiltModelTerm built(TermBlock<P> term) {
  // Moves the kind-specific predictor into the TermPredictor variant, so every builder's result
  // has one type.
  return BuiltModelTerm{TermPredictor{std::move(term.predictor)}, std::move(term.block), std::move(term.penalties)};
}

}  // namespace

namespace {

// A term by the set-up rule (design/setup.hpp), from one chunk of all the rows: its basis from the
// summary of its columns, its constraint from the sums of its rows times the multiplier.
Result<BuiltModelTerm> build_from_setup(const InputMatrix& x, const ModelTermSpec& spec) {
  // The term is set up alone and without its id, so the one-term setup has no other term to share
  // penalties with.
  ModelTermSpec alone = spec;
  alone.id.clear();
  // The setup steps run in their required order on this one chunk (index 0): summarise the
  // columns, place the term, add the row sums it needs for its constraint, then finish.
  VORSK_ASSIGN_OR_RETURN(ModelSetup setup, ModelSetup::create({alone}, static_cast<std::uint64_t>(x.cols())));
  VORSK_RETURN_IF_ERROR(setup.add_summary(x, 0));
  VORSK_RETURN_IF_ERROR(setup.place());
  VORSK_RETURN_IF_ERROR(setup.add_sums(x, 0));
  VORSK_ASSIGN_OR_RETURN(ModelDesign design, setup.finish());
  ModelTerm& term = design.predictor.terms.front();
  // The one term sits right after the intercept, so its padded penalties are (1 + w) square, and
  // their bottom-right w × w corner is the term's own penalty.
  const auto w = static_cast<Index>(term.range.second - term.range.first);
  BuiltModelTerm out;
  // term_rows applies the by-variable multiplier, so the block comes back already scaled.
  VORSK_ASSIGN_OR_RETURN(out.block, term_rows(term, x));
  for (const std::uint64_t j : term.penalties)
    out.penalties.push_back(design.design.penalties[j].bottomRightCorner(w, w));
  out.predictor = std::move(term.predictor);
  return out;
}

}  // namespace

bool takes_by(TermKind kind) {
  return kind == TermKind::Cr || kind == TermKind::CrStable || kind == TermKind::Cc || kind == TermKind::Ps ||
         kind == TermKind::Te || kind == TermKind::Fs;
}

// Each row's stored values are taken to be runs × run_length contiguous entries in value, and all
// of them are multiplied by m[r]. The map is untouched, so every column of that row is scaled by
// the same factor.
void scale_rows(SparsePart& part, const VectorView& m) {
  const auto per_row = static_cast<std::size_t>(part.runs * part.run_length);
  for (Index r = 0; r < part.rows; ++r) {
    const double f = m[r];
    double* v = part.value.data() + static_cast<std::size_t>(r) * per_row;
    for (std::size_t j = 0; j < per_row; ++j) v[j] *= f;
  }
}

// Without a level, the multiplier is the by column itself (a varying coefficient). With a level,
// it is 1 where the column equals the level, 0 elsewhere, and NaN rows stay NaN: a column {2, 5,
// NaN} with level 2 gives {1, 0, NaN}.
std::optional<Vector> by_multiplier(std::optional<std::uint64_t> by, std::optional<double> by_level,
                                    const InputMatrix& x) {
  if (!by) return std::nullopt;
  Vector m = x.column(static_cast<Index>(*by));
  if (by_level)
    for (Index r = 0; r < m.size(); ++r) m[r] = m[r] == *by_level ? 1.0 : (std::isnan(m[r]) ? m[r] : 0.0);
  return m;
}

Result<BuiltModelTerm> build_model_term(const InputMatrix& x, const ModelTermSpec& t) {
  // A term with a by-variable, and a tp term (whose knots are a sample of the rows), by
  // the rule of the set-up from sums, so that the fits of rows in memory and in chunks
  // agree.
  if (t.by || t.kind == TermKind::Tp) return build_from_setup(x, t);
  // Every remaining kind has its own in-memory builder, which reads only the columns and basis
  // sizes that check_spec has already validated.
  switch (t.kind) {
    case TermKind::Cr: {
      VORSK_ASSIGN_OR_RETURN(auto term, build_cr_term(x, t.cols[0], t.k[0]));
      return built(std::move(term));
    }
    case TermKind::CrStable: {
      VORSK_ASSIGN_OR_RETURN(auto term, build_cr_stable_term(x, t.cols[0], t.k[0]));
      return built(std::move(term));
    }
    case TermKind::Re: {
      VORSK_ASSIGN_OR_RETURN(auto term, build_re_term(x, t.cols[0]));
      return built(std::move(term));
    }
    case TermKind::Te: {
      VORSK_ASSIGN_OR_RETURN(auto term, build_tensor_term(x, t.cols[0], t.cols[1], t.k[0], t.k[1]));
      return built(std::move(term));
    }
    case TermKind::Cc: {
      VORSK_ASSIGN_OR_RETURN(auto term, build_cyclic_term(x, t.cols[0], t.k[0], t.start, t.period));
      return built(std::move(term));
    }
    case TermKind::Linear: {
      VORSK_ASSIGN_OR_RETURN(auto term, build_linear_term(x, t.cols));
      return built(std::move(term));
    }
    case TermKind::Factor: {
      VORSK_ASSIGN_OR_RETURN(auto term, build_factor_term(x, t.cols[0]));
      return built(std::move(term));
    }
    case TermKind::Ps: {
      VORSK_ASSIGN_OR_RETURN(auto term, build_ps_term(x, t.cols[0], t.k[0]));
      return built(std::move(term));
    }
    case TermKind::Ti: {
      VORSK_ASSIGN_OR_RETURN(auto term, build_ti_term(x, t.cols[0], t.cols[1], t.k[0], t.k[1]));
      return built(std::move(term));
    }
    case TermKind::Fs:  // always has a by-variable
    case TermKind::Tp: break;  // built above
  }
  // Reached only for a kind value outside the enumeration, or for fs and tp if the setup branch
  // above is ever skipped.
  return VorskError::internal("build_term: unknown kind");
}

namespace {

// Identifiability of the term list itself, before any block is built.
Status check_term_list(const std::vector<ModelTermSpec>& terms, const std::vector<std::string>& names) {
  // Every pair (j before i) is checked: a repeated name, the same kind on the same columns with
  // the same by-variable and level, or two tensor terms on the same columns.
  for (std::size_t i = 0; i < terms.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (names[i] == names[j])
        return VorskError::invalid_parameter(fmt("term {} is listed twice (terms {} and {})", names[i], j, i));
      // Columns are compared as sorted lists, so te(x0,x1) and te(x1,x0) count as the same
      // columns.
      auto same_columns = [&] {
        std::vector<std::uint64_t> a = terms[i].cols, b = terms[j].cols;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        return a == b && terms[i].by == terms[j].by && terms[i].by_level == terms[j].by_level;
      };
      if (terms[i].kind == terms[j].kind && same_columns())
        return VorskError::invalid_parameter(
            fmt("term {} is listed twice: it repeats term {} on the same column(s)", names[i], names[j]));
      if (is_tensor(terms[i].kind) && is_tensor(terms[j].kind) && same_columns())
        return VorskError::invalid_parameter(
            fmt("term {} repeats the interaction that term {} already holds; a te term holds its ti term "
                "of the same columns, so use one of them (s(a) + s(b) + ti(a, b) to test the interaction)",
                names[i], names[j]));
    }
  }
  // A single-column linear term clashes with a one-column smooth of that column. The exception is
  // a smooth that is a varying coefficient (a by column without a level): it holds z·f(x), not the
  // line in x.
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (terms[i].kind != TermKind::Linear || terms[i].cols.size() != 1) continue;
    for (std::size_t j = 0; j < terms.size(); ++j) {
      const ModelTermSpec& t = terms[j];
      if (is_smooth_of_one_column(t.kind) && t.cols[0] == terms[i].cols[0] && !(t.by && !t.by_level))
        return VorskError::invalid_parameter(
            fmt("term {} duplicates the linear trend that smooth {} of the same column already holds; "
                "drop one of them",
                names[i], names[j]));
    }
  }
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const ModelTermSpec& vc = terms[i];
    if (!vc.by || vc.by_level) continue;
    const std::uint64_t z = *vc.by;
    for (std::size_t j = 0; j < terms.size(); ++j) {
      // z·f(x) holds z times a constant: the slope of z, which a slope, spline or tensor
      // product of z (without a by-variable) holds too.
      const ModelTermSpec& t = terms[j];
      // cc, re, factor and ti terms are excluded, as are terms with any by-variable and
      // multi-column linear terms; only a term that reads z among its columns is left to clash.
      const bool has_slope = !t.by && t.kind != TermKind::Cc && t.kind != TermKind::Re &&
                             t.kind != TermKind::Factor && t.kind != TermKind::Ti &&
                             std::find(t.cols.begin(), t.cols.end(), z) != t.cols.end() &&
                             (t.kind != TermKind::Linear || t.cols.size() == 1);
      if (has_slope)
        return VorskError::invalid_parameter(
            fmt("term {} holds the slope of column {} that varying-coefficient term {} already holds "
                "(z·f(x) includes z times a constant); drop {} or use a by-variable that no other term reads",
                names[j], z, names[i], names[j]));
    }
  }
  // Two varying coefficients of one by-variable whose columns overlap both hold z times
  // the functions they share.
  for (std::size_t i = 0; i < terms.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) {
      const ModelTermSpec &a = terms[j], &b = terms[i];
      // Only pairs of varying coefficients (a by column without a level) on the same by column are
      // compared.
      if (!a.by || a.by_level || a.by != b.by || b.by_level) continue;
      const bool overlap = std::any_of(a.cols.begin(), a.cols.end(), [&](std::uint64_t c) {
        return std::find(b.cols.begin(), b.cols.end(), c) != b.cols.end();
      });
      if (overlap)
        return VorskError::invalid_parameter(
            fmt("terms {} and {} both hold the by-variable times the functions of the column they share, which "
                "no data could split; use one of them",
                names[j], names[i]));
    }
  // Terms of one id share a λ for each penalty: they must have penalties that match.
  for (std::size_t i = 0; i < terms.size(); ++i) {
    // Terms with an empty id share nothing and are skipped. A shared id needs the same kind and
    // the same basis sizes as every earlier term with that id.
    if (terms[i].id.empty()) continue;
    for (std::size_t j = 0; j < i; ++j)
      if (terms[j].id == terms[i].id && (terms[j].kind != terms[i].kind || terms[j].k != terms[i].k))
        return VorskError::invalid_parameter(
            fmt("terms {} and {} share id '{}' but differ in kind or basis size; terms that share smoothing "
                "parameters need the same basis",
                names[j], names[i], terms[i].id));
  }
  return Status::success();
}

// Numerical rank of a matrix's columns, by column-pivoted QR.
Index column_rank(const Eigen::MatrixXd& m) {
  // Eigen's threshold is relative to the largest pivot, so a column counts as independent when its
  // pivot exceeds 1e-9 times that pivot.
  Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(m);
  qr.setThreshold(1e-9);
  return qr.rank();
}

}  // namespace

// X = Q·R with Q's columns orthonormal, so R's leading k columns have the pivoted QR, and
// the rank, of X's leading k columns.
Result<Eigen::MatrixXd> triangular_factor(const ModelMatrix& x, Eigen::MatrixXd r) {
  // Rows are folded in blocks of 2048: the current R is stacked above the next block and factored
  // again, so memory stays at about (k + 2048) × k whatever the row count. With k = 5 and 5000
  // rows there are three blocks, and each leaves a 5 × 5 R. With fewer rows than columns, R keeps
  // only as many rows as the data has.
  constexpr Index kBlock = 2048;
  const Index k = x.cols();
  // A passed-in R of the wrong width is discarded, and the factor starts from no rows.
  if (r.cols() != k) r.resize(0, k);
  Matrix scratch;
  for (Index start = 0; start < x.rows(); start += kBlock) {
    if (start > 0 && cancel_requested()) return VorskError::cancelled();
    const Index rows = std::min(kBlock, x.rows() - start);
    Eigen::MatrixXd stacked(r.rows() + rows, k);
    stacked << r, x.block(start, rows, scratch);
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(stacked);
    // The triangular view zeroes the Householder vectors that matrixQR keeps below the diagonal,
    // leaving only R.
    r = qr.matrixQR().topRows(std::min(stacked.rows(), k)).triangularView<Eigen::Upper>();
  }
  return r;
}

// The intercept comes first, then each parametric term's block in term order. ends records each
// such term's index with the column count reached so far: the intercept, a linear x0 and a
// three-column factor give ends (linear, 2) and (factor, 5).
ParametricRows parametric_rows(Index n, const std::vector<ModelTermSpec>& terms,
                               const std::vector<const SparsePart*>& blocks) {
  ParametricRows out{ModelMatrix::intercept(n), {}};
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (!is_parametric(terms[i].kind)) continue;
    out.rows.append(*blocks[i]);
    out.ends.emplace_back(i, out.rows.cols());
  }
  return out;
}

// Each parametric term must add as many independent directions as it has columns: the
// rank of [1 | parametric blocks up to it] is read off R for each term in turn.
Status check_parametric_rank(const Eigen::MatrixXd& r, const std::vector<std::pair<std::size_t, Index>>& ends,
                             const std::vector<std::string>& names) {
  // R's leading k columns are the QR factor of X's leading k columns, so their rank is that of the
  // intercept and the parametric blocks up to this term. The row count is capped because R has
  // fewer than k rows when n < k, and a rank below k then fails as well.
  for (const auto& [i, k] : ends) {
    if (column_rank(r.topLeftCorner(std::min(r.rows(), k), k)) < k)
      return VorskError::invalid_parameter(
          fmt("term {} duplicates the intercept or an earlier parametric term (its columns are linearly "
              "dependent on theirs)",
              names[i]));
  }
  return Status::success();
}

ModelTermSpec term_spec(TermKind kind, std::vector<std::uint64_t> cols, std::vector<std::uint64_t> k) {
  ModelTermSpec spec;
  spec.kind = kind;
  spec.cols = std::move(cols);
  spec.k = std::move(k);
  return spec;
}

// Maps each version-1 term spec onto the general spec; a tensor spec becomes a te term with margin
// a first.
ModelTermSpec model_spec(const TermSpec& term) {
  struct Spec {
    ModelTermSpec operator()(const CrTermSpec& t) const { return term_spec(TermKind::Cr, {t.col}, {t.k}); }
    ModelTermSpec operator()(const CrStableTermSpec& t) const { return term_spec(TermKind::CrStable, {t.col}, {t.k}); }
    ModelTermSpec operator()(const ReTermSpec& t) const { return term_spec(TermKind::Re, {t.col}, {}); }
    ModelTermSpec operator()(const TensorTermSpec& t) const {
      return term_spec(TermKind::Te, {t.col_a, t.col_b}, {t.k_a, t.k_b});
    }
  };
  return std::visit(Spec{}, term);
}

ModelTermSpec model_spec(SmoothKind kind, std::uint64_t k) {
  switch (kind) {
    // Every single-smooth kind reads column 0; the default-constructed spec is returned only for a
    // kind value outside the enumeration.
    case SmoothKind::Cr: return term_spec(TermKind::Cr, {0}, {k});
    case SmoothKind::CrStable: return term_spec(TermKind::CrStable, {0}, {k});
    case SmoothKind::Re: return term_spec(TermKind::Re, {0}, {});
  }
  return {};
}

Result<Predictor> v1_predictor(TermPredictor predictor) {
  // Only predictor types that the version-1 Predictor variant can be built from convert; every
  // other type gives an internal error.
  return std::visit(
      []<typename P>(P&& p) -> Result<Predictor> {
        if constexpr (std::is_constructible_v<Predictor::Variant, P>)
          return Predictor{std::move(p)};
        else
          return VorskError::internal("this kind of term has no version-1 predictor");
      },
      std::move(predictor));
}

std::optional<TermKind> parse_term_kind(std::string_view name) {
  for (const auto& [kind, text] : kKindNames)
    if (text == name) return kind;
  return std::nullopt;
}

std::string_view term_kind_name(TermKind kind) {
  for (const auto& [k, text] : kKindNames)
    if (k == kind) return text;
  return "?";
}

// The kind's name with its columns, then ":x" and the by column if there is one, then "=" and the
// level if there is one: a cr term of column 2 by column 4 gives "s(x2):x4".
std::string default_term_name(const ModelTermSpec& spec) {
  std::string name = kind_term_name(spec);
  if (spec.by) name += ":x" + std::to_string(*spec.by);
  if (spec.by_level) name += fmt("={}", *spec.by_level);
  return name;
}

namespace {

std::string kind_term_name(const ModelTermSpec& spec) {
  const std::string cols = column_list(spec.cols);
  switch (spec.kind) {
    case TermKind::Cr: return "s(" + cols + ")";
    case TermKind::CrStable: return "s_stable(" + cols + ")";
    case TermKind::Re: return "re(" + cols + ")";
    case TermKind::Te: return "te(" + cols + ")";
    case TermKind::Cc: return "cc(" + cols + ")";
    case TermKind::Linear: return cols;
    case TermKind::Factor: return "factor(" + cols + ")";
    case TermKind::Ps: return "ps(" + cols + ")";
    case TermKind::Ti: return "ti(" + cols + ")";
    case TermKind::Fs: return "fs(" + cols + ")";
    case TermKind::Tp: return "tp(" + cols + ")";
  }
  return cols;
}

}  // namespace

// Each term is named (its given name, or else the default) and checked before the next term is
// named, so an error names the first failing term. The list checks run only after every term has
// passed, and the returned names line up with terms by index.
Result<std::vector<std::string>> check_model_terms(const std::vector<ModelTermSpec>& terms, std::uint64_t d) {
  std::vector<std::string> names;
  names.reserve(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    names.push_back(terms[i].name.empty() ? default_term_name(terms[i]) : terms[i].name);
    VORSK_RETURN_IF_ERROR(check_spec(terms[i], names.back(), d));
  }
  VORSK_RETURN_IF_ERROR(check_term_list(terms, names));
  return names;
}

Status check_model_width(std::uint64_t p, const std::string& name) {
  if (p > kMaxAdditiveColumns)
    return VorskError::invalid_parameter(
        fmt("the model would have more than {} columns (at term {}); use fewer or smaller terms",
            kMaxAdditiveColumns, name));
  return Status::success();
}

namespace {

// Ordered from least to most held; MainEffect wins over Line.
enum class Held { None, Line, MainEffect };

// What of column `col`'s main effect a term other than tensor term i holds: all of it (a
// cr, cr_stable or ps smooth, or an earlier te), or its straight line (a slope).
Held held_elsewhere(const std::vector<ModelTermSpec>& terms, std::size_t i, std::uint64_t col) {
  Held out = Held::None;
  for (std::size_t j = 0; j < terms.size(); ++j) {
    const ModelTermSpec& t = terms[j];
    // Within one level of a factor by-variable the terms of that level overlap as terms
    // without one do; terms of other levels, or of none, hold other rows' functions.
    if (t.by != terms[i].by || t.by_level != terms[i].by_level) continue;
    const bool smooth = t.kind == TermKind::Cr || t.kind == TermKind::CrStable || t.kind == TermKind::Ps;
    if ((smooth && t.cols[0] == col) || (j < i && t.kind == TermKind::Te && (t.cols[0] == col || t.cols[1] == col)))
      return Held::MainEffect;
    if (t.kind == TermKind::Linear && std::find(t.cols.begin(), t.cols.end(), col) != t.cols.end()) out = Held::Line;
  }
  return out;
}

}  // namespace

// Skips all but te terms, and among them the varying coefficients, whose by column has no level.
// For each margin that another term holds, the directions to remove are built in the raw
// coefficients. The term's centring is then narrowed to the coefficients orthogonal to them, and
// its block and penalties are rebuilt on that narrower basis.
void side_constraints(const std::vector<ModelTermSpec>& terms, std::vector<BuiltModelTerm>& built,
                      const std::function<Vector(std::size_t, int)>& margin_means) {
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (terms[i].kind != TermKind::Te || (terms[i].by && !terms[i].by_level)) continue;
    auto& p = std::get<TensorPredictor>(built[i].predictor);
    const Index ka = p.knots_a.size(), kb = p.knots_b.size();
    // The directions to remove, in the raw coefficients (knot values, margin b fastest).
    std::vector<Vector> removed;
    for (int margin = 0; margin < 2; ++margin) {
      const Held held = held_elsewhere(terms, i, terms[i].cols[static_cast<std::size_t>(margin)]);
      if (held == Held::None) continue;
      // margin_means gives the mean of the margin's basis rows over the term's rows; subtracting
      // f·means centres each removed direction the way the term itself is centred.
      const Vector means = margin_means(i, margin);
      const Vector& knots = margin == 0 ? p.knots_a : p.knots_b;
      // Raw coefficient (a, b) is at a·kb + b, so margin b runs fastest. For margin 0 the function
      // is read at a and repeated over b: with ka = 3 and kb = 2, f = {f0, f1, f2} becomes {f0,
      // f0, f1, f1, f2, f2} before centring.
      const auto raw = [&](const Vector& f) {  // a margin function (its knot values), centred
        const double centre = f.dot(means);
        Vector out(ka * kb);
        for (Index a = 0; a < ka; ++a)
          for (Index b = 0; b < kb; ++b) out[a * kb + b] = f[margin == 0 ? a : b] - centre;
        return out;
      };
      if (held == Held::Line) {
        // The knot positions as knot values are the straight line through the margin, so only the
        // slope is removed.
        removed.push_back(raw(knots));
      } else {
        // The centred functions sum to zero: all but the last are independent.
        for (Index j = 0; j + 1 < knots.size(); ++j) removed.push_back(raw(Vector::Unit(knots.size(), j)));
      }
    }
    if (removed.empty()) continue;
    // The centred coefficients orthogonal to the removed directions: the trailing columns
    // of the Householder Q of their normals, which have full column rank and so give the
    // same basis, to rounding, from sums added in any order.
    Matrix normals(p.centring.cols(), static_cast<Index>(removed.size()));
    // With raw = centring · β, the condition removedᵀ · raw = 0 becomes (centringᵀ · removed)ᵀ · β
    // = 0, so these are the normals in the centred coefficients.
    for (std::size_t c = 0; c < removed.size(); ++c) normals.col(static_cast<Index>(c)) = p.centring.transpose() * removed[c];
    const Eigen::HouseholderQR<Matrix> qr(normals);
    const Matrix q = qr.householderQ();
    // The trailing columns of the full Q span the complement of the normals: a centring of 15
    // columns with 4 removed directions gives keep of size 15 × 11.
    const Matrix keep = q.rightCols(normals.rows() - normals.cols());
    p.centring = p.centring * keep;
    if (built[i].block.has_map()) {
      built[i].block.map = built[i].block.map * keep;
    } else {
      // A block with no rows is replaced by an empty dense block of the new width, so its column
      // count still matches the penalties.
      built[i].block = built[i].block.rows == 0 ? SparsePart::dense(Matrix(0, keep.cols()))
                                                : SparsePart::dense(built[i].block.to_dense() * keep);
    }
    // Each penalty is taken to the narrowed coefficients as keepᵀ · S · keep.
    for (Matrix& s : built[i].penalties) s = keep.transpose() * (s * keep);
  }
}

namespace {

// Terms of one id under one λ per penalty: the k-th penalties of the id's terms summed
// into the first one's place, the others dropped and the indices renumbered.
Status share_penalties(const std::vector<ModelTermSpec>& terms, ModelDesign& model) {
  // For each term with an id, the earliest earlier term with that id is found (the break stops at
  // it), and its k-th penalty becomes the target of this term's k-th penalty. That earliest term
  // has no target itself, so every term of an id maps to one place. Surplus penalties of either
  // term keep their own places.
  Design& d = model.design;
  std::vector<std::int64_t> target(d.penalties.size(), -1);
  bool shared = false;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (terms[i].id.empty()) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (terms[j].id != terms[i].id) continue;
      const auto& first = model.predictor.terms[j].penalties;
      const auto& mine = model.predictor.terms[i].penalties;
      for (std::size_t k = 0; k < mine.size() && k < first.size(); ++k) target[mine[k]] = static_cast<std::int64_t>(first[k]);
      shared = true;
      break;
    }
  }
  if (!shared) return Status::success();
  // Targets always belong to earlier terms, whose penalties assemble_design stored earlier, so
  // renumber[target] is already set when it is read. Three penalties with the third one targeting
  // the first renumber to 0, 1, 0, and two remain.
  std::vector<std::uint64_t> renumber(d.penalties.size());
  std::vector<Matrix> penalties;
  for (std::size_t j = 0; j < d.penalties.size(); ++j) {
    if (target[j] >= 0) {
      renumber[j] = renumber[static_cast<std::size_t>(target[j])];
      // The penalties are padded to the full width, so adding them places both terms' blocks in
      // one matrix under one λ.
      penalties[renumber[j]] += d.penalties[j];
    } else {
      renumber[j] = penalties.size();
      penalties.push_back(std::move(d.penalties[j]));
    }
  }
  d.penalties = std::move(penalties);
  // Rank and log determinant are recomputed for every kept penalty, since a sum's rank differs
  // from its parts' ranks.
  d.penalty_ranks.clear();
  d.penalty_log_dets.clear();
  for (const Matrix& s : d.penalties) {
    VORSK_ASSIGN_OR_RETURN(const RankLogDet r, penalty_rank_logdet(s));
    d.penalty_ranks.push_back(r.rank);
    d.penalty_log_dets.push_back(r.log_det);
  }
  for (ModelTerm& term : model.predictor.terms)
    for (std::uint64_t& j : term.penalties) j = renumber[j];
  return Status::success();
}

}  // namespace

// p is 1 plus every block's width, the same width assemble_design computes, and is recorded as the
// predictor's width. Each term record takes its column range and penalty indices from the
// placement. Penalties are shared only after every record exists, because share_penalties reads
// the terms' penalty indices.
Result<ModelDesign> assemble_model(Index n, const std::vector<ModelTermSpec>& terms,
                                   const std::vector<std::string>& names, std::vector<BuiltModelTerm> built_terms) {
  std::vector<TermColumns> columns;
  columns.reserve(built_terms.size());
  std::uint64_t p = 1;
  for (BuiltModelTerm& term : built_terms) {
    p += static_cast<std::uint64_t>(term.block.cols());
    columns.push_back({std::move(term.block), std::move(term.penalties)});
  }
  std::vector<TermPlacement> placements;
  ModelDesign out;
  VORSK_ASSIGN_OR_RETURN(out.design, assemble_design(n, columns, placements));
  for (std::size_t i = 0; i < built_terms.size(); ++i) {
    ModelTerm record;
    record.name = names[i];
    record.kind = terms[i].kind;
    record.cols = terms[i].cols;
    record.range = placements[i].range;
    record.penalties = std::move(placements[i].penalties);
    record.predictor = std::move(built_terms[i].predictor);
    record.by = terms[i].by;
    record.by_level = terms[i].by_level;
    out.predictor.terms.push_back(std::move(record));
  }
  out.predictor.width = p;
  VORSK_RETURN_IF_ERROR(share_penalties(terms, out));
  return out;
}

// Each term is built in turn, and the growing width is checked after each one, so an oversized
// model stops at the term that first takes it past the limit, before the later terms are built.
Result<ModelDesign> model_design(const InputMatrix& x, const std::vector<ModelTermSpec>& terms) {
  VORSK_ASSIGN_OR_RETURN(const std::vector<std::string> names,
                         check_model_terms(terms, static_cast<std::uint64_t>(x.cols())));
  std::vector<BuiltModelTerm> built_terms;
  built_terms.reserve(terms.size());
  std::uint64_t p = 1;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (cancel_requested()) return VorskError::cancelled();
    VORSK_ASSIGN_OR_RETURN(BuiltModelTerm term, build_model_term(x, terms[i]));
    p += static_cast<std::uint64_t>(term.block.cols());
    VORSK_RETURN_IF_ERROR(check_model_width(p, names[i]));
    built_terms.push_back(std::move(term));
  }
  const Index n = x.rows();
  // The margin's cr rows are taken over the whole column. For a term of one by level they are
  // weighted by the level's indicator and divided by the level's row count; otherwise they are
  // divided by n. With 40 rows at the level, the means are over those 40 rows.
  side_constraints(terms, built_terms, [&](std::size_t i, int margin) {
    const auto& tensor = std::get<TensorPredictor>(built_terms[i].predictor);
    const CrBasis basis = CrBasis::create(margin == 0 ? tensor.knots_a : tensor.knots_b).value();
    const Vector column = x.column(static_cast<Index>(terms[i].cols[static_cast<std::size_t>(margin)]));
    SparsePart rows = spline_rows(basis, column);
    // Over the rows of the term's level, when it is one level's.
    const std::optional<Vector> by = by_multiplier(terms[i].by, terms[i].by_level, x);
    if (by) scale_rows(rows, *by);
    return Vector(rows.column_sums() / (by ? by->sum() : static_cast<double>(column.size())));
  });
  std::vector<const SparsePart*> blocks;
  for (const BuiltModelTerm& term : built_terms) blocks.push_back(&term.block);
  {
    const ParametricRows parametric = parametric_rows(n, terms, blocks);
    // With no parametric term there is nothing to check, and no factorisation is done.
    if (!parametric.ends.empty()) {
      VORSK_ASSIGN_OR_RETURN(const Eigen::MatrixXd r, triangular_factor(parametric.rows));
      VORSK_RETURN_IF_ERROR(check_parametric_rank(r, parametric.ends, names));
    }
  }
  return assemble_model(n, terms, names, std::move(built_terms));
}

Result<SparsePart> term_rows(const ModelTerm& term, const InputMatrix& x_new) {
  VORSK_ASSIGN_OR_RETURN(SparsePart rows, unscaled_term_rows(term, x_new));
  if (const std::optional<Vector> m = by_multiplier(term.by, term.by_level, x_new)) scale_rows(rows, *m);
  return rows;
}

// The block is rebuilt from the predictor type alone: tensors take the whole input, tp takes its
// listed columns, linear terms take their columns as they are, and the one-column kinds take
// column cols[0]. None is scaled by a by-variable here.
Result<SparsePart> unscaled_term_rows(const ModelTerm& term, const InputMatrix& x_new) {
  const auto col = static_cast<Index>(term.cols[0]);
  return std::visit(
      [&]<typename P>(const P& p) -> Result<SparsePart> {
        if constexpr (std::is_same_v<P, TensorPredictor> || std::is_same_v<P, TiPredictor>) {
          return rebuild_rows(p, x_new);
        } else if constexpr (std::is_same_v<P, TpPredictor>) {
          return rebuild_rows(p, x_new, term.cols);
        } else if constexpr (std::is_same_v<P, LinearPredictor>) {
          return linear_rows(x_new, term.cols);
        } else if constexpr (std::is_same_v<P, CyclicPredictor> ||
                             std::is_same_v<P, FactorPredictor> || std::is_same_v<P, PsPredictor>) {
          return rebuild_rows(p, x_new.column(col));
        } else {
          return rebuild_rows(p, x_new.column_input(col));
        }
      },
      term.predictor);
}

// Each term's columns and by column are checked against x_new before its rows are rebuilt. Each
// rebuilt block must have n rows and its recorded width, and must start where the matrix ends, so
// the terms must be in column order. A row counts as unseen at most once, whether through a random
// effect or an fs level, because rows are flagged and the flags are summed at the end.
Result<ModelMatrix> ModelPredictor::rows(const InputMatrix& x_new, std::uint64_t* unseen_re_rows) const {
  const auto d = static_cast<std::uint64_t>(x_new.cols());
  const Index n = x_new.rows();
  ModelMatrix out = ModelMatrix::intercept(n);
  if (unseen_re_rows) *unseen_re_rows = 0;
  std::vector<std::uint8_t> unseen_row;
  std::map<std::uint64_t, std::vector<double>> fs_levels;  // by column → the levels of its fs curves
  for (const ModelTerm& term : terms) {
    if (cancel_requested()) return VorskError::cancelled();
    for (const std::uint64_t col : term.cols)
      if (col >= d)
        return VorskError::invalid_parameter(
            fmt("term {} reads column {} but x_new has only {} columns", term.name, col, d));
    if (term.by && *term.by >= d)
      return VorskError::invalid_parameter(
          fmt("term {} reads by column {} but x_new has only {} columns", term.name, *term.by, d));
    VORSK_ASSIGN_OR_RETURN(SparsePart block, term_rows(term, x_new));
    const auto w = static_cast<Index>(term.range.second - term.range.first);
    if (block.rows != n || block.cols() != w || term.range.first != static_cast<std::uint64_t>(out.cols()))
      return VorskError::internal(fmt("term {} rebuilt {} columns, expected {}", term.name, block.cols(), w));
    // A random effect's row of an unseen level has no entry (a zero value): the population level.
    if (unseen_re_rows && std::holds_alternative<RePredictor>(term.predictor)) {
      // An indicator block of a random effect stores one value per row, so value[r] is row r's
      // entry.
      if (unseen_row.empty()) unseen_row.assign(static_cast<std::size_t>(n), 0);
      for (Index r = 0; r < n; ++r)
        if (block.value[static_cast<std::size_t>(r)] == 0.0) unseen_row[static_cast<std::size_t>(r)] = 1;
    }
    // Each fs term adds its level to the list for its by column; a new row must match one of them
    // exactly.
    if (term.kind == TermKind::Fs) fs_levels[*term.by].push_back(*term.by_level);
    out.append(std::move(block));
  }
  if (out.cols() != static_cast<Index>(width))
    return VorskError::internal(fmt("the terms rebuilt {} columns, expected {}", out.cols(), width));
  // So is a row whose level no fs curve of its by column has: the curves are random.
  if (unseen_re_rows)
    for (auto& [col, levels] : fs_levels) {
      // Sorted so that binary_search can test each row's by value, which is compared exactly.
      std::sort(levels.begin(), levels.end());
      if (unseen_row.empty()) unseen_row.assign(static_cast<std::size_t>(n), 0);
      for (Index r = 0; r < n; ++r)
        if (!std::binary_search(levels.begin(), levels.end(), x_new(r, static_cast<Index>(col))))
          unseen_row[static_cast<std::size_t>(r)] = 1;
    }
  if (unseen_re_rows)
    for (const std::uint8_t u : unseen_row) *unseen_re_rows += u;
  return out;
}

Result<Matrix> ModelPredictor::lpmatrix(const InputMatrix& x_new, std::uint64_t* unseen_re_rows) const {
  VORSK_ASSIGN_OR_RETURN(const ModelMatrix m, rows(x_new, unseen_re_rows));
  return m.dense();
}

}  // namespace vorsk
