// Near-duplicate grouping and primary election.
#include "duplicates/module.hpp"

#include "core/hamming.hpp"
#include "core/hash_index.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

namespace vantor::duplicates {

std::pair<py::object, py::object> unpack_pair(py::handle entry) {
    PyObject *iterator = PyObject_GetIter(entry.ptr());
    if (iterator == nullptr) {
        // Only a value that is no iterable at all gets the unpacking text;
        // an error of its own iteration passes as it is.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) || Py_TYPE(entry.ptr())->tp_iter != nullptr ||
            PySequence_Check(entry.ptr())) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(entry.ptr())->tp_name + " object");
    }
    py::object owned_iterator = py::reinterpret_steal<py::object>(iterator);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *item = PyIter_Next(iterator);
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject *surplus = PyIter_Next(iterator);
    if (surplus != nullptr) {
        Py_DECREF(surplus);
        throw py::value_error("too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {items[0], items[1]};
}

namespace {

// The counting table bound as `_POPCOUNT`, and whether it is the true bit count.
struct ByteCounts {
    std::vector<std::int64_t> counts;
    bool exact = true;
};

ByteCounts read_byte_counts() {
    auto table = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(self().attr("_POPCOUNT"));
    if (!table) throw py::error_already_set();
    if (table.ndim() != 1 || table.shape(0) < 256) throw py::index_error("_POPCOUNT must hold a count for every byte value");
    ByteCounts result;
    result.counts.assign(table.data(), table.data() + 256);
    for (int byte = 0; byte < 256; ++byte) {
        if (result.counts[byte] != __builtin_popcount(static_cast<unsigned>(byte))) result.exact = false;
    }
    return result;
}

// `distance <= threshold` for the whole-number distances of one comparison.
double threshold_limit(py::handle threshold) {
    if (PyLong_Check(threshold.ptr())) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(threshold.ptr(), &overflow);
        if (overflow > 0) return std::numeric_limits<double>::infinity();
        if (overflow < 0) return -std::numeric_limits<double>::infinity();
        return static_cast<double>(value);
    }
    double value = PyFloat_AsDouble(threshold.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

constexpr std::size_t kEntriesPerSignalCheck = 16384;

py::list group_files(py::object entries, py::object threshold, py::object progress) {
    py::object is_hashed = self().attr("is_hashed");
    py::object hash_int = self().attr("_hash_int");
    const bool native_readers = self().is_own("is_hashed", is_hashed) && native_hash_reader(hash_int);
    py::object unhashable = self().attr("UNHASHABLE");

    std::vector<py::object> file_ids;
    std::vector<std::uint64_t> hashes;
    py::list values;  // what a caller's readers gave, made 64-bit by numpy below
    std::size_t entries_read = 0;
    for (py::handle entry : entries) {
        // A million entries take a good part of a second to read.
        if (++entries_read % kEntriesPerSignalCheck == 0) check_signals();
        auto [file_id, value] = unpack_pair(entry);
        if (native_readers) {
            std::uint64_t parsed = 0;
            if (!truthy(value) || !truthy(op_ne(value, unhashable))) continue;
            if (!parse_hash_text(value, parsed)) continue;
            hashes.push_back(parsed);
        } else {
            if (!truthy(is_hashed(value))) continue;
            try {
                values.append(hash_int(value));
            } catch (py::error_already_set &error) {
                if (error.matches(PyExc_ValueError)) continue;
                throw;
            }
        }
        file_ids.push_back(to_int(file_id));
    }

    const std::size_t count = file_ids.size();
    py::list groups_out;
    if (count < 2) return groups_out;
    core::check_compared_count(count);  // before the forest of `count` nodes is made
    if (!native_readers) {
        py::object np = self().attr("np");
        auto array = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(
            np.attr("array")(values, py::arg("dtype") = np.attr("uint64")));
        if (!array) throw py::error_already_set();
        hashes.assign(array.data(), array.data() + count);
    }

    const Py_ssize_t block = py::cast<Py_ssize_t>(self().attr("_HAMMING_BLOCK"));
    if (block == 0) throw py::value_error("range() arg 3 must not be zero");
    ByteCounts byte_counts = read_byte_counts();
    const double limit = threshold_limit(threshold);

    std::int64_t bound = -1;  // the limit as a whole number of bits, for the true bit count
    if (limit >= 64) bound = 64;
    else if (limit >= 0) bound = static_cast<std::int64_t>(std::floor(limit));

    // The pairs are found block by block as before, progress reported after
    // each; a chunk index built up front (when the hashes let it save work)
    // finds the same pairs as the all-pairs scan. A Ctrl-C stops the work
    // within a block, or at the latest between two blocks.
    core::DisjointSet forest(count);
    std::vector<core::IndexPair> pairs;
    std::unique_ptr<core::NearPairSearch> search;
    if (block > 0 && byte_counts.exact) {
        search = without_gil([&](const core::StopToken &stop) {
            return std::make_unique<core::NearPairSearch>(hashes.data(), count, bound, stop);
        });
    }
    for (std::size_t start = 0; block > 0 && start < count; start += static_cast<std::size_t>(block)) {
        const std::size_t end = std::min(count, start + static_cast<std::size_t>(block));
        without_gil([&](const core::StopToken &stop) {
            pairs.clear();
            if (search) {
                search->near_pairs(start, end, pairs, stop);
            } else {
                core::near_pairs_by_table(hashes.data(), count, start, end, byte_counts.counts.data(), limit, pairs,
                                          stop);
            }
            for (const auto &pair : pairs) forest.unite(pair.first, pair.second);
        });
        check_signals();
        report_pair(progress, static_cast<Py_ssize_t>(end), static_cast<Py_ssize_t>(count));
    }

    std::vector<std::vector<std::size_t>> components;
    {
        py::gil_scoped_release unlocked;
        components = forest.shared_components();
    }
    auto less = [](const py::object &a, const py::object &b) { return truthy(op_lt(a, b)); };
    std::vector<std::vector<py::object>> groups;
    groups.reserve(components.size());
    for (const auto &indices : components) {
        std::vector<py::object> group;
        group.reserve(indices.size());
        for (std::size_t index : indices) group.push_back(file_ids[index]);
        std::stable_sort(group.begin(), group.end(), less);
        groups.push_back(std::move(group));
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [&](const auto &a, const auto &b) { return less(a.front(), b.front()); });
    for (const auto &group : groups) {
        py::list group_ids;
        for (const auto &id : group) group_ids.append(id);
        groups_out.append(group_ids);
    }
    return groups_out;
}

// Whether every member id is a plain int: then `other != file_id` is false
// exactly for the members that share an entry of `values`, whose hashes are
// alike and add nothing to a score.
bool plain_int_members(py::handle member_ids) {
    if (!PyList_CheckExact(member_ids.ptr()) && !PyTuple_CheckExact(member_ids.ptr())) return false;
    py::sequence sequence = py::reinterpret_borrow<py::sequence>(member_ids);
    for (py::handle file_id : sequence) {
        if (!PyLong_CheckExact(file_id.ptr())) return false;
    }
    return true;
}

// Members between two looks for a pending Ctrl-C while scores are summed
// pair by pair.
constexpr std::size_t kMembersPerSignalCheck = 64;

py::dict representative_scores(py::object member_ids, py::object hashes_by_id) {
    py::object hash_int = self().attr("_hash_int");
    const bool native_reader = native_hash_reader(hash_int);

    // Parsed once per member; a missing or unreadable hash is none.
    py::dict values;
    for (py::handle file_id : member_ids) {
        py::object value = py::none();
        try {
            py::object text = hashes_by_id[file_id];
            if (native_reader) {
                std::uint64_t parsed = 0;
                if (parse_hash_text(text, parsed)) value = py::int_(parsed);
            } else {
                value = hash_int(text);
            }
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_KeyError) && !error.matches(PyExc_ValueError)) throw;
            value = py::none();
        }
        values[file_id] = value;
    }

    py::dict scores;
    if (native_reader && plain_int_members(member_ids)) {
        // A score is the sum over the hash bits of the members that differ
        // from the member on that bit, so counting the set bits of every
        // valid member once gives each score in 64 steps, where a large
        // group would take seconds pair by pair.
        py::sequence members = py::reinterpret_borrow<py::sequence>(member_ids);
        std::vector<std::uint64_t> bits;
        std::vector<bool> valid;
        bits.reserve(members.size());
        valid.reserve(members.size());
        std::array<long long, 64> ones{};
        long long valid_count = 0;
        for (py::handle file_id : members) {
            py::object own = values[file_id];
            valid.push_back(!own.is_none());
            bits.push_back(own.is_none() ? 0 : PyLong_AsUnsignedLongLongMask(own.ptr()));
            if (own.is_none()) continue;
            ++valid_count;
            for (int bit = 0; bit < 64; ++bit) ones[bit] += (bits.back() >> bit) & 1u;
        }
        std::size_t position = 0;
        for (py::handle file_id : members) {
            long long total = 0;
            if (valid[position]) {
                for (int bit = 0; bit < 64; ++bit) {
                    total += (bits[position] >> bit) & 1u ? valid_count - ones[bit] : ones[bit];
                }
            }
            scores[to_int(file_id)] = total;
            ++position;
        }
        return scores;
    }

    std::size_t scored = 0;
    for (py::handle file_id : member_ids) {
        if (++scored % kMembersPerSignalCheck == 0) check_signals();
        py::object own = values[file_id];
        if (own.is_none()) {
            scores[to_int(file_id)] = 0;
            continue;
        }
        const std::uint64_t own_bits = native_reader ? PyLong_AsUnsignedLongLongMask(own.ptr()) : 0;
        long long total = 0;
        bool native = true;
        py::object big_total = py::int_(0);
        for (py::handle other : member_ids) {
            if (!truthy(op_ne(other, file_id))) continue;
            py::object theirs = values[other];
            if (theirs.is_none()) continue;
            if (native_reader) {
                total += core::popcount64(own_bits ^ PyLong_AsUnsignedLongLongMask(theirs.ptr()));
            } else {
                native = false;
                big_total = big_total + (own ^ theirs).attr("bit_count")();
            }
        }
        scores[to_int(file_id)] = native ? py::int_(total) : big_total;
    }
    return scores;
}

py::object elect_primary(py::object member_ids, py::object hashes_by_id) {
    py::dict scores = self().attr("representative_scores")(member_ids, hashes_by_id);
    py::list ordered = py::module_::import("builtins").attr("sorted")(member_ids);
    py::object best_id = py::none();
    py::object best_score = py::none();
    for (py::handle file_id : ordered) {
        py::object score = to_int(scores[file_id]);
        if (best_score.is_none() || truthy(op_lt(score, best_score))) {
            best_id = py::reinterpret_borrow<py::object>(file_id);
            best_score = score;
        }
    }
    return to_int(best_id);
}

} // namespace

void def_grouping(py::module_ &m) {
    def_own(m, "group_files", &group_files, py::arg("entries"), py::kw_only(),
            py::arg("threshold") = m.attr("DUP_HAMMING_THRESHOLD"), py::arg("progress") = py::none(),
            "Single-linkage groups of (file id, hash text) entries within a bit-distance threshold.");
    def_own(m, "representative_scores", &representative_scores, py::arg("member_ids"),
            py::arg("hashes_by_id"), "Per member, the sum of its hash distances to the other members.");
    def_own(m, "elect_primary", &elect_primary, py::arg("member_ids"), py::arg("hashes_by_id"),
            "The member with the lowest score, ties to the smallest file id.");
}

} // namespace vantor::duplicates
