// Greedy nearest-neighbour ordering of embedding rows.
#pragma once

#include "core/interrupt.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantor::core {

// Row positions in the order of a greedy chain that starts at row 0 and always
// moves on to the unplaced row whose dot product (32-bit floats) with the row
// placed last is largest, the lowest position winning a tie. `rows` holds n
// rows of d floats, row-major. Memory grows with n * d: the n x n matrix of
// dot products is never held. Rows of width 0 all score 0, so the chain is
// 0, 1, ..., n-1 and `rows` is never read. `stop` is checked between blocks
// of work; when it throws, nothing but the chain being built is lost.
// Positions are held in 32 bits: more than kMaxChainRows rows are refused
// (std::length_error) before anything is read or allocated.
constexpr std::size_t kMaxChainRows = 0xffffffffu;

std::vector<std::uint32_t> similarity_chain(const float *rows, std::size_t n, std::size_t d,
                                            StopToken stop = StopToken());

} // namespace vantor::core
