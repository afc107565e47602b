// The evidence filter at 4 states.
#include "model/evidence_pass.hpp"

namespace markovgp::model::filter {
template struct EvidencePass<4>;
}  // namespace markovgp::model::filter
