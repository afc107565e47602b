// The composed model's evidence against the dense GP with the covariance its state-space form
// implies, and its gradient against central differences.
#include "model/model_evidence.hpp"
#include "model/sensitivity_evidence.hpp"

#include <gtest/gtest.h>
#include <Eigen/Dense>

#include <cmath>
#include <random>
#include <vector>

namespace markovgp::model {
namespace {

using Vector = Eigen::VectorXd;

struct Case {
    const char* name;
    std::vector<double> description;
    std::vector<double> theta;  // kernel hyperparameters, then the noise variance
};

ComposedModel composed(const Case& c)
{
    return ComposedModel(
        parse_description(c.description.data(), static_cast<std::int64_t>(c.description.size())));
}

// Covariance of f at sorted x implied by the model: each term's state covariance propagated
// along the inputs, and across a pair of inputs the transition over their whole gap.
Matrix implied_covariance(ComposedModel& m, const std::vector<double>& x)
{
    const int n = static_cast<int>(x.size());
    Matrix K = Matrix::Zero(n, n);
    for (std::size_t t = 0; t < m.terms().size(); ++t) {
        const Term& term = m.terms()[t];
        const RowVector H = m.observation().segment(term.offset, term.dim);
        std::vector<Matrix> Sigma(n);
        Sigma[0] = m.initial(static_cast<int>(t)).P;
        for (int i = 1; i < n; ++i) {
            m.step(x[i] - x[i - 1], false);
            const TermValues& v = m.values(static_cast<int>(t));
            Sigma[i] = v.A * Sigma[i - 1] * v.A.transpose() + v.Q;
        }
        for (int i = 0; i < n; ++i)
            for (int j = i; j < n; ++j) {
                m.step(x[j] - x[i], false);
                const double k =
                    (H * m.values(static_cast<int>(t)).A * Sigma[i] * H.transpose())(0, 0);
                K(i, j) += k;
                if (j != i) K(j, i) += k;
            }
    }
    return K;
}

// -log N(y_obs; 0, K_obs + noise), over the targets that are not NaN.
double dense_evidence(const Matrix& K, const std::vector<double>& y, const std::vector<double>& r)
{
    std::vector<int> obs;
    for (std::size_t i = 0; i < y.size(); ++i)
        if (!std::isnan(y[i])) obs.push_back(static_cast<int>(i));
    const int n = static_cast<int>(obs.size());
    Matrix C(n, n);
    Vector yo(n);
    for (int a = 0; a < n; ++a) {
        yo(a) = y[obs[a]];
        for (int b = 0; b < n; ++b) C(a, b) = K(obs[a], obs[b]);
        C(a, a) += r[obs[a]];
    }
    const Eigen::LLT<Matrix> llt(C);
    const Vector alpha = llt.solve(yo);
    const double log_det = 2 * llt.matrixLLT().diagonal().array().log().sum();
    return 0.5 * (yo.dot(alpha) + log_det + n * std::log(2 * M_PI));
}

struct Data {
    std::vector<double> x, y, point_noise;
};

Data irregular_data(int n, double span, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> z;
    Data d;
    for (int i = 0; i < n; ++i) d.x.push_back(span * u(gen));
    std::sort(d.x.begin(), d.x.end());
    d.x[5] = d.x[4];  // a repeated input
    for (int i = 0; i < n; ++i) {
        d.y.push_back(std::sin(d.x[i]) + 0.3 * z(gen));
        d.point_noise.push_back(0.01 * (1 + u(gen)));
    }
    return d;
}

double evidence(const Case& c, const std::vector<double>& theta, const Data& d, bool point_noise,
                double* gradient = nullptr)
{
    ComposedModel m = composed(c);
    const Observations obs{d.x.data(), d.y.data(), point_noise ? d.point_noise.data() : nullptr,
                           static_cast<std::int64_t>(d.x.size())};
    return model_evidence(m, theta.data(), obs, gradient);
}

const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        {"matern32", {2, 0}, {1.3, 0.8, 0.1}},
        {"matern52 + cosine * matern32 + constant",
         {100, 3, 3, 0, 101, 2, 9, 0, 2, 0, 10, 0},
         {2.0, 0.7, 3.1, 0.5, 4.0, 1.2, 0.4, 0.05}},
        {"scaled matern12", {102, 0, 1, 0}, {1.7, 0.9, 0.6, 0.2}},
        {"linear + matern32", {100, 2, 11, 0, 2, 0}, {0.5, 0.2, 1.0, 0.6, 0.1}},
        // Products' derivatives folded back through three factors and through scale factors,
        // at run-time sizes (14 states) and at a compile-time size (5).
        {"cosine * matern32 * matern12 + 2 (matern52 * periodic(3)) + constant",
         {100, 3, 101, 3, 9, 0, 2, 0, 1, 0, 102, 0, 101, 2, 3, 0, 7, 3, 10, 0},
         {9.0, 1.2, 3.0, 0.8, 4.0, 1.1, 1.7, 2.5, 0.9, 3.0, 1.5, 0.7, 0.3, 0.05}},
        {"c1 c2 (matern32 * cosine) + matern12",
         {100, 2, 102, 0, 102, 0, 101, 2, 2, 0, 9, 0, 1, 0},
         {1.3, 0.7, 1.5, 0.9, 4.0, 1.4, 0.5, 0.6, 0.04}},
        // A block of 12 states, which the reverse pass takes at a compile-time size.
        {"matern52 * cosine * matern32 + matern12",
         {100, 2, 101, 3, 3, 0, 9, 0, 2, 0, 1, 0},
         {2.0, 0.8, 3.1, 1.1, 1.5, 0.9, 4.0, 0.5, 0.05}},
    };
    return all;
}

void run_case(const Case& c, const Data& d, bool point_noise)
{
    SCOPED_TRACE(c.name);
    ComposedModel m = composed(c);
    m.set_params(c.theta.data());
    const Matrix K = implied_covariance(m, d.x);
    std::vector<double> r(d.x.size(), c.theta.back());
    if (point_noise)
        for (std::size_t i = 0; i < r.size(); ++i) r[i] += d.point_noise[i];
    const double dense = dense_evidence(K, d.y, r);

    std::vector<double> grad(c.theta.size());
    const double nle = evidence(c, c.theta, d, point_noise, grad.data());
    EXPECT_NEAR(nle, dense, 1e-9 * std::abs(dense));
    EXPECT_DOUBLE_EQ(evidence(c, c.theta, d, point_noise), nle);

    for (std::size_t j = 0; j < c.theta.size(); ++j) {
        const double h = 1e-6 * c.theta[j];
        std::vector<double> up = c.theta, down = c.theta;
        up[j] += h;
        down[j] -= h;
        const double fd =
            (evidence(c, up, d, point_noise) - evidence(c, down, d, point_noise)) / (2 * h);
        EXPECT_NEAR(grad[j], fd, 1e-6 * (1 + std::abs(fd))) << "theta " << j;
    }
}

TEST(ModelEvidence, EqualsTheDenseGpAndItsGradientTheCentralDifferences)
{
    const Data d = irregular_data(60, 12, 7);
    for (const Case& c : cases()) run_case(c, d, false);
}

TEST(ModelEvidence, MissingTargetsAreLeftOutAndPointNoiseIsAdded)
{
    Data d = irregular_data(60, 12, 7);
    for (int i : {0, 7, 8, 30, 59}) d.y[i] = std::nan("");
    for (const Case& c : cases()) run_case(c, d, true);
}

TEST(ModelEvidence, GapsInTurnReuseTheirSteps)
{
    // Six gap lengths in turn, more than the model keeps evaluations of, and a repeated input:
    // each step must be the one of its own gap, with its own derivatives.
    Data d = irregular_data(60, 12, 7);
    const double gaps[] = {0.2, 0.3, 0.2, 0.25, 0.2, 0.3, 0.35, 0.4, 0.2, 0.45};
    d.x[0] = 0;
    for (std::size_t i = 1; i < d.x.size(); ++i) d.x[i] = d.x[i - 1] + gaps[i % 10];
    d.x[21] = d.x[20];
    d.y[33] = std::nan("");
    for (const Case& c : cases()) run_case(c, d, true);
}

// Sets the memory the gradient's forward pass keeps for the reverse pass, for one scope.
class RecordBudget {
public:
    explicit RecordBudget(std::int64_t bytes) : saved_(reverse_record_budget)
    {
        reverse_record_budget = bytes;
    }
    ~RecordBudget() { reverse_record_budget = saved_; }

private:
    std::int64_t saved_;
};

TEST(ModelEvidence, ManySegmentsOfTheReversePass)
{
    // 2000 steps, none kept for the reverse pass, make 45 segments of 45 steps: the checkpoints
    // must hand each segment the moments the forward pass had there.
    const RecordBudget none(0);
    const Case& c = cases()[1];
    Data d = irregular_data(2000, 400, 3);
    std::vector<double> grad(c.theta.size()), grad_short(c.theta.size());
    evidence(c, c.theta, d, false, grad.data());
    for (std::size_t j = 0; j < c.theta.size(); ++j) {
        const double h = 1e-6 * c.theta[j];
        std::vector<double> up = c.theta, down = c.theta;
        up[j] += h;
        down[j] -= h;
        const double fd = (evidence(c, up, d, false) - evidence(c, down, d, false)) / (2 * h);
        EXPECT_NEAR(grad[j], fd, 1e-5 * (1 + std::abs(fd))) << "theta " << j;
    }
}

TEST(ModelEvidence, TheGradientIsTheSameWhateverTheReversePassKeeps)
{
    // Every step kept, none (all recomputed from checkpoints), and the last ones kept with the
    // rest recomputed, on a compile-time size and on a run-time one (14 states), with missing
    // targets and a repeated input.
    std::vector<Case> all = cases();
    all.push_back({"periodic(3) * matern32", {101, 2, 7, 3, 2, 0}, {2.5, 1.2, 0.9, 3.0, 1.1, 0.1}});
    Data d = irregular_data(300, 60, 5);
    for (int i : {0, 9, 10, 150}) d.y[i] = std::nan("");
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        std::vector<double> kept(c.theta.size());
        const double nle = evidence(c, c.theta, d, true, kept.data());
        for (const std::int64_t budget : {0, 4000, 40000}) {
            const RecordBudget limit(budget);
            std::vector<double> grad(c.theta.size());
            EXPECT_EQ(evidence(c, c.theta, d, true, grad.data()), nle) << budget;
            for (std::size_t j = 0; j < grad.size(); ++j)
                EXPECT_NEAR(grad[j], kept[j], 1e-13 * (1 + std::abs(kept[j])))
                    << "budget " << budget << ", theta " << j;
        }
    }
}

TEST(ModelEvidence, TheRecordsMemoryServesOneModelAfterAnother)
{
    // The records' memory outlives a call: a model after a smaller one (the memory grows) and
    // after a larger one (it is reused in part) has the gradient it has on its own.
    const Data d = irregular_data(300, 60, 5);
    const Case& small = cases()[0];  // compile-time size
    const Case& large = cases()[4];  // 14 states at run-time sizes
    std::vector<double> small_first(small.theta.size()), large_first(large.theta.size());
    const double small_nle = evidence(small, small.theta, d, true, small_first.data());
    const double large_nle = evidence(large, large.theta, d, true, large_first.data());
    std::vector<double> small_again(small.theta.size()), large_again(large.theta.size());
    EXPECT_EQ(evidence(small, small.theta, d, true, small_again.data()), small_nle);
    EXPECT_EQ(evidence(large, large.theta, d, true, large_again.data()), large_nle);
    EXPECT_EQ(small_again, small_first);
    EXPECT_EQ(large_again, large_first);
}

TEST(ModelEvidence, InnovationVariancesFarFromOneKeepTheirLogarithms)
{
    // Site variances of 1e50 in a run of ten (their product overflows) and of 1e200 (beyond
    // what a running product may take), against the dense GP, with and without the gradient.
    const Case& c = cases()[0];
    Data d = irregular_data(60, 12, 7);
    for (int i = 10; i < 20; ++i) d.point_noise[i] = 1e50;
    for (int i : {30, 31, 45}) d.point_noise[i] = 1e200;
    ComposedModel m = composed(c);
    m.set_params(c.theta.data());
    std::vector<double> r(d.x.size());
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = c.theta.back() + d.point_noise[i];
    const double dense = dense_evidence(implied_covariance(m, d.x), d.y, r);
    EXPECT_NEAR(evidence(c, c.theta, d, true), dense, 1e-12 * std::abs(dense));
    std::vector<double> grad(c.theta.size());  // the forward sensitivities' pass
    EXPECT_NEAR(evidence(c, c.theta, d, true, grad.data()), dense, 1e-12 * std::abs(dense));
}

TEST(ModelEvidence, ForwardSensitivitiesAgreeWithTheReversePass)
{
    // A model of two blocks takes the reverse pass; the forward sensitivities, which single
    // blocks take, must give the same evidence and gradient on it.
    const Case& c = cases()[3];
    Data d = irregular_data(300, 60, 5);
    d.y[10] = std::nan("");
    ComposedModel m = composed(c);
    const Observations obs{d.x.data(), d.y.data(), d.point_noise.data(),
                           static_cast<std::int64_t>(d.x.size())};
    std::vector<double> reverse(c.theta.size()), forward(c.theta.size());
    const double e_reverse = model_evidence(m, c.theta.data(), obs, reverse.data());
    const double e_forward = sensitivity_evidence(
        m, c.theta.data(), gaussian_noise(m, c.theta.data(), obs), forward.data());
    EXPECT_NEAR(e_forward, e_reverse, 1e-12 * std::abs(e_reverse));
    for (std::size_t j = 0; j < c.theta.size(); ++j)
        EXPECT_NEAR(forward[j], reverse[j], 1e-10 * (1 + std::abs(reverse[j]))) << "theta " << j;
}

TEST(ModelEvidence, GivenSitesTakeThePlaceOfTheNoise)
{
    // Sites as an approximate likelihood hands them over: a target and a variance per point,
    // no noise hyperparameter. One block (the forward sensitivities), a fixed-size state of two
    // terms and a run-time-size one (the reverse pass).
    Data d = irregular_data(60, 12, 11);
    d.y[20] = std::nan("");
    std::vector<double> r(d.x.size());
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = 0.02 + 10 * d.point_noise[i];
    const Observations obs{d.x.data(), d.y.data(), r.data(), static_cast<std::int64_t>(d.x.size())};
    for (const int k : {0, 3, 1}) {
        const Case& c = cases()[k];
        SCOPED_TRACE(c.name);
        const std::vector<double> kernel(c.theta.begin(), c.theta.end() - 1);
        const auto nle = [&](const std::vector<double>& theta, double* gradient) {
            ComposedModel m = composed(c);
            return model_evidence(m, theta.data(), ObservationModel::sites(obs), gradient);
        };
        ComposedModel m = composed(c);
        m.set_params(kernel.data());
        EXPECT_EQ(ObservationModel::sites(obs).param_count(), 0);
        std::vector<double> grad(kernel.size() + 1, 7.0);
        const double dense = dense_evidence(implied_covariance(m, d.x), d.y, r);
        EXPECT_NEAR(nle(kernel, grad.data()), dense, 1e-9 * std::abs(dense));
        EXPECT_EQ(grad.back(), 7.0);  // the gradient has the kernel's entries alone
        for (std::size_t j = 0; j < kernel.size(); ++j) {
            const double h = 1e-6 * kernel[j];
            std::vector<double> up = kernel, down = kernel;
            up[j] += h;
            down[j] -= h;
            const double fd = (nle(up, nullptr) - nle(down, nullptr)) / (2 * h);
            EXPECT_NEAR(grad[j], fd, 1e-6 * (1 + std::abs(fd))) << "theta " << j;
        }
    }
}

TEST(ModelEvidence, ProductsOfSumsAreBoundedBeforeTheyMultiplyOut)
{
    // 24 factors, each a sum of two constants: 2^24 terms if multiplied out first.
    std::vector<double> d = {101, 24};
    for (int k = 0; k < 24; ++k) d.insert(d.end(), {100, 2, 10, 0, 10, 0});
    EXPECT_THROW(ComposedModel(parse_description(d.data(), static_cast<std::int64_t>(d.size()))),
                 ModelError);
}

TEST(ModelEvidence, MalformedDescriptionsAreRejected)
{
    const std::vector<std::vector<double>> bad = {
        {},                     // empty
        {2},                    // a leaf without its option
        {100, 2, 2, 0},         // a sum that runs past the end
        {2, 0, 2, 0},           // entries left over
        {100, 0},               // a sum of nothing
        {2.5, 0},               // not an integer
        {55, 0},                // no such kernel
        {101, 2, 11, 0, 2, 0},  // a linear trend in a product
        {3, 5},                 // an option for a kernel that takes none
    };
    for (const auto& d : bad)
        EXPECT_THROW(
            ComposedModel(parse_description(d.data(), static_cast<std::int64_t>(d.size()))),
            ModelError);
}

}  // namespace
}  // namespace markovgp::model
