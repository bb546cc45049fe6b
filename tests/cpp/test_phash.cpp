// The perceptual hash against the plain definition: the full 2-D DCT of the
// picture, its low-frequency block and the block's median.
#include "check.hpp"

#include "core/phash.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace vantor::core;

namespace {

// dct * pixels * dct^T, summed in the plain index order, then the
// top-left block against its median (the mean of the middle two).
std::vector<bool> plain_bits(const std::vector<std::uint8_t> &pixels, const std::vector<double> &dct, std::size_t size,
                             std::size_t grid) {
    std::vector<double> left(size * size, 0.0), full(size * size, 0.0);
    // Each entry of left sums over n in ascending order, so left[k][c] is row k of the matrix
    // against pixel column c.
    for (std::size_t k = 0; k < size; ++k)
        for (std::size_t n = 0; n < size; ++n)
            for (std::size_t c = 0; c < size; ++c) left[k * size + c] += dct[k * size + n] * pixels[n * size + c];
    for (std::size_t k = 0; k < size; ++k)
        for (std::size_t l = 0; l < size; ++l)
            for (std::size_t c = 0; c < size; ++c) full[k * size + l] += left[k * size + c] * dct[l * size + c];
    // A grid wider than the picture shrinks to it, so size 2 with grid 8 compares a 2 by 2 block
    // and the index stays inside full.
    grid = std::min(grid, size);
    std::vector<double> block;
    for (std::size_t k = 0; k < grid; ++k)
        for (std::size_t l = 0; l < grid; ++l) block.push_back(full[k * size + l]);
    std::vector<bool> bits;
    // Grid 0 leaves no values, and the median below would then read sorted[mid - 1] out of range.
    if (block.empty()) return bits;
    // The sort works on a copy because the bits must come out in the block's row order.
    std::vector<double> sorted = block;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t mid = sorted.size() / 2;
    // Grid 3 gives 9 values and takes sorted[4]; grid 8 gives 64 and averages sorted[31] and
    // sorted[32].
    const double median = sorted.size() % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2.0;
    // The comparison is strict, so a value equal to the median gives 0; a block of one value
    // always yields a single 0 bit.
    for (double value : block) bits.push_back(value > median);
    return bits;
}

} // namespace

int main() {
    std::mt19937 random(1102);
    // The matrix: orthonormal, row 0 all sqrt(1/size).
    for (std::size_t size : {1, 2, 8, 32}) {
        const std::vector<double> dct = dct_matrix(size);
        for (std::size_t n = 0; n < size; ++n) CHECK(std::fabs(dct[n] - std::sqrt(1.0 / size)) < 1e-15);
        for (std::size_t a = 0; a < size; ++a) {
            for (std::size_t b = 0; b < size; ++b) {
                double dot = 0;
                for (std::size_t n = 0; n < size; ++n) dot += dct[a * size + n] * dct[b * size + n];
                CHECK(std::fabs(dot - (a == b ? 1.0 : 0.0)) < 1e-12);
            }
        }
    }
    std::uniform_int_distribution<int> pixel(0, 255);
    for (std::size_t size : {1, 2, 7, 8, 9, 32}) {
        const std::vector<double> dct = dct_matrix(size);
        for (std::size_t grid : {0, 1, 3, 8}) {
            for (int round = 0; round < 5; ++round) {
                std::vector<std::uint8_t> pixels(size * size);
                for (auto &p : pixels) p = static_cast<std::uint8_t>(pixel(random));
                CHECK(phash_bits(pixels.data(), dct.data(), size, grid) == plain_bits(pixels, dct, size, grid));
            }
        }
    }
    // Hex: the bits as one number, most significant first, padded.
    for (std::size_t count : {0, 1, 4, 5, 63, 64}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<bool> bits(count);
            unsigned long long value = 0;
            for (std::size_t i = 0; i < count; ++i) {
                bits[i] = pixel(random) & 1;
                // The first bit ends up highest: 1, 0, 1, 1 runs through 1, 2, 5 to 11, hex b. At
                // 64 bits the value is exactly full.
                value = value << 1 | (bits[i] ? 1 : 0);
            }
            for (std::size_t width : {0, 1, 16, 20}) {
                char expected[32];
                // The width is a minimum, so 64 bits with a leading 1 still print 16 digits at
                // width 1, and no bits at width 0 print "0". The longest result, 20 digits, fits
                // the buffer.
                std::snprintf(expected, sizeof expected, "%0*llx", static_cast<int>(width), value);
                CHECK(bits_to_hex(bits, width) == expected);
            }
        }
    }
    return vantor::test::report();
}
