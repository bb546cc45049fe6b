/*
 * Measures how boxes overlap, lists nested boxes, reads decimal integers and computes distances on
 * the globe. The overlap area feeds both the union ratio and the containment share, and the pair
 * search scores boxes by containment. Templates hold the arithmetic shared by whole-number and
 * fractional boxes, and the public overloads fix the types. Nothing is kept between calls, so they
 * may come in any order.
 */
#include "core/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace vantor::core {
namespace {

template <typename T, typename Wide>
Wide overlap_of(const BoxOf<T> &a, const BoxOf<T> &b) {
    const Wide left = std::max<Wide>(a.x, b.x);
    // Widening comes before the addition, so x + w of two large int64 values cannot overflow.
    // Boxes (0, 0, 4, 4) and (2, 2, 4, 4) overlap from 2 to 4 both ways, which gives area 4.
    const Wide right = std::min<Wide>(Wide(a.x) + a.w, Wide(b.x) + b.w);
    const Wide top = std::max<Wide>(a.y, b.y);
    const Wide bottom = std::min<Wide>(Wide(a.y) + a.h, Wide(b.y) + b.h);
    if (right <= left || bottom <= top) return Wide(0);
    return (right - left) * (bottom - top);
}

} // namespace

__int128 overlap_area(const PixelBox &a, const PixelBox &b) { return overlap_of<std::int64_t, __int128>(a, b); }
double overlap_area(const Box &a, const Box &b) { return overlap_of<double, double>(a, b); }

double iou(const PixelBox &a, const PixelBox &b) {
    const __int128 overlap = overlap_area(a, b);
    if (overlap == 0) return 0.0;
    // A nonzero overlap means all four sides are above 0, so each area is below 2^126 and their
    // sum fits in signed 128 bits. Two 4 by 4 boxes sharing 4 give 4 / 28.
    const __int128 uni = __int128(a.w) * a.h + __int128(b.w) * b.h - overlap;
    if (uni <= 0) return 0.0;
    return static_cast<double>(overlap) / static_cast<double>(uni);
}

double iou(const Box &a, const Box &b) {
    const double overlap = overlap_area(a, b);
    if (overlap == 0.0) return 0.0;
    const double uni = a.w * a.h + b.w * b.h - overlap;
    // The negated test also turns a NaN union, such as infinity minus infinity, into 0.
    if (!(uni > 0.0)) return 0.0;
    return overlap / uni;
}

double containment(const PixelBox &smaller, const PixelBox &larger) {
    const __int128 overlap = overlap_area(smaller, larger);
    if (overlap == 0) return 0.0;
    const __int128 area = __int128(smaller.w) * smaller.h;
    if (area <= 0) return 0.0;
    return static_cast<double>(overlap) / static_cast<double>(area);
}

double containment(const Box &smaller, const Box &larger) {
    const double overlap = overlap_area(smaller, larger);
    if (overlap == 0.0) return 0.0;
    const double area = smaller.w * smaller.h;
    if (!(area > 0.0)) return 0.0;
    return overlap / area;
}

namespace {

template <typename T, typename Area>
std::vector<NestedPair> nested_pairs_of(const std::vector<std::optional<BoxOf<T>>> &boxes, double threshold) {
    struct Kept {
        std::size_t position;
        Area area;
    };
    std::vector<Kept> kept;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const auto &box = boxes[i];
        if (box && box->w > 0 && box->h > 0) kept.push_back({i, Area(box->w) * box->h});
    }
    std::vector<NestedPair> pairs;
    for (std::size_t a = 0; a < kept.size(); ++a) {
        for (std::size_t b = a + 1; b < kept.size(); ++b) {
            const bool earlier_inner = kept[a].area <= kept[b].area;
            const std::size_t inner = earlier_inner ? kept[a].position : kept[b].position;
            const std::size_t outer = earlier_inner ? kept[b].position : kept[a].position;
            const double score = containment(*boxes[inner], *boxes[outer]);
            // A NaN score fails this test, so it cannot reach the sort, whose ordering it would
            // break.
            if (score > threshold) pairs.push_back({score, inner, outer});
        }
    }
    std::sort(pairs.begin(), pairs.end(), [](const NestedPair &l, const NestedPair &r) {
        if (l.score != r.score) return l.score > r.score;
        if (l.inner != r.inner) return l.inner < r.inner;
        return l.outer < r.outer;
    });
    return pairs;
}

} // namespace

std::vector<NestedPair> nested_pairs(const std::vector<std::optional<PixelBox>> &boxes, double threshold) {
    return nested_pairs_of<std::int64_t, __int128>(boxes, threshold);
}

std::vector<NestedPair> nested_pairs(const std::vector<std::optional<Box>> &boxes, double threshold) {
    return nested_pairs_of<double, double>(boxes, threshold);
}

bool parse_decimal(const char *begin, const char *end, std::int64_t &out) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (begin < end && blank(*begin)) ++begin;
    while (end > begin && blank(end[-1])) --end;
    bool negative = false;
    if (begin < end && (*begin == '+' || *begin == '-')) {
        negative = *begin == '-';
        ++begin;
    }
    if (begin == end) return false;
    std::uint64_t value = 0;
    for (const char *p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        const unsigned digit = static_cast<unsigned>(*p - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With value
        // 1844674407370955161, a digit of 5 passes and gives UINT64_MAX, while 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    // With the magnitude held to INT64_MAX, the negation below cannot overflow. `out` is written
    // only on success.
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
    return true;
}

double haversine_km(double lat1, double lon1, double lat2, double lon2) {
    constexpr double to_radians = 3.141592653589793238462643383279502884 / 180.0;
    lat1 *= to_radians;
    lon1 *= to_radians;
    lat2 *= to_radians;
    lon2 *= to_radians;
    const double dlat = lat2 - lat1;
    const double dlon = lon2 - lon1;
    const double s1 = std::sin(dlat / 2);
    const double s2 = std::sin(dlon / 2);
    double h = s1 * s1 + (std::cos(lat1) * std::cos(lat2)) * (s2 * s2);
    // Rounding can push h slightly past 1 for opposite points, where asin would return NaN. A NaN
    // h also becomes 1 and gives half the circumference, about 20015 km.
    if (!(h < 1.0)) h = 1.0;
    return 12742.0176 * std::asin(std::sqrt(h));
}

} // namespace vantor::core
