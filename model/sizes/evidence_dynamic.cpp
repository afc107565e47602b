// The evidence filter at run-time sizes (more than 6 states).
#include "model/evidence_pass.hpp"

namespace markovgp::model::filter {
template struct EvidencePass<Eigen::Dynamic>;
}  // namespace markovgp::model::filter
