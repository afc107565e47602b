// The evidence filter at 1 state.
#include "model/evidence_pass.hpp"

namespace markovgp::model::filter {
template struct EvidencePass<1>;
}  // namespace markovgp::model::filter
