/*
 * Wraps a chunk source as pieces and fits the model through the shared piecewise routine.
 */
#include "fit/chunked.hpp"

#include "fit/pieces.hpp"

namespace vorsk {

Result<FittedModel> fit_model_chunked(ChunkSource& source, const ModelRequest& request) {
  ChunkPieces pieces(source);
  return fit_model_in_pieces(pieces, request);
}

}  // namespace vorsk
