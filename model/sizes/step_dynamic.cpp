// The filter step's prediction at run-time sizes, term by term on the terms' block sizes.
#include "model/filter_step.hpp"

namespace markovgp::model {

template <>
void FilterStep<Eigen::Dynamic>::predict_by_blocks(const Vec& m, const Mat& P, Vec& mp, Mat& AP,
                                                   Mat& Pp) const
{
    const auto& terms = model_.terms();
    for (std::size_t t = 0; t < terms.size(); ++t) {
        const int o = terms[t].offset, d = terms[t].dim;
        with_block_size(d, [&](auto size) {
            constexpr int B = decltype(size)::value;
            const auto A = fixed_block<B>(model_.values(static_cast<int>(t)).A);
            mp.template segment<B>(o, d).noalias() = A * m.template segment<B>(o, d);
            assign_product<B>(AP.template middleRows<B>(o, d), A, P.template middleRows<B>(o, d));
        });
    }
    for (std::size_t t = 0; t < terms.size(); ++t) {
        const int o = terms[t].offset, d = terms[t].dim;
        with_block_size(d, [&](auto size) {
            constexpr int B = decltype(size)::value;
            // Pp is symmetric: the blocks on and above the diagonal, then a mirror.
            assign_product<B>(Pp.template middleCols<B>(o, d).topRows(o + d),
                              AP.template middleCols<B>(o, d).topRows(o + d),
                              fixed_block<B>(model_.values(static_cast<int>(t)).A).transpose());
            Pp.template block<B, B>(o, o, d, d) +=
                fixed_block<B>(model_.values(static_cast<int>(t)).Q);
        });
    }
    mirror_upper(Pp);
}

}  // namespace markovgp::model
