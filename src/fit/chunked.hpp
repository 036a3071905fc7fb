#pragma once
// The general model fitted from rows read in chunks by the fast method: the fit never
// holds all rows. Two passes set the basis up (design/setup.hpp); each iteration is one
// pass that rebuilds every chunk's rows from the predictor, takes η from the coefficients
// and adds the chunk's sums; a last pass or two gives the statistics. The fitted model
// keeps no per-row vectors (its residuals are refused); everything else is as in memory.

#include <cstdint>
#include <functional>
#include <optional>

#include "common/result.hpp"
#include "fit/model.hpp"
#include "linalg/input.hpp"

namespace vorsk {

struct ChunkRows {
  InputMatrix x;
  InputVector y;
  const std::optional<Vector>& weights;
  const std::optional<Vector>& offset;
};

// Rows in chunks, read again in the same order on every pass.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  using Visit = std::function<Status(const ChunkRows&)>;
  // Calls `visit` on each chunk in order and stops at the first error, of `visit` or of
  // the source itself.
  virtual Status for_each(const Visit& visit) = 0;
};

// The request's weights and offset are unused: each chunk carries its own (every chunk
// or none). Only the fast method reads chunks; an error in a chunk names it ("chunk 3:
// ..."), its rows counted from 0 within the chunk.
Result<FittedModel> fit_model_chunked(ChunkSource& source, const ModelRequest& request);

}  // namespace vorsk
