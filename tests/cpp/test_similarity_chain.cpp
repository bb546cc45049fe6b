// The similarity chain against a greedy chain over the full matrix.
#include "check.hpp"

#include "core/similarity_chain.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

using vantor::core::similarity_chain;

namespace {

// The greedy chain over every dot product, ties to the lower position. Rows
// of small whole numbers make every product exact in any summation order.
std::vector<std::uint32_t> plain_chain(const std::vector<float> &rows, std::size_t n, std::size_t d) {
    std::vector<std::uint32_t> order;
    if (n == 0) return order;
    std::vector<bool> placed(n, false);
    std::uint32_t last = 0;
    placed[0] = true;
    order.push_back(0);
    while (order.size() < n) {
        std::uint32_t best = 0;
        double best_sim = 0;
        bool found = false;
        for (std::uint32_t j = 0; j < n; ++j) {
            if (placed[j]) continue;
            double sim = 0;
            for (std::size_t k = 0; k < d; ++k) sim += double(rows[last * d + k]) * rows[j * d + k];
            if (!found || sim > best_sim) best = j, best_sim = sim, found = true;
        }
        placed[best] = true;
        order.push_back(best);
        last = best;
    }
    return order;
}

std::vector<float> small_integers(std::mt19937 &random, std::size_t n, std::size_t d, int spread) {
    std::uniform_int_distribution<int> value(-spread, spread);
    std::vector<float> rows(n * d);
    for (float &x : rows) x = static_cast<float>(value(random));
    return rows;
}

// Exact copies of a few random unit rows, spread at random: whatever the
// arithmetic, a row's copies score alike, so each is placed only after its
// lower copies.
bool copies_in_position_order(std::mt19937 &random, std::size_t n, std::size_t distinct, std::size_t d) {
    std::normal_distribution<float> normal;
    std::vector<float> originals(distinct * d);
    for (std::size_t r = 0; r < distinct; ++r) {
        float norm = 0;
        for (std::size_t k = 0; k < d; ++k) norm += (originals[r * d + k] = normal(random)) * originals[r * d + k];
        for (std::size_t k = 0; k < d; ++k) originals[r * d + k] /= std::sqrt(norm);
    }
    std::uniform_int_distribution<std::size_t> pick(0, distinct - 1);
    std::vector<float> rows(n * d);
    std::vector<std::size_t> source(n);
    for (std::size_t i = 0; i < n; ++i) {
        source[i] = pick(random);
        std::memcpy(&rows[i * d], &originals[source[i] * d], d * sizeof(float));
    }
    const std::vector<std::uint32_t> order = similarity_chain(rows.data(), n, d);
    std::vector<bool> placed(n, false);
    for (std::uint32_t i : order) {
        for (std::uint32_t j = 0; j < i; ++j) {
            if (source[j] == source[i] && !placed[j]) return false;
        }
        placed[i] = true;
    }
    return order.size() == n;
}

bool throws_when_stopped(std::size_t n, std::size_t d, int checks_before_stop) {
    struct Countdown {
        int left;
    } countdown{checks_before_stop};
    auto poll = [](void *context) { return --static_cast<Countdown *>(context)->left < 0; };
    std::mt19937 random(3);
    const std::vector<float> rows = small_integers(random, n, d, 3);
    try {
        similarity_chain(rows.data(), n, d, vantor::core::StopToken(poll, &countdown));
    } catch (const vantor::core::Interrupted &) {
        return true;
    }
    return false;
}

} // namespace

int main() {
    std::mt19937 random(20240611);
    // Panels of 16, tiles of 6, blocks of 192, stretches of 256 k.
    for (std::size_t n : {0, 1, 2, 3, 5, 6, 7, 15, 16, 17, 33, 191, 192, 193, 385}) {
        for (std::size_t d : {1, 2, 7, 16, 255, 256, 257}) {
            if (n * n * d > 20'000'000) continue;
            for (int spread : {1, 3}) {
                const std::vector<float> rows = small_integers(random, n, d, spread);
                CHECK(similarity_chain(rows.data(), n, d) == plain_chain(rows, n, d));
            }
        }
    }
    // Width 0: every score is 0 and nothing may be read.
    for (std::size_t n : {0, 1, 2, 17}) {
        std::vector<std::uint32_t> expected(n);
        for (std::size_t i = 0; i < n; ++i) expected[i] = static_cast<std::uint32_t>(i);
        CHECK(similarity_chain(nullptr, n, 0) == expected);
    }
    for (int seed = 0; seed < 20; ++seed) {
        CHECK(copies_in_position_order(random, 200, 25, 16));
        CHECK(copies_in_position_order(random, 203, 3, 16));
        CHECK(copies_in_position_order(random, 450, 30, 300));
    }
    CHECK(throws_when_stopped(400, 32, 0));
    CHECK(throws_when_stopped(400, 32, 20));
    CHECK(!throws_when_stopped(400, 32, 1'000'000));
    // Positions are 32-bit: one row more than they can name is refused
    // before a row is read or a byte allocated, at any width.
    for (std::size_t d : {0, 1, 64}) {
        bool refused = false;
        try {
            similarity_chain(nullptr, vantor::core::kMaxChainRows + 1, d);
        } catch (const std::length_error &) {
            refused = true;
        }
        CHECK(refused);
    }
    return vantor::test::report();
}
