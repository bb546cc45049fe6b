// Near-duplicate search over 64-bit perceptual hashes: the all-pairs scan.
#pragma once

#include "core/interrupt.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vantor::core {

// A pair of positions, held in 32 bits each: a block of a large set at a
// high threshold holds hundreds of millions of pairs.
using IndexPair = std::pair<std::uint32_t, std::uint32_t>;

// The most hashes the comparisons take: every position must fit an IndexPair.
constexpr std::size_t kMaxComparedHashes = std::size_t(1) << 32;

// Throws std::length_error naming `count` when it exceeds kMaxComparedHashes.
void check_compared_count(std::size_t count);

// Checks a StopToken once per `quantum` units of work, so a kernel can
// count work in its own units (pairs, probes) without reading the clock
// on every small step.
class StopCadence {
public:
    StopCadence(const StopToken &stop, std::size_t quantum) : stop_(stop), quantum_(quantum) {}
    void add(std::size_t units) {
        done_ += units;
        if (done_ >= quantum_) {
            done_ = 0;
            stop_.check();
        }
    }

private:
    const StopToken &stop_;
    std::size_t quantum_;
    std::size_t done_ = 0;
};

// Appends every pair (i, j) with row_begin <= i < row_end, i < j < count and
// popcount(hashes[i] ^ hashes[j]) <= limit, ordered by i, then j.
// `limit` below 0 matches nothing; 64 and above matches everything.
// `stop` is checked every few hundred microseconds of work. More than
// kMaxComparedHashes hashes are refused (std::length_error), even for an
// empty range of rows.
void near_pairs(const std::uint64_t *hashes, std::size_t count, std::size_t row_begin, std::size_t row_end,
                std::int64_t limit, std::vector<IndexPair> &out, const StopToken &stop = {});

// Same, with the bit distance taken as the sum of `byte_counts[b]` over the
// eight bytes b of the XOR (for a caller-supplied counting table).
void near_pairs_by_table(const std::uint64_t *hashes, std::size_t count, std::size_t row_begin,
                         std::size_t row_end, const std::int64_t *byte_counts, double limit,
                         std::vector<IndexPair> &out, const StopToken &stop = {});

// Whether near_pairs takes its vector path here (the processor has it and
// the environment did not switch vector paths off).
bool near_pairs_vectorised();

namespace detail {
// The two paths behind near_pairs, for the kernel tests; `limit` is 0..64.
// The vector one may only be called where near_pairs_vectorised() holds.
void near_pairs_portable(const std::uint64_t *hashes, std::size_t count, std::size_t row_begin,
                         std::size_t row_end, int limit, std::vector<IndexPair> &out, const StopToken &stop);
void near_pairs_vector(const std::uint64_t *hashes, std::size_t count, std::size_t row_begin, std::size_t row_end,
                       int limit, std::vector<IndexPair> &out, const StopToken &stop);
} // namespace detail

// Union-find over indices 0..n-1 with path halving; a union always hangs the
// larger root under the smaller, so every root is its component's smallest index.
class DisjointSet {
public:
    explicit DisjointSet(std::size_t n);
    std::size_t find(std::size_t node);
    void unite(std::size_t a, std::size_t b);
    // The components of two or more indices, in order of their smallest
    // index, each ascending.
    std::vector<std::vector<std::size_t>> shared_components();

private:
    std::vector<std::size_t> parent_;
};

inline int popcount64(std::uint64_t value) { return __builtin_popcountll(value); }

} // namespace vantor::core
