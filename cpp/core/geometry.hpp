// Face-box geometry and great-circle distance: pure value computations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantor::core {

// (x, y, w, h); pixel boxes hold whole numbers, normalized boxes fractions.
template <typename T>
struct BoxOf {
    T x, y, w, h;
};
using PixelBox = BoxOf<std::int64_t>;
using Box = BoxOf<double>;

// Overlap area of two boxes, 0 when they only touch or are apart. Whole-number
// boxes are measured exactly, in 128-bit arithmetic.
__int128 overlap_area(const PixelBox &a, const PixelBox &b);
double overlap_area(const Box &a, const Box &b);

double iou(const PixelBox &a, const PixelBox &b);
double iou(const Box &a, const Box &b);
double containment(const PixelBox &smaller, const PixelBox &larger);
double containment(const Box &smaller, const Box &larger);

struct NestedPair {
    double score;
    std::size_t inner;
    std::size_t outer;
};

// Every pair of usable boxes (both sides above 0) of which the smaller (the
// earlier on equal areas) lies inside the other by a share strictly above
// `threshold`; best share first, then by inner, then outer position.
std::vector<NestedPair> nested_pairs(const std::vector<std::optional<PixelBox>> &boxes, double threshold);
std::vector<NestedPair> nested_pairs(const std::vector<std::optional<Box>> &boxes, double threshold);

// Reads one part of a face box text the way a plain decimal integer reads:
// ASCII blanks around, an optional sign, decimal digits. False when the part
// is not of that form or does not fit in 64 bits; the caller then decides.
bool parse_decimal(const char *begin, const char *end, std::int64_t &out);

// Great-circle distance in km of two (lat, lon) positions in degrees.
double haversine_km(double lat1, double lon1, double lat2, double lon2);

} // namespace vantor::core
