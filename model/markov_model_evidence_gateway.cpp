// [nle, grad] = markov_model_evidence(model, theta, x, y, pointvar)
#include "host/gateway.hpp"
#include "model/model_evidence.hpp"
#include "model/model_inputs.hpp"

#include <string>

namespace markovgp::gateways {

void markov_model_evidence(host::Call& call)
{
    enum { description, theta, x, y, pointvar };
    call.check_input_count(5);
    call.check_sizes(call.rows(y) == call.rows(x) &&
                     (call.rows(pointvar) == 0 || call.rows(pointvar) == call.rows(x)));
    call.check_columns(call.cols(description) == 1 && call.cols(theta) == 1 && call.cols(x) == 1 &&
                       call.cols(y) == 1 && (call.rows(pointvar) == 0 || call.cols(pointvar) == 1));
    call.check_output_range(1, 2);

    ModelInputs in = read_model_inputs(call, description, theta, x, y, pointvar);

    double* neg_log_evidence = call.scalar_output(0);
    double* gradient = nullptr;
    if (call.output_count() == 2)
        gradient = call.matrix_output(1, in.model.param_count() + 1, 1).data;
    try {
        *neg_log_evidence = model::model_evidence(in.model, in.theta, in.data, gradient);
    } catch (const model::ModelError& e) {
        throw host::ArgumentError(std::string("theta (argument 2) is out of range: ") + e.what());
    }
}

}  // namespace markovgp::gateways
