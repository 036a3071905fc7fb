#pragma once
// The checks and statistics the general model's drivers share: rows in memory
// (fit/model.cpp) and rows in chunks (fit/chunked.cpp).

#include <optional>
#include <vector>

#include "common/result.hpp"
#include "family/catalogue.hpp"
#include "family/names.hpp"
#include "fit/model.hpp"
#include "score/envelope.hpp"

namespace vorsk::model_detail {

// The offset's length against n and its values finite.
Status check_offset(const std::optional<Vector>& offset, Index n);
// log λ for every fixed entry of sp; none for the entries to select.
Result<FixedRho> fixed_log_lambda(const std::vector<std::optional<double>>& sp, std::size_t penalties);
// The residual degrees of freedom and each term's test.
void fill_tests(FittedModel& m, const Vector& coefficient_edf);
// The fast method needs a family whose fit is penalised IRLS on a working linear model
// (with its shape parameters, if any, updated between passes).
Status check_method(FamilyId id, const ModelRequest& request);
// The family, its options (into `settings`), the method and n_jobs, checked in that order.
Result<FamilyId> check_request_head(const ModelRequest& request, FamilySettings& settings);

}  // namespace vorsk::model_detail
