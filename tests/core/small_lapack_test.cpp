// The fixed-order factorisation, inverse and product against the linked LAPACK and BLAS: the
// same status and the same bits (any NaN matching any NaN, as a payload depends on operand order)
// for every order they serve, on positive-definite, indefinite and non-finite matrices.
#include "core/small_lapack.hpp"
#include "core/lapack.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace markovgp {
namespace {

using Matrix = std::vector<double>;

// Equality by representation rather than by ==, which would call 0.0 and -0.0 equal and would
// never match two NaNs.
bool same_bits(double a, double b)
{
    // NaNs are settled before the byte comparison, so one NaN against a number is a mismatch and
    // two NaNs match whatever their sign or payload.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

::testing::AssertionResult same_matrix(const Matrix& got, const Matrix& want)
{
    // Walks the whole square, so the triangle that a lower-triangle routine leaves alone must be
    // untouched too. Storage is column-major: for order 3, element 5 is row 2, column 1. got must
    // hold at least as many elements as want.
    for (std::size_t e = 0; e < want.size(); ++e)
        if (!same_bits(got[e], want[e]))
            return ::testing::AssertionFailure()
                   << "element " << e << ": " << got[e] << " against the library's " << want[e];
    return ::testing::AssertionSuccess();
}

// The kinds of matrix the comparison draws: each exercises other branches of the routines.
enum class Kind { positive_definite, symmetric, sparse_positive_definite, non_finite };

// Builds an n by n column-major matrix from a square g of normal draws: g plus its transpose for
// symmetric, g times its transpose for the other kinds. Each call advances rng, so adding or
// reordering draws changes every later matrix.
Matrix draw(Kind kind, int n, std::mt19937_64& rng)
{
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> pick(0, 9);
    Matrix g(static_cast<std::size_t>(n * n));
    for (double& v : g) v = normal(rng);
    // About half the entries become zeros, of either sign. With no shift added to the diagonal
    // below, the product may be singular: at order 1 a zeroed g gives a = 0, whose factorisation
    // fails at the first pivot.
    if (kind == Kind::sparse_positive_definite)
        for (double& v : g)
            if (pick(rng) < 5) v = pick(rng) < 5 ? 0.0 : -0.0;
    Matrix a(g.size(), 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0.0;
            if (kind == Kind::symmetric) {
                // The diagonal is twice that of g, so it is negative about half the time and many
                // of these factorisations stop early.
                s = g[i + j * n] + g[j + i * n];
            } else {
                for (int l = 0; l < n; ++l) s += g[i + l * n] * g[j + l * n];
                // The 0.1 on the diagonal keeps the smallest eigenvalue away from zero.
                if (i == j) s += kind == Kind::sparse_positive_definite ? 0.0 : 0.1;
            }
            a[i + j * n] = s;
        }
    // Starts from the shifted product and overwrites one to three elements, fewer if a position
    // repeats. The mirror element is not changed, so the result need not be symmetric. 1e308
    // overflows when squared and 1e-310 is subnormal.
    if (kind == Kind::non_finite) {
        const double specials[] = {std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::quiet_NaN(),
                                   0.0,
                                   -0.0,
                                   1e308,
                                   1e-310};
        std::uniform_int_distribution<int> which(0, 6);
        std::uniform_int_distribution<int> where(0, n * n - 1);
        const int count = 1 + pick(rng) % 3;
        for (int k = 0; k < count; ++k)
            a[static_cast<std::size_t>(where(rng))] = specials[which(rng)];
    }
    return a;
}

// Both copies go through factorisation and then inversion in place. The inverse is compared only
// once the factors are known to agree, so a mismatch there belongs to the inversion alone.
template <int N>
void compare_factor_and_inverse(const Matrix& a, const std::string& what)
{
    Matrix mine = a;
    Matrix library = a;
    const lapack_int order = N;
    lapack_int info = 0;
    const lapack_int my_info = small_lapack::factorise<N>(mine.data());
    // The trailing 1 is the length of the "L" argument, which Fortran compilers pass after the
    // ordinary arguments.
    dpotrf_("L", &order, library.data(), &order, &info, 1);
    ASSERT_EQ(my_info, info) << what;
    ASSERT_TRUE(same_matrix(mine, library)) << what << ", factor";

    // The cores invert whatever the factorisation left, failed or not.
    const lapack_int my_inverse_info = small_lapack::invert_from_factor<N>(mine.data());
    dpotri_("L", &order, library.data(), &order, &info, 1);
    ASSERT_EQ(my_inverse_info, info) << what;
    ASSERT_TRUE(same_matrix(mine, library)) << what << ", inverse";
}

template <int N>
void compare_products(const Matrix& A, const Matrix& B, const std::string& what)
{
    const char* ops[] = {"N", "T"};
    for (const char* ta : ops) {
        for (const char* tb : ops) {
            // The two results start from different fills, so an element that only one side writes,
            // or neither, shows up as a mismatch. With beta zero, dgemm does not read its output
            // array.
            Matrix mine(A.size(), -1.0);
            Matrix library(A.size(), -2.0);
            const lapack_int order = N;
            const double alpha = 1.0;
            const double beta = 0.0;
            small_lapack::multiply<N>(*ta == 'T', *tb == 'T', A.data(), B.data(), mine.data());
            dgemm_(ta, tb, &order, &order, &order, &alpha, A.data(), &order, B.data(), &order,
                   &beta, library.data(), &order, 1, 1);
            ASSERT_TRUE(same_matrix(mine, library)) << what << ", op " << ta << tb;
        }
    }
}

template <int N>
void compare_order()
{
    // Each order has its own fixed seed, 1003 for order 3, so a failing trial can be reproduced
    // without running the other orders.
    std::mt19937_64 rng(1000 + N);
    const Kind kinds[] = {Kind::positive_definite, Kind::symmetric, Kind::sparse_positive_definite,
                          Kind::non_finite};
    for (Kind kind : kinds) {
        for (int trial = 0; trial < 400; ++trial) {
            const std::string what = "order " + std::to_string(N) + ", kind " +
                                     std::to_string(static_cast<int>(kind)) + ", trial " +
                                     std::to_string(trial);
            compare_factor_and_inverse<N>(draw(kind, N, rng), what);
            compare_products<N>(draw(kind, N, rng), draw(kind, N, rng), what);
            // An ASSERT leaves only the helper it stands in, so the loop has to look for the
            // failure itself. The check covers the whole test: after one order fails, each later
            // order returns after its first trial.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(SmallLapack, FactorInverseAndProductsAreTheLibrarysBitForBit)
{
    compare_order<1>();
    compare_order<2>();
    compare_order<3>();
    compare_order<4>();
    compare_order<5>();
    compare_order<6>();
}

// A failure stops the factorisation where the library stops, with the same partial factor:
// the status names the first leading minor that is not positive definite.
TEST(SmallLapack, FailedFactorisationStopsWhereTheLibraryStops)
{
    for (int bad = 0; bad < 6; ++bad) {
        Matrix a(36, 0.0);
        // With 4 on the diagonal and 1 below it, each good pivot is 4 minus the reciprocal of the
        // one before: 4, 3.75, about 3.73. The -1 makes its own pivot negative. For bad = 1 it is
        // -1 - 0.25 = -1.25, so the status is 2.
        for (int i = 0; i < 6; ++i) a[i + i * 6] = i == bad ? -1.0 : 4.0;
        for (int i = 1; i < 6; ++i) a[i + (i - 1) * 6] = 1.0;
        Matrix mine = a;
        EXPECT_EQ(small_lapack::factorise<6>(mine.data()), bad + 1);
        compare_factor_and_inverse<6>(a, "minor " + std::to_string(bad + 1));
    }
}

}  // namespace
}  // namespace markovgp
