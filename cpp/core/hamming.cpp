/*
 * Finds pairs of 64-bit hashes that differ in few enough bits, and groups indices into connected
 * components. The main scan checks the count, bounds the limit and hands the rows to a vector or a
 * scalar loop; both append the same pairs in the same order. A second scan weighs the differing
 * bytes by a caller's table instead. Each scan pairs a row only with later columns, so separate
 * row ranges give separate pairs. The disjoint set is independent of the scans and holds its own
 * state.
 */
#include "core/hamming.hpp"

#include "core/simd.hpp"

#include "core/hamming_lanes.hpp"

#include <stdexcept>
#include <string>

namespace vantor::core {
namespace {

// Pairs scanned between two looks at the stop token: about a third of a
// millisecond on the vector path.
constexpr std::size_t kPairsPerStopCheck = std::size_t(1) << 20;

} // namespace

namespace detail {

// Compilers lower the builtin to a bit-twiddling count when the build
// targets no population-count instruction, and to CNT on aarch64.
void near_pairs_portable(const std::uint64_t *hashes, std::size_t count, std::size_t row_begin,
                         std::size_t row_end, int limit, std::vector<IndexPair> &out, const StopToken &stop) {
    StopCadence cadence(stop, kPairsPerStopCheck);
    // Only rows are bounded by `row_end`; columns run on to `count`. `row_end` must not exceed
    // `count`, or hashes[i] would read past the array.
    for (std::size_t i = row_begin; i < row_end; ++i) {
        const std::uint64_t own = hashes[i];
        for (std::size_t j = i + 1; j < count; ++j) {
            if (__builtin_popcountll(own ^ hashes[j]) <= limit) out.emplace_back(i, j);
        }
        cadence.add(count - i);
    }
}

#if defined(VANTOR_HAVE_AVX2_LANES)

// Four pairs per step; a signed compare against the limit marks the lanes out of reach.
__attribute__((target("avx2,popcnt"))) void near_pairs_vector(const std::uint64_t *hashes, std::size_t count,
                                                                std::size_t row_begin, std::size_t row_end,
                                                                int limit, std::vector<IndexPair> &out,
                                                                const StopToken &stop) {
    StopCadence cadence(stop, kPairsPerStopCheck);
    const __m256i limit_lanes = _mm256_set1_epi64x(limit);
    for (std::size_t i = row_begin; i < row_end; ++i) {
        const std::uint64_t own = hashes[i];
        const __m256i own_lanes = _mm256_set1_epi64x(static_cast<long long>(own));
        std::size_t j = i + 1;
        // Single steps bring j to a multiple of 4 before the blocks start. With i = 5 and count =
        // 14, columns 6 and 7 go singly, 8 to 11 as a block, and 12 and 13 in the tail loop.
        for (; j < count && (j & 3u) != 0; ++j) {
            if (__builtin_popcountll(own ^ hashes[j]) <= limit) out.emplace_back(i, j);
        }
        for (; j + 4 <= count; j += 4) {
            const __m256i columns = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(hashes + j));
            unsigned within = lanes_within(columns, own_lanes, limit_lanes);
            // Taking the lowest set bit first keeps j ascending, as in the portable loop: a mask
            // of 1010 gives lane 1, then lane 3.
            while (within) {
                int lane = __builtin_ctz(within);
                out.emplace_back(i, j + lane);
                within &= within - 1;
            }
        }
        for (; j < count; ++j) {
            if (__builtin_popcountll(own ^ hashes[j]) <= limit) out.emplace_back(i, j);
        }
        cadence.add(count - i);
    }
}

#else

// No vector path on this architecture; near_pairs_vectorised() is false.
void near_pairs_vector(const std::uint64_t *hashes, std::size_t count, std::size_t row_begin, std::size_t row_end,
                       int limit, std::vector<IndexPair> &out, const StopToken &stop) {
    near_pairs_portable(hashes, count, row_begin, row_end, limit, out, stop);
}

#endif

} // namespace detail

bool near_pairs_vectorised() {
#if defined(VANTOR_HAVE_AVX2_LANES)
    // Decided once, on the first call, and kept for the process. Both CPU features are required
    // because the vector function is compiled for both and could hit an illegal instruction
    // without them.
    static const bool usable =
        simd_enabled() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    return usable;
#else
    return false;
#endif
}

void check_compared_count(std::size_t count) {
    if (count > kMaxComparedHashes) {
        throw std::length_error("too many hashes to compare: " + std::to_string(count) + ", at most " +
                                std::to_string(kMaxComparedHashes));
    }
}

void near_pairs(const std::uint64_t *hashes, std::size_t count, std::size_t row_begin, std::size_t row_end,
                std::int64_t limit, std::vector<IndexPair> &out, const StopToken &stop) {
    check_compared_count(count);
    if (limit < 0 || row_begin >= row_end) return;
    // Two 64-bit hashes differ in at most 64 bits, so the clamp changes no result. It keeps a
    // limit such as 2^32 from losing its high bits in the cast.
    const int bounded = limit > 64 ? 64 : static_cast<int>(limit);
    if (near_pairs_vectorised()) {
        detail::near_pairs_vector(hashes, count, row_begin, row_end, bounded, out, stop);
    } else {
        detail::near_pairs_portable(hashes, count, row_begin, row_end, bounded, out, stop);
    }
}

void near_pairs_by_table(const std::uint64_t *hashes, std::size_t count, std::size_t row_begin,
                         std::size_t row_end, const std::int64_t *byte_counts, double limit,
                         std::vector<IndexPair> &out, const StopToken &stop) {
    check_compared_count(count);
    // Each pair costs eight table lookups here, so the stop check comes after an eighth as many
    // pairs.
    StopCadence cadence(stop, kPairsPerStopCheck / 8);
    for (std::size_t i = row_begin; i < row_end; ++i) {
        for (std::size_t j = i + 1; j < count; ++j) {
            std::uint64_t difference = hashes[i] ^ hashes[j];
            std::int64_t distance = 0;
            // `byte_counts` needs 256 entries. A difference of 0x0103 adds entries 3 and 1, plus
            // entry 0 six times, so equal hashes are at distance 0 only if entry 0 is 0.
            for (int byte = 0; byte < 8; ++byte) distance += byte_counts[(difference >> (8 * byte)) & 0xffu];
            if (static_cast<double>(distance) <= limit) out.emplace_back(i, j);
        }
        cadence.add(count - i);
    }
}

DisjointSet::DisjointSet(std::size_t n) : parent_(n) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
}

std::size_t DisjointSet::find(std::size_t node) {
    while (parent_[node] != node) {
        // Each visited node is pointed at its grandparent, which shortens later walks. Even a
        // lookup therefore writes, so concurrent calls on one set need outside locking.
        parent_[node] = parent_[parent_[node]];
        node = parent_[node];
    }
    return node;
}

void DisjointSet::unite(std::size_t a, std::size_t b) {
    std::size_t root_a = find(a), root_b = find(b);
    if (root_a == root_b) return;
    // The lower root wins, so a root is the smallest index of its component. After unite(3, 5) and
    // unite(5, 1), the root of all three is 1.
    if (root_a < root_b) parent_[root_b] = root_a;
    else parent_[root_a] = root_b;
}

std::vector<std::vector<std::size_t>> DisjointSet::shared_components() {
    const std::size_t n = parent_.size();
    std::vector<std::size_t> sizes(n, 0);
    for (std::size_t index = 0; index < n; ++index) ++sizes[find(index)];
    // One vector per component of two or more, not one per index: sizes
    // becomes each such root's place in the answer.
    constexpr std::size_t kAlone = static_cast<std::size_t>(-1);
    std::vector<std::vector<std::size_t>> components;
    // Roots are met in ascending order, so components come out by smallest member, and the last
    // loop fills each in ascending order. With five nodes and only 1 and 3 united, the answer is
    // {{1, 3}}.
    for (std::size_t root = 0; root < n; ++root) {
        if (sizes[root] < 2) {
            sizes[root] = kAlone;
            continue;
        }
        components.emplace_back().reserve(sizes[root]);
        sizes[root] = components.size() - 1;
    }
    for (std::size_t index = 0; index < n; ++index) {
        const std::size_t place = sizes[find(index)];
        if (place != kAlone) components[place].push_back(index);
    }
    return components;
}

} // namespace vantor::core
