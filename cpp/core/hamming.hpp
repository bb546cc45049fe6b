// Near-duplicate search over 64-bit perceptual hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vantor::core {

using IndexPair = std::pair<std::uint32_t, std::uint32_t>;

// Appends every pair (i, j) with row_begin <= i < row_end, i < j < count and
// popcount(hashes[i] ^ hashes[j]) <= limit, ordered by i, then j.
// `limit` below 0 matches nothing; 64 and above matches everything.
void near_pairs(const std::uint64_t *hashes, std::size_t count, std::size_t row_begin, std::size_t row_end,
                std::int64_t limit, std::vector<IndexPair> &out);

// Same, with the bit distance taken as the sum of `byte_counts[b]` over the
// eight bytes b of the XOR (for a caller-supplied counting table).
void near_pairs_by_table(const std::uint64_t *hashes, std::size_t count, std::size_t row_begin,
                         std::size_t row_end, const std::int64_t *byte_counts, double limit,
                         std::vector<IndexPair> &out);

// Union-find over indices 0..n-1 with path halving; a union always hangs the
// larger root under the smaller, so every root is its component's smallest index.
class DisjointSet {
public:
    explicit DisjointSet(std::size_t n);
    std::size_t find(std::size_t node);
    void unite(std::size_t a, std::size_t b);

private:
    std::vector<std::size_t> parent_;
};

inline int popcount64(std::uint64_t value) { return __builtin_popcountll(value); }

} // namespace vantor::core
