// Small working arrays whose size is a compile-time constant when Size > 0 (kept on the stack,
// loops over them unroll) and a run-time count when Size == 0.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace markovgp {

template <int Size>
class Scratch {
public:
    explicit Scratch(std::int32_t) {}
    double* data() { return values_.data(); }
    double& operator[](std::int32_t i) { return values_[static_cast<std::size_t>(i)]; }

private:
    std::array<double, static_cast<std::size_t>(Size)> values_{};
};

template <>
class Scratch<0> {
public:
    explicit Scratch(std::int32_t size) : values_(static_cast<std::size_t>(size), 0.0) {}
    double* data() { return values_.data(); }
    double& operator[](std::int32_t i) { return values_[static_cast<std::size_t>(i)]; }

private:
    std::vector<double> values_;
};

// Calls body(std::integral_constant<int, D>) for D = 1 .. 6 and body(std::integral_constant<int,
// 0>) for any other dimension, so that a core written once runs on fixed sizes where it matters.
template <typename Body>
decltype(auto) with_fixed_dim(std::int32_t dim, Body&& body)
{
    switch (dim) {
        case 1:
            return body(std::integral_constant<int, 1>{});
        case 2:
            return body(std::integral_constant<int, 2>{});
        case 3:
            return body(std::integral_constant<int, 3>{});
        case 4:
            return body(std::integral_constant<int, 4>{});
        case 5:
            return body(std::integral_constant<int, 5>{});
        case 6:
            return body(std::integral_constant<int, 6>{});
        default:
            return body(std::integral_constant<int, 0>{});
    }
}

}  // namespace markovgp
