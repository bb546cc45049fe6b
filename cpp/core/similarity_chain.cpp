#include "core/similarity_chain.hpp"

#include "core/simd.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VANTOR_HAVE_FMA_KERNEL 1
#endif

// Every row is looked at exactly once, as the row placed last, and then needs
// its best unplaced partner. A row's best few partners overall are found in
// one cache-blocked pass over the upper triangle of the dot products (each
// pair computed once, both rows told), kept in a short ranked list per row;
// the first unplaced entry of that list is the answer. Only when the whole
// list is already placed is the row ranked afresh against the unplaced rows
// (packed apart once half the packed ones are placed), in company of rows
// that will soon need the same. Memory is the packed rows plus the lists:
// it grows with n * d, never n * n. Each dot product is one accumulator
// summed in k order, and one run scores every pair with one arithmetic (fused
// multiply-adds on the vector path, the portable kernel otherwise), so a
// row's copies score alike to the bit wherever they sit and ties go by
// position alone.

namespace vantor::core {
namespace detail {

constexpr std::size_t kPanel = 16;       // packed columns per panel
constexpr std::size_t kTileRows = 6;     // rows per register tile
constexpr std::size_t kBlockRows = 192;  // rows kept hot while panels stream past
constexpr std::size_t kNeighbours = 32;  // ranked partners kept per row
constexpr std::size_t kSpareEntries = 4; // a list this close to used up is ranked afresh in company
constexpr std::size_t kStretch = 256;    // k per pass, so a panel's stretch stays in L1
constexpr std::size_t kPlacementsPerCheck = 512; // list hits between stop checks (each well under 1 us)
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

static_assert(kBlockRows % kPanel == 0 && kBlockRows % kTileRows == 0, "blocks align to panels and tiles");

// A partner as one integer that sorts like the rank: larger dot product
// first, then lower position. The float's bits are made to order as
// unsigned integers (minus zero folded into zero so that equal products stay
// a tie); candidates are never NaN, since NaN passes no floor.
using Partner = std::uint64_t;

inline Partner partner_key(float sim, std::uint32_t index) {
    std::uint32_t bits;
    sim += 0.0f;
    std::memcpy(&bits, &sim, sizeof bits);
    bits = (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
    return static_cast<Partner>(bits) << 32 | static_cast<std::uint32_t>(~index);
}

inline std::uint32_t partner_index(Partner key) { return ~static_cast<std::uint32_t>(key); }

inline float partner_sim(Partner key) {
    std::uint32_t bits = static_cast<std::uint32_t>(key >> 32);
    bits = (bits & 0x80000000u) ? bits & 0x7fffffffu : ~bits;
    float sim;
    std::memcpy(&sim, &bits, sizeof sim);
    return sim;
}

// The best kNeighbours partners of every row, in rank order. `floor(i)` is
// what a candidate must at least reach to enter row i's list (-inf while it
// has room); padding columns carry +inf so that they never pass.
class PartnerLists {
public:
    PartnerLists(std::size_t n, std::size_t padded)
        : lists_(n * kNeighbours), sizes_(n, 0), floors_(padded, std::numeric_limits<float>::infinity()) {
        std::fill(floors_.begin(), floors_.begin() + static_cast<std::ptrdiff_t>(n),
                  -std::numeric_limits<float>::infinity());
    }

    const float *floors() const { return floors_.data(); }

    void offer(std::uint32_t row, float sim, std::uint32_t index) {
        Partner *list = &lists_[static_cast<std::size_t>(row) * kNeighbours];
        const Partner key = partner_key(sim, index);
        std::uint32_t &size = sizes_[row];
        std::size_t at;
        if (size == kNeighbours) {
            if (key <= list[kNeighbours - 1]) return;
            at = kNeighbours - 1;
        } else {
            at = size++;
        }
        // Entries rank in descending key order; the new one goes after every
        // larger one. Counting them without a data-dependent branch beats a
        // binary search over so few.
        std::size_t first = 0;
        for (std::size_t e = 0; e < at; ++e) first += list[e] > key;
        std::memmove(list + first + 1, list + first, (at - first) * sizeof(Partner));
        list[first] = key;
        if (size == kNeighbours) floors_[row] = partner_sim(list[kNeighbours - 1]);
    }

    // Empties a list, to be filled afresh.
    void reset(std::uint32_t row) {
        sizes_[row] = 0;
        floors_[row] = -std::numeric_limits<float>::infinity();
    }

    std::size_t size(std::uint32_t row) const { return sizes_[row]; }
    std::uint32_t partner(std::uint32_t row, std::size_t e) const {
        return partner_index(lists_[static_cast<std::size_t>(row) * kNeighbours + e]);
    }

    // The best partner of `row` not yet placed, or kNone when the list holds none.
    std::uint32_t best_unplaced(std::uint32_t row, const std::vector<std::uint8_t> &placed) const {
        const Partner *list = &lists_[static_cast<std::size_t>(row) * kNeighbours];
        for (std::size_t e = 0; e < sizes_[row]; ++e) {
            if (!placed[partner_index(list[e])]) return partner_index(list[e]);
        }
        return kNone;
    }

private:
    std::vector<Partner> lists_;
    std::vector<std::uint32_t> sizes_;
    std::vector<float> floors_;
};

// Offers the pairs (i, j) with i < j < n of one tile of dot products (rows
// i0.., panel columns j0..) to both rows' lists; `hot` marks the tile rows
// with at least one entry worth a look.
inline void offer_tile(PartnerLists &lists, const float *tile, std::size_t i0, std::size_t rows, std::size_t j0,
                       std::size_t n, unsigned hot_rows, const std::uint32_t *hot_cols) {
    const float *floors = lists.floors();
    for (std::size_t a = 0; a < rows; ++a) {
        if (!(hot_rows >> a & 1u)) continue;
        const std::uint32_t i = static_cast<std::uint32_t>(i0 + a);
        std::uint32_t cols = hot_cols[a];
        while (cols) {
            const std::size_t b = static_cast<std::size_t>(__builtin_ctz(cols));
            cols &= cols - 1;
            const std::size_t j = j0 + b;
            if (j <= i || j >= n) continue;
            const float sim = tile[a * kPanel + b];
            if (sim >= floors[i]) lists.offer(i, sim, static_cast<std::uint32_t>(j));
            if (sim >= floors[j]) lists.offer(static_cast<std::uint32_t>(j), sim, i);
        }
    }
}

// --- portable kernels ---------------------------------------------------

void tile_generic(const float *const *a, std::size_t rows, const float *panel, std::size_t d, float *out) {
    for (std::size_t r = 0; r < rows; ++r) {
        float acc[kPanel] = {};
        for (std::size_t k = 0; k < d; ++k) {
            const float x = a[r][k];
            for (std::size_t b = 0; b < kPanel; ++b) acc[b] += x * panel[k * kPanel + b];
        }
        std::memcpy(out + r * kPanel, acc, sizeof acc);
    }
}

void screen_generic(const float *tile, std::size_t rows, std::size_t i0, std::size_t j0, const float *floors,
                    unsigned &hot_rows, std::uint32_t *hot_cols) {
    hot_rows = 0;
    for (std::size_t a = 0; a < rows; ++a) {
        std::uint32_t cols = 0;
        for (std::size_t b = 0; b < kPanel; ++b) {
            const float sim = tile[a * kPanel + b];
            if (sim >= floors[i0 + a] || sim >= floors[j0 + b]) cols |= 1u << b;
        }
        hot_cols[a] = cols;
        if (cols) hot_rows |= 1u << a;
    }
}

#if defined(VANTOR_HAVE_FMA_KERNEL)

// 6 rows x 16 columns in twelve accumulators: per k, two panel loads, six
// broadcasts and twelve fused multiply-adds. `a` is a packed row tile
// ([k][6]); the accumulators start at zero or, to go on with a later stretch
// of k, at the partial sums in `out`, which keeps every sum in plain k order.
// One tile row's step: its broadcast value times both halves of the panel row.
__attribute__((target("avx2,fma"), always_inline)) inline void fma_pair(const float *x, __m256 b0, __m256 b1,
                                                                       __m256 &c0, __m256 &c1) {
    const __m256 v = _mm256_broadcast_ss(x);
    c0 = _mm256_fmadd_ps(v, b0, c0);
    c1 = _mm256_fmadd_ps(v, b1, c1);
}

__attribute__((target("avx"), always_inline)) inline void load_pair(const float *at, __m256 &c0, __m256 &c1) {
    c0 = _mm256_loadu_ps(at);
    c1 = _mm256_loadu_ps(at + 8);
}

__attribute__((target("avx"), always_inline)) inline void store_pair(float *at, __m256 c0, __m256 c1) {
    _mm256_storeu_ps(at, c0);
    _mm256_storeu_ps(at + 8, c1);
}

__attribute__((target("avx2,fma"))) void tile_fma(const float *a, const float *panel, std::size_t len, bool resume,
                                                  float *out) {
    __m256 c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
    if (resume) {
        load_pair(out + 0, c00, c01);
        load_pair(out + 16, c10, c11);
        load_pair(out + 32, c20, c21);
        load_pair(out + 48, c30, c31);
        load_pair(out + 64, c40, c41);
        load_pair(out + 80, c50, c51);
    } else {
        c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = c40 = c41 = c50 = c51 = _mm256_setzero_ps();
    }
#pragma GCC unroll 4
    for (std::size_t k = 0; k < len; ++k, a += kTileRows, panel += kPanel) {
        const __m256 b0 = _mm256_loadu_ps(panel);
        const __m256 b1 = _mm256_loadu_ps(panel + 8);
        fma_pair(a + 0, b0, b1, c00, c01);
        fma_pair(a + 1, b0, b1, c10, c11);
        fma_pair(a + 2, b0, b1, c20, c21);
        fma_pair(a + 3, b0, b1, c30, c31);
        fma_pair(a + 4, b0, b1, c40, c41);
        fma_pair(a + 5, b0, b1, c50, c51);
    }
    store_pair(out + 0, c00, c01);
    store_pair(out + 16, c10, c11);
    store_pair(out + 32, c20, c21);
    store_pair(out + 48, c30, c31);
    store_pair(out + 64, c40, c41);
    store_pair(out + 80, c50, c51);
}

// One row against four consecutive panels (64 columns), eight accumulators;
// the same sums, to the bit, as the row's line of a tile.
__attribute__((target("avx2,fma"))) void row_fma4(const float *row, const float *panels, std::size_t d, float *out) {
    const std::size_t stride = kPanel * d;
    const float *p0 = panels, *p1 = panels + stride, *p2 = panels + 2 * stride, *p3 = panels + 3 * stride;
    __m256 c0, c1, c2, c3, c4, c5, c6, c7;
    c0 = c1 = c2 = c3 = c4 = c5 = c6 = c7 = _mm256_setzero_ps();
    for (std::size_t k = 0, o = 0; k < d; ++k, o += kPanel) {
        const __m256 x = _mm256_broadcast_ss(row + k);
        c0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(p0 + o), c0);
        c1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(p0 + o + 8), c1);
        c2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(p1 + o), c2);
        c3 = _mm256_fmadd_ps(x, _mm256_loadu_ps(p1 + o + 8), c3);
        c4 = _mm256_fmadd_ps(x, _mm256_loadu_ps(p2 + o), c4);
        c5 = _mm256_fmadd_ps(x, _mm256_loadu_ps(p2 + o + 8), c5);
        c6 = _mm256_fmadd_ps(x, _mm256_loadu_ps(p3 + o), c6);
        c7 = _mm256_fmadd_ps(x, _mm256_loadu_ps(p3 + o + 8), c7);
    }
    store_pair(out + 0, c0, c1);
    store_pair(out + 16, c2, c3);
    store_pair(out + 32, c4, c5);
    store_pair(out + 48, c6, c7);
}

__attribute__((target("avx2"))) void screen_avx2(const float *tile, std::size_t rows, std::size_t i0, std::size_t j0,
                                                 const float *floors, unsigned &hot_rows, std::uint32_t *hot_cols) {
    const __m256 col_lo = _mm256_loadu_ps(floors + j0);
    const __m256 col_hi = _mm256_loadu_ps(floors + j0 + 8);
    hot_rows = 0;
    for (std::size_t a = 0; a < rows; ++a) {
        const __m256 own = _mm256_broadcast_ss(floors + i0 + a);
        const __m256 lo = _mm256_loadu_ps(tile + a * kPanel);
        const __m256 hi = _mm256_loadu_ps(tile + a * kPanel + 8);
        const __m256 pass_lo = _mm256_or_ps(_mm256_cmp_ps(lo, own, _CMP_GE_OQ), _mm256_cmp_ps(lo, col_lo, _CMP_GE_OQ));
        const __m256 pass_hi = _mm256_or_ps(_mm256_cmp_ps(hi, own, _CMP_GE_OQ), _mm256_cmp_ps(hi, col_hi, _CMP_GE_OQ));
        const std::uint32_t cols = static_cast<std::uint32_t>(_mm256_movemask_ps(pass_lo)) |
                                   static_cast<std::uint32_t>(_mm256_movemask_ps(pass_hi)) << 8;
        hot_cols[a] = cols;
        if (cols) hot_rows |= 1u << a;
    }
}

bool cpu_has_fma() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

#else

bool cpu_has_fma() { return false; }

#endif

// Rows packed by panel: panel p holds rows 16p..16p+15 column-interleaved
// ([k][16]), zero past the last row, so a tile reads its columns in one load.
std::vector<float> pack_panels(const float *rows, std::size_t n, std::size_t d, std::size_t panels) {
    std::vector<float> packed(panels * kPanel * d, 0.0f);
    for (std::size_t j = 0; j < n; ++j) {
        float *panel = &packed[(j / kPanel) * kPanel * d] + j % kPanel;
        const float *row = rows + j * d;
        for (std::size_t k = 0; k < d; ++k) panel[k * kPanel] = row[k];
    }
    return packed;
}

class Chain {
public:
    Chain(const float *rows, std::size_t n, std::size_t d, StopToken stop)
        : rows_(rows), n_(n), d_(d), stop_(stop), fma_(simd_enabled() && cpu_has_fma()), packed_(pack_panels(rows, n, d, panel_count(n))),
          lists_(n, panel_count(n) * kPanel), placed_(n, 0), scan_rows_(n), scan_pos_(n), scan_size_(n),
          scan_live_(panel_count(n), static_cast<std::uint32_t>(kPanel)), spent_(n, 0) {
        for (std::uint32_t j = 0; j < n; ++j) scan_rows_[j] = scan_pos_[j] = j;
        if (n % kPanel) scan_live_.back() = static_cast<std::uint32_t>(n % kPanel);
    }

    std::vector<std::uint32_t> run() {
        rank_partners();
        index_holders();
        std::vector<std::uint32_t> order;
        order.reserve(n_);
        std::uint32_t last = 0;
        place(last, order);
        while (order.size() < n_) {
            if (order.size() % kPlacementsPerCheck == 0) stop_.check();
            std::uint32_t next = lists_.best_unplaced(last, placed_);
            if (next == kNone) next = rerank(last);
            place(next, order);
            last = next;
        }
        return order;
    }

private:
    static std::size_t panel_count(std::size_t n) { return (n + kPanel - 1) / kPanel; }

    const float *row(std::size_t i) const { return rows_ + std::min(i, n_ - 1) * d_; }
    const float *panel(std::size_t p) const { return packed_.data() + p * kPanel * d_; }

    void place(std::uint32_t j, std::vector<std::uint32_t> &order) {
        placed_[j] = 1;
        order.push_back(j);
        if (scan_pos_[j] != kNone) {
            --scan_live_[scan_pos_[j] / kPanel];
            ++scan_placed_;
        }
        for (std::size_t h = holder_start_[j]; h < holder_start_[j + 1]; ++h) {
            const std::uint32_t i = holders_[h];
            if (++spent_[i] + kSpareEntries == lists_.size(i) && !placed_[i]) spent_rows_.push_back(i);
        }
    }

    void tile(const float *packed_rows, const float *const *a, std::size_t p, std::size_t k0, std::size_t len,
              float *out) const {
#if defined(VANTOR_HAVE_FMA_KERNEL)
        if (fma_) {
            tile_fma(packed_rows + k0 * kTileRows, panel(p) + k0 * kPanel, len, k0 > 0, out);
            return;
        }
#endif
        (void)packed_rows;
        (void)k0;
        (void)len;
        tile_generic(a, kTileRows, panel(p), d_, out);
    }

    void screen(const float *tile, std::size_t rows, std::size_t i0, std::size_t j0, unsigned &hot_rows,
                std::uint32_t *hot_cols) const {
#if defined(VANTOR_HAVE_FMA_KERNEL)
        if (fma_) {
            screen_avx2(tile, rows, i0, j0, lists_.floors(), hot_rows, hot_cols);
            return;
        }
#endif
        screen_generic(tile, rows, i0, j0, lists_.floors(), hot_rows, hot_cols);
    }

    // Rows `members` (the last repeated up to a full tile) packed [k][6].
    void pack_tile(const std::uint32_t *members, std::size_t count, float *out, const float **pointers) const {
        for (std::size_t r = 0; r < kTileRows; ++r) {
            const float *src = row(members[std::min(r, count - 1)]);
            pointers[r] = src;
            if (fma_) {
                for (std::size_t k = 0; k < d_; ++k) out[k * kTileRows + r] = src[k];
            }
        }
    }

    // Upper triangle of the dot products, blockwise: a block of rows stays in
    // cache while every panel at or right of it streams past once, a stretch
    // of k at a time so that the stretch of the panel stays in L1.
    void rank_partners() {
        constexpr std::size_t kTiles = kBlockRows / kTileRows;
        const std::size_t stretch = fma_ ? kStretch : std::max<std::size_t>(d_, 1);
        std::vector<float> block(kBlockRows * d_);
        const float *pointers[kTiles][kTileRows];
        std::vector<float> sums(kTiles * kTileRows * kPanel);
        std::uint32_t hot_cols[kTileRows];
        std::uint32_t members[kTileRows];
        for (std::size_t b0 = 0; b0 < n_; b0 += kBlockRows) {
            const std::size_t b1 = std::min(n_, b0 + kBlockRows);
            for (std::size_t t = 0; t < kTiles; ++t) {
                for (std::size_t r = 0; r < kTileRows; ++r) {
                    members[r] = static_cast<std::uint32_t>(std::min(b0 + t * kTileRows + r, n_ - 1));
                }
                pack_tile(members, kTileRows, &block[t * d_ * kTileRows], pointers[t]);
            }
            for (std::size_t p = b0 / kPanel; p < panel_count(n_); ++p) {
                stop_.check();
                const std::size_t j0 = p * kPanel;
                const std::size_t tiles = std::min((std::min(b1, j0 + kPanel) - b0 + kTileRows - 1) / kTileRows, kTiles);
                for (std::size_t k0 = 0; k0 < d_ || k0 == 0; k0 += stretch) {
                    const std::size_t len = std::min(stretch, d_ - k0);
                    for (std::size_t t = 0; t < tiles; ++t) {
                        tile(&block[t * d_ * kTileRows], pointers[t], p, k0, len, &sums[t * kTileRows * kPanel]);
                    }
                }
                for (std::size_t t = 0; t < tiles; ++t) {
                    const std::size_t i0 = b0 + t * kTileRows;
                    const std::size_t rows = std::min(kTileRows, b1 - i0);
                    const float *out = &sums[t * kTileRows * kPanel];
                    unsigned hot_rows = 0;
                    screen(out, rows, i0, j0, hot_rows, hot_cols);
                    if (hot_rows) offer_tile(lists_, out, i0, rows, j0, n_, hot_rows, hot_cols);
                }
            }
        }
    }

    // For every row, the rows whose lists hold it, so that placing it can
    // tell which lists it used up.
    void index_holders() {
        holder_start_.assign(n_ + 1, 0);
        for (std::uint32_t i = 0; i < n_; ++i) {
            for (std::size_t e = 0; e < lists_.size(i); ++e) ++holder_start_[lists_.partner(i, e) + 1];
        }
        for (std::size_t j = 0; j < n_; ++j) holder_start_[j + 1] += holder_start_[j];
        holders_.resize(holder_start_[n_]);
        std::vector<std::size_t> fill(holder_start_.begin(), holder_start_.end() - 1);
        for (std::uint32_t i = 0; i < n_; ++i) {
            for (std::size_t e = 0; e < lists_.size(i); ++e) holders_[fill[lists_.partner(i, e)]++] = i;
        }
    }

    // Packs the unplaced rows alone, in order, once half the packed rows are placed.
    void compact() {
        std::size_t size = 0;
        for (std::uint32_t j = 0; j < n_; ++j) {
            if (placed_[j]) {
                scan_pos_[j] = kNone;
            } else {
                scan_rows_[size] = j;
                scan_pos_[j] = static_cast<std::uint32_t>(size++);
            }
        }
        scan_size_ = size;
        scan_placed_ = 0;
        const std::size_t panels = panel_count(size);
        scan_live_.assign(panels, static_cast<std::uint32_t>(kPanel));
        if (size % kPanel) scan_live_.back() = static_cast<std::uint32_t>(size % kPanel);
        for (std::size_t slot = 0; slot < panels * kPanel; ++slot) {
            float *dst = &packed_[(slot / kPanel) * kPanel * d_] + slot % kPanel;
            const float *src = slot < size ? rows_ + static_cast<std::size_t>(scan_rows_[slot]) * d_ : nullptr;
            for (std::size_t k = 0; k < d_; ++k) dst[k * kPanel] = src ? src[k] : 0.0f;
        }
    }

    // `last` used up its list: rank its partners afresh among the unplaced
    // rows, and with it those of up to five other unplaced rows whose lists
    // are (nearly) used up too, which would most likely need it before their
    // turn: a tile of six costs about two lone rows as the panels stream past.
    // A fresh list ranks a superset of the rows still unplaced at its row's
    // turn, so its first unplaced entry is then still the best.
    std::uint32_t rerank(std::uint32_t last) {
        stop_.check();
        if (2 * scan_placed_ > scan_size_) compact();
        std::uint32_t batch[kTileRows] = {last};
        std::size_t count = 1;
        while (count < kTileRows && !spent_rows_.empty()) {
            const std::uint32_t i = spent_rows_.back();
            spent_rows_.pop_back();
            if (!placed_[i]) batch[count++] = i;
        }
        for (std::size_t b = 0; b < count; ++b) lists_.reset(batch[b]);

        std::vector<float> &packed_rows = rerank_rows_;
        packed_rows.resize(kTileRows * d_);
        const float *pointers[kTileRows];
        pack_tile(batch, count, packed_rows.data(), pointers);
        const float *floors = lists_.floors();
        // Sums of batch row b, panel p + q, column c at (b + q) * kPanel + c:
        // a lone row may go four panels at a time, a tile takes one.
        float sums[kTileRows * kPanel];
        const std::size_t panels = scan_live_.size();
        for (std::size_t p = 0; p < panels;) {
            if (!scan_live_[p]) {
                ++p;
                continue;
            }
            // For a lone row the panels, not the arithmetic, are the cost.
            std::size_t step = 1;
#if defined(VANTOR_HAVE_FMA_KERNEL)
            if (fma_ && count == 1 && p + 4 <= panels) {
                row_fma4(pointers[0], panel(p), d_, sums);
                step = 4;
            } else
#endif
            if (count == 1 && !fma_) {
                tile_generic(pointers, 1, panel(p), d_, sums);
            } else {
                // The last panels of a lone row too: the fused tile scores
                // them as every other panel is scored.
                tile(packed_rows.data(), pointers, p, 0, d_, sums);
            }
            for (std::size_t q = 0; q < step; ++q) {
                for (std::size_t c = 0; c < kPanel; ++c) {
                    const std::size_t slot = (p + q) * kPanel + c;
                    if (slot >= scan_size_) break;
                    const std::uint32_t j = scan_rows_[slot];
                    if (placed_[j]) continue;
                    for (std::size_t b = 0; b < count; ++b) {
                        const float sim = sums[(b + q) * kPanel + c];
                        if (j != batch[b] && sim >= floors[batch[b]]) lists_.offer(batch[b], sim, j);
                    }
                }
            }
            p += step;
        }
        const std::uint32_t next = lists_.best_unplaced(last, placed_);
        if (next != kNone) return next;
        // Only NaN products were left: take the lowest unplaced position.
        for (std::uint32_t j = 0; j < n_; ++j) {
            if (!placed_[j]) return j;
        }
        return kNone;
    }

    const float *rows_;
    std::size_t n_, d_;
    StopToken stop_;
    bool fma_;
    std::vector<float> packed_; // all rows at first; later only the unplaced ones
    PartnerLists lists_;
    std::vector<std::uint8_t> placed_;
    // The packed rows: their positions, each row's slot (kNone once dropped),
    // how many are packed, how many of those are placed, unplaced per panel.
    std::vector<std::uint32_t> scan_rows_, scan_pos_;
    std::size_t scan_size_, scan_placed_ = 0;
    std::vector<std::uint32_t> scan_live_;
    // Lists holding each row (CSR: up to kNeighbours entries per row, so
    // the offsets outgrow 32 bits long before the positions do), placed
    // entries per list, rows whose lists came close to used up.
    std::vector<std::size_t> holder_start_;
    std::vector<std::uint32_t> holders_, spent_, spent_rows_;
    std::vector<float> rerank_rows_;
};

} // namespace detail

std::vector<std::uint32_t> similarity_chain(const float *rows, std::size_t n, std::size_t d, StopToken stop) {
    // Every position then lies below kNone, the chain's mark for no row, and
    // its 32-bit loops over the rows end.
    static_assert(kMaxChainRows <= detail::kNone, "every position lies below the no-row mark");
    if (n > kMaxChainRows) {
        throw std::length_error("too many rows to order: " + std::to_string(n) + ", at most " +
                                std::to_string(kMaxChainRows));
    }
    if (d == 0) {
        std::vector<std::uint32_t> order(n);
        std::iota(order.begin(), order.end(), 0u);
        return order;
    }
    if (n == 0) return {};
    return detail::Chain(rows, n, d, stop).run();
}

} // namespace vantor::core
