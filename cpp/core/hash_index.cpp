#include "core/hash_index.hpp"

#include "core/hamming_lanes.hpp"
#include "core/simd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vantor::core {
namespace {

// Widest chunk key: a table of 2^24 buckets is 64 MiB of bucket starts.
constexpr int kMaxChunkWidth = 24;

// Below this many hashes the all-pairs scan takes a few milliseconds at
// most, and measuring the buckets would cost a noticeable share of it.
constexpr std::size_t kMinIndexedRows = 4096;

// Rows sampled to measure the buckets: at most one in eight, so the sample
// costs a few percent of the scan it may save at the smallest sizes.
constexpr std::size_t kMaxSampledRows = 1024;
constexpr std::uint64_t kSampleSeed = 0x6a09e667f3bcc908ULL;

// Rows scanned in full to count the candidates within the limit: about one
// in 256, at most 64 rows and 2^23 pairs: well under one percent of the
// scan, and of the index at the sizes where it pays.
constexpr std::size_t kMinScannedRows = 16;
constexpr std::size_t kMaxScannedRows = 64;
constexpr std::size_t kMaxScannedPairs = std::size_t(1) << 23;

// A bucket larger than this is entered at its first row above the probing
// one by binary search (rows ascend within a bucket) rather than scanned
// from the start.
constexpr std::uint32_t kLargeBucket = 256;

// The index is built only when it is expected to cost at most this share
// of the scan: the estimate is a sample, and a wrong choice must not cost
// more than the scan would.
constexpr double kIndexShare = 0.6;

// Probes plus checked entries between two looks at the stop token.
constexpr std::size_t kProbeWorkPerStopCheck = std::size_t(1) << 18;
constexpr std::size_t kRowsPerStopCheck = std::size_t(1) << 16;

// Expected cost of the elementary steps, in nanoseconds, measured on an
// x86-64 server processor under load; only their ratios steer the choices.
struct StepCosts {
    double pair;        // one pair of the all-pairs scan
    double probe;       // one bucket look-up, bucket starts within the cache
    double span;        // one non-empty bucket entered, entries within the cache
    double entry;       // one bucket entry checked
    double hit;         // one entry within the limit, weighed against earlier tables
    double build_row;   // one row entered into one table
};

constexpr StepCosts kVectorCosts{0.4, 3.0, 4.0, 1.5, 12.0, 15.0};
constexpr StepCosts kPortableCosts{2.5, 3.0, 4.0, 3.0, 15.0, 15.0};

const StepCosts &step_costs() { return near_pairs_vectorised() ? kVectorCosts : kPortableCosts; }

// How much slower a random access gets as the data it reaches outgrows the
// second-level cache, then the last-level one.
double memory_factor(double bytes) {
    if (bytes <= 1024.0 * 1024) return 1.0;
    if (bytes <= 8.0 * 1024 * 1024) return 1.5;
    return 5.0;
}

// Bytes a row's probes reach: every table's bucket starts, and its entries.
double starts_bytes(const std::vector<HashChunk> &chunks) {
    double bytes = 0;
    for (const HashChunk &chunk : chunks) bytes += 4.0 * std::ldexp(1.0, chunk.width);
    return bytes;
}
double entries_bytes(std::size_t count, std::size_t chunk_count) { return 8.0 * double(count) * double(chunk_count); }

// Entries a probe of a bucket of `size` entries checks.
double entries_checked(double size) { return size <= kLargeBucket ? size : size / 2 + 4; }

// Keys within `radius` bits of a key of `width` bits.
double ball_volume(int width, int radius) {
    double volume = 0, term = 1;
    for (int d = 0; d <= radius && d <= width; ++d) {
        volume += term;
        term = term * (width - d) / (d + 1);
    }
    return volume;
}

// Every XOR of `width` bits with at most `radius` bits set, fewest first.
std::vector<std::uint32_t> flips_within(int width, int radius) {
    std::vector<std::uint32_t> flips;
    const std::uint64_t end = std::uint64_t(1) << width;
    for (int weight = 0; weight <= radius && weight <= width; ++weight) {
        std::uint64_t combination = (std::uint64_t(1) << weight) - 1;
        while (combination < end) {
            flips.push_back(static_cast<std::uint32_t>(combination));
            if (combination == 0) break;
            // Next larger number with as many bits set (Gosper).
            const std::uint64_t lowest = combination & (~combination + 1);
            const std::uint64_t ripple = combination + lowest;
            combination = ripple | (((combination ^ ripple) >> 2) / lowest);
        }
    }
    return flips;
}

std::uint32_t chunk_key(std::uint64_t hash, const HashChunk &chunk, std::uint32_t key_mask) {
    return static_cast<std::uint32_t>(hash >> chunk.shift) & key_mask;
}

std::uint32_t key_mask_of(const HashChunk &chunk) {
    return static_cast<std::uint32_t>((std::uint64_t(1) << chunk.width) - 1);
}

void check_layout(const ChunkLayout &layout) {
    if (layout.limit < 0 || layout.limit > 63) throw std::invalid_argument("chunk layout: limit must be 0..63");
    std::uint64_t used = 0;
    long covered = 0;
    for (const HashChunk &chunk : layout.chunks) {
        if (chunk.width < 1 || chunk.width > kMaxChunkWidth || chunk.shift < 0 || chunk.shift + chunk.width > 64 ||
            chunk.radius < 0) {
            throw std::invalid_argument("chunk layout: a chunk lies outside the hash or is too wide");
        }
        const std::uint64_t bits = std::uint64_t(key_mask_of(chunk)) << chunk.shift;
        if (used & bits) throw std::invalid_argument("chunk layout: chunks overlap");
        used |= bits;
        covered += chunk.radius + 1;
    }
    if (covered <= layout.limit) throw std::invalid_argument("chunk layout: radii do not cover the limit");
}

// Whether a chunk before `table` can meet two hashes differing by
// `difference`: the pair is then that chunk's to report.
inline bool met_in_earlier_table(const std::vector<MultiIndex::Table> &tables, std::size_t table,
                                 std::uint64_t difference) {
    for (std::size_t earlier = 0; earlier < table; ++earlier) {
        const MultiIndex::Table &other = tables[earlier];
        if (__builtin_popcount(chunk_key(difference, other.chunk, other.key_mask)) <= other.chunk.radius) return true;
    }
    return false;
}

// What probing rows needs to know, shared by the bucket scanners.
struct ProbeContext {
    const std::vector<MultiIndex::Table> &tables;
    int limit;
    std::vector<IndexPair> &out;
    mutable std::size_t takes = 0;  // entries within the limit met so far

    // Reports `entry` of `table` if its row lies above `row` and no earlier
    // table meets the pair. Kept out of the scanning loops, which rarely
    // call it, so that they keep their values in registers.
    __attribute__((noinline)) void take(std::size_t row, std::uint64_t own, std::size_t table_index, std::uint32_t entry) const {
        ++takes;
        const MultiIndex::Table &table = tables[table_index];
        const std::uint32_t other = table.entry_rows[entry];
        if (other <= row || met_in_earlier_table(tables, table_index, own ^ table.entry_hashes[entry])) return;
        out.emplace_back(static_cast<std::uint32_t>(row), other);
    }
};

// One entry at a time.
struct PortableScan {
    __attribute__((always_inline)) static void scan(const ProbeContext &context, std::size_t row, std::uint64_t own,
                                                    std::size_t table_index, const std::uint64_t *entry_hashes,
                                                    std::uint32_t begin, std::uint32_t end) {
        for (std::uint32_t entry = begin; entry < end; ++entry) {
            if (__builtin_popcountll(own ^ entry_hashes[entry]) <= context.limit) {
                context.take(row, own, table_index, entry);
            }
        }
    }
};

#if defined(VANTOR_HAVE_AVX2_LANES)
// Four entries a step. A bucket's last step may read up to three entries of
// the next buckets (the entry arrays are padded for that); their lanes are
// masked off.
struct VectorScan {
    __attribute__((target("avx2,popcnt"))) static void scan(
        const ProbeContext &context, std::size_t row, std::uint64_t own, std::size_t table_index,
        const std::uint64_t *entry_hashes, std::uint32_t begin, std::uint32_t end) {
        const __m256i own_lanes = _mm256_set1_epi64x(static_cast<long long>(own));
        const __m256i limit_lanes = _mm256_set1_epi64x(context.limit);
        for (std::uint32_t entry = begin; entry < end; entry += 4) {
            const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(entry_hashes + entry));
            unsigned within = detail::lanes_within(lanes, own_lanes, limit_lanes);
            if (end - entry < 4) within &= (1u << (end - entry)) - 1;
            while (within) {
                context.take(row, own, table_index, entry + static_cast<std::uint32_t>(__builtin_ctz(within)));
                within &= within - 1;
            }
        }
    }
};
#endif

// A non-empty bucket a row probes.
struct BucketSpan {
    std::uint32_t begin;
    std::uint32_t end;
    std::uint32_t table;
};

// Looks up every bucket within reach of `own`, keeps the non-empty ones and
// asks for their first entries to be fetched. Done a row ahead of the scan,
// with no branch on the data, so the look-ups and fetches overlap instead
// of waiting one by one behind the scan's mispredicted loop ends.
__attribute__((always_inline)) inline std::size_t gather_buckets(const ProbeContext &context, std::size_t row,
                                                                 std::uint64_t own, BucketSpan *spans) {
    std::size_t found = 0;
    const std::size_t table_count = context.tables.size();
    for (std::size_t table_index = 0; table_index < table_count; ++table_index) {
        const MultiIndex::Table &table = context.tables[table_index];
        const std::uint32_t key = chunk_key(own, table.chunk, table.key_mask);
        const std::uint32_t *starts = table.bucket_starts.data();
        const std::uint64_t *entry_hashes = table.entry_hashes.data();
        // The row's own bucket (no bit flipped): only the entries after its
        // own, whose rows are the higher ones, can give a pair.
        const std::uint32_t own_next = table.entry_of_row[row] + 1, own_end = starts[key + 1];
        spans[found] = BucketSpan{own_next, own_end, static_cast<std::uint32_t>(table_index)};
        found += own_end > own_next ? 1 : 0;
        __builtin_prefetch(entry_hashes + own_next);
        __builtin_prefetch(entry_hashes + own_next + 8);
        const std::uint32_t *flip = table.flips.data() + 1, *flips_end = table.flips.data() + table.flips.size();
        for (; flip != flips_end; ++flip) {
            const std::uint32_t probe = key ^ *flip;
            const std::uint32_t begin = starts[probe], end = starts[probe + 1];
            spans[found] = BucketSpan{begin, end, static_cast<std::uint32_t>(table_index)};
            found += end > begin ? 1 : 0;
            __builtin_prefetch(entry_hashes + begin);
            __builtin_prefetch(entry_hashes + begin + 8);
        }
    }
    return found;
}

// A row budget: the step costs to count the index's work in, the number of
// hashes, and the work so far.
struct ProbeBudget {
    const MultiIndex::StepWork &steps;
    std::size_t count;
    SearchWork &work;
};

// Every row probes every table at every key within the chunk's radius.
// With a budget, stops after the first row at which the index's work passes
// the scan's on the same rows, and answers the first row left undone.
template <typename Scan>
__attribute__((always_inline)) inline std::size_t probe_rows(const std::uint64_t *hashes, const ProbeContext &context,
                                                             std::size_t row_begin, std::size_t row_end,
                                                             ProbeBudget *budget, const StopToken &stop) {
    StopCadence cadence(stop, kProbeWorkPerStopCheck);
    std::size_t probes_per_row = 0;
    for (const MultiIndex::Table &table : context.tables) probes_per_row += table.flips.size();
    std::vector<BucketSpan> spans(2 * probes_per_row);
    BucketSpan *current = spans.data(), *next = spans.data() + probes_per_row;
    std::size_t current_count = gather_buckets(context, row_begin, hashes[row_begin], current);
    for (std::size_t row = row_begin; row < row_end; ++row) {
        const std::uint64_t own = hashes[row];
        const std::size_t next_count = row + 1 < row_end ? gather_buckets(context, row + 1, hashes[row + 1], next) : 0;
        std::size_t work = probes_per_row;
        for (std::size_t span = 0; span < current_count; ++span) {
            const MultiIndex::Table &table = context.tables[current[span].table];
            std::uint32_t begin = current[span].begin;
            const std::uint32_t end = current[span].end;
            if (end - begin > kLargeBucket) {
                const std::uint32_t *entry_rows = table.entry_rows.data();
                begin = static_cast<std::uint32_t>(
                    std::upper_bound(entry_rows + begin, entry_rows + end, row) - entry_rows);
            }
            work += end - begin;
            Scan::scan(context, row, own, current[span].table, table.entry_hashes.data(), begin, end);
        }
        cadence.add(work);
        if (budget) {
            const MultiIndex::StepWork &steps = budget->steps;
            budget->work.index_ns += double(probes_per_row) * steps.probe + double(current_count) * steps.span +
                                     double(work - probes_per_row) * steps.entry + double(context.takes) * steps.hit;
            context.takes = 0;
            budget->work.displaced_ns += double(budget->count - 1 - row) * steps.pair;
            if (budget->work.index_ns > budget->work.displaced_ns) return row + 1;
        }
        std::swap(current, next);
        current_count = next_count;
    }
    return row_end;
}

std::size_t probe_rows_portable(const std::uint64_t *hashes, const ProbeContext &context, std::size_t row_begin,
                                std::size_t row_end, ProbeBudget *budget, const StopToken &stop) {
    return probe_rows<PortableScan>(hashes, context, row_begin, row_end, budget, stop);
}

#if defined(VANTOR_HAVE_AVX2_LANES)
// Flattened, so that the scan is inlined where the AVX2 target holds.
__attribute__((target("avx2,popcnt"), flatten)) std::size_t probe_rows_vector(
    const std::uint64_t *hashes, const ProbeContext &context, std::size_t row_begin, std::size_t row_end,
    ProbeBudget *budget, const StopToken &stop) {
    return probe_rows<VectorScan>(hashes, context, row_begin, row_end, budget, stop);
}
#endif

// Nanoseconds of work the index would do for these very hashes, building
// and probing, estimated from the bucket sizes before anything is probed:
// the key counts of every chunk, then the buckets a sample of rows would
// probe.
double estimate_index_work(const std::uint64_t *hashes, std::size_t count, const ChunkLayout &layout,
                           const StopToken &stop) {
    check_layout(layout);
    if (count == 0) return 0;
    const StepCosts &costs = step_costs();
    const double n = static_cast<double>(count);
    StopCadence cadence(stop, kRowsPerStopCheck);

    // The buckets a sample of rows would probe, from the key counts alone.
    const std::vector<std::size_t> sample_rows = detail::estimate_rows(count);
    const std::size_t sampled = sample_rows.size();
    double probes = 0;  // bucket look-ups over all rows
    double sampled_spans = 0, sampled_entries = 0;
    for (const HashChunk &chunk : layout.chunks) {
        const std::uint32_t key_mask = key_mask_of(chunk);
        std::vector<std::uint32_t> key_counts(std::size_t(key_mask) + 1, 0);
        for (std::size_t row = 0; row < count; ++row) {
            ++key_counts[chunk_key(hashes[row], chunk, key_mask)];
            cadence.add(1);
        }
        const std::vector<std::uint32_t> flips = flips_within(chunk.width, chunk.radius);
        for (std::size_t row : sample_rows) {
            const std::uint32_t key = chunk_key(hashes[row], chunk, key_mask);
            for (std::uint32_t flip : flips) {
                const std::uint32_t size = key_counts[key ^ flip];
                sampled_spans += size != 0 ? 1 : 0;
                sampled_entries += entries_checked(size);
            }
            cadence.add(flips.size() / 16 + 1);
        }
        probes += double(flips.size()) * n;
    }
    const double candidates = sampled_entries * n / double(sampled);  // bucket entries checked
    const double spans = sampled_spans * n / double(sampled);

    // Candidates within the limit cost more than the others: each is weighed
    // against the earlier tables, once from either row and in every table
    // that meets it. Counted on a smaller sample of rows, scanned in full.
    const std::size_t scanned =
        std::max<std::size_t>(1, std::min({sampled, kMaxScannedRows, std::max(kMinScannedRows, count / 256),
                                           std::max<std::size_t>(1, kMaxScannedPairs / count)}));
    std::vector<IndexPair> found;
    double sampled_hits = 0;
    for (std::size_t sample = 0; sample < scanned; ++sample) {
        const std::size_t row = sample_rows[sample * sampled / scanned];
        found.clear();
        core::near_pairs(hashes, count, row, row + 1, layout.limit, found, stop);
        for (const IndexPair &pair : found) {
            const std::uint64_t difference = hashes[pair.first] ^ hashes[pair.second];
            for (const HashChunk &chunk : layout.chunks) {
                sampled_hits += __builtin_popcount(chunk_key(difference, chunk, key_mask_of(chunk))) <= chunk.radius;
            }
        }
    }
    const double hits = 2 * sampled_hits * n / double(scanned);

    return probes * costs.probe * memory_factor(starts_bytes(layout.chunks)) +
           spans * costs.span * memory_factor(entries_bytes(count, layout.chunks.size())) + candidates * costs.entry +
           hits * costs.hit + n * double(layout.chunks.size()) * costs.build_row;
}

} // namespace

namespace detail {

// Drawn from a fixed seed rather than evenly spaced, so that no order the
// rows come in (by folder, by date, in bursts of shots) lines up with the
// sample, and the same hashes in the same order always get the same choice.
std::vector<std::size_t> estimate_rows(std::size_t count) {
    std::vector<std::size_t> rows;
    if (count == 0) return rows;
    const std::size_t sampled = std::max<std::size_t>(1, std::min(kMaxSampledRows, count / 8));
    rows.reserve(sampled);
    std::uint64_t state = kSampleSeed;
    for (std::size_t sample = 0; sample < sampled; ++sample) {
        // splitmix64, then the high half of a 64 x 64 product as a fair row.
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        rows.push_back(static_cast<std::size_t>((static_cast<unsigned __int128>(z) * count) >> 64));
    }
    return rows;
}

} // namespace detail

double all_pairs_work_ns(std::size_t count) {
    const double n = static_cast<double>(count);
    return step_costs().pair * n * (n - 1) / 2;
}

bool chunk_index_enabled() {
    static const bool enabled = !switched_off("VANTOR_HASH_INDEX");
    return enabled;
}

ChunkLayout plan_chunks(std::size_t count, int limit) {
    ChunkLayout best;
    best.limit = limit;
    if (count < 2 || limit < 0 || limit > 63) return best;
    const StepCosts &costs = step_costs();
    const double n = static_cast<double>(count);
    // Tables of up to about four keys per hash: sparse enough that most
    // probes meet an empty or one-entry bucket, and still linear in count.
    int max_width = 1;
    while (max_width < kMaxChunkWidth && std::ldexp(1.0, max_width) < 4 * n) ++max_width;

    double best_cost = std::numeric_limits<double>::infinity();
    const int budget = limit + 1;  // sum of (radius + 1) over the chunks
    for (int chunk_count = 1; chunk_count <= budget && chunk_count <= 64; ++chunk_count) {
        const int even_width = std::min(max_width, 64 / chunk_count);
        const int spare_bits = even_width < max_width ? 64 - chunk_count * even_width : 0;
        ChunkLayout layout;
        layout.limit = limit;
        int shift = 0;
        bool feasible = true;
        for (int c = 0; c < chunk_count; ++c) {
            HashChunk chunk;
            chunk.radius = budget / chunk_count - 1 + (c < budget % chunk_count ? 1 : 0);
            chunk.width = std::min(max_width, even_width + (c < spare_bits ? 1 : 0));
            chunk.shift = shift;
            shift += chunk.width;
            if (ball_volume(chunk.width, chunk.radius) > double(1 << 20)) feasible = false;
            layout.chunks.push_back(chunk);
        }
        if (!feasible) continue;
        const double probe_ns = costs.probe * memory_factor(starts_bytes(layout.chunks));
        const double span_ns = costs.span * memory_factor(entries_bytes(count, layout.chunks.size()));
        double cost_per_row = 0;
        for (const HashChunk &chunk : layout.chunks) {
            const double probes = ball_volume(chunk.width, chunk.radius);
            const double mean_bucket = n / std::ldexp(1.0, chunk.width);
            cost_per_row += probes * (probe_ns + span_ns * -std::expm1(-mean_bucket) +
                                      costs.entry * entries_checked(mean_bucket)) +
                            costs.build_row;
        }
        const double cost = n * cost_per_row;
        if (cost < best_cost) {
            best_cost = cost;
            best = layout;
            best.uniform_cost_ns = cost;
        }
    }
    return best;
}


MultiIndex::MultiIndex(const std::uint64_t *hashes, std::size_t count, ChunkLayout layout, const StopToken &stop)
    : hashes_(hashes), count_(count), layout_(std::move(layout)) {
    check_layout(layout_);
    if (count_ > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many hashes to index");
    StopCadence cadence(stop, kRowsPerStopCheck);
    tables_.reserve(layout_.chunks.size());
    for (const HashChunk &chunk : layout_.chunks) {
        Table table;
        table.chunk = chunk;
        table.key_mask = key_mask_of(chunk);
        table.flips = flips_within(chunk.width, chunk.radius);
        const std::size_t keys = std::size_t(table.key_mask) + 1;
        // Counting sort by key, filled from the last row back so that each
        // bucket ends up with its rows ascending and its start in place.
        table.bucket_starts.assign(keys + 1, 0);
        for (std::size_t row = 0; row < count_; ++row) {
            ++table.bucket_starts[chunk_key(hashes_[row], chunk, table.key_mask)];
            cadence.add(1);
        }
        std::uint32_t running = 0;
        for (std::size_t key = 0; key < keys; ++key) {
            running += table.bucket_starts[key];
            table.bucket_starts[key] = running;
        }
        table.bucket_starts[keys] = static_cast<std::uint32_t>(count_);
        // Three entries of padding: a vector step may read past the last bucket.
        table.entry_hashes.assign(count_ + 3, 0);
        table.entry_rows.resize(count_);
        table.entry_of_row.resize(count_);
        for (std::size_t row = count_; row-- > 0;) {
            const std::uint32_t entry = --table.bucket_starts[chunk_key(hashes_[row], chunk, table.key_mask)];
            table.entry_hashes[entry] = hashes_[row];
            table.entry_rows[entry] = static_cast<std::uint32_t>(row);
            table.entry_of_row[row] = entry;
            cadence.add(1);
        }
        tables_.push_back(std::move(table));
    }
    const StepCosts &costs = step_costs();
    steps_.probe = costs.probe * memory_factor(starts_bytes(layout_.chunks));
    steps_.span = costs.span * memory_factor(entries_bytes(count_, layout_.chunks.size()));
    steps_.entry = costs.entry;
    steps_.hit = costs.hit;
    steps_.pair = costs.pair;
}

namespace {

std::size_t probe(const std::uint64_t *hashes, const ProbeContext &context, std::size_t row_begin,
                  std::size_t row_end, ProbeBudget *budget, const StopToken &stop) {
#if defined(VANTOR_HAVE_AVX2_LANES)
    // The same switch as the all-pairs scan's, so one setting runs every
    // comparison on its portable path.
    if (near_pairs_vectorised()) return probe_rows_vector(hashes, context, row_begin, row_end, budget, stop);
#endif
    return probe_rows_portable(hashes, context, row_begin, row_end, budget, stop);
}

} // namespace

void MultiIndex::near_pairs(std::size_t row_begin, std::size_t row_end, std::vector<IndexPair> &out,
                            const StopToken &stop) const {
    row_end = std::min(row_end, count_);
    if (row_begin >= row_end) return;
    const ProbeContext context{tables_, layout_.limit, out};
    probe(hashes_, context, row_begin, row_end, nullptr, stop);
}

std::size_t MultiIndex::near_pairs_within_scan_cost(std::size_t row_begin, std::size_t row_end,
                                                    std::vector<IndexPair> &out, SearchWork &work,
                                                    const StopToken &stop) const {
    row_end = std::min(row_end, count_);
    if (row_begin >= row_end) return row_end;
    const ProbeContext context{tables_, layout_.limit, out};
    ProbeBudget budget{steps_, count_, work};
    return probe(hashes_, context, row_begin, row_end, &budget, stop);
}

NearPairSearch::NearPairSearch(const std::uint64_t *hashes, std::size_t count, std::int64_t limit,
                               const StopToken &stop)
    : hashes_(hashes), count_(count), limit_(limit) {
    check_compared_count(count);
    if (!chunk_index_enabled() || limit < 0 || limit > 63 || count < kMinIndexedRows || count > std::numeric_limits<std::uint32_t>::max()) {
        return;
    }
    ChunkLayout layout = plan_chunks(count, static_cast<int>(limit));
    if (layout.chunks.empty()) return;
    const double scan_cost = all_pairs_work_ns(count);
    if (layout.uniform_cost_ns > kIndexShare * scan_cost) return;
    if (estimate_index_work(hashes, count, layout, stop) > kIndexShare * scan_cost) return;
    index_ = std::make_unique<MultiIndex>(hashes, count, std::move(layout), stop);
    indexed_ = true;
}

void NearPairSearch::near_pairs(std::size_t row_begin, std::size_t row_end, std::vector<IndexPair> &out,
                                const StopToken &stop) {
    row_end = std::min(row_end, count_);
    if (index_ && row_begin < row_end) {
        row_begin = index_->near_pairs_within_scan_cost(row_begin, row_end, out, work_, stop);
        // Every row the index did is whole, so the scan takes over at the
        // next one with the same pairs still to find; the tables go.
        if (work_.index_ns > work_.displaced_ns) index_.reset();
    }
    if (row_begin >= row_end) return;
    core::near_pairs(hashes_, count_, row_begin, row_end, limit_, out, stop);
    // Pairs compared: count - 1 - row for each row scanned.
    const double rows = double(row_end - row_begin);
    const double pairs = rows * (double(count_) - 1) - (double(row_begin) + double(row_end) - 1) * rows / 2;
    work_.scan_ns += pairs * step_costs().pair;
}

} // namespace vantor::core
