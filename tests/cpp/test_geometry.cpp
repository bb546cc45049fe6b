// Face-box geometry and distances against plain references.
#include "check.hpp"

#include "core/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <tuple>

using namespace vantor::core;

namespace {

// Overlap by area counting on a grid: whole-number boxes only.
std::int64_t counted_overlap(const PixelBox &a, const PixelBox &b) {
    // Boxes are half-open: x = 0, w = 3 covers columns 0 to 2. Boxes that only touch share no
    // cell, and one with a zero side has none.
    std::int64_t cells = 0;
    for (std::int64_t x = std::min(a.x, b.x); x < std::max(a.x + a.w, b.x + b.w); ++x) {
        for (std::int64_t y = std::min(a.y, b.y); y < std::max(a.y + a.h, b.y + b.h); ++y) {
            const bool in_a = x >= a.x && x < a.x + a.w && y >= a.y && y < a.y + a.h;
            const bool in_b = x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h;
            cells += in_a && in_b;
        }
    }
    return cells;
}

} // namespace

int main() {
    std::mt19937 random(1103);
    // Sides from 0 to 6 bring in empty boxes, and the small range of places makes overlaps
    // frequent.
    std::uniform_int_distribution<std::int64_t> place(-3, 8), side(0, 6);
    for (int round = 0; round < 2000; ++round) {
        const PixelBox a{place(random), place(random), side(random), side(random)};
        const PixelBox b{place(random), place(random), side(random), side(random)};
        const std::int64_t overlap = counted_overlap(a, b);
        CHECK(overlap_area(a, b) == overlap);
        const std::int64_t united = a.w * a.h + b.w * b.h - overlap;
        // Two empty boxes have a union of 0, so the division is guarded. Two 2 by 2 boxes sharing
        // one cell give 1 / 7.
        CHECK(iou(a, b) == (overlap == 0 || united <= 0 ? 0.0 : double(overlap) / double(united)));
        // Divides by the first box alone, so the order of arguments matters: a 1 by 1 box inside a
        // 2 by 2 one scores 1.0, the other way round 0.25.
        CHECK(containment(a, b) == (overlap == 0 || a.w * a.h <= 0 ? 0.0 : double(overlap) / double(a.w * a.h)));
        // Quartering each side divides areas by 16 and leaves the ratio of areas unchanged.
        const Box fa{a.x / 4.0, a.y / 4.0, a.w / 4.0, a.h / 4.0}, fb{b.x / 4.0, b.y / 4.0, b.w / 4.0, b.h / 4.0};
        CHECK(overlap_area(fa, fb) == overlap / 16.0);  // quarters: exact in binary
        CHECK(iou(fa, fb) == iou(a, b));
    }
    // Huge boxes: the exact product needs more than 64 bits.
    const PixelBox huge{0, 0, INT64_MAX / 2, INT64_MAX / 2};
    // Each side is 2^62 - 1, so the area is just under 2^124, and even the sum of both areas fits
    // in a signed 128-bit integer.
    CHECK(overlap_area(huge, huge) == static_cast<__int128>(INT64_MAX / 2) * (INT64_MAX / 2));
    CHECK(iou(huge, huge) == 1.0);

    // Nested pairs against every pair tried and sorted.
    for (std::size_t count : {0, 1, 2, 3, 12}) {
        std::vector<std::optional<PixelBox>> boxes;
        for (std::size_t i = 0; i < count; ++i) {
            // About one box in seven is missing. It keeps its place in the list, so the indices of
            // the others do not shift.
            if (side(random) == 0) {
                boxes.push_back(std::nullopt);
            } else {
                boxes.push_back(PixelBox{place(random), place(random), side(random), side(random)});
            }
        }
        // The score is stored negated so that a plain ascending sort puts the highest first, with
        // ties ordered by inner and then outer index.
        std::vector<std::tuple<double, std::size_t, std::size_t>> expected;
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t j = i + 1; j < count; ++j) {
                if (!boxes[i] || !boxes[j] || boxes[i]->w <= 0 || boxes[i]->h <= 0 || boxes[j]->w <= 0 ||
                    boxes[j]->h <= 0) {
                    continue;
                }
                // The smaller box is the inner one. With equal areas it is the earlier one, as i <
                // j.
                const bool first_inner = boxes[i]->w * boxes[i]->h <= boxes[j]->w * boxes[j]->h;
                const std::size_t inner = first_inner ? i : j, outer = first_inner ? j : i;
                const double score = containment(*boxes[inner], *boxes[outer]);
                // Strictly above the limit: a 2 by 2 box with two of its four cells covered scores
                // exactly 0.5 and is no pair.
                if (score > 0.5) expected.emplace_back(-score, inner, outer);
            }
        }
        std::sort(expected.begin(), expected.end());
        const std::vector<NestedPair> pairs = nested_pairs(boxes, 0.5);
        CHECK(pairs.size() == expected.size());
        for (std::size_t k = 0; k < std::min(pairs.size(), expected.size()); ++k) {
            CHECK(pairs[k].score == -std::get<0>(expected[k]) && pairs[k].inner == std::get<1>(expected[k]) &&
                  pairs[k].outer == std::get<2>(expected[k]));
        }
    }

    // Decimal parts: blanks around, a sign, digits, within 64 bits.
    const struct {
        const char *text;
        bool ok;
        std::int64_t value;
    } decimals[] = {{"0", true, 0}, {" 12 ", true, 12}, {"-7", true, -7}, {"+3", true, 3}, {"\t42\n", true, 42},
                    {"9223372036854775807", true, INT64_MAX}, {"-9223372036854775807", true, -INT64_MAX},
                    {"", false, 0}, {" ", false, 0}, {"1x", false, 0}, {"- 1", false, 0}, {"+", false, 0},
                    {"9223372036854775808", false, 0}, {"99999999999999999999", false, 0}};
    for (const auto &decimal : decimals) {
        const std::string text(decimal.text);
        std::int64_t parsed = 0;
        CHECK(parse_decimal(text.data(), text.data() + text.size(), parsed) == decimal.ok);
        // The value counts only when parsing succeeds, so the zeros in the failing rows of the
        // table are never compared.
        CHECK(!decimal.ok || parsed == decimal.value);
    }

    // Great-circle distance: the spherical law of cosines where it is well conditioned.
    std::uniform_real_distribution<double> lat(-80, 80), lon(-180, 180);
    for (int round = 0; round < 200; ++round) {
        const double lat1 = lat(random), lon1 = lon(random), lat2 = lat(random), lon2 = lon(random);
        const double r = M_PI / 180.0;
        const double c = std::sin(lat1 * r) * std::sin(lat2 * r) + std::cos(lat1 * r) * std::cos(lat2 * r) * std::cos((lon2 - lon1) * r);
        // Rounding can push the cosine slightly past 1, where acos would give NaN, hence the
        // clamp.
        const double expected = 6371.0088 * std::acos(std::clamp(c, -1.0, 1.0));
        // Near 0 and near half the circumference, about 20,015 km, acos magnifies rounding errors
        // in its argument. Such pairs are skipped, and the two fixed checks below cover the
        // extremes.
        if (expected > 100 && expected < 19000) CHECK(std::fabs(haversine_km(lat1, lon1, lat2, lon2) - expected) < 1e-6);
    }
    CHECK(haversine_km(10, 20, 10, 20) == 0.0);
    CHECK(std::fabs(haversine_km(0, 0, 0, 180) - 6371.0088 * M_PI) < 1e-9);
    return vantor::test::report();
}
