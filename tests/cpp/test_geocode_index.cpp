// Place-index kernels against plain references: table lines, substring
// search in the three code-unit widths, key sorting and joining, the
// nearest point and the ranking.
#include "check.hpp"

#include "core/geocode_index.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace vantor::core;

namespace {

// Keeps empty parts, so n separators give n + 1 parts: "a,,b" gives "a", "" and "b", and empty
// text gives one empty part. The views point into the caller's text, which has to outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(separator, from);
        parts.push_back(text.substr(from, at == text.npos ? text.npos : at - from));
        if (at == text.npos) return parts;
        from = at + 1;
    }
}

// Lines of random fields (some short of 11), line ends at any offset.
void check_city_lines(std::mt19937 &random, std::size_t lines) {
    // One to 19 fields puts lines on both sides of the two limits that matter here, 11 and 15. The
    // letters a to e never clash with a tab or a newline.
    std::uniform_int_distribution<int> fields(1, 19), length(0, 9), letter('a', 'e');
    std::string text;
    for (std::size_t l = 0; l < lines; ++l) {
        const int count = fields(random);
        for (int f = 0; f < count; ++f) {
            if (f > 0) text.push_back('\t');
            // Fields 4 and 5 are always a digit, a point and a digit, such as "7.3", which is why
            // the check below can demand a good latitude on each parsed line.
            if (f == 4 || f == 5) {
                text += std::to_string(length(random)) + "." + std::to_string(length(random));
            } else {
                for (int c = length(random); c > 0; --c) text.push_back(static_cast<char>(letter(random)));
            }
        }
        // The last line gets its newline only about half the time, so text with and without a
        // closing newline is covered.
        if (l + 1 < lines || length(random) < 5) text.push_back('\n');
    }
    std::vector<std::vector<std::string_view>> expected;
    std::string_view rest = text;
    // A closing newline ends the last line and does not start another. Only one is taken off, as
    // further ones stand for real empty lines.
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    if (!text.empty()) {
        for (std::string_view line : split(rest, '\n')) {
            std::vector<std::string_view> parts = split(line, '\t');
            // Short lines are dropped, not padded. Eleven fields are also what makes parts[10]
            // below a valid index.
            if (parts.size() >= 11) expected.push_back(parts);
        }
    }
    const std::vector<CityLine> parsed = parse_city_lines(text);
    CHECK(parsed.size() == expected.size());
    // Bounded by the shorter list, so a wrong count cannot lead to an index past the end of
    // either.
    for (std::size_t i = 0; i < std::min(parsed.size(), expected.size()); ++i) {
        const CityLine &city = parsed[i];
        const auto &parts = expected[i];
        CHECK(city.name == parts[1] && city.ascii_name == parts[2] && city.alternates == parts[3]);
        CHECK(city.lat_text == parts[4] && city.lon_text == parts[5]);
        CHECK(city.country_code == parts[8] && city.admin1_code == parts[10]);
        CHECK(city.lat_state == Parse::kOk && city.lat == std::stod(std::string(parts[4])));
        // The population is field 14, present from 15 fields on. A line of 11 to 14 fields is
        // still kept, with empty population text.
        CHECK(city.pop_text == (parts.size() >= 15 ? parts[14] : std::string_view()));
    }
}

// An empty needle counts as not found, whatever the start. The loop adds to i instead of
// subtracting sizes, so a start near or at the end cannot wrap around.
template <typename Unit>
std::size_t plain_find(const std::vector<Unit> &hay, const std::vector<Unit> &needle, std::size_t from) {
    if (needle.empty() || needle.size() > hay.size()) return kNotFound;
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
        if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<std::ptrdiff_t>(i))) return i;
    }
    return kNotFound;
}

// Every occurrence, overlapping, over a small alphabet so that there are
// many; units near the top of the width test the unsigned compares.
template <typename Unit>
void check_find(std::mt19937 &random, int width, Unit top) {
    // The zero unit makes sure the search goes by the given length and does not stop at a
    // terminator.
    const Unit alphabet[] = {Unit('a'), Unit('b'), Unit(0), top};
    std::uniform_int_distribution<int> pick(0, 3);
    for (std::size_t n : {0, 1, 2, 15, 16, 17, 31, 32, 33, 100}) {
        for (std::size_t m : {0, 1, 2, 3, 17}) {
            std::vector<Unit> hay(n), needle(m);
            // Half the draws give 'a' outright and the rest pick from all four units, so 'a' comes
            // up 5 times in 8. The runs this makes give many partial and overlapping matches.
            for (Unit &u : hay) u = alphabet[pick(random) % 2 == 0 ? 0 : pick(random)];
            for (Unit &u : needle) u = alphabet[pick(random) % 2 == 0 ? 0 : pick(random)];
            // Planted flush with the end, where a search reading in blocks has to handle the
            // leftover units. The test m <= n keeps the copy inside the hay.
            if (m > 0 && m <= n && pick(random) < 2) {  // plant it
                std::copy(needle.begin(), needle.end(), hay.end() - static_cast<std::ptrdiff_t>(m));
            }
            // Lengths count units, not bytes, and the width has to equal sizeof(Unit) as the calls
            // in main pass it.
            const Units hay_units{hay.data(), n, width}, needle_units{needle.data(), m, width};
            // Each start is tried, up to the end itself. For "aa" in "aaa", starts 0 and 1 find 0
            // and 1, and starts 2 and 3 find nothing.
            for (std::size_t from = 0; from <= n; ++from) {
                CHECK(find_units(hay_units, needle_units, from) == plain_find(hay, needle, from));
            }
        }
    }
}

// Short keys over three letters repeat often among 300 pairs, and some are empty, so the order of
// equal keys by row is tested as well.
void check_keys(std::mt19937 &random) {
    std::uniform_int_distribution<int> length(0, 12), letter('a', 'c'), row(0, 50);
    for (std::size_t count : {0, 1, 2, 300}) {
        KeyPairs pairs;
        std::vector<std::pair<std::string, std::int32_t>> expected;
        for (std::size_t i = 0; i < count; ++i) {
            std::string key;
            for (int c = length(random); c > 0; --c) key.push_back(static_cast<char>(letter(random)));
            if (row(random) == 0) key += "\xc3\xa9";  // a two-byte character
            const std::int32_t r = row(random);
            pairs.add(key, r);
            expected.emplace_back(key, r);
        }
        pairs.sort();
        // Pairs compare by key, then by row. Strings compare as unsigned bytes, so the two-byte
        // character sorts after the ASCII letters.
        std::sort(expected.begin(), expected.end());
        CHECK(pairs.size() == expected.size());
        std::string blob, plain_blob;
        std::vector<std::int64_t> offsets, plain_offsets;
        pairs.join(blob, offsets);
        std::int64_t at = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            CHECK(pairs.key(i) == expected[i].first && pairs.row(i) == expected[i].second);
            if (i > 0) plain_blob.push_back('\0');
            plain_blob += expected[i].first;
            plain_offsets.push_back(at);
            at += static_cast<std::int64_t>(utf8_length(expected[i].first.data(), expected[i].first.size())) + 1;
        }
        CHECK(blob == plain_blob && offsets == plain_offsets);
    }
}

// The keys of rows, one of them with a great many names, against a plain
// reference: a row's primary keys, then each qualifying alternate once, in
// the order they come; a key of one row never hides the same key of the next.
void check_row_keys(std::mt19937 &random) {
    const FoldTable table;  // the names here are ASCII: never consulted
    // Each folded name is made of characters in this set, so the reference needs no rule for
    // rejected ones.
    const CharSet searchable(U"abcdefghijklmnopqrstuvwxyz0123456789 -'.");
    std::uniform_int_distribution<int> letter('a', 'd'), length(0, 6), coin(0, 3);
    auto word = [&] {
        std::string w;
        for (int c = length(random); c > 0; --c) {
            const char ch = static_cast<char>(letter(random));
            w.push_back(coin(random) == 0 ? static_cast<char>(std::toupper(ch)) : ch);
        }
        return coin(random) == 0 ? " " + w + " " : w;  // the fold strips the blanks
    };
    // Drops blanks anywhere, which equals stripping the ends only because word() puts them nowhere
    // else. A word of no letters folds to an empty key.
    auto fold = [](std::string w) {
        std::string folded;
        for (char c : w) {
            if (c != ' ') folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
        return folded;
    };
    KeyPairs pairs;
    KeyScratch scratch;
    std::vector<std::pair<std::string, std::int32_t>> expected;
    for (std::int32_t row = 0; row < 6; ++row) {
        // Row 3 must repeat itself: four letters in lengths 4 to 6 give only 256 + 1,024 + 4,096 =
        // 5,376 different keys for 20,000 pieces.
        const std::size_t pieces = row == 3 ? 20'000 : static_cast<std::size_t>(row) * 7;
        const std::string name = word(), ascii = coin(random) == 0 ? std::string() : word();
        std::string alternates;
        // Made afresh for each row, so duplicates are dropped within a row but not across rows.
        std::set<std::string> seen;
        auto keep = [&](const std::string &key) {
            if (seen.insert(key).second) expected.emplace_back(key, row);
        };
        // Primary keys need only be non-empty. They go in before the alternates, so an alternate
        // equal to one of them adds nothing.
        if (!fold(name).empty()) keep(fold(name));
        if (!fold(ascii).empty()) keep(fold(ascii));
        for (std::size_t i = 0; i < pieces; ++i) {
            const std::string piece = word();
            alternates += (i > 0 ? "," : "") + piece;
            // The minimum of four applies after folding: " abc " has five characters but folds to
            // three and is left out.
            if (fold(piece).size() >= 4) keep(fold(piece));
        }
        // The scratch is shared by all rows, so anything left over from the huge row 3 would show
        // up in rows 4 and 5.
        add_row_keys(table, name, ascii, alternates, 4, searchable, row, pairs, scratch);
    }
    // The pairs are not sorted first, so this compares the order in which they were added.
    CHECK(pairs.size() == expected.size());
    for (std::size_t i = 0; i < std::min(pairs.size(), expected.size()); ++i) {
        CHECK(pairs.key(i) == expected[i].first && pairs.row(i) == expected[i].second);
    }
}

// Points on a coarse grid, so that equal distances are common.
void check_nearest(std::mt19937 &random) {
    std::uniform_int_distribution<int> coordinate(-4, 4);
    for (std::size_t n : {0, 1, 2, 8, 9, 200}) {
        std::vector<double> points(n * 3);
        for (double &x : points) x = coordinate(random) / 4.0;
        const PointTree tree(points);
        for (int q = 0; q < 50; ++q) {
            const double query[3] = {coordinate(random) / 3.0, coordinate(random) / 3.0, coordinate(random) / 3.0};
            double best = INFINITY;
            std::int64_t best_index = -1;
            for (std::size_t i = 0; i < n; ++i) {
                const double dx = query[0] - points[3 * i], dy = query[1] - points[3 * i + 1],
                             dz = query[2] - points[3 * i + 2];
                const double d = dx * dx + dy * dy + dz * dz;
                // The strict comparison keeps the first of several equal distances, so the tree
                // has to return the lowest index on a tie. With no points the index stays -1.
                if (d < best) best = d, best_index = static_cast<std::int64_t>(i);
            }
            const auto [distance, index] = tree.nearest(query);
            CHECK(index == best_index);
            // The root is compared exactly, so a change in how the tree sums or rounds the squares
            // can fail here. Without points the distance is not checked.
            CHECK(index < 0 || distance == std::sqrt(best));
        }
    }
}

void check_ranking(std::mt19937 &random) {
    static const char32_t names[][3] = {U"ab", U"aB", U"b", U"\u00e9"};
    std::uniform_int_distribution<int> rank(0, 2), population(0, 3), name(0, 3);
    for (std::size_t count : {0, 1, 2, 40}) {
        for (std::size_t limit : {0, 1, 5, 100}) {
            std::vector<Candidate> candidates;
            for (std::size_t i = 0; i < count; ++i) {
                const char32_t *text = names[name(random)];
                const Units units{text, std::char_traits<char32_t>::length(text), 4};
                candidates.push_back({static_cast<std::int32_t>(i), static_cast<std::uint8_t>(rank(random)),
                                      population(random), units});
            }
            auto key = [](const Candidate &c) {
                // Lower rank first, then larger population (negated, so 3 sorts before 2), then
                // name, then row. Rows are unique, so no two keys tie and the expected order is
                // fixed.
                return std::make_tuple(c.rank, -c.population,
                                       std::u32string(static_cast<const char32_t *>(c.name.data), c.name.length), c.row);
            };
            std::vector<Candidate> expected = candidates;
            std::sort(expected.begin(), expected.end(), [&](const auto &a, const auto &b) { return key(a) < key(b); });
            expected.resize(std::min(limit, expected.size()));
            // Thinning comes first with the same limit, so it must not lose a candidate that
            // belongs in the final selection. A limit of 0 has to leave nothing.
            keep_contenders(candidates, limit);
            select_best(candidates, limit);
            CHECK(candidates.size() == expected.size());
            for (std::size_t i = 0; i < std::min(candidates.size(), expected.size()); ++i) {
                CHECK(candidates[i].row == expected[i].row);
            }
        }
    }
}

} // namespace

int main() {
    // One seeded generator runs through all the checks, so an extra draw in an early one changes
    // the data of those after it.
    std::mt19937 random(4103);
    // 30,000 lines pass the stretch of text scanned between stop checks.
    for (std::size_t lines : {0, 1, 2, 3, 50, 30'000}) check_city_lines(random, lines);
    check_find<std::uint8_t>(random, 1, 0xFF);
    check_find<std::uint16_t>(random, 2, 0xFFFF);
    check_find<char32_t>(random, 4, 0x10FFFF);
    check_keys(random);
    check_row_keys(random);
    check_nearest(random);
    check_ranking(random);

    auto stop_now = [](void *) { return true; };
    // Three million tabs and no newline make one huge line, so the stop cannot depend on reaching
    // a line end.
    const std::string table(3'000'000, '\t');
    bool interrupted = false;
    try {
        parse_city_lines(table, StopToken(stop_now, nullptr));
    } catch (const Interrupted &) {
        interrupted = true;
    }
    CHECK(interrupted);

    // A stop request is seen inside one row of a great many names.
    std::string names;
    // The names are all different, longer than four characters and within the searchable set. Run
    // to the end, the call would add at least 100,000 keys, so a smaller count shows it stopped
    // early.
    for (int i = 0; i < 100'000; ++i) names += "name" + std::to_string(i) + ",";
    KeyPairs pairs;
    KeyScratch scratch;
    // Cleared because the parse above has already set it.
    interrupted = false;
    try {
        add_row_keys(FoldTable(), "x", "", names, 4, CharSet(U"aemn0123456789"), 0, pairs, scratch,
                     StopToken(stop_now, nullptr));
    } catch (const Interrupted &) {
        interrupted = true;
    }
    CHECK(interrupted && pairs.size() < 100'000);
    return vantor::test::report();
}
