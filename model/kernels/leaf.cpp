/*
 * Turns a kernel code into its leaf, or into the option that meets a tolerance, with one switch
 * for each; the two treat an unknown code differently, the first throwing and the second returning
 * 0.
 */
#include "model/kernels/kernels.hpp"

namespace markovgp::model {

std::unique_ptr<Leaf> make_leaf(int code, int option)
{
    switch (code) {
        case kMatern12:
        case kMatern32:
        case kMatern52:
        case kMatern72:
            // Relies on the four Matern codes being consecutive: kMatern52 is 3, so p = 3 - 1 = 2.
            return make_matern(code - kMatern12);
        case kSquaredExponential:
            return make_squared_exponential(option);
        case kRationalQuadratic:
            return make_rational_quadratic(option);
        case kPeriodic:
            return make_periodic(option);
        case kOscillator:
            return make_oscillator();
        case kCosine:
            return make_cosine();
        case kConstant:
            return make_constant();
        case kLinear:
            return make_linear();
        default:
            throw ModelError("unknown kernel code " + std::to_string(code));
    }
}

int required_option(int code, const double* leaf_theta, double span, double tol)
{
    switch (code) {
        case kSquaredExponential:
            return squared_exponential_required_option(leaf_theta, span, tol);
        case kRationalQuadratic:
            return rational_quadratic_required_option(leaf_theta, span, tol);
        case kPeriodic:
            return periodic_required_option(leaf_theta, span, tol);
        default:
            // Exact kernels end here too, as they have no order to choose.
            return 0;
    }
}

}  // namespace markovgp::model
