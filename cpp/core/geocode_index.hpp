// Kernels of the place index: table parsing, search keys, nearest point,
// substring scan and ranking. No Python here; callers hold the data alive.
#pragma once

#include "core/fold.hpp"
#include "core/interrupt.hpp"

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::core {

// --- Numbers as the interpreter reads them --------------------------------

// kOk: parsed here exactly as float()/int() would; kBad: they would refuse
// it; kAsk: not a plain form, let the interpreter decide.
enum class Parse : std::uint8_t { kOk, kBad, kAsk };

Parse parse_plain_float(std::string_view text, double &out);
Parse parse_plain_int64(std::string_view text, std::int64_t &out);

// --- Cities table ---------------------------------------------------------

// One line of the cities table with at least 11 fields. Views point into
// the text that was parsed.
struct CityLine {
    std::string_view name, ascii_name, alternates, country_code, admin1_code, lat_text, lon_text, pop_text;
    double lat = 0.0, lon = 0.0;
    std::int64_t population = 0;
    Parse lat_state = Parse::kOk, lon_state = Parse::kOk, pop_state = Parse::kOk;
};

// Splits `text` (lines ended by '\n') into lines of at least 11 TAB fields,
// parsing coordinates and population where they are plain numbers. `stop`
// is checked every stretch of text.
std::vector<CityLine> parse_city_lines(std::string_view text, StopToken stop = StopToken());

// Latitude and longitude a row may have: finite and on the globe.
bool valid_position(double lat, double lon);

void unit_vector(double lat, double lon, double out[3]);

// --- Search keys ----------------------------------------------------------

// All (key, row) pairs, keys as UTF-8 in one arena.
class KeyPairs {
public:
    void reserve(std::size_t pairs, std::size_t bytes);
    void add(std::string_view key, std::int32_t row);
    // Sorts by key in code-point order (bytewise on UTF-8), then by row.
    // When `stop` throws, the pairs are as they were.
    void sort(StopToken stop = StopToken());
    std::size_t size() const { return pairs_.size(); }
    std::string_view key(std::size_t i) const { return {arena_.data() + pairs_[i].offset, pairs_[i].length}; }
    std::int32_t row(std::size_t i) const { return pairs_[i].row; }
    // The keys joined with NUL and each key's start in code points.
    void join(std::string &blob, std::vector<std::int64_t> &offsets, StopToken stop = StopToken()) const;

private:
    struct Pair {
        std::uint64_t head;
        std::uint64_t offset;
        std::uint32_t length;
        std::int32_t row;
    };
    std::string arena_;
    std::vector<Pair> pairs_;
};

// The keys of the row being added, for the test whether a key is new to
// it: beyond a few keys a hash set over the row's pairs, emptied in
// proportion to what it held, so that a row with a great many names costs
// no more per name than a row with a few.
class RowKeys {
public:
    // Starts a row whose pairs begin at the end of `pairs`.
    void start(const KeyPairs &pairs);
    // Adds (key, row) to `pairs` unless the row has that key already;
    // whether it did. Every pair of the row goes through here.
    bool add(KeyPairs &pairs, std::string_view key, std::int32_t row);

private:
    void grow();

    static constexpr std::size_t kFewKeys = 8;  // a power of two
    struct Slot {
        std::size_t hash;
        std::size_t place;  // 1 + the pair's place in the row, 0 when free
    };
    std::size_t first_ = 0, count_ = 0;
    std::vector<Slot> slots_;
    std::vector<std::size_t> used_;  // the slots the row filled
};

// Buffers reused across rows.
struct KeyScratch {
    FoldScratch fold;
    std::string folded;
    RowKeys row_keys;
};

// A set of code points, quick for ASCII.
class CharSet {
public:
    explicit CharSet(std::u32string members);
    bool contains(char32_t cp) const;

private:
    bool ascii_[128] = {};
    std::u32string others_;  // sorted
};

// Adds the keys of one row: its primary keys (the folds of its name and,
// when not empty, of its ASCII name; distinct, the empty key left out), then
// its alternate-name keys (each comma-separated piece folded, kept when it
// has at least `min_length` code points, holds only `searchable`
// characters and is no key of the row yet), in the order they come. `stop`
// is checked every stretch of names, so that one row with a great many of
// them can be stopped; the row's pairs are then partly added.
void add_row_keys(const FoldTable &table, std::string_view name, std::string_view ascii_name,
                  std::string_view alternates, std::size_t min_length, const CharSet &searchable,
                  std::int32_t row, KeyPairs &pairs, KeyScratch &scratch, StopToken stop = StopToken());

// --- Nearest point --------------------------------------------------------

// Exact nearest neighbour by Euclidean distance over 3-D points; among points
// at the same distance the lowest index wins.
class PointTree {
public:
    explicit PointTree(const std::vector<double> &points, StopToken stop = StopToken());  // n x 3, row-major
    std::size_t size() const { return points_.size(); }
    // (distance, index) of the nearest point whose squared distance is below
    // `bound`; index -1 when there is none.
    std::pair<double, std::int64_t> nearest(const double query[3], double bound = INFINITY) const;

private:
    struct Node {
        std::uint32_t begin, end;  // range of points_
        std::int32_t left = -1, right = -1;
        std::uint8_t axis = 0;
        double split = 0.0;
    };
    struct Point {
        double xyz[3];
        std::int64_t index;
    };
    std::int32_t build(std::uint32_t begin, std::uint32_t end, int depth, const StopToken &stop);

    std::vector<Point> points_;  // in tree order: each node's points are contiguous
    std::vector<Node> nodes_;
};

// --- Name search ----------------------------------------------------------

// Code units of a text in one of the interpreter's widths (1, 2 or 4 bytes).
struct Units {
    const void *data = nullptr;
    std::size_t length = 0;
    int width = 1;
    char32_t at(std::size_t i) const {
        switch (width) {
        case 1: return static_cast<const std::uint8_t *>(data)[i];
        case 2: return static_cast<const std::uint16_t *>(data)[i];
        default: return static_cast<const char32_t *>(data)[i];
        }
    }
};

// Compares two texts by code point.
int compare_units(const Units &a, const Units &b);

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// Start of the first occurrence of `needle` in `hay` at or after `from`, in
// code units, or kNotFound. `needle` is in the width of `hay`; an empty
// needle is never found.
std::size_t find_units(const Units &hay, const Units &needle, std::size_t from);

// Start of every occurrence of `needle` in `hay` (overlapping), handed to
// `visit(position)`, which answers the next position to search from (at
// least position + 1).
template <typename Visit>
void scan_occurrences(const Units &hay, const Units &needle, Visit &&visit) {
    std::size_t from = 0;
    while (true) {
        std::size_t pos = find_units(hay, needle, from);
        if (pos == kNotFound) return;
        from = visit(pos);
    }
}

// One candidate of a search.
struct Candidate {
    std::int32_t row;
    std::uint8_t rank;
    std::int64_t population;
    Units name;
};

// Drops candidates that cannot be among the `limit` best whatever their
// names: those behind the `limit`-th by rank and population alone.
void keep_contenders(std::vector<Candidate> &candidates, std::size_t limit);

// Keeps the `limit` best candidates, best first: lower rank, larger
// population, name by code point, lower row.
void select_best(std::vector<Candidate> &candidates, std::size_t limit);

// The best match rank of each row, for rows 0..n-1: marks in a table that is
// all "no match" between uses, remembering the rows it touched.
class RankMarks {
public:
    explicit RankMarks(std::vector<std::uint8_t> &table) : table_(table) {}
    ~RankMarks() {
        for (std::int32_t row : rows_) table_[static_cast<std::size_t>(row)] = kNone;
    }
    RankMarks(const RankMarks &) = delete;
    RankMarks &operator=(const RankMarks &) = delete;

    static constexpr std::uint8_t kNone = 3;
    void mark(std::int32_t row, std::uint8_t rank) {
        std::uint8_t &best = table_[static_cast<std::size_t>(row)];
        if (best == kNone) rows_.push_back(row);
        if (rank < best) best = rank;
    }
    std::size_t size() const { return rows_.size(); }
    const std::vector<std::int32_t> &rows() const { return rows_; }
    std::uint8_t rank(std::int32_t row) const { return table_[static_cast<std::size_t>(row)]; }

private:
    std::vector<std::uint8_t> &table_;
    std::vector<std::int32_t> rows_;
};

} // namespace vantor::core
