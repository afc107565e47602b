/*
 * Fits a model's approximation orders to the span of its inputs, and judges whether its variances
 * are too far apart for double precision. The first function returns a model already set to theta,
 * which the second needs before it steps that model across the span.
 */
#include "model/model_setup.hpp"

#include <cstdio>

namespace markovgp::model {

ComposedModel model_at_chosen_orders(ParsedModel& parsed, const double* theta, double span)
{
    for (double loosen = 1;; loosen *= 10) {
        try {
            choose_orders(parsed.root, theta, span, loosen);
            ComposedModel model(parsed);
            model.set_span(span);
            model.set_params(theta);
            return model;
        } catch (const ModelError& e) {
            // Any ModelError from the attempt leads to a retry, at 1, 10, 100 and so on up to
            // 1e12, so the thirteenth failure is the one reported.
            if (loosen < 1e12) continue;
            throw ModelError(
                "theta", std::string("asks for more than the model can represent: ") + e.what());
        }
    }
}

std::string noise_free_parts_problem(ComposedModel& model, const double* theta,
                                     const Observations& data, double span)
{
    constexpr double most_digits_lost = 1e12;
    if (!(span > 0)) return "";
    double floor = gaussian_noise(model, theta, data).least_variance(), noise_free = 0;
    model.step(span, false);
    const RowVector& H = model.observation();
    for (std::size_t t = 0; t < model.terms().size(); ++t) {
        const Term& term = model.terms()[t];
        const TermValues& v = model.values(static_cast<int>(t));
        const RowVector h = H.segment(term.offset, term.dim);
        const Matrix& P0 = model.initial(static_cast<int>(t)).P;
        const double q = h * v.Q * h.transpose();
        // A term whose process noise over the span is below a millionth of its variance there
        // counts as noise-free; any other raises the floor.
        const double far = h * (v.A * P0 * v.A.transpose() + v.Q) * h.transpose();
        (q < 1e-6 * far ? noise_free : floor) += far;
    }
    // For example, a noise-free variance of 1e6 over a floor of 1e-7 is refused, since it exceeds
    // 1e5.
    if (!(floor > 0 && noise_free > most_digits_lost * floor)) return "";
    char text[320];
    std::snprintf(text, sizeof text,
                  "is out of range: the parts without process noise (constant, trend, "
                  "cosine, periodic) have a variance of %.3g over the inputs, more than 1e12 "
                  "times the %.3g of the noise and the other parts: the filter would lose "
                  "more than 12 of the 16 digits of double precision",
                  noise_free, floor);
    return text;
}

}  // namespace markovgp::model
