/*
 * Tests the small dense linear algebra routines: the inverse and log determinant of a symmetric
 * positive definite matrix, its row-major variant, and the square matrix product. Results are
 * compared with closed forms or with the dense reference helpers. Warnings go through a sink into
 * a recorder, so tests can check both their text and their number.
 */
#include "core/linalg.hpp"
#include "dense_reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace markovgp {
namespace {

// Collects warnings across calls, so a test sharing one recorder sees the running total. The sink
// holds the address of this object, which must therefore stay in place and outlive any use of the
// sink.
struct RecordedWarnings {
    std::vector<std::string> lines;
    WarningSink sink()
    {
        return WarningSink{this, [](void* self, const char* line) {
                               static_cast<RecordedWarnings*>(self)->lines.emplace_back(line);
                           }};
    }
};

// Returns the log determinant and writes the inverse to Ainv. The dimension comes from the element
// count, so 9 values mean n = 3, and A must hold a full square matrix.
double spd_inverse(const std::vector<double>& A, std::vector<double>& Ainv, RecordedWarnings& w)
{
    const int n = static_cast<int>(std::lround(std::sqrt(A.size())));
    std::vector<double> workspace(A.size());
    // Prefilled with -1 so that an element the routine fails to write shows up as a wrong value.
    Ainv.assign(A.size(), -1.0);
    return spd_matrix_inverse(n, A.data(), Ainv.data(), workspace.data(), w.sink());
}

TEST(SpdMatrixInverse, ClosedFormCases)
{
    RecordedWarnings w;
    std::vector<double> inv;
    // The determinant is 4, whose logarithm is 2 log 2. The inverse 0.25 is exactly representable
    // and compared exactly, unlike the 1/3 in the next case.
    EXPECT_DOUBLE_EQ(spd_inverse({4.0}, inv, w), 2 * std::log(2.0));
    EXPECT_EQ(inv, std::vector<double>{0.25});

    EXPECT_NEAR(spd_inverse({1, 0, 0, 0, 2, 0, 0, 0, 3}, inv, w), std::log(6.0), 1e-15);
    const std::vector<double> want = {1, 0, 0, 0, 0.5, 0, 0, 0, 1.0 / 3};
    for (std::size_t e = 0; e < 9; ++e) EXPECT_NEAR(inv[e], want[e], 1e-15);
    EXPECT_TRUE(w.lines.empty());
}

TEST(SpdMatrixInverse, RandomMatrixTimesInverseIsIdentity)
{
    const testing::RandomModel rm = testing::random_model(5, 1, 3);
    RecordedWarnings w;
    std::vector<double> inv;
    const double log_det = spd_inverse(rm.V, inv, w);
    const testing::Dense A = testing::from_column_major(rm.V.data(), 5);
    const testing::Dense P = testing::multiply(A, testing::from_column_major(inv.data(), 5));
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) EXPECT_NEAR(P(i, j), i == j ? 1.0 : 0.0, 1e-12);
    // The determinant is the squared product of the Cholesky diagonal, so its logarithm is twice
    // the sum of the diagonal's logarithms.
    const testing::Dense L = testing::cholesky(A);
    double want = 0;
    for (int i = 0; i < 5; ++i) want += 2 * std::log(L(i, i));
    EXPECT_NEAR(log_det, want, 1e-12);
    EXPECT_EQ(inv[1 + 3 * 5], inv[3 + 1 * 5]);  // symmetric from the lower triangle
}

// Only the lower triangle is read, and the input is left untouched.
TEST(SpdMatrixInverse, ReadsOnlyTheLowerTriangle)
{
    RecordedWarnings w;
    // In column-major order index 2 is row 0, column 1, so the 99 sits in the upper triangle. The
    // lower entry at index 1 is 0.5 in both matrices.
    std::vector<double> a = {2, 0.5, 0.5, 3}, b = {2, 0.5, 99, 3}, ia, ib;
    const std::vector<double> b_before = b;
    EXPECT_EQ(spd_inverse(a, ia, w), spd_inverse(b, ib, w));
    EXPECT_EQ(ia, ib);
    EXPECT_EQ(b, b_before);
}

// Failure is reported by a single warning and a NaN log determinant; the call still returns
// normally.
TEST(SpdMatrixInverse, NotPositiveDefiniteWarnsOnceAndReturns)
{
    RecordedWarnings w;
    std::vector<double> inv;
    const double log_det = spd_inverse({-1.0, 0.0, 0.0, 2.0}, inv, w);
    ASSERT_EQ(w.lines.size(), 1u);
    EXPECT_EQ(w.lines[0],
              "WARNING from spd_matrix_inverse: Matrix is probably not positive definite!");
    EXPECT_TRUE(std::isnan(log_det));
}

TEST(InvertSpdRowmajor, MatchesTheColumnMajorInverseAndNamesItsCommand)
{
    RecordedWarnings w;
    // Symmetry makes row-major and column-major storage identical, so the same array can feed both
    // routines and their results can be compared exactly.
    const std::vector<double> W = {4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2};  // symmetric
    std::vector<double> Winv(9), buffer(9), inv;
    invert_spd_rowmajor(3, W.data(), Winv.data(), buffer.data(), "markov_smoother", w.sink());
    spd_inverse(W, inv, w);
    EXPECT_EQ(Winv, inv);
    EXPECT_TRUE(w.lines.empty());

    // The eigenvalues are 1 and -1, so this matrix is not positive definite. The output and buffer
    // keep their nine elements, more than the four needed here.
    const std::vector<double> bad = {0, 1, 1, 0};
    invert_spd_rowmajor(2, bad.data(), Winv.data(), buffer.data(), "markov_smoother", w.sink());
    ASSERT_EQ(w.lines.size(), 1u);
    EXPECT_EQ(w.lines[0],
              "WARNING from markov_smoother: Matrix is probably not positive definite!");
}

// Random factors are not symmetric, so a transposition that is ignored or applied to the wrong
// factor changes the product.
TEST(SqMatrixMult, EveryTransposition)
{
    const int n = 3;
    const std::vector<double> A = testing::random_vector(9, 1), B = testing::random_vector(9, 2);
    const testing::Dense a = testing::from_column_major(A.data(), n),
                         b = testing::from_column_major(B.data(), n);
    const struct {
        const char *ta, *tb;
        testing::Dense want;
    } cases[] = {{"N", "N", testing::multiply(a, b)},
                 {"T", "N", testing::multiply(testing::transpose(a), b)},
                 {"N", "T", testing::multiply(a, testing::transpose(b))},
                 {"T", "T", testing::multiply(testing::transpose(a), testing::transpose(b))}};
    for (const auto& c : cases) {
        // The fill value of 7 must vanish: the product has to overwrite C, not add to it.
        std::vector<double> C(9, 7.0);
        sq_matrix_mult(c.ta, c.tb, n, A.data(), B.data(), C.data());
        const testing::Dense got = testing::from_column_major(C.data(), n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) EXPECT_NEAR(got(i, j), c.want(i, j), 1e-14) << c.ta << c.tb;
    }
}

}  // namespace
}  // namespace markovgp
