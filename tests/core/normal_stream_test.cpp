/*
 * Compares NormalStream output by output with ReferenceMt19937, which is itself held against
 * published values, and nrandnorm with a dense Cholesky factor. Stream and reference start from
 * one seed and are advanced in step, so the comparisons also fix how many raw outputs a call
 * consumes. RecordedWarnings collects what nrandnorm reports.
 */
#include "core/normal_stream.hpp"
#include "dense_reference.hpp"
#include "mt19937_reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace markovgp {
namespace {

using testing::Dense;
using testing::ReferenceMt19937;

// The sink carries a pointer to this object, which must therefore stay alive and in place while
// the sink is in use.
struct RecordedWarnings {
    std::vector<std::string> lines;
    WarningSink sink()
    {
        return WarningSink{this, [](void* self, const char* line) {
                               static_cast<RecordedWarnings*>(self)->lines.emplace_back(line);
                           }};
    }
};

TEST(ReferenceMt19937, MatchesThePublishedOutputs)
{
    // The first outputs for the default seed 5489 and the 10000th, as published with the
    // generator's definition.
    ReferenceMt19937 mt(5489);
    EXPECT_EQ(mt.next(), 3499211612u);
    EXPECT_EQ(mt.next(), 581869302u);
    EXPECT_EQ(mt.next(), 3890346734u);
    // Three outputs are already taken and this loop discards 9996 more, so the next one is the
    // 10000th.
    for (int k = 4; k < 10000; ++k) mt.next();
    EXPECT_EQ(mt.next(), 4123659995u);
}

// Scaling a 32-bit integer by a power of two is exact in a double, hence the exact comparison. The
// largest output, 4294967295, maps to 1 - 2^-32, still below 1.
TEST(NormalStream, UniformsAreTheEngineOutputsTimesTwoToTheMinus32)
{
    for (std::uint32_t seed : {5489u, 0u, 1u, 4294967295u, 20240601u}) {
        NormalStream stream(seed);
        ReferenceMt19937 mt(seed);
        for (int k = 0; k < 2000; ++k) {
            const double u = stream.next_uniform();
            ASSERT_EQ(u, std::ldexp(static_cast<double>(mt.next()), -32)) << "seed " << seed;
            ASSERT_LT(u, 1.0);
        }
    }
}

TEST(NormalStream, NormalsFollowFromPairsOfRawOutputs)
{
    for (std::uint32_t seed : {5489u, 7u, 4294967295u}) {
        NormalStream stream(seed);
        ReferenceMt19937 mt(seed);
        for (int pair = 0; pair < 1000; ++pair) {
            const double u1 = std::ldexp(static_cast<double>(mt.next()), -32);
            const double u2 = std::ldexp(static_cast<double>(mt.next()), -32);
            // Since u2 is below 1, the logarithm's argument lies in (0, 1] and rho is finite; u2 =
            // 0 gives rho = 0.
            const double rho = std::sqrt(-2.0 * std::log(1.0 - u2));
            // The first output of a pair sets the angle and the second the radius; the cosine half
            // is delivered first. Equality is exact, so the order of operations here matters.
            ASSERT_EQ(stream.next_normal(), std::cos(6.283185307179586 * u1) * rho);
            ASSERT_EQ(stream.next_normal(), std::sin(6.283185307179586 * u1) * rho);
        }
    }
}

TEST(NormalStream, APendingSineHalfIsDeliveredWithoutTouchingTheEngine)
{
    NormalStream stream(42);
    ReferenceMt19937 mt(42);
    const double u1 = std::ldexp(static_cast<double>(mt.next()), -32);
    const double u2 = std::ldexp(static_cast<double>(mt.next()), -32);
    const double rho = std::sqrt(-2.0 * std::log(1.0 - u2));

    EXPECT_EQ(stream.next_normal(), std::cos(6.283185307179586 * u1) * rho);
    // A uniform taken between the halves is the third engine output; the sine half then still
    // belongs to the first pair, and the next normal starts a pair at the fourth output.
    EXPECT_EQ(stream.next_uniform(), std::ldexp(static_cast<double>(mt.next()), -32));
    EXPECT_EQ(stream.next_normal(), std::sin(6.283185307179586 * u1) * rho);
    const double v1 = std::ldexp(static_cast<double>(mt.next()), -32);
    const double v2 = std::ldexp(static_cast<double>(mt.next()), -32);
    EXPECT_EQ(stream.next_normal(),
              std::cos(6.283185307179586 * v1) * std::sqrt(-2.0 * std::log(1.0 - v2)));
}

TEST(Nrandnorm, OneDimensionIsMeanPlusSqrtCovTimesZ)
{
    RecordedWarnings w;
    const double mean = 1.5, cov = 2.25;
    // z is input and output: it brings the standard normal and is overwritten by the draw, here
    // 1.5 - 0.6 = 0.9.
    double z = -0.4;
    nrandnorm(1, &mean, &cov, &z, w.sink());
    EXPECT_EQ(z, 1.5 + 1.5 * -0.4);
    EXPECT_TRUE(w.lines.empty());
}

TEST(Nrandnorm, LowerCholeskyFactorTimesNormalsPlusMean)
{
    RecordedWarnings w;
    const testing::RandomModel rm = testing::random_model(4, 1, 3);
    const Dense cov = testing::from_column_major(rm.V.data(), 4);
    const Dense L = testing::cholesky(cov);
    const std::vector<double> mean = testing::random_vector(4, 5);
    const std::vector<double> normals = testing::random_vector(4, 6);

    // Values above the diagonal are never read: NaN there changes nothing.
    std::vector<double> lower_only = rm.V;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) lower_only[static_cast<std::size_t>(i + j * 4)] = NAN;
    for (const std::vector<double>& given : {rm.V, lower_only}) {
        const std::vector<double> before = given;
        // A fresh copy for each round, because nrandnorm overwrites the normals that the expected
        // value below still needs.
        std::vector<double> z = normals;
        nrandnorm(4, mean.data(), given.data(), z.data(), w.sink());
        for (int i = 0; i < 4; ++i) {
            double want = mean[static_cast<std::size_t>(i)];
            for (int j = 0; j <= i; ++j) want += L(i, j) * normals[static_cast<std::size_t>(j)];
            EXPECT_NEAR(z[static_cast<std::size_t>(i)], want, 1e-14 * (1 + std::abs(want)));
        }
        // Compared as bytes because the second matrix holds NaN, which is unequal to itself under
        // ==.
        EXPECT_EQ(std::memcmp(given.data(), before.data(), before.size() * sizeof(double)), 0);
    }
    EXPECT_TRUE(w.lines.empty());
}

TEST(Nrandnorm, AFailedFactorisationWarnsAndStillWrites)
{
    RecordedWarnings w;
    // The leading entry is -1, so no real Cholesky factor exists.
    const double mean[2] = {1, 2}, cov[4] = {-1, 0, 0, 1};
    double z[2] = {0.5, 0.5};
    nrandnorm(2, mean, cov, z, w.sink());
    ASSERT_EQ(w.lines.size(), 1u);
    EXPECT_EQ(w.lines[0], "WARNING from nrandnorm: Matrix is probably not positive definite!");

    // n = 0 writes nothing and warns nothing.
    double untouched = 9;
    nrandnorm(0, mean, cov, &untouched, w.sink());
    EXPECT_EQ(untouched, 9);
    // The recorder is shared with the call above, so the count stays at that one line.
    EXPECT_EQ(w.lines.size(), 1u);
}

}  // namespace
}  // namespace markovgp
