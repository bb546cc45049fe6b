/*
 * Turns the text of a cities table into rows and search keys, and answers nearest-point and name
 * lookups. Rows are views into the caller's text; their names are folded into keys that share one
 * arena, then sorted and joined into a blob. Points go into a k-d tree searched by straight-line
 * distance, which on unit vectors ranks places just as great-circle distance does. Keys must be
 * added one row at a time, because duplicates are looked for only among the keys added since that
 * row was started.
 */
#include "core/geocode_index.hpp"

#include "core/simd.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#define VANTOR_HAVE_SSE2 1
#endif

namespace vantor::core {

// --- Numbers --------------------------------------------------------------

Parse parse_plain_float(std::string_view text, double &out) {
    // Only the empty text is bad outright. Whatever else is not read to its end here, such as
    // "nan", " 5", "1_000" or "1e999", comes back as kAsk.
    if (text.empty()) return Parse::kBad;
    std::size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (start == text.size()) return Parse::kAsk;
    char lead = text[start];
    if (!((lead >= '0' && lead <= '9') || lead == '.')) return Parse::kAsk;  // words, blanks, signs
    // from_chars() accepts a leading "-" but not a "+", so a plus is stepped over. The check on
    // `lead` has already turned away "+-5".
    const char *first = text.data() + (text[0] == '+' ? 1 : 0);
    const char *last = text.data() + text.size();
    auto [end, error] = std::from_chars(first, last, out, std::chars_format::general);
    if (error != std::errc() || end != last) return Parse::kAsk;
    return Parse::kOk;
}

Parse parse_plain_int64(std::string_view text, std::int64_t &out) {
    std::size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    std::size_t digits = text.size() - start;
    // Eighteen digits reach at most 10^18 - 1, so the loop below cannot overflow. Empty text
    // leaves here too, which makes text[0] valid further down.
    if (digits == 0 || digits > 18) return Parse::kAsk;
    std::int64_t value = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return Parse::kAsk;
        value = value * 10 + (c - '0');
    }
    out = text[0] == '-' ? -value : value;
    return Parse::kOk;
}

// --- Cities table ---------------------------------------------------------

namespace {

constexpr std::size_t kScanStretch = 1 << 20;  // bytes between stop checks, well under a millisecond

// Calls `on_tab(position)` for every TAB and `on_line_end(position)` for every
// LF of `text[from, to)`, in order, byte by byte from `i` on.
template <typename OnTab, typename OnLineEnd>
void scan_separators_portable(const char *text, std::size_t i, std::size_t to, OnTab &&on_tab,
                              OnLineEnd &&on_line_end) {
    for (; i < to; ++i) {
        if (text[i] == '\t') on_tab(i);
        if (text[i] == '\n') on_line_end(i);
    }
}

#if defined(VANTOR_HAVE_SSE2)
// The same, sixteen bytes at a time, the tail left to the portable loop.
template <typename OnTab, typename OnLineEnd>
void scan_separators_sse2(const char *text, std::size_t from, std::size_t to, OnTab &&on_tab,
                          OnLineEnd &&on_line_end) {
    const __m128i tab = _mm_set1_epi8('\t'), newline = _mm_set1_epi8('\n');
    std::size_t i = from;
    // Runs only while a whole block fits, so the load never reads at or past `to`.
    for (; i + 16 <= to; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        const auto tabs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, tab)));
        const auto ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, newline)));
        // Each mask has one bit per byte, the lowest for the first byte. With a TAB at byte 3 and
        // an LF at byte 7, `both` is 0x88: bit 3 is reported as a TAB and cleared, then bit 7 is
        // reported as a line end.
        unsigned both = tabs | ends;
        while (both != 0) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctz(both));
            if (ends & (1u << bit)) {
                on_line_end(i + bit);
            } else {
                on_tab(i + bit);
            }
            both &= both - 1;
        }
    }
    scan_separators_portable(text, i, to, on_tab, on_line_end);
}
#endif

template <typename OnTab, typename OnLineEnd>
void scan_separators(const char *text, std::size_t from, std::size_t to, OnTab &&on_tab, OnLineEnd &&on_line_end) {
#if defined(VANTOR_HAVE_SSE2)
    if (simd_enabled()) return scan_separators_sse2(text, from, to, on_tab, on_line_end);
#endif
    scan_separators_portable(text, from, to, on_tab, on_line_end);
}

} // namespace

// The views in the result point into `text`, which must outlive them. Lines with fewer than eleven
// fields are dropped without notice.
std::vector<CityLine> parse_city_lines(std::string_view text, StopToken stop) {
    std::vector<CityLine> lines;
    const char *data = text.data();
    const std::size_t size = text.size();
    lines.reserve(size / 64 + 1);
    constexpr std::size_t kWanted = 15;  // fields 0..14 are all that is read
    // starts[k] is the offset of field k. The extra slot holds the start of field 15, from which
    // the end of field 14 is found.
    std::size_t starts[kWanted + 1];
    std::size_t count = 1;  // fields of the current line so far
    starts[0] = 0;
    auto finish_line = [&](std::size_t end) {
        // Field 10 is the last one a row must have; the population in field 14 may be absent.
        if (count >= 11) {
            auto field = [&](std::size_t k) {
                const std::size_t from = starts[k];
                // A field ends at the TAB, one byte before the next field starts, and the last
                // field runs to the line's end. In "1\tRome" field 1 starts at 2, so field 0 ends
                // at 1.
                const std::size_t to = k + 1 < count && k + 1 <= kWanted ? starts[k + 1] - 1 : end;
                return std::string_view(data + from, to - from);
            };
            CityLine city;
            city.name = field(1);
            city.ascii_name = field(2);
            city.alternates = field(3);
            city.lat_text = field(4);
            city.lon_text = field(5);
            city.country_code = field(8);
            city.admin1_code = field(10);
            city.lat_state = parse_plain_float(city.lat_text, city.lat);
            city.lon_state = parse_plain_float(city.lon_text, city.lon);
            if (count >= kWanted) {
                const std::string_view pop = field(14);
                if (!pop.empty()) {
                    city.pop_text = pop;
                    city.pop_state = parse_plain_int64(pop, city.population);
                }
            }
            lines.push_back(city);
        }
        count = 1;
        starts[0] = end + 1;
    };
    auto on_tab = [&](std::size_t at) {
        // TABs after the fifteenth are counted but not stored, which keeps the write inside
        // `starts`.
        if (count <= kWanted) starts[count] = at + 1;
        ++count;
    };
    // `count` and `starts` live outside this loop, so a line may begin in one stretch and end in a
    // later one.
    for (std::size_t from = 0; from < size; from += kScanStretch) {
        stop.check();
        scan_separators(data, from, std::min(size, from + kScanStretch), on_tab, finish_line);
    }
    if (starts[0] < size) finish_line(size);  // a last line without LF
    return lines;
}

bool valid_position(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && lat >= -90.0 && lat <= 90.0 && lon >= -180.0 &&
           lon <= 180.0;
}

void unit_vector(double lat, double lon, double out[3]) {
    const double phi = lat * M_PI / 180.0;
    const double lambda = lon * M_PI / 180.0;
    const double cos_phi = std::cos(phi);
    // Latitude 0 and longitude 90 give (0, 1, 0), apart from rounding.
    out[0] = cos_phi * std::cos(lambda);
    out[1] = cos_phi * std::sin(lambda);
    out[2] = std::sin(phi);
}

// --- Search keys ----------------------------------------------------------

void KeyPairs::reserve(std::size_t pairs, std::size_t bytes) {
    pairs_.reserve(pairs);
    arena_.reserve(bytes);
}

void KeyPairs::add(std::string_view key, std::int32_t row) {
    // Lengths and the sort's bucket starts are 32-bit.
    if (key.size() > UINT32_MAX || pairs_.size() >= UINT32_MAX) throw std::length_error("too many place-name keys");
    // The first eight bytes, big-endian, order keys by their start at once.
    std::uint64_t head = 0;
    // Shorter keys are padded with zero bytes: "ab" becomes 0x6162000000000000. Two different keys
    // can therefore share a head, and sort() then compares them in full.
    for (std::size_t i = 0; i < 8; ++i) {
        head = (head << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    }
    // The offset is the arena's size before the key is appended, so this line must come before the
    // append.
    pairs_.push_back({head, arena_.size(), static_cast<std::uint32_t>(key.size()), row});
    arena_.append(key);
}

void RowKeys::start(const KeyPairs &pairs) {
    // Only the slots that the last row filled are cleared, so the cost follows that row's keys and
    // not the size of the table.
    for (std::size_t at : used_) slots_[at].place = 0;
    used_.clear();
    count_ = 0;
    // The row's keys lie unbroken from `first_` to the end of `pairs`, so nothing else may be
    // added there until the row is done.
    first_ = pairs.size();
}

bool RowKeys::add(KeyPairs &pairs, std::string_view key, std::int32_t row) {
    if (count_ < kFewKeys) {
        // Most rows have a few keys: compared in turn, cheaper than hashing.
        for (std::size_t i = first_; i < pairs.size(); ++i) {
            if (pairs.key(i) == key) return false;
        }
        ++count_;
        pairs.add(key, row);
        return true;
    }
    // An empty `used_` means that the set has not been filled for this row: the count has only
    // just reached kFewKeys.
    if (used_.empty()) {
        // Past the few: they go into the set, and so does every later key.
        if (slots_.empty()) slots_.resize(4 * kFewKeys, Slot{0, 0});
        // The mask stands in for a modulo, so the number of slots must be a power of two. Doubling
        // in grow() keeps it one.
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = 0; i < count_; ++i) {
            const std::size_t hash = std::hash<std::string_view>{}(pairs.key(first_ + i));
            std::size_t at = hash & mask;
            while (slots_[at].place != 0) at = (at + 1) & mask;
            // `place` counts from one within the row, which leaves zero to mark a free slot. The
            // row's first key has place 1 and is read at `first_` + 0.
            slots_[at] = {hash, i + 1};
            used_.push_back(at);
        }
    }
    // At most half full, so that a probe ends soon.
    if (2 * (count_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    const std::size_t hash = std::hash<std::string_view>{}(key);
    std::size_t at = hash & mask;
    for (; slots_[at].place != 0; at = (at + 1) & mask) {
        // The hash first: the key itself is read only when they agree.
        if (slots_[at].hash == hash && pairs.key(first_ + slots_[at].place - 1) == key) return false;
    }
    slots_[at] = {hash, ++count_};
    used_.push_back(at);
    pairs.add(key, row);
    return true;
}

void RowKeys::grow() {
    std::vector<Slot> slots(2 * slots_.size(), Slot{0, 0});
    const std::size_t mask = slots.size() - 1;
    // The stored hashes are enough to place the slots again, so no key is read. `used` is a
    // reference because start() must later clear the new positions, not the old ones.
    for (std::size_t &used : used_) {
        const Slot slot = slots_[used];
        std::size_t at = slot.hash & mask;
        while (slots[at].place != 0) at = (at + 1) & mask;
        slots[at] = slot;
        used = at;
    }
    slots_.swap(slots);
}

// Orders the pairs by the bytes of their keys, then by row. `pairs_` keeps its old order until the
// swap at the end, so leaving early changes nothing in it.
void KeyPairs::sort(StopToken stop) {
    const char *base = arena_.data();
    auto less = [base](const Pair &a, const Pair &b) {
        // Unequal heads give the same verdict as the full keys would, without a read of the arena.
        if (a.head != b.head) return a.head < b.head;
        int c = std::string_view(base + a.offset, a.length).compare(std::string_view(base + b.offset, b.length));
        return c != 0 ? c < 0 : a.row < b.row;
    };
    // Buckets by the first two bytes, then each bucket sorted on its own.
    constexpr std::size_t kBuckets = 1 << 16;
    std::vector<std::uint32_t> starts(kBuckets + 1, 0);
    // Counts go one place up, so that after the running sum starts[b] is the number of pairs in
    // lower buckets, which is where bucket b begins. "ab" falls into bucket 0x6162.
    for (const Pair &p : pairs_) ++starts[(p.head >> 48) + 1];
    for (std::size_t b = 0; b < kBuckets; ++b) starts[b + 1] += starts[b];
    std::vector<Pair> sorted(pairs_.size());
    // A copy that moves forward as pairs are placed, while `starts` keeps the bucket bounds for
    // the sorting below.
    std::vector<std::uint32_t> fill(starts.begin(), starts.end() - 1);
    for (const Pair &p : pairs_) sorted[fill[p.head >> 48]++] = p;
    for (std::size_t b = 0; b < kBuckets; ++b) {
        if (b % 256 == 0) stop.check();
        if (starts[b + 1] - starts[b] > 1) std::sort(sorted.begin() + starts[b], sorted.begin() + starts[b + 1], less);
    }
    pairs_.swap(sorted);
}

// Offsets count code points, not bytes. The keys "añ" and "b" fill five bytes of the blob with the
// NUL between them, yet their offsets are 0 and 3.
void KeyPairs::join(std::string &blob, std::vector<std::int64_t> &offsets, StopToken stop) const {
    blob.clear();
    offsets.clear();
    offsets.reserve(pairs_.size());
    std::int64_t running = 0;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        if (i % 65536 == 0) stop.check();
        std::string_view k = key(i);
        if (i > 0) blob.push_back('\0');
        blob.append(k);
        offsets.push_back(running);
        running += static_cast<std::int64_t>(utf8_length(k.data(), k.size())) + 1;
    }
}

CharSet::CharSet(std::u32string members) {
    for (char32_t cp : members) {
        if (cp < 128) {
            ascii_[cp] = true;
        } else {
            others_.push_back(cp);
        }
    }
    // contains() searches this list by halves and needs it sorted.
    std::sort(others_.begin(), others_.end());
}

bool CharSet::contains(char32_t cp) const {
    return cp < 128 ? ascii_[cp] : std::binary_search(others_.begin(), others_.end(), cp);
}

namespace {

constexpr std::size_t kNamesPerStopCheck = 4096;  // well under a millisecond of folding

// The fold of a non-ASCII piece when it can still be a searchable key:
// false as soon as its image holds a character that is neither searchable
// nor white space (which the strip might remove).
bool searchable_fold(const FoldTable &table, std::string_view piece, const CharSet &searchable, std::string &out,
                     FoldScratch &scratch) {
    decode_utf8(piece.data(), piece.size(), scratch.units);
    scratch.image.clear();
    for (char32_t cp : scratch.units) {
        // Only what this character added is checked, so a long name in another script is given up
        // at its first unsearchable character.
        const std::size_t from = scratch.image.size();
        table.append_images(&cp, 1, scratch.image);
        for (std::size_t k = from; k < scratch.image.size(); ++k) {
            const char32_t c = scratch.image[k];
            if (!searchable.contains(c) && !table.is_space(c)) return false;
        }
    }
    table.strip(scratch.image);
    // White space was let through above because it might be at an end. What the strip has left
    // inside must be searchable itself.
    for (char32_t c : scratch.image) {
        if (!searchable.contains(c)) return false;
    }
    out.clear();
    append_utf8(scratch.image.data(), scratch.image.size(), out);
    return true;
}

} // namespace

void add_row_keys(const FoldTable &table, std::string_view name, std::string_view ascii_name,
                  std::string_view alternates, std::size_t min_length, const CharSet &searchable,
                  std::int32_t row, KeyPairs &pairs, KeyScratch &scratch, StopToken stop) {
    RowKeys &keys = scratch.row_keys;
    // Must come before the first key of the row, or the keys of the row before would count as
    // duplicates.
    keys.start(pairs);
    std::string &folded = scratch.folded;
    // Primary keys: the folds of the name and of the ASCII name, distinct, none empty.
    table.fold_utf8(name.data(), name.size(), folded, scratch.fold);
    // The arena takes a copy, so `folded` can be reused for the next name. Primary keys face
    // neither the length limit nor the set of searchable characters.
    if (!folded.empty()) keys.add(pairs, folded, row);
    if (!ascii_name.empty()) {
        table.fold_utf8(ascii_name.data(), ascii_name.size(), folded, scratch.fold);
        if (!folded.empty()) keys.add(pairs, folded, row);
    }
    if (alternates.empty()) return;
    std::size_t from = 0;
    for (std::size_t piece_number = 1;; ++piece_number) {
        if (piece_number % kNamesPerStopCheck == 0) stop.check();
        const std::size_t comma = alternates.find(',', from);
        // Two commas in a row give an empty piece, which a `min_length` of one or more drops.
        const std::string_view piece =
            alternates.substr(from, comma == std::string_view::npos ? alternates.npos : comma - from);
        bool ok;
        std::size_t length;  // in code points
        if (is_ascii(piece.data(), piece.size())) {
            fold_ascii(piece.data(), piece.size(), folded);
            ok = std::all_of(folded.begin(), folded.end(),
                             [&](char c) { return searchable.contains(static_cast<unsigned char>(c)); });
            // Folded ASCII has one byte per code point, so the size already is the length.
            length = folded.size();
        } else {
            ok = searchable_fold(table, piece, searchable, folded, scratch.fold);
            length = ok ? utf8_length(folded.data(), folded.size()) : 0;
        }
        // Kept when not yet a key of this row: neither a primary key nor an earlier alternate.
        if (ok && length >= min_length) keys.add(pairs, folded, row);
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
}

// --- Nearest point --------------------------------------------------------

namespace {
constexpr std::uint32_t kLeafSize = 8;
// Below this depth splits are sliding midpoints (cheap), beyond it medians;
// so no path is longer than this plus the logarithm of the point count.
constexpr int kSlidingDepth = 48;
}

PointTree::PointTree(const std::vector<double> &points, StopToken stop) {
    // Node ranges are 32-bit.
    if (points.size() / 3 > UINT32_MAX) throw std::length_error("too many points for the nearest-point tree");
    points_.resize(points.size() / 3);
    // `index` keeps the place in the input, because build() reorders the points. It is the number
    // that nearest() returns.
    for (std::size_t i = 0; i < points_.size(); ++i) {
        points_[i] = {{points[3 * i], points[3 * i + 1], points[3 * i + 2]}, static_cast<std::int64_t>(i)};
    }
    if (!points_.empty()) build(0, static_cast<std::uint32_t>(points_.size()), 0, stop);
}

// Arranges points_[begin, end) in place and returns the id of its node. A node is stored before
// its children, so the root has id 0, where nearest() begins.
std::int32_t PointTree::build(std::uint32_t begin, std::uint32_t end, int depth, const StopToken &stop) {
    // Every node of many points is a fresh stretch of work.
    if (end - begin >= 4096) stop.check();
    const std::int32_t id = static_cast<std::int32_t>(nodes_.size());
    nodes_.push_back({begin, end});
    // A node that returns before children are made is a leaf; nearest() knows it by a negative
    // `left`.
    if (end - begin <= kLeafSize) return id;
    double low[3], high[3];
    for (int a = 0; a < 3; ++a) low[a] = high[a] = points_[begin].xyz[a];
    for (std::uint32_t i = begin; i < end; ++i) {
        for (int a = 0; a < 3; ++a) {
            low[a] = std::min(low[a], points_[i].xyz[a]);
            high[a] = std::max(high[a], points_[i].xyz[a]);
        }
    }
    // The cut goes across the widest side of the box around the points, and equal widths keep the
    // lower axis.
    int axis = 0;
    for (int a = 1; a < 3; ++a) {
        if (high[a] - low[a] > high[axis] - low[axis]) axis = a;
    }
    if (!(high[axis] > low[axis])) return id;  // all points alike: one leaf
    auto first = points_.begin() + begin, last = points_.begin() + end;
    auto along = [axis](const Point &a, const Point &b) { return a.xyz[axis] < b.xyz[axis]; };
    double split;
    decltype(first) middle;
    if (depth >= kSlidingDepth) {
        // Deep down, the median keeps the depth logarithmic.
        middle = first + (last - first) / 2;
        // A full sort is not needed: it is enough that nothing left of `middle` is larger and
        // nothing right of it smaller.
        std::nth_element(first, middle, last, along);
        split = middle->xyz[axis];
    } else {
    // Sliding midpoint: split the widest side of the box in the middle; when
    // every point falls on one side, slide the plane to the nearest point.
    // Points equal to the split may lie on either side of it.
    split = (low[axis] + high[axis]) / 2.0;
    // With coordinates 0, 1 and 10 the plane lies at 5, leaving 0 and 1 on the left and 10 on the
    // right.
    middle = std::partition(first, last, [&](const Point &p) { return p.xyz[axis] < split; });
    // Happens when `low` and `high` are neighbouring doubles and their midpoint rounds down to
    // `low`. Both sides must get a point, or the recursion would go on with the same range.
    if (middle == first) {
        // All at or above the plane: move it up to the lowest point, alone on the left.
        std::iter_swap(first, std::min_element(first, last, along));
        split = first->xyz[axis];
        middle = first + 1;
    } else if (middle == last) {
        std::iter_swap(last - 1, std::max_element(first, last, along));
        split = (last - 1)->xyz[axis];
        middle = last - 1;
    }
    }
    const auto mid = static_cast<std::uint32_t>(middle - points_.begin());
    // Left holds coordinates <= split, right >= split.
    const std::int32_t left = build(begin, mid, depth + 1, stop);
    const std::int32_t right = build(mid, end, depth + 1, stop);
    // Looked up only now, since the recursive calls add to `nodes_` and may move it. A reference
    // taken before them could dangle.
    Node &node = nodes_[static_cast<std::size_t>(id)];
    node.axis = static_cast<std::uint8_t>(axis);
    node.split = split;
    node.left = left;
    node.right = right;
    return id;
}

// `bound` is a squared distance, while the result is a plain one. The bound itself is excluded: a
// point exactly that far away is not returned, and index -1 tells that nothing nearer was found.
std::pair<double, std::int64_t> PointTree::nearest(const double query[3], double bound) const {
    if (nodes_.empty()) return {0.0, -1};
    double best = bound;
    std::int64_t best_index = -1;
    // Each level leaves at most one waiting entry behind. After 48 sliding levels, 29 halvings
    // bring 2^32 points down to eight, so about 78 places are enough.
    constexpr int kStack = 128;  // more than the deepest path plus one: see kSlidingDepth
    std::int32_t stack[kStack];
    double bounds[kStack];
    int top = 0;
    stack[top] = 0;
    bounds[top++] = 0.0;
    while (top > 0) {
        --top;
        // An equal bound is still searched, as a point at the same distance with a lower index may
        // lie there.
        if (bounds[top] > best) continue;
        const Node &node = nodes_[static_cast<std::size_t>(stack[top])];
        if (node.left < 0) {
            for (std::uint32_t i = node.begin; i < node.end; ++i) {
                const Point &p = points_[i];
                const double dx = query[0] - p.xyz[0], dy = query[1] - p.xyz[1], dz = query[2] - p.xyz[2];
                const double d = dx * dx + dy * dy + dz * dz;
                // Equal distances go to the lower input index, so the answer does not depend on
                // how the tree was built.
                if (d < best || (d == best && p.index < best_index)) {
                    best = d;
                    best_index = p.index;
                }
            }
            continue;
        }
        // The square of this is the least squared distance to anything beyond the plane. With the
        // query at 2 and the split at 5, the right side waits with bound 9 and is skipped once the
        // best is below 9.
        const double diff = query[node.axis] - node.split;
        // Far side first on the stack, so the near side is searched first;
        // the far side only matters while the plane is not farther than the best.
        stack[top] = diff < 0 ? node.right : node.left;
        bounds[top++] = diff * diff;
        stack[top] = diff < 0 ? node.left : node.right;
        bounds[top++] = 0.0;
    }
    if (best_index < 0) return {0.0, -1};
    return {std::sqrt(best), best_index};
}

// --- Name search ----------------------------------------------------------

int compare_units(const Units &a, const Units &b) {
    // Units are widened to char32_t by at(), and when one text begins the other the shorter comes
    // first.
    const std::size_t n = std::min(a.length, b.length);
    for (std::size_t i = 0; i < n; ++i) {
        char32_t x = a.at(i), y = b.at(i);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.length < b.length ? -1 : (a.length > b.length ? 1 : 0);
}

void select_best(std::vector<Candidate> &candidates, std::size_t limit) {
    // The row number settles the last ties, so rows that are otherwise equal come out in the same
    // order whatever their order on entry.
    auto better = [](const Candidate &a, const Candidate &b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.population != b.population) return a.population > b.population;
        int c = compare_units(a.name, b.name);
        if (c != 0) return c < 0;
        return a.row < b.row;
    };
    // Only the first `limit` places are put in order; the rest is cut off unsorted.
    if (limit < candidates.size()) {
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(limit),
                          candidates.end(), better);
        candidates.resize(limit);
    } else {
        std::sort(candidates.begin(), candidates.end(), better);
    }
}

// Thins the list without comparing names. Everything tied with the last admitted candidate stays,
// so more than `limit` may remain: with equal ranks, populations 9, 5, 5, 1 and a limit of 2,
// three are kept. A later select_best() with the same limit picks what it would have picked from
// the full list.
void keep_contenders(std::vector<Candidate> &candidates, std::size_t limit) {
    // Handled apart because `limit - 1` below would wrap around.
    if (limit == 0) {
        candidates.clear();
        return;
    }
    if (candidates.size() <= limit) return;
    auto ahead = [](const Candidate &a, const Candidate &b) {
        return a.rank != b.rank ? a.rank < b.rank : a.population > b.population;
    };
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(limit - 1),
                     candidates.end(), ahead);
    // A copy, since the partition moves the elements about.
    const Candidate bound = candidates[limit - 1];
    // Keeps what the bound does not beat, which includes the bound's equals.
    auto end = std::partition(candidates.begin(), candidates.end(),
                              [&](const Candidate &c) { return !ahead(bound, c); });
    candidates.erase(end, candidates.end());
}

namespace {

#if defined(VANTOR_HAVE_SSE2)
// Candidates where both the first and the last unit match, sixteen bytes at
// a time from `i` on, each then compared in full: the first match, or
// kNotFound with `i` where the unit-by-unit loop goes on.
template <typename T>
std::size_t find_typed_sse2(const T *hay, const T *needle, std::size_t m, std::size_t last_start, std::size_t &i) {
    static_assert(sizeof(T) <= 2, "eight or sixteen bit units");
    constexpr std::size_t lanes = 16 / sizeof(T);
    const T first = needle[0], last = needle[m - 1];
    const __m128i f = sizeof(T) == 1 ? _mm_set1_epi8(static_cast<char>(first)) : _mm_set1_epi16(static_cast<short>(first));
    const __m128i l = sizeof(T) == 1 ? _mm_set1_epi8(static_cast<char>(last)) : _mm_set1_epi16(static_cast<short>(last));
    // The last start in the block must be valid, so the second load ends within the hay at the
    // latest. The extra test on `i` matters for a very large `from`, where the sum could wrap
    // around.
    for (; i + lanes - 1 <= last_start && i <= last_start; i += lanes) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hay + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hay + i + m - 1));
        const __m128i both = sizeof(T) == 1 ? _mm_and_si128(_mm_cmpeq_epi8(a, f), _mm_cmpeq_epi8(b, l))
                                            : _mm_and_si128(_mm_cmpeq_epi16(a, f), _mm_cmpeq_epi16(b, l));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(both));
        // A matching 16-bit unit sets two mask bits, of which one is kept. A match in lane 3 sets
        // bits 6 and 7; bit 6 stays, and 6 / 2 gives lane 3 again.
        if (sizeof(T) == 2) mask &= 0x5555u;
        while (mask != 0) {
            const std::size_t pos = i + static_cast<std::size_t>(__builtin_ctz(mask)) / sizeof(T);
            // Equal first and last units only make a candidate, so the units between them are
            // compared here. Bits are taken from the lowest up, which makes the first hit the
            // leftmost.
            if (std::memcmp(hay + pos, needle, m * sizeof(T)) == 0) return pos;
            mask &= mask - 1;
        }
    }
    return kNotFound;
}
#endif

template <typename T>
std::size_t find_typed(const T *hay, std::size_t n, const T *needle, std::size_t m, std::size_t from) {
    // An empty needle is never found. The length test also keeps `n - m` from wrapping around.
    if (m == 0 || m > n) return kNotFound;
    const std::size_t last_start = n - m;
    std::size_t i = from;
#if defined(VANTOR_HAVE_SSE2)
    // Decided at compile time, because the vector search does not compile for 32-bit units.
    if constexpr (sizeof(T) <= 2) {
        if (simd_enabled()) {
            const std::size_t found = find_typed_sse2(hay, needle, m, last_start, i);
            if (found != kNotFound) return found;
        }
    }
#endif
    const T first = needle[0];
    // Goes on where the vector search left `i`, or at `from` when it did not run. A `from` past
    // the last start finds nothing.
    for (; i <= last_start; ++i) {
        if (hay[i] == first && std::memcmp(hay + i, needle, m * sizeof(T)) == 0) return i;
    }
    return kNotFound;
}

} // namespace

std::size_t find_units(const Units &hay, const Units &needle, std::size_t from) {
    // The needle is read in the width of the hay, so callers must pass both with the same unit
    // width. The result counts units, not bytes.
    switch (hay.width) {
    case 1:
        return find_typed(static_cast<const std::uint8_t *>(hay.data), hay.length,
                          static_cast<const std::uint8_t *>(needle.data), needle.length, from);
    case 2:
        return find_typed(static_cast<const std::uint16_t *>(hay.data), hay.length,
                          static_cast<const std::uint16_t *>(needle.data), needle.length, from);
    default:
        return find_typed(static_cast<const char32_t *>(hay.data), hay.length,
                          static_cast<const char32_t *>(needle.data), needle.length, from);
    }
}

} // namespace vantor::core
