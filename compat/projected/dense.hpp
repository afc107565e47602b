// Working vectors and matrices of the projected fitter, and the products its recursion forms.
// An extent given as a template argument > 0 is fixed at compile time (the values live inline
// and the loops unroll); an extent of 0 is taken at run time.
//
// Matrices are stored column by column, the host's own order: the host's matrices are then read
// in place (HostMatrix), and a transpose is only a way of reading one (Transposed). A product
// a b is formed one column at a time: column j is the sum over l of b(l, j) times column l of a,
// so that the work runs down contiguous columns and, on fixed sizes, the partial column stays
// in registers.
//
// On fixed sizes every routine walks a column two elements at a time, as one Pair, and an odd
// last element alone. Written as plain loops, the compiler's vectoriser pairs elements
// differently from one routine to the next (across columns, or not at all); two elements
// written by two stores and read back by one load stall the processor, and a pair that spans
// two columns needs shuffles. Each lane of a Pair operation is the IEEE operation on that
// element alone, so the values are those of the element-by-element loops.
//
// Products come in two organisations that give the same values: `product` and friends form a
// fresh result; the `*_into` routines zero-fill a caller's working matrix and accumulate into
// it, so that working matrices are created once per call and reused at every step. Either way
// every element is a sum over the inner index in increasing order (a fresh result starts from
// the first term, a zero-filled one from 0.0, which differ at most in the sign of a zero).
#pragma once

#include "core/inline.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace markovgp::dense {

// ---- two doubles at a time ---------------------------------------------------------------------

#if defined(__GNUC__)
using Pair = double __attribute__((vector_size(16)));
#else
struct Pair {
    double lane[2];
};
inline Pair operator+(Pair x, Pair y) { return {{x.lane[0] + y.lane[0], x.lane[1] + y.lane[1]}}; }
inline Pair operator-(Pair x, Pair y) { return {{x.lane[0] - y.lane[0], x.lane[1] - y.lane[1]}}; }
inline Pair operator*(Pair x, Pair y) { return {{x.lane[0] * y.lane[0], x.lane[1] * y.lane[1]}}; }
inline Pair operator/(Pair x, Pair y) { return {{x.lane[0] / y.lane[0], x.lane[1] / y.lane[1]}}; }
inline Pair& operator+=(Pair& x, Pair y) { return x = x + y; }
#endif

// Loads and stores of one element (T = double) or of two (T = Pair), and a scalar as a T, so
// that one routine body serves both.
template <class T>
MARKOVGP_ALWAYS_INLINE inline T load(const double* p)
{
    T x;
    std::memcpy(&x, p, sizeof x);
    return x;
}
MARKOVGP_ALWAYS_INLINE inline void store(double* p, double x) { *p = x; }
MARKOVGP_ALWAYS_INLINE inline void store(double* p, Pair x) { std::memcpy(p, &x, sizeof x); }
template <class T>
MARKOVGP_ALWAYS_INLINE inline T splat(double x)
{
    if constexpr (sizeof(T) == sizeof(double))
        return x;
    else
        return T{x, x};
}

// f(i, T{}) down one column of `rows` elements: T = Pair for rows i, i+1 and T = double for an
// odd last row when Rows > 0 fixes the length, T = double for every row otherwise.
template <int Rows, class F>
MARKOVGP_ALWAYS_INLINE inline void down_column(std::int32_t rows, F&& f)
{
    if constexpr (Rows > 0) {
        for (std::int32_t i = 0; i + 1 < Rows; i += 2) f(i, Pair{});
        if constexpr (Rows % 2 != 0) f(Rows - 1, 0.0);
    } else {
        for (std::int32_t i = 0; i < rows; ++i) f(i, 0.0);
    }
}

// Asks for storage whose every element the caller is about to write: fixed-size storage is then
// left as it is instead of being zero-filled first.
struct Overwritten {};

// Size doubles kept inline, or (Size == 0) a run-time count of them on the heap; zero-filled
// unless Overwritten.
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

    // As a factor of a product, a vector is a one-column matrix.
    static constexpr int fixed_rows = Size;
    static constexpr int fixed_cols = 1;

    std::int32_t size() const { return Size > 0 ? Size : size_; }
    std::int32_t rows() const { return size(); }
    std::int32_t cols() const { return 1; }
    double& operator[](std::int32_t i) { return values_[i]; }
    double operator[](std::int32_t i) const { return values_[i]; }
    double* data() { return values_.data(); }
    const double* data() const { return values_.data(); }

private:
    std::int32_t size_;
    Storage<Size> values_;
};

// A Rows x Cols matrix stored column by column, zero-filled; element (i, j) is at i + j*rows.
template <int Rows, int Cols>
class Matrix {
public:
    static constexpr int fixed_rows = Rows;
    static constexpr int fixed_cols = Cols;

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
    double& operator()(std::int32_t i, std::int32_t j) { return values_[i + j * rows()]; }
    double operator()(std::int32_t i, std::int32_t j) const { return values_[i + j * rows()]; }
    double* data() { return values_.data(); }
    const double* data() const { return values_.data(); }

private:
    std::int32_t rows_;
    std::int32_t cols_;
    Storage<Rows * Cols> values_;
};

// A Size x Size column-major matrix of the host (Size == 0: the size given), read in place.
template <int Size>
class HostMatrix {
public:
    static constexpr int fixed_rows = Size;
    static constexpr int fixed_cols = Size;

    HostMatrix(const double* data, std::int32_t size) : data_(data), size_(size) {}

    std::int32_t rows() const { return Size > 0 ? Size : size_; }
    std::int32_t cols() const { return rows(); }
    double operator()(std::int32_t i, std::int32_t j) const { return data_[i + j * rows()]; }
    const double* data() const { return data_; }

private:
    const double* data_;
    std::int32_t size_;
};

// The transpose of a matrix, read in place (element (i, j) is element (j, i) of the original),
// as the right-hand factor of a product.
template <class Of>
class Transposed {
public:
    static constexpr int fixed_rows = Of::fixed_cols;
    static constexpr int fixed_cols = Of::fixed_rows;

    explicit Transposed(const Of& of) : of_(of) {}
    std::int32_t rows() const { return of_.cols(); }
    std::int32_t cols() const { return of_.rows(); }
    const Of& original() const { return of_; }

private:
    const Of& of_;
};

template <class Of>
Transposed<Of> transpose(const Of& of)
{
    return Transposed<Of>(of);
}

// ---- the product kernel ------------------------------------------------------------------------

// The right-hand factor of a product as the kernel reads it: element (l, j) of a matrix is at
// l + j*rows, of a transpose at j + l*cols (the original's (j, l)).
template <class B>
struct RightFactor {
    static constexpr bool transposed = false;
    static const double* data(const B& b) { return b.data(); }
};

template <class Of>
struct RightFactor<Transposed<Of>> {
    static constexpr bool transposed = true;
    static const double* data(const Transposed<Of>& b) { return b.original().data(); }
};

// A column of Rows > 0 doubles in registers: Rows / 2 pairs and an odd last element, reached
// as down_column hands them out (a double is only ever the last element).
template <int Rows>
struct Column {
    Pair pair[Rows / 2 > 0 ? Rows / 2 : 1];
    double last = 0.0;

    template <class T>
    MARKOVGP_ALWAYS_INLINE T& at(std::int32_t i)
    {
        if constexpr (sizeof(T) == sizeof(double))
            return last;
        else
            return pair[i / 2];
    }
};

// How a product's columns start: from the first term (a fresh result), from what c holds
// (accumulation), or from zeros written into c first (accumulation into a zero-filled matrix).
enum class Start { first_term, current, zero_filled };

// Column j of c (= or +=) a b with a: rows x inner and c: rows x cols, both column-major, and b
// laid out as RightFactor says: the sum over l of b(l, j) times column l of a, l increasing,
// started as `start` says (first_term needs inner >= 1).
template <int Rows, bool TransposedB, Start start>
MARKOVGP_ALWAYS_INLINE inline void multiply_column(const double* a, const double* b, double* c,
                                                   std::int32_t j, std::int32_t rows,
                                                   std::int32_t inner, std::int32_t cols)
{
    const auto b_at = [&](std::int32_t l) {
        return TransposedB ? b[j + l * cols] : b[l + j * inner];
    };
    double* c_j = c + j * rows;
    if constexpr (start == Start::zero_filled)
        for (std::int32_t i = 0; i < rows; ++i) c_j[i] = 0.0;
    if constexpr (Rows > 0) {
        Column<Rows> col;
        std::int32_t first = 0;
        if constexpr (start == Start::first_term) {
            const double b_0j = b_at(0);
            down_column<Rows>(rows, [&](std::int32_t i, auto t) {
                using T = decltype(t);
                col.template at<T>(i) = load<T>(a + i) * splat<T>(b_0j);
            });
            first = 1;
        } else {
            down_column<Rows>(rows, [&](std::int32_t i, auto t) {
                col.template at<decltype(t)>(i) = load<decltype(t)>(c_j + i);
            });
        }
        for (std::int32_t l = first; l < inner; ++l) {
            const double b_lj = b_at(l);
            const double* a_l = a + l * Rows;
            down_column<Rows>(rows, [&](std::int32_t i, auto t) {
                using T = decltype(t);
                col.template at<T>(i) += load<T>(a_l + i) * splat<T>(b_lj);
            });
        }
        down_column<Rows>(
            rows, [&](std::int32_t i, auto t) { store(c_j + i, col.template at<decltype(t)>(i)); });
    } else {
        if constexpr (start == Start::first_term)
            for (std::int32_t i = 0; i < rows; ++i) c_j[i] = 0.0;
        for (std::int32_t l = 0; l < inner; ++l) {
            const double b_lj = b_at(l);
            const double* a_l = a + l * rows;
            for (std::int32_t i = 0; i < rows; ++i) c_j[i] += a_l[i] * b_lj;
        }
    }
}

template <int Rows, int Inner, int Cols, bool TransposedB, Start start>
MARKOVGP_ALWAYS_INLINE inline void multiply(const double* a, const double* b, double* c,
                                            std::int32_t rows, std::int32_t inner,
                                            std::int32_t cols)
{
    if constexpr (Rows > 0) rows = Rows;
    if constexpr (Inner > 0) inner = Inner;
    if constexpr (Cols > 0) cols = Cols;
    for (std::int32_t j = 0; j < cols; ++j)
        multiply_column<Rows, TransposedB, start>(a, b, c, j, rows, inner, cols);
}

// The same as a function of its own, for the square products from D = 4 on: inlined into the
// recursion they run slower (measured: bench/projected_bench.cpp), as the compiler schedules
// them together with everything around them and must assume that their operands overlap.
template <int Rows, int Inner, int Cols, bool TransposedB, Start start>
[[gnu::noinline]] void multiply_outlined(const double* __restrict a, const double* __restrict b,
                                         double* __restrict c, std::int32_t rows,
                                         std::int32_t inner, std::int32_t cols)
{
    multiply<Rows, Inner, Cols, TransposedB, start>(a, b, c, rows, inner, cols);
}

template <Start start, class A, class B, class C>
MARKOVGP_ALWAYS_INLINE inline void multiply_into(C& c, const A& a, const B& b)
{
    constexpr int rows = A::fixed_rows, inner = A::fixed_cols, cols = B::fixed_cols;
    constexpr bool transposed_b = RightFactor<B>::transposed;
    const double* b_data = RightFactor<B>::data(b);
    if constexpr (rows >= 4 && inner >= 4 && cols >= 4)
        multiply_outlined<rows, inner, cols, transposed_b, start>(a.data(), b_data, c.data(),
                                                                  a.rows(), a.cols(), b.cols());
    else
        multiply<rows, inner, cols, transposed_b, start>(a.data(), b_data, c.data(), a.rows(),
                                                         a.cols(), b.cols());
}

// ---- element-wise routines ----------------------------------------------------------------------

// f(e, T{}) over the elements of an out-shaped column-major matrix, column by column, with e
// the element's storage index and T as in down_column.
template <class Out, class F>
MARKOVGP_ALWAYS_INLINE inline void each_element(const Out& out, F&& f)
{
    constexpr int R = Out::fixed_rows;
    const std::int32_t rows = out.rows();
    for (std::int32_t j = 0; j < out.cols(); ++j) {
        const std::int32_t column = j * rows;
        down_column<R>(rows, [&](std::int32_t i, auto t) { f(column + i, t); });
    }
}

// ---- fresh results ------------------------------------------------------------------------------

// a b; a: n x k column-major (a Matrix or a HostMatrix), b: k x p, any of the types above.
template <class A, class B>
MARKOVGP_ALWAYS_INLINE inline Matrix<A::fixed_rows, B::fixed_cols> product(const A& a, const B& b)
{
    Matrix<A::fixed_rows, B::fixed_cols> c(a.rows(), b.cols(), Overwritten{});
    multiply_into<Start::first_term>(c, a, b);
    return c;
}

// a x; a: n x n, x: n.
template <class A, int N>
MARKOVGP_ALWAYS_INLINE inline Vector<N> product(const A& a, const Vector<N>& x)
{
    Vector<N> y(a.rows(), Overwritten{});
    multiply_into<Start::first_term>(y, a, x);
    return y;
}

// c = a + b, element by element, into c of a's shape (b may be a HostMatrix).
template <class C, class X, class Y>
MARKOVGP_ALWAYS_INLINE inline void add_elements(C& c, const X& a, const Y& b)
{
    const double* x = a.data();
    const double* y = b.data();
    double* z = c.data();
    each_element(c, [&](std::int32_t e, auto t) {
        using T = decltype(t);
        store(z + e, load<T>(x + e) + load<T>(y + e));
    });
}

// a + b, element by element; a, b: matrices of one shape (b may be a HostMatrix), or vectors.
template <int R, int C, class B>
MARKOVGP_ALWAYS_INLINE inline Matrix<R, C> sum(const Matrix<R, C>& a, const B& b)
{
    Matrix<R, C> c(a.rows(), a.cols(), Overwritten{});
    add_elements(c, a, b);
    return c;
}

template <int N>
MARKOVGP_ALWAYS_INLINE inline Vector<N> sum(const Vector<N>& a, const Vector<N>& b)
{
    Vector<N> c(a.size(), Overwritten{});
    add_elements(c, a, b);
    return c;
}

// ---- accumulation into working storage ----------------------------------------------------------

template <class Out>
MARKOVGP_ALWAYS_INLINE inline void fill_zero(Out& out)
{
    double* z = out.data();
    each_element(out, [&](std::int32_t e, auto t) { store(z + e, splat<decltype(t)>(0.0)); });
}

// out += a b, column by column: column j of out takes b(l, j) times column l of a, l
// increasing. out: n x p, a: n x k column-major, b: k x p (a vector is one column).
template <class Out, class A, class B>
MARKOVGP_ALWAYS_INLINE inline void accumulate_product(Out& out, const A& a, const B& b)
{
    multiply_into<Start::current>(out, a, b);
}

// out = a b, accumulated into out after zero-filling it (any of the shapes above). Each column
// is zero-filled just before it is accumulated, in the same routine, which lets the compiler
// take the zeros from the stores instead of reading them back.
template <class Out, class A, class B>
MARKOVGP_ALWAYS_INLINE inline void product_into(Out& out, const A& a, const B& b)
{
    multiply_into<Start::zero_filled>(out, a, b);
}

// out += x, element by element; x may be a HostMatrix.
template <class Out, class X>
MARKOVGP_ALWAYS_INLINE inline void add_to(Out& out, const X& x)
{
    double* z = out.data();
    const double* y = x.data();
    each_element(out, [&](std::int32_t e, auto t) {
        using T = decltype(t);
        store(z + e, load<T>(z + e) + load<T>(y + e));
    });
}

// ---- element-wise routines on matrices (for vectors held as one-column matrices) ---------------

// out = column j of a. out: n x 1, a: n x p.
template <int N, int P>
MARKOVGP_ALWAYS_INLINE inline void copy_column(Matrix<N, 1>& out, const Matrix<N, P>& a,
                                               std::int32_t j)
{
    double* z = out.data();
    const double* x = a.data() + j * a.rows();
    each_element(out, [&](std::int32_t e, auto t) { store(z + e, load<decltype(t)>(x + e)); });
}

// out = row i of a. out: 1 x p, a: n x p.
template <int N, int P>
MARKOVGP_ALWAYS_INLINE inline void copy_row(Matrix<1, P>& out, const Matrix<N, P>& a,
                                            std::int32_t i)
{
    for (std::int32_t j = 0; j < out.cols(); ++j) out(0, j) = a(i, j);
}

// out = x / s, element by element.
template <int R, int C>
MARKOVGP_ALWAYS_INLINE inline void divide(Matrix<R, C>& out, const Matrix<R, C>& x, double s)
{
    double* z = out.data();
    const double* u = x.data();
    each_element(out, [&](std::int32_t e, auto t) {
        using T = decltype(t);
        store(z + e, load<T>(u + e) / splat<T>(s));
    });
}

// out = x * alpha + y, element by element.
template <int R, int C>
MARKOVGP_ALWAYS_INLINE inline void scaled_sum(Matrix<R, C>& out, const Matrix<R, C>& x,
                                              double alpha, const Matrix<R, C>& y)
{
    double* z = out.data();
    const double* u = x.data();
    const double* v = y.data();
    each_element(out, [&](std::int32_t e, auto t) {
        using T = decltype(t);
        store(z + e, load<T>(u + e) * splat<T>(alpha) + load<T>(v + e));
    });
}

// out = alpha * x - beta * y, element by element.
template <int R, int C>
MARKOVGP_ALWAYS_INLINE inline void scaled_difference(Matrix<R, C>& out, double alpha,
                                                     const Matrix<R, C>& x, double beta,
                                                     const Matrix<R, C>& y)
{
    double* z = out.data();
    const double* u = x.data();
    const double* v = y.data();
    each_element(out, [&](std::int32_t e, auto t) {
        using T = decltype(t);
        store(z + e, splat<T>(alpha) * load<T>(u + e) - splat<T>(beta) * load<T>(v + e));
    });
}

// out -= x * alpha, element by element.
template <int R, int C>
MARKOVGP_ALWAYS_INLINE inline void subtract_scaled(Matrix<R, C>& out, const Matrix<R, C>& x,
                                                   double alpha)
{
    double* z = out.data();
    const double* u = x.data();
    each_element(out, [&](std::int32_t e, auto t) {
        using T = decltype(t);
        store(z + e, load<T>(z + e) - load<T>(u + e) * splat<T>(alpha));
    });
}

// out = a - b, element by element.
template <int R, int C>
MARKOVGP_ALWAYS_INLINE inline void difference(Matrix<R, C>& out, const Matrix<R, C>& a,
                                              const Matrix<R, C>& b)
{
    double* z = out.data();
    const double* u = a.data();
    const double* v = b.data();
    each_element(out, [&](std::int32_t e, auto t) {
        using T = decltype(t);
        store(z + e, load<T>(u + e) - load<T>(v + e));
    });
}

}  // namespace markovgp::dense
