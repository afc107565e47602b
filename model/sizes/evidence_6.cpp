// The evidence filter at 6 states.
#include "model/evidence_pass.hpp"

namespace markovgp::model::filter {
template struct EvidencePass<6>;
}  // namespace markovgp::model::filter
