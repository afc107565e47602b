// A plain re-implementation of the 32-bit Mersenne Twister MT19937 from its published
// definition, as an independent source of the raw outputs the normal stream must consume.
#pragma once

#include <cstdint>

namespace markovgp::testing {

class ReferenceMt19937 {
public:
    explicit ReferenceMt19937(std::uint32_t seed)
    {
        state_[0] = seed;
        for (std::uint32_t i = 1; i < size; ++i)
            state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + i;
        index_ = size;
    }

    std::uint32_t next()
    {
        if (index_ == size) regenerate();
        std::uint32_t y = state_[index_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        return y;
    }

private:
    static constexpr std::uint32_t size = 624;
    static constexpr std::uint32_t shift = 397;

    void regenerate()
    {
        for (std::uint32_t i = 0; i < size; ++i) {
            const std::uint32_t y =
                (state_[i] & 0x80000000u) | (state_[(i + 1) % size] & 0x7fffffffu);
            state_[i] = state_[(i + shift) % size] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
        }
        index_ = 0;
    }

    std::uint32_t state_[size];
    std::uint32_t index_;
};

}  // namespace markovgp::testing
