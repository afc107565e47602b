/*
 * Ties each likelihood's code and name to its density function and to the checks of its data and
 * hyperparameters. The checks return nullptr for a valid value, or else a phrase that the caller
 * puts after the name of the offending input. Callers look a row up by code and then work through
 * its function pointers, so the rows hold no state that changes.
 */
#include "model/likelihoods/likelihood_table.hpp"

#include "model/leaf.hpp"
#include "model/likelihoods/likelihoods.hpp"

#include <cmath>
#include <string>

namespace markovgp::model {

namespace {

// The finiteness test is needed because an infinity equals its own floor.
bool is_whole(double v) { return std::isfinite(v) && v == std::floor(v); }

const char* any_finite(double y) { return std::isfinite(y) ? nullptr : "must be finite"; }

const char* count(double y)
{
    if (!is_whole(y) || y < 0) return "must hold counts: whole numbers 0, 1, 2, ...";
    return nullptr;
}

// NaN fails both comparisons and gets the message, so missing observations must be skipped before
// this check.
const char* label(double y) { return y == 0 || y == 1 ? nullptr : "must hold labels 0 or 1"; }

const char* no_extra(double /*extra*/) { return nullptr; }

const char* exposure(double e)
{
    return std::isfinite(e) && e > 0 ? nullptr : "must hold positive, finite exposures";
}

const char* trials(double n)
{
    return is_whole(n) && n >= 1 ? nullptr : "must hold numbers of trials: whole numbers 1, 2, ...";
}

const char* any_pair(double /*y*/, double /*extra*/) { return nullptr; }

// Equality passes: 3 successes of 3 trials are valid, 4 of 3 are not.
const char* within_trials(double y, double n)
{
    return y <= n ? nullptr : "must not hold more successes than the point's trials";
}

}  // namespace

// Built once, on the first call, so pointers to rows stay valid afterwards. The order of a row's
// hyperparameters is the order in which its density indexes params: sigma is params[0] and nu
// params[1] for studentt.
const std::vector<LikelihoodRow>& likelihood_table()
{
    // clang-format off
    static const std::vector<LikelihoodRow> rows = {
        {kGaussian, "gaussian", {{"s2n", "noise"}}, nullptr, true, gaussian_density,
         any_finite, no_extra, any_pair},
        {kPoisson, "poisson", {}, "exposure", true, poisson_density,
         count, exposure, any_pair},
        {kNegativeBinomial, "negbin", {{"dispersion", "dispersion"}}, "exposure", true,
         negative_binomial_density, count, exposure, any_pair},
        {kBernoulliLogit, "logit", {}, nullptr, true, bernoulli_logit_density,
         label, no_extra, any_pair},
        {kBernoulliProbit, "probit", {}, nullptr, true, bernoulli_probit_density,
         label, no_extra, any_pair},
        {kBinomial, "binomial", {}, "trials", true, binomial_density,
         count, trials, within_trials},
        {kStudentT, "studentt", {{"sigma", "scale"}, {"nu", "dof"}}, nullptr, false,
         student_t_density, any_finite, no_extra, any_pair},
    };
    // clang-format on
    return rows;
}

const LikelihoodRow* find_likelihood(int code)
{
    for (const LikelihoodRow& row : likelihood_table())
        if (row.code == code) return &row;
    return nullptr;
}

void check_likelihood_params(const LikelihoodRow& row, const double* params)
{
    // Written as a negation so that NaN throws too; a row without hyperparameters never reads
    // params.
    for (std::size_t j = 0; j < row.params.size(); ++j)
        if (!(std::isfinite(params[j]) && params[j] > 0))
            throw ModelError("likelihood", std::string("the ") + row.name + " likelihood's " +
                                               row.params[j].name +
                                               " must be positive and finite, not " +
                                               std::to_string(params[j]));
}

}  // namespace markovgp::model
