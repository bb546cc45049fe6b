// Near-duplicate search below all-pairs: a multi-index over chunks of the
// 64 hash bits.
//
// Split the bits into disjoint chunks and give chunk c a radius r_c with
// sum(r_c + 1) > limit. Two hashes within `limit` bits then differ by at
// most r_c bits on at least one chunk c (pigeonhole), so each hash only
// needs comparing with the hashes whose chunk keys lie within r_c bits of
// its own, on some chunk. Each chunk is a flat table from key to bucket;
// a hash probes every key within the radius, checks the bucket's hashes
// with the full popcount, and keeps a pair only in the first chunk that
// can meet it, so every pair is found once.
//
// The index only pays when the buckets are small. Many hashes crowded into
// a few keys (dark or flat pictures all hash alike) make it slower than the
// all-pairs scan; NearPairSearch measures the buckets first and keeps the
// scan for such inputs. The measure is a sample, which an order of the rows
// can mislead, so the search also keeps count of the index's work as it goes
// and hands the rows left to the scan once the index has cost more than the
// scan would have on the rows it did.
#pragma once

#include "core/hamming.hpp"
#include "core/interrupt.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantor::core {

// Bits [shift, shift + width) of a hash, as a table key probed out to
// `radius` flipped bits.
struct HashChunk {
    int shift = 0;
    int width = 0;
    int radius = 0;
};

// Work done by a search, counted in the planner's expected nanoseconds of
// its elementary steps (bucket look-ups, entries checked, pairs compared),
// so that the index's steps and the scan's can be weighed together.
struct SearchWork {
    double index_ns = 0;      // the index's probing
    double displaced_ns = 0;  // what the all-pairs scan would have spent on the rows the index did
    double scan_ns = 0;       // the all-pairs scan's, on the rows it did
};

// The planner's expected nanoseconds of the all-pairs scan over all rows
// of `count` hashes.
double all_pairs_work_ns(std::size_t count);

// Disjoint chunks whose radii cover `limit`: sum(radius + 1) > limit.
struct ChunkLayout {
    int limit = 0;
    std::vector<HashChunk> chunks;
    // Expected nanoseconds of probing for hashes spread uniformly (the
    // planner's figure; 0 for a layout made by hand).
    double uniform_cost_ns = 0;
};

// The layout of least expected work for `count` uniformly spread hashes
// within `limit` (0..63) bits. Its tables hold at most about 4 * count keys
// each, so the index stays linear in count.
ChunkLayout plan_chunks(std::size_t count, int limit);

class MultiIndex {
public:
    // Indexes `hashes` (which must outlive the index) by every chunk of `layout`.
    MultiIndex(const std::uint64_t *hashes, std::size_t count, ChunkLayout layout, const StopToken &stop = {});

    // Appends every pair (i, j) with row_begin <= i < row_end, i < j and
    // popcount(hashes[i] ^ hashes[j]) <= the layout's limit, each once,
    // ordered by i (the j of one i in no fixed order).
    void near_pairs(std::size_t row_begin, std::size_t row_end, std::vector<IndexPair> &out,
                    const StopToken &stop = {}) const;

    // The same, row by row, adding each row's work to `work`, and stopping
    // after the first row at which the index's work passes what the scan
    // would have spent on the same rows. Answers the first row left undone
    // (row_end when none is).
    std::size_t near_pairs_within_scan_cost(std::size_t row_begin, std::size_t row_end, std::vector<IndexPair> &out,
                                            SearchWork &work, const StopToken &stop = {}) const;

    // One chunk's table: its hashes grouped by key.
    struct Table {
        HashChunk chunk;
        std::uint32_t key_mask = 0;
        std::vector<std::uint32_t> flips;          // every key XOR within the radius, 0 first
        std::vector<std::uint32_t> bucket_starts;  // key -> first entry; one past the last key at the end
        std::vector<std::uint64_t> entry_hashes;   // hashes grouped by key, rows ascending within a key
        std::vector<std::uint32_t> entry_rows;
        std::vector<std::uint32_t> entry_of_row;   // row -> its entry
    };

    // Expected nanoseconds of the elementary steps, for these tables' sizes.
    struct StepWork {
        double probe = 0, span = 0, entry = 0, hit = 0, pair = 0;
    };

private:
    const std::uint64_t *hashes_;
    std::size_t count_;
    ChunkLayout layout_;
    std::vector<Table> tables_;
    StepWork steps_;
};

// False when the environment sets VANTOR_HASH_INDEX=off (read once), so
// that NearPairSearch always scans all pairs: the switch lets tests and
// benchmarks hold the two ways against each other on the same inputs.
bool chunk_index_enabled();

// The pairs within a limit, found the cheaper way for the hashes at hand:
// through a MultiIndex when its estimated work is well below the all-pairs
// scan's, else by near_pairs. Either way the same pairs come out.
class NearPairSearch {
public:
    // `hashes` must outlive the search. `limit` as for near_pairs.
    NearPairSearch(const std::uint64_t *hashes, std::size_t count, std::int64_t limit, const StopToken &stop = {});

    // The pairs (i, j) with row_begin <= i < row_end, i < j within the
    // limit, each once, ordered by i. Once the index has cost more than the
    // scan would have on the rows it did, this and every later call scan.
    void near_pairs(std::size_t row_begin, std::size_t row_end, std::vector<IndexPair> &out,
                    const StopToken &stop = {});

    // Whether the estimate chose the index.
    bool indexed() const { return indexed_; }
    // Whether the index, chosen, then cost too much and gave way to the scan.
    bool gave_way() const { return indexed_ && index_ == nullptr; }
    const SearchWork &work() const { return work_; }

private:
    const std::uint64_t *hashes_;
    std::size_t count_;
    std::int64_t limit_;
    bool indexed_ = false;
    std::unique_ptr<MultiIndex> index_;
    SearchWork work_;
};

namespace detail {
// The rows the estimate looks at one by one, for the kernel tests.
std::vector<std::size_t> estimate_rows(std::size_t count);
} // namespace detail

} // namespace vantor::core
