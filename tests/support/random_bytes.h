// Reproducible random pixel bytes for kernel tests.
#ifndef TARVIK_TESTS_SUPPORT_RANDOM_BYTES_H
#define TARVIK_TESTS_SUPPORT_RANDOM_BYTES_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tarvik_test {

inline std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> v(count);
    for (uint8_t& b : v) {
        b = static_cast<uint8_t>(byte(rng));
    }
    return v;
}

}  // namespace tarvik_test

#endif
