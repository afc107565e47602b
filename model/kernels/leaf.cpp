#include "model/kernels/kernels.hpp"

namespace markovgp::model {

std::unique_ptr<Leaf> make_leaf(int code, int option)
{
    switch (code) {
        case kMatern12:
        case kMatern32:
        case kMatern52:
        case kMatern72:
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

}  // namespace markovgp::model
