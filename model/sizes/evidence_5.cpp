// The evidence filter at 5 states.
#include "model/evidence_pass.hpp"

namespace markovgp::model::filter {
template struct EvidencePass<5>;
}  // namespace markovgp::model::filter
