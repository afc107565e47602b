// The evidence filter at 2 states.
#include "model/evidence_pass.hpp"

namespace markovgp::model::filter {
template struct EvidencePass<2>;
}  // namespace markovgp::model::filter
