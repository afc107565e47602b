// The entry to the x86-64-v3 build of the passes at run-time sizes: compiled only into that
// build, whose other symbols are renamed, so this one name is how the dispatch reaches it.
#include "model/cpu_dispatch.hpp"

extern "C" const markovgp::model::DynamicPasses* markovgp_x86_64_v3_dynamic_passes()
{
    using namespace markovgp::model;
    static const DynamicPasses passes{"x86-64-v3", &filter::EvidencePass<Eigen::Dynamic>::run,
                                      &chain::ChainPasses<Eigen::Dynamic>::posterior,
                                      &chain::ChainPasses<Eigen::Dynamic>::sample};
    return &passes;
}
