// Working vectors and row-major matrices of the projected fitter, and the products its
// recursion forms. An extent given as a template argument > 0 is fixed at compile time (the
// values live inline and the loops unroll); an extent of 0 is taken at run time.
//
// Products come in two organisations that give the same values: `product` and friends form a
// fresh result; the `*_into` routines zero-fill a caller's working matrix and accumulate into
// it, so that working matrices are created once per call and reused at every step. Either way
// every element is a sum over the inner index in increasing order, starting from 0.0.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace markovgp::dense {

// Asks for storage whose every element the caller is about to write: fixed-size storage is then
// left as it is instead of being zero-filled first.
struct Overwritten {};

// Size doubles kept inline, or (Size == 0) a run-time count of them on the heap; zero-filled
// unless Overwritten. Elements are reached through the array's own indexing rather than through
// a pointer, which lets the compiler keep small fixed-size matrices in registers.
template <int Size>
class Storage {
public:
    explicit Storage(std::int32_t) : values_{} {}
    Storage(std::int32_t, Overwritten) {}
    double* data() { return values_.data(); }
    const double* data() const { return values_.data(); }
    double& operator[](std::int32_t i) { return values_[static_cast<std::size_t>(i)]; }
    double operator[](std::int32_t i) const { return values_[static_cast<std::size_t>(i)]; }

private:
    std::array<double, static_cast<std::size_t>(Size)> values_;
};

template <>
class Storage<0> {
public:
    explicit Storage(std::int32_t size) : values_(static_cast<std::size_t>(size), 0.0) {}
    Storage(std::int32_t size, Overwritten) : Storage(size) {}
    double* data() { return values_.data(); }
    const double* data() const { return values_.data(); }
    double& operator[](std::int32_t i) { return values_[static_cast<std::size_t>(i)]; }
    double operator[](std::int32_t i) const { return values_[static_cast<std::size_t>(i)]; }

private:
    std::vector<double> values_;
};

// A plain vector of Size doubles (Size == 0: the length given at construction), zero-filled.
template <int Size>
class Vector {
public:
    explicit Vector(std::int32_t size) : size_(Size > 0 ? Size : size), values_(size_) {}
    Vector(std::int32_t size, Overwritten o) : size_(Size > 0 ? Size : size), values_(size_, o) {}

    std::int32_t size() const { return Size > 0 ? Size : size_; }
    double& operator[](std::int32_t i) { return values_[i]; }
    double operator[](std::int32_t i) const { return values_[i]; }

private:
    std::int32_t size_;
    Storage<Size> values_;
};

// A Rows x Cols row-major matrix, zero-filled; element (i, j) is stored at i*cols + j.
template <int Rows, int Cols>
class Matrix {
public:
    Matrix(std::int32_t rows, std::int32_t cols)
        : rows_(Rows > 0 ? Rows : rows), cols_(Cols > 0 ? Cols : cols), values_(rows_ * cols_)
    {
    }
    Matrix(std::int32_t rows, std::int32_t cols, Overwritten o)
        : rows_(Rows > 0 ? Rows : rows), cols_(Cols > 0 ? Cols : cols), values_(rows_ * cols_, o)
    {
    }

    std::int32_t rows() const { return Rows > 0 ? Rows : rows_; }
    std::int32_t cols() const { return Cols > 0 ? Cols : cols_; }
    double& operator()(std::int32_t i, std::int32_t j) { return values_[i * cols() + j]; }
    double operator()(std::int32_t i, std::int32_t j) const { return values_[i * cols() + j]; }
    double* data() { return values_.data(); }

private:
    std::int32_t rows_;
    std::int32_t cols_;
    Storage<Rows * Cols> values_;
};

// ---- fresh results ----------------------------------------------------------------------------

// a b; a: n x k, b: k x p. Row i of the zero-filled result takes a(i, l) times row l of b, l
// increasing, so that the inner loop runs along contiguous rows.
template <int N, int K, int P>
Matrix<N, P> product(const Matrix<N, K>& a, const Matrix<K, P>& b)
{
    Matrix<N, P> c(a.rows(), b.cols());
    for (std::int32_t i = 0; i < c.rows(); ++i)
        for (std::int32_t l = 0; l < a.cols(); ++l) {
            const double a_il = a(i, l);
            for (std::int32_t j = 0; j < c.cols(); ++j) c(i, j) += a_il * b(l, j);
        }
    return c;
}

// a x; a: n x n, x: n.
template <int N>
Vector<N> product(const Matrix<N, N>& a, const Vector<N>& x)
{
    Vector<N> y(a.rows(), Overwritten{});
    for (std::int32_t i = 0; i < y.size(); ++i) {
        double sum = 0.0;
        for (std::int32_t l = 0; l < x.size(); ++l) sum += a(i, l) * x[l];
        y[i] = sum;
    }
    return y;
}

// a + b, element by element.
template <int R, int C>
Matrix<R, C> sum(const Matrix<R, C>& a, const Matrix<R, C>& b)
{
    Matrix<R, C> c(a.rows(), a.cols(), Overwritten{});
    for (std::int32_t i = 0; i < c.rows(); ++i)
        for (std::int32_t j = 0; j < c.cols(); ++j) c(i, j) = a(i, j) + b(i, j);
    return c;
}

template <int N>
Vector<N> sum(const Vector<N>& x, const Vector<N>& y)
{
    Vector<N> z(x.size(), Overwritten{});
    for (std::int32_t i = 0; i < z.size(); ++i) z[i] = x[i] + y[i];
    return z;
}

// ---- accumulation into working storage ---------------------------------------------------------

template <int R, int C>
void fill_zero(Matrix<R, C>& out)
{
    for (std::int32_t i = 0; i < out.rows(); ++i)
        for (std::int32_t j = 0; j < out.cols(); ++j) out(i, j) = 0.0;
}

template <int N>
void fill_zero(Vector<N>& out)
{
    for (std::int32_t i = 0; i < out.size(); ++i) out[i] = 0.0;
}

// out += a b, row by row: row i of out takes a(i, l) times row l of b, l increasing.
// out: n x p, a: n x k, b: k x p.
template <int N, int K, int P>
void accumulate_product(Matrix<N, P>& out, const Matrix<N, K>& a, const Matrix<K, P>& b)
{
    for (std::int32_t i = 0; i < out.rows(); ++i)
        for (std::int32_t l = 0; l < a.cols(); ++l) {
            const double a_il = a(i, l);
            for (std::int32_t j = 0; j < out.cols(); ++j) out(i, j) += a_il * b(l, j);
        }
}

// out += a x; out, x: n, a: n x n.
template <int N>
void accumulate_product(Vector<N>& out, const Matrix<N, N>& a, const Vector<N>& x)
{
    for (std::int32_t i = 0; i < out.size(); ++i)
        for (std::int32_t l = 0; l < x.size(); ++l) out[i] += a(i, l) * x[l];
}

// out = a b, accumulated into out after zero-filling it (any of the shapes above).
template <class Out, class A, class B>
void product_into(Out& out, const A& a, const B& b)
{
    fill_zero(out);
    accumulate_product(out, a, b);
}

// out += x, element by element.
template <int R, int C>
void add_to(Matrix<R, C>& out, const Matrix<R, C>& x)
{
    for (std::int32_t i = 0; i < out.rows(); ++i)
        for (std::int32_t j = 0; j < out.cols(); ++j) out(i, j) += x(i, j);
}

template <int N>
void add_to(Vector<N>& out, const Vector<N>& x)
{
    for (std::int32_t i = 0; i < out.size(); ++i) out[i] += x[i];
}

// ---- element-wise routines on matrices (for vectors held as one-column matrices) ---------------

// out = column j of a. out: n x 1, a: n x p.
template <int N, int P>
void copy_column(Matrix<N, 1>& out, const Matrix<N, P>& a, std::int32_t j)
{
    for (std::int32_t i = 0; i < out.rows(); ++i) out(i, 0) = a(i, j);
}

// out = row i of a. out: 1 x p, a: n x p.
template <int N, int P>
void copy_row(Matrix<1, P>& out, const Matrix<N, P>& a, std::int32_t i)
{
    for (std::int32_t j = 0; j < out.cols(); ++j) out(0, j) = a(i, j);
}

// out = x / s, element by element.
template <int R, int C>
void divide(Matrix<R, C>& out, const Matrix<R, C>& x, double s)
{
    for (std::int32_t i = 0; i < out.rows(); ++i)
        for (std::int32_t j = 0; j < out.cols(); ++j) out(i, j) = x(i, j) / s;
}

// out = x * alpha + y, element by element.
template <int R, int C>
void scaled_sum(Matrix<R, C>& out, const Matrix<R, C>& x, double alpha, const Matrix<R, C>& y)
{
    for (std::int32_t i = 0; i < out.rows(); ++i)
        for (std::int32_t j = 0; j < out.cols(); ++j) out(i, j) = x(i, j) * alpha + y(i, j);
}

// out = alpha * x - beta * y, element by element.
template <int R, int C>
void scaled_difference(Matrix<R, C>& out, double alpha, const Matrix<R, C>& x, double beta,
                       const Matrix<R, C>& y)
{
    for (std::int32_t i = 0; i < out.rows(); ++i)
        for (std::int32_t j = 0; j < out.cols(); ++j) out(i, j) = alpha * x(i, j) - beta * y(i, j);
}

// out -= x * alpha, element by element.
template <int R, int C>
void subtract_scaled(Matrix<R, C>& out, const Matrix<R, C>& x, double alpha)
{
    for (std::int32_t i = 0; i < out.rows(); ++i)
        for (std::int32_t j = 0; j < out.cols(); ++j) out(i, j) -= x(i, j) * alpha;
}

// out = a - b, element by element.
template <int R, int C>
void difference(Matrix<R, C>& out, const Matrix<R, C>& a, const Matrix<R, C>& b)
{
    for (std::int32_t i = 0; i < out.rows(); ++i)
        for (std::int32_t j = 0; j < out.cols(); ++j) out(i, j) = a(i, j) - b(i, j);
}

}  // namespace markovgp::dense
