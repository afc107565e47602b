// The evidence filter at 3 states.
#include "model/evidence_pass.hpp"

namespace markovgp::model::filter {
template struct EvidencePass<3>;
}  // namespace markovgp::model::filter
