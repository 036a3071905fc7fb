#pragma once
// The model frame: the saved-fit header (magic "VORSK", a 32-bit format version, a 64-bit
// body length, little-endian) with format version 2, and a compact JSON body holding
// every field of a FittedModel: the fit's numbers, the family, the terms with their
// predictors, the training vectors, the statistics and the metadata. Loading gives the
// model back bit for bit; numbers are written as in the saved-fit frame (shortest text
// that reads back to the same double, null for NaN and the infinities).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "fit/model.hpp"

namespace vorsk {

inline constexpr std::uint32_t kModelFrameFormatVersion = 2;

// The family of a model read from a saved-fit frame, which does not record it.
inline constexpr std::string_view kUnknownFamily = "unknown";

Result<std::string> serialize_model(const FittedModel& model);

// Reads one frame from the front of `bytes` (bytes after it are ignored): a model frame,
// or a saved-fit frame (version 1) made into a model of the same terms, its family
// "unknown" with the link kept, no training vectors, NaN statistics and no term tests.
// The fields are checked against each other where later use indexes one by another
// (term columns, coefficient ranges and penalties, the training vectors, the shape
// parameters); the blocks themselves fail when used, as a saved fit's do. Work and
// memory are linear in the size of the frame; nesting deeper than 64 levels is refused.
Result<FittedModel> deserialize_model(std::string_view bytes);

}  // namespace vorsk
