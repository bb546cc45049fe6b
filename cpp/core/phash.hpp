// DCT perceptual hash of a small grey picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantor::core {

// Orthonormal DCT-II matrix, row-major `size` x `size`: entry (k, n) is
// sqrt(2/size) * cos(pi * (2n + 1) * k / (2 * size)), row 0 divided by sqrt(2).
std::vector<double> dct_matrix(std::size_t size);

// Bits of the hash of a `size` x `size` grey picture (row-major bytes), given
// the DCT matrix `dct` of that size: the top-left `grid` x `grid` block of
// dct * pixels * dct^T, each coefficient compared (strictly) with the block's
// median, in row-major order.
std::vector<bool> phash_bits(const std::uint8_t *pixels, const double *dct, std::size_t size, std::size_t grid);

// The bits read as one unsigned number, most significant first, written in
// lower-case hex and zero-padded on the left to at least `width` digits.
std::string bits_to_hex(const std::vector<bool> &bits, std::size_t width);

} // namespace vantor::core
