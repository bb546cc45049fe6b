// The duplicates module: near-duplicate detection and duplicate-group propagation.
#pragma once

#include "common/pyhost.hpp"

namespace vantor::duplicates {

// The module object, for names looked up at call time.
inline ModuleHandle &self() {
    static ModuleHandle handle;
    return handle;
}

// Each defines its functions on the module, in the module's creation order.
void def_dct_matrix(py::module_ &m);
void def_hash_functions(py::module_ &m);   // phash_hex .. is_hashed
void def_similarity_label(py::module_ &m);
void def_grouping(py::module_ &m);         // group_files, representative_scores, elect_primary
void def_backfills(py::module_ &m);        // backfill_phashes .. _measure_face_sharpness

// Native forms of the module's own hash readers, for fast paths taken while
// the module names are still bound to them.
bool parse_hash_text(py::handle value, std::uint64_t &out);
[[noreturn]] void raise_bad_hash(py::handle value);

// `a, b = entry`: exactly two values, with the interpreter's errors.
std::pair<py::object, py::object> unpack_pair(py::handle entry);

} // namespace vantor::duplicates
