// The full-Newton instances, emitted here for the other files to call.

#include "family/ocat.hpp"
#include "inner/newton_impl.hpp"

namespace vorsk {

template Result<NewtonFit> newton_fit<Ocat>(const InnerProblem<Ocat>&, const VectorView&);
template Result<NewtonFit> newton_fit<Ocat>(const InnerProblem<Ocat>&, const Ocat&, const VectorView&);

}  // namespace vorsk
