#include "core/hamming.hpp"

#include <immintrin.h>

namespace vantor::core {
namespace detail {

// Portable fallback: compilers lower this to a bit-twiddling count when the
// build targets no POPCNT instruction.
void scan_rows_generic(const std::uint64_t *h, std::size_t count, std::size_t row_begin, std::size_t row_end,
                       int limit, std::vector<IndexPair> &out) {
    for (std::size_t i = row_begin; i < row_end; ++i) {
        const std::uint64_t own = h[i];
        for (std::size_t j = i + 1; j < count; ++j) {
            if (__builtin_popcountll(own ^ h[j]) <= limit) out.emplace_back(i, j);
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
#define VANTOR_HAVE_AVX2_KERNEL 1

// Bit counts of the four 64-bit lanes of x: nibble-table popcount (VPSHUFB),
// then the byte counts of each lane summed (VPSADBW).
__attribute__((target("avx2"))) static inline __m256i lane_popcounts(__m256i x) {
    const __m256i nibble_counts =
        _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low_mask = _mm256_set1_epi8(0x0f);
    __m256i lo = _mm256_and_si256(x, low_mask);
    __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), low_mask);
    __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(nibble_counts, lo), _mm256_shuffle_epi8(nibble_counts, hi));
    return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

// Four pairs per step; a signed compare against the limit marks the lanes out of reach.
__attribute__((target("avx2,popcnt"))) void scan_rows_avx2(const std::uint64_t *h, std::size_t count,
                                                             std::size_t row_begin, std::size_t row_end,
                                                             int limit, std::vector<IndexPair> &out) {
    const __m256i lim = _mm256_set1_epi64x(limit);
    for (std::size_t i = row_begin; i < row_end; ++i) {
        const std::uint64_t own = h[i];
        const __m256i own_v = _mm256_set1_epi64x(static_cast<long long>(own));
        std::size_t j = i + 1;
        for (; j < count && (j & 3u) != 0; ++j) {
            if (__builtin_popcountll(own ^ h[j]) <= limit) out.emplace_back(i, j);
        }
        for (; j + 4 <= count; j += 4) {
            __m256i cols = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(h + j));
            __m256i over = _mm256_cmpgt_epi64(lane_popcounts(_mm256_xor_si256(cols, own_v)), lim);
            int within = ~_mm256_movemask_pd(_mm256_castsi256_pd(over)) & 0xf;
            while (within) {
                int lane = __builtin_ctz(static_cast<unsigned>(within));
                out.emplace_back(i, j + lane);
                within &= within - 1;
            }
        }
        for (; j < count; ++j) {
            if (__builtin_popcountll(own ^ h[j]) <= limit) out.emplace_back(i, j);
        }
    }
}
#endif

bool cpu_has_avx2() {
#if defined(VANTOR_HAVE_AVX2_KERNEL)
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    return has;
#else
    return false;
#endif
}

} // namespace detail

void near_pairs(const std::uint64_t *hashes, std::size_t count, std::size_t row_begin, std::size_t row_end,
                std::int64_t limit, std::vector<IndexPair> &out) {
    if (limit < 0 || row_begin >= row_end) return;
    const int bounded = limit > 64 ? 64 : static_cast<int>(limit);
#if defined(VANTOR_HAVE_AVX2_KERNEL)
    if (detail::cpu_has_avx2()) {
        detail::scan_rows_avx2(hashes, count, row_begin, row_end, bounded, out);
        return;
    }
#endif
    detail::scan_rows_generic(hashes, count, row_begin, row_end, bounded, out);
}

void near_pairs_by_table(const std::uint64_t *hashes, std::size_t count, std::size_t row_begin,
                         std::size_t row_end, const std::int64_t *byte_counts, double limit,
                         std::vector<IndexPair> &out) {
    for (std::size_t i = row_begin; i < row_end; ++i) {
        for (std::size_t j = i + 1; j < count; ++j) {
            std::uint64_t x = hashes[i] ^ hashes[j];
            std::int64_t distance = 0;
            for (int b = 0; b < 8; ++b) distance += byte_counts[(x >> (8 * b)) & 0xffu];
            if (static_cast<double>(distance) <= limit) out.emplace_back(i, j);
        }
    }
}

DisjointSet::DisjointSet(std::size_t n) : parent_(n) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
}

std::size_t DisjointSet::find(std::size_t node) {
    while (parent_[node] != node) {
        parent_[node] = parent_[parent_[node]];
        node = parent_[node];
    }
    return node;
}

void DisjointSet::unite(std::size_t a, std::size_t b) {
    std::size_t ra = find(a), rb = find(b);
    if (ra == rb) return;
    if (ra < rb) parent_[rb] = ra;
    else parent_[ra] = rb;
}

} // namespace vantor::core
