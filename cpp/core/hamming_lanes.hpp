// Bit counts of four 64-bit lanes at once, for the AVX2 comparison paths.
// Only on x86; each user compiles its callers for "avx2" and checks the
// processor (and core::simd_enabled()) before calling them.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define VANTOR_HAVE_AVX2_LANES 1

namespace vantor::core::detail {

// Nibble-table popcount of every byte (VPSHUFB), then the byte counts of
// each lane summed (VPSADBW).
__attribute__((target("avx2"))) inline __m256i lane_popcounts(__m256i x) {
    const __m256i nibble_counts =
        _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low_mask = _mm256_set1_epi8(0x0f);
    __m256i low_nibbles = _mm256_and_si256(x, low_mask);
    __m256i high_nibbles = _mm256_and_si256(_mm256_srli_epi16(x, 4), low_mask);
    __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(nibble_counts, low_nibbles),
                                    _mm256_shuffle_epi8(nibble_counts, high_nibbles));
    return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

// Bit i set for each lane i of `hashes` XOR `own` within `limit` bits.
__attribute__((target("avx2"))) inline unsigned lanes_within(__m256i hashes, __m256i own, __m256i limit) {
    __m256i over = _mm256_cmpgt_epi64(lane_popcounts(_mm256_xor_si256(hashes, own)), limit);
    return ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(over))) & 0xfu;
}

} // namespace vantor::core::detail

#endif
