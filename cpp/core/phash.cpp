#include "core/phash.hpp"

#include <algorithm>
#include <cmath>

namespace vantor::core {

std::vector<double> dct_matrix(std::size_t size) {
    std::vector<double> matrix(size * size);
    const double pi = 3.141592653589793;
    const double scale = std::sqrt(2.0 / static_cast<double>(size));
    const double root2 = std::sqrt(2.0);
    for (std::size_t k = 0; k < size; ++k) {
        for (std::size_t n = 0; n < size; ++n) {
            // Each angle as numpy computes it for the matrix expression
            // np.cos(np.pi * (2 * n + 1) * k / (2 * size)) over arange arrays (pi times
            // 2n + 1, then times k, then over 2 * size), so the angles match numpy's to the bit.
            double angle = (pi * static_cast<double>(2 * n + 1)) * static_cast<double>(k);
            angle /= static_cast<double>(2 * size);
            double value = std::cos(angle) * scale;
            if (k == 0) value /= root2;
            matrix[k * size + n] = value;
        }
    }
    return matrix;
}

std::vector<bool> phash_bits(const std::uint8_t *pixels, const double *dct, std::size_t size, std::size_t grid) {
    grid = std::min(grid, size);
    // Only the first `grid` rows of dct * pixels reach the block.
    std::vector<double> left(grid * size, 0.0);
    for (std::size_t k = 0; k < grid; ++k) {
        const double *drow = dct + k * size;
        double *lrow = left.data() + k * size;
        for (std::size_t n = 0; n < size; ++n) {
            const double d = drow[n];
            const std::uint8_t *prow = pixels + n * size;
            for (std::size_t c = 0; c < size; ++c) lrow[c] += d * static_cast<double>(prow[c]);
        }
    }
    // block[k][l] = sum_c left[k][c] * dct[l][c]  (times the transpose).
    std::vector<double> block(grid * grid);
    for (std::size_t k = 0; k < grid; ++k) {
        for (std::size_t l = 0; l < grid; ++l) {
            double sum = 0.0;
            const double *lrow = left.data() + k * size;
            const double *drow = dct + l * size;
            for (std::size_t c = 0; c < size; ++c) sum += lrow[c] * drow[c];
            block[k * grid + l] = sum;
        }
    }
    std::vector<bool> bits(block.size());
    if (block.empty()) return bits;
    std::vector<double> sorted(block);
    const std::size_t mid = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + mid, sorted.end());
    double median = sorted[mid];
    if (sorted.size() % 2 == 0) {
        const double below = *std::max_element(sorted.begin(), sorted.begin() + mid);
        median = (below + median) / 2.0;
    }
    for (std::size_t i = 0; i < block.size(); ++i) bits[i] = block[i] > median;
    return bits;
}

std::string bits_to_hex(const std::vector<bool> &bits, std::size_t width) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Nibbles from the least significant end.
    std::size_t n = bits.size();
    while (n > 0) {
        unsigned nibble = 0;
        for (unsigned b = 0; b < 4 && n > 0; ++b) {
            --n;
            if (bits[n]) nibble |= 1u << b;
        }
        hex.push_back(digits[nibble]);
    }
    while (hex.size() > 1 && hex.back() == '0') hex.pop_back();
    if (hex.empty()) hex = "0";
    while (hex.size() < width) hex.push_back('0');
    return std::string(hex.rbegin(), hex.rend());
}

} // namespace vantor::core
