// Matching kernels of the two duplicate-group passes.
//
// The kernels own the order of the work (masking, pair selection, ordering,
// greedy labelling, twin confirmation) and reach the faces only through a
// model, so that the same order holds whether the model answers from native
// state or asks the host's records.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vantor::core {

struct EmbeddingCounts {
    std::int64_t labelled = 0;
    std::int64_t corrected = 0;
    std::int64_t confirmed = 0;
};

// One source hands its cluster to at most one face of each other photo:
// (target's file id, source's face id).
using ClaimKey = std::pair<std::int64_t, std::int64_t>;

// Embedding pass over a targets x sources similarity matrix (row-major).
// Model:
//   bool same_photo(t, s); bool may_claim(t, s);           read before any label
//   int64 target_id(t), target_file(t), source_id(s);
//   bool correctable(t); void label(t, s);                  greedy labelling
//   bool confirmed(t); bool confirms_twin(t, s); void confirm(t);
// Cells that may never pair are left out of the selection outright, so no
// threshold, however low, lets them through.
template <typename T, typename Model>
EmbeddingCounts embedding_pass(std::size_t targets, std::size_t sources, const T *sims, T threshold, Model &model) {
    EmbeddingCounts counts;
    std::vector<std::size_t> pairs;  // flat cell indices, row-major
    for (std::size_t t = 0; t < targets; ++t) {
        for (std::size_t s = 0; s < sources; ++s) {
            if (model.same_photo(t, s) || !model.may_claim(t, s)) continue;
            if (sims[t * sources + s] >= threshold) pairs.push_back(t * sources + s);
        }
    }
    std::stable_sort(pairs.begin(), pairs.end(), [&](std::size_t a, std::size_t b) { return sims[a] > sims[b]; });

    std::unordered_set<std::int64_t> assigned;
    std::set<ClaimKey> claimed;
    for (std::size_t cell : pairs) {
        const std::size_t t = cell / sources, s = cell % sources;
        const ClaimKey claim{model.target_file(t), model.source_id(s)};
        if (assigned.count(model.target_id(t)) || claimed.count(claim)) continue;
        if (model.correctable(t)) ++counts.corrected;
        model.label(t, s);
        assigned.insert(model.target_id(t));
        claimed.insert(claim);
        ++counts.labelled;
    }

    for (std::size_t t = 0; t < targets; ++t) {
        if (model.confirmed(t) || assigned.count(model.target_id(t))) continue;
        for (std::size_t s = 0; s < sources; ++s) {
            if (model.same_photo(t, s)) continue;
            if (model.confirms_twin(t, s) && sims[t * sources + s] >= threshold) {
                model.confirm(t);
                ++counts.confirmed;
                break;
            }
        }
    }
    return counts;
}

struct PositionLimits {
    double iou;
    double size_ratio;
    double veto;
    double confirm;
};

struct PositionCounts {
    std::int64_t labelled = 0;
    std::int64_t corrected = 0;
};

// Position pass. Model:
//   int64 target_id(t), target_file(t), source_id(s), source_file(s);
//   bool target_has_box(t), source_has_box(s); bool may_claim(t, s);
//   double iou(t, s), target_area(t), source_area(s);
//   std::optional<double> cosine(t, s);                     candidates, read before any label
//   bool correctable(t); bool source_confirmed(s);
//   void apply(t, s, bool confirmed);                       greedy assignment
template <typename Model>
PositionCounts position_pass(std::size_t targets, std::size_t sources, const PositionLimits &limits, Model &model) {
    struct Candidate {
        double score;
        std::size_t t, s;
        std::optional<double> cosine;
    };
    std::vector<Candidate> candidates;
    for (std::size_t t = 0; t < targets; ++t) {
        if (!model.target_has_box(t)) continue;
        for (std::size_t s = 0; s < sources; ++s) {
            if (model.target_id(t) == model.source_id(s)) continue;
            if (model.target_file(t) == model.source_file(s)) continue;
            if (!model.may_claim(t, s)) continue;
            if (!model.source_has_box(s)) continue;
            const double score = model.iou(t, s);
            if (score < limits.iou) continue;
            const double a = model.target_area(t), b = model.source_area(s);
            if (std::max(a, b) > limits.size_ratio * std::min(a, b)) continue;
            std::optional<double> cosine = model.cosine(t, s);
            if (cosine && *cosine < limits.veto) continue;
            candidates.push_back({score, t, s, cosine});
        }
    }
    // A score that is not a number sorts last rather than breaking the order.
    auto key = [](double score) { return std::isnan(score) ? -INFINITY : score; };
    std::sort(candidates.begin(), candidates.end(), [&](const Candidate &l, const Candidate &r) {
        if (key(l.score) != key(r.score)) return key(l.score) > key(r.score);
        if (l.t != r.t) return l.t < r.t;
        return l.s < r.s;
    });

    PositionCounts counts;
    std::unordered_set<std::int64_t> assigned;
    std::set<ClaimKey> claimed;
    for (const Candidate &c : candidates) {
        const ClaimKey claim{model.target_file(c.t), model.source_id(c.s)};
        if (assigned.count(model.target_id(c.t)) || claimed.count(claim)) continue;
        const bool correction = model.correctable(c.t);
        const bool confirmed = correction && model.source_confirmed(c.s) && c.cosine && *c.cosine >= limits.confirm;
        model.apply(c.t, c.s, confirmed);
        if (correction) ++counts.corrected;
        assigned.insert(model.target_id(c.t));
        claimed.insert(claim);
        ++counts.labelled;
    }
    return counts;
}

// Native face state for both passes: what the claim rules read, kept up to
// date as labels are written.
struct FaceState {
    std::int64_t id = 0;
    std::int64_t file = 0;
    bool has_cluster = false;
    std::int64_t cluster = 0;
    std::size_t cluster_origin = 0;  // face whose stored cluster value this face now holds
    bool named = false;
    bool open = false;
    bool confirmed = false;
};

inline bool same_cluster(const FaceState &a, const FaceState &b) {
    return a.has_cluster == b.has_cluster && (!a.has_cluster || a.cluster == b.cluster);
}
inline bool correctable(const FaceState &f) { return f.named && !f.confirmed; }
inline bool may_claim(const FaceState &target, const FaceState &source) {
    return !correctable(target) || (source.confirmed && !same_cluster(source, target));
}
inline bool confirms_twin(const FaceState &target, const FaceState &source) {
    return source.named && same_cluster(target, source) && source.confirmed && !target.confirmed;
}
// The target takes the source's cluster (and with it the cluster's kind).
inline void take_cluster(FaceState &target, const FaceState &source) {
    target.has_cluster = source.has_cluster;
    target.cluster = source.cluster;
    target.cluster_origin = source.cluster_origin;
    target.named = source.named;
    target.open = source.open;
}

// Plain dot product in double precision.
inline double dot(const double *a, const double *b, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

} // namespace vantor::core
