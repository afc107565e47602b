#include "model/likelihoods/approximation.hpp"

#include "model/likelihoods/variational.hpp"

namespace markovgp::model {

LaplaceResult approximate_likelihood(ComposedModel& model, const double* theta,
                                     const Likelihood& likelihood, const LikelihoodData& data,
                                     const ApproximationOptions& options)
{
    if (likelihood.row->log_concave) {
        LaplaceOptions laplace_options;
        laplace_options.gradient = options.gradient;
        laplace_options.variance = options.variance;
        laplace_options.start = options.start;
        return laplace(model, theta, likelihood, data, laplace_options);
    }
    VariationalOptions bound_options;
    bound_options.gradient = options.gradient;
    return student_t_variational(model, theta, likelihood, data, bound_options);
}

}  // namespace markovgp::model
