// Hamming comparison and grouping: the all-pairs scan (vector and portable)
// and the chunk index against a plain double loop.
#include "check.hpp"

#include "core/hamming.hpp"
#include "core/hash_index.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

using namespace vantor::core;

namespace {

std::vector<IndexPair> plain_pairs(const std::vector<std::uint64_t> &hashes, std::size_t row_begin,
                                   std::size_t row_end, std::int64_t limit) {
    std::vector<IndexPair> pairs;
    for (std::size_t i = row_begin; i < row_end; ++i)
        for (std::size_t j = i + 1; j < hashes.size(); ++j)
            if (__builtin_popcountll(hashes[i] ^ hashes[j]) <= limit) pairs.emplace_back(i, j);
    return pairs;
}

// Pairs in ascending order of their first row; the index leaves the second
// rows of one first row in no fixed order.
bool ordered_by_first(const std::vector<IndexPair> &pairs) {
    for (std::size_t k = 1; k < pairs.size(); ++k)
        if (pairs[k].first < pairs[k - 1].first) return false;
    return true;
}

std::vector<IndexPair> sorted(std::vector<IndexPair> pairs) {
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// `value` with `bits` distinct bits flipped.
std::uint64_t flipped(std::uint64_t value, int bits, std::mt19937_64 &random) {
    int positions[64];
    for (int b = 0; b < 64; ++b) positions[b] = b;
    std::shuffle(positions, positions + 64, random);
    for (int b = 0; b < bits && b < 64; ++b) value ^= std::uint64_t(1) << positions[b];
    return value;
}

std::vector<std::uint64_t> random_hashes(std::size_t count, std::mt19937_64 &random) {
    std::vector<std::uint64_t> hashes(count);
    for (auto &hash : hashes) hash = random();
    return hashes;
}

// Random hashes with every tenth a near copy (0 to 6 bits) of an earlier one.
std::vector<std::uint64_t> planted_hashes(std::size_t count, std::mt19937_64 &random) {
    std::vector<std::uint64_t> hashes = random_hashes(count, random);
    for (std::size_t i = 10; i < count; i += 10) {
        std::uint64_t value = hashes[random() % i];
        for (int flip = static_cast<int>(random() % 7); flip > 0; --flip) value ^= std::uint64_t(1) << (random() % 64);
        hashes[i] = value;
    }
    return hashes;
}

// Hashes within 12 bits of a few centres: dark or flat pictures.
std::vector<std::uint64_t> crowded_hashes(std::size_t count, std::size_t centres, std::mt19937_64 &random) {
    std::vector<std::uint64_t> middle = random_hashes(centres, random);
    std::vector<std::uint64_t> hashes(count);
    for (auto &hash : hashes) {
        hash = middle[random() % centres];
        for (int flip = static_cast<int>(random() % 13); flip > 0; --flip) hash ^= std::uint64_t(1) << (random() % 64);
    }
    return hashes;
}

void check_scan(const std::vector<std::uint64_t> &hashes, std::size_t row_begin, std::size_t row_end,
                std::int64_t limit) {
    const std::vector<IndexPair> expected = plain_pairs(hashes, row_begin, row_end, limit);
    std::vector<IndexPair> pairs;
    near_pairs(hashes.data(), hashes.size(), row_begin, row_end, limit, pairs);
    CHECK(pairs == expected);
    if (limit >= 0 && limit <= 64) {
        pairs.clear();
        detail::near_pairs_portable(hashes.data(), hashes.size(), row_begin, row_end, static_cast<int>(limit), pairs,
                                    StopToken());
        CHECK(pairs == expected);
        if (near_pairs_vectorised()) {
            pairs.clear();
            detail::near_pairs_vector(hashes.data(), hashes.size(), row_begin, row_end, static_cast<int>(limit),
                                      pairs, StopToken());
            CHECK(pairs == expected);
        }
    }
    // The exact byte table gives the same pairs; the limit is not rounded.
    std::int64_t byte_counts[256];
    for (int b = 0; b < 256; ++b) byte_counts[b] = __builtin_popcount(static_cast<unsigned>(b));
    pairs.clear();
    near_pairs_by_table(hashes.data(), hashes.size(), row_begin, row_end, byte_counts, static_cast<double>(limit) + 0.5,
                        pairs);
    CHECK(pairs == expected);
}

// Every pair of the index once, in row order, equal to the plain loop's.
void check_index(const std::vector<std::uint64_t> &hashes, const ChunkLayout &layout) {
    const MultiIndex index(hashes.data(), hashes.size(), layout);
    const std::vector<IndexPair> expected = plain_pairs(hashes, 0, hashes.size(), layout.limit);
    std::vector<IndexPair> pairs;
    index.near_pairs(0, hashes.size(), pairs);
    CHECK(ordered_by_first(pairs));
    CHECK(sorted(pairs) == expected);
    // Block by block, with blocks that end one before, at and after a lane boundary.
    pairs.clear();
    for (std::size_t start = 0, step = 3; start < hashes.size(); start += step, step = step % 5 + 3) {
        index.near_pairs(start, std::min(hashes.size(), start + step), pairs);
    }
    CHECK(ordered_by_first(pairs));
    CHECK(sorted(pairs) == expected);
}

// A layout of `chunk_count` chunks of `width` bits from bit `shift` on,
// the radii spread over the limit as the planner spreads them.
ChunkLayout even_layout(int limit, int chunk_count, int width, int shift = 0) {
    ChunkLayout layout;
    layout.limit = limit;
    const int budget = limit + 1;
    for (int c = 0; c < chunk_count; ++c) {
        HashChunk chunk;
        chunk.shift = shift + c * width;
        chunk.width = width;
        chunk.radius = budget / chunk_count - 1 + (c < budget % chunk_count ? 1 : 0);
        layout.chunks.push_back(chunk);
    }
    return layout;
}

// Pairs at exactly the limit whose differing bits fill every chunk one past
// its radius but one: only that chunk can meet them.
std::vector<std::uint64_t> tight_pairs(const ChunkLayout &layout, std::size_t pair_count, std::mt19937_64 &random) {
    std::vector<std::uint64_t> hashes;
    for (std::size_t p = 0; p < pair_count; ++p) {
        const std::uint64_t base = random();
        std::uint64_t other = base;
        const std::size_t meeting = random() % layout.chunks.size();
        int spent = 0;
        for (std::size_t c = 0; c < layout.chunks.size(); ++c) {
            const HashChunk &chunk = layout.chunks[c];
            int bits = chunk.radius + (c == meeting ? 0 : 1);
            bits = std::min({bits, chunk.width, layout.limit - spent});
            std::vector<int> positions(chunk.width);
            for (int b = 0; b < chunk.width; ++b) positions[b] = chunk.shift + b;
            std::shuffle(positions.begin(), positions.end(), random);
            for (int b = 0; b < bits; ++b) other ^= std::uint64_t(1) << positions[b];
            spent += bits;
        }
        hashes.push_back(base);
        hashes.push_back(other);
    }
    std::shuffle(hashes.begin(), hashes.end(), random);
    return hashes;
}

// Asks to stop once `allowed` checks have passed.
struct CountedStop {
    int allowed;
    static bool poll(void *context) { return --static_cast<CountedStop *>(context)->allowed < 0; }
};

} // namespace

int main() {
    std::mt19937_64 random(1104);

    // The scan: sizes around the four-lane blocks, every kind of limit, and
    // row ranges that start and end off the lane boundaries.
    for (std::size_t count : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 127, 128, 129, 300}) {
        std::vector<std::uint64_t> hashes = planted_hashes(count, random);
        for (std::size_t k = 0; k + 1 < count; k += 7) hashes[k + 1] = flipped(hashes[k], int(random() % 20), random);
        for (std::int64_t limit : {-5, -1, 0, 1, 8, 20, 32, 63, 64, 65, 1000}) {
            check_scan(hashes, 0, count, limit);
            if (count > 2) check_scan(hashes, 1, count - 1, limit);
            if (count > 5) check_scan(hashes, count / 2, count / 2 + 3, limit);
        }
    }
    check_scan(std::vector<std::uint64_t>(40, 0), 0, 40, 0);

    // The index on each kind of input, for every limit it takes, with the
    // planner's layouts and with layouts that leave bits out.
    const std::vector<std::uint64_t> random_set = random_hashes(600, random);
    const std::vector<std::uint64_t> planted_set = planted_hashes(1500, random);
    const std::vector<std::uint64_t> crowded_set = crowded_hashes(700, 5, random);
    const std::vector<std::uint64_t> copies(300, 0x0123456789abcdefULL);
    for (int limit : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 17, 20, 24, 31, 32, 33, 47, 62, 63}) {
        for (const auto *set : {&random_set, &planted_set, &crowded_set, &copies}) {
            if (limit > 24 && set != &random_set) continue;
            const ChunkLayout layout = plan_chunks(set->size(), limit);
            CHECK(!layout.chunks.empty());
            check_index(*set, layout);
        }
    }
    for (std::size_t count : {0, 1, 2, 3, 5}) check_index(random_hashes(count, random), plan_chunks(10, 4));

    // Limits just below, at and above multiples of the chunk count, and
    // pairs placed so that one chunk alone meets them.
    for (int chunk_count : {1, 2, 3, 4, 5, 7}) {
        for (int multiple = 1; multiple <= 3; ++multiple) {
            for (int limit : {multiple * chunk_count - 1, multiple * chunk_count, multiple * chunk_count + 1}) {
                if (limit < 0 || limit > 63 || limit + 1 < chunk_count) continue;
                const int width = std::min(16, 60 / chunk_count);
                for (int shift : {0, 64 - chunk_count * width}) {
                    const ChunkLayout layout = even_layout(limit, chunk_count, width, shift);
                    std::vector<std::uint64_t> hashes = tight_pairs(layout, 200, random);
                    // Their neighbours one bit further off must stay out.
                    for (std::size_t k = 0; k < 40; ++k) hashes.push_back(flipped(hashes[k], limit + 1, random));
                    check_index(hashes, layout);
                }
            }
        }
    }

    // The choice between the two: either way the same pairs, and the index
    // only where it saves work. The crowded set shares its low 48 bits, as
    // dark pictures do, so most chunks hold one key.
    const std::vector<std::uint64_t> large_planted = planted_hashes(12000, random);
    const std::vector<std::uint64_t> large_crowded = [&] {
        std::vector<std::uint64_t> hashes = random_hashes(12000, random);
        for (auto &hash : hashes) hash = (hash << 48) | 0x0000a5a5f00fc3c3ULL;
        return hashes;
    }();
    for (const auto *set : {&large_planted, &large_crowded}) {
        const bool crowded = set == &large_crowded;
        for (std::int64_t limit : {-1, 0, 3, 8, 64}) {
            NearPairSearch search(set->data(), set->size(), limit);
            const bool indexable = limit >= 0 && limit < 64 && chunk_index_enabled();
            CHECK(search.indexed() == (indexable && !crowded));
            if (limit == 64 || (crowded && limit > 3)) continue;  // (nearly) every pair
            std::vector<IndexPair> pairs, expected;
            for (std::size_t start = 0; start < set->size(); start += 128) {
                search.near_pairs(start, std::min(set->size(), start + 128), pairs);
            }
            near_pairs(set->data(), set->size(), 0, set->size(), limit, expected);
            CHECK(ordered_by_first(pairs));
            CHECK(sorted(pairs) == expected);
            // Where the index pays, it keeps to the end.
            CHECK(!search.gave_way());
        }
    }
    CHECK(!NearPairSearch(large_planted.data(), 100, 8).indexed());

    // An order made against the estimate: random hashes on every row it
    // looks at, one hash shared by all the others, so that the index is
    // chosen and then meets nearly every pair in every table. Its work must
    // stay within about what the scan would have done, and the pairs be the
    // scan's, whatever block the index gives way in.
    if (chunk_index_enabled()) {
        for (std::size_t count : {std::size_t(4096), std::size_t(6000)}) {
            std::vector<std::uint64_t> hashes(count, 0x5a5a0ff0c3c3a5a5ULL);
            for (std::size_t row : detail::estimate_rows(count)) hashes[row] = random();
            NearPairSearch search(hashes.data(), count, 8);
            CHECK(search.indexed());
            std::vector<IndexPair> pairs, expected;
            for (std::size_t start = 0; start < count; start += 128) {
                search.near_pairs(start, std::min(count, start + 128), pairs);
            }
            near_pairs(hashes.data(), count, 0, count, 8, expected);
            CHECK(ordered_by_first(pairs));
            CHECK(sorted(pairs) == expected);
            CHECK(search.gave_way());
            const SearchWork &work = search.work();
            // The index stops at the end of the row that passes the cap: at most one row over.
            CHECK(work.index_ns + work.scan_ns <= 1.1 * all_pairs_work_ns(count));
            std::printf("hamming: adversarial order of %zu, work %.2fx the scan's\n", count,
                        (work.index_ns + work.scan_ns) / all_pairs_work_ns(count));
        }
    }

    // A stop request ends each long loop with Interrupted.
    for (int kind = 0; kind < 4; ++kind) {
        CountedStop counted{0};
        const StopToken stop(&CountedStop::poll, &counted);
        bool stopped = false;
        try {
            std::vector<IndexPair> pairs;
            if (kind == 0) near_pairs(large_planted.data(), large_planted.size(), 0, large_planted.size(), 8, pairs, stop);
            if (kind == 1) {
                MultiIndex(large_planted.data(), large_planted.size(), plan_chunks(large_planted.size(), 8))
                    .near_pairs(0, large_planted.size(), pairs, stop);
            }
            if (kind == 2) MultiIndex(large_planted.data(), large_planted.size(), plan_chunks(large_planted.size(), 8), stop);
            if (kind == 3) {
                std::int64_t byte_counts[256];
                for (int b = 0; b < 256; ++b) byte_counts[b] = __builtin_popcount(static_cast<unsigned>(b));
                near_pairs_by_table(large_planted.data(), large_planted.size(), 0, 4000, byte_counts, 8, pairs, stop);
            }
        } catch (const Interrupted &) {
            stopped = true;
        }
        CHECK(stopped);
    }

    // Positions are 32-bit: a count past them is refused as a whole, even
    // for rows that would read nothing, by each way of comparing; the
    // largest count they hold is taken.
    {
        std::int64_t byte_counts[256] = {};
        const auto refuses = [&](std::size_t count) {
            int refusals = 0;
            std::vector<IndexPair> pairs;
            const auto attempt = [&](auto &&call) {
                try {
                    call();
                } catch (const std::length_error &) {
                    ++refusals;
                }
            };
            attempt([&] { near_pairs(nullptr, count, 0, 0, 8, pairs); });
            attempt([&] { near_pairs_by_table(nullptr, count, 0, 0, byte_counts, 8, pairs); });
            attempt([&] { NearPairSearch(nullptr, count, -1).near_pairs(0, 0, pairs); });
            return refusals;
        };
        CHECK(refuses(kMaxComparedHashes + 1) == 3);
        CHECK(refuses(std::size_t(1) << 33) == 3);
        CHECK(refuses(kMaxComparedHashes) == 0);
    }

    // Union-find: every root is the smallest index of its component.
    DisjointSet forest(10);
    forest.unite(7, 3);
    forest.unite(9, 7);
    forest.unite(5, 8);
    forest.unite(8, 3);
    for (std::size_t node : {3, 5, 7, 8, 9}) CHECK(forest.find(node) == 3);
    CHECK(forest.find(4) == 4);
    forest.unite(1, 6);
    const std::vector<std::vector<std::size_t>> shared{{1, 6}, {3, 5, 7, 8, 9}};
    CHECK(forest.shared_components() == shared);
    CHECK(DisjointSet(0).shared_components().empty());

    std::printf("hamming: %s path\n", near_pairs_vectorised() ? "vector" : "portable");
    return vantor::test::report();
}
