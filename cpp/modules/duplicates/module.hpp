// The duplicates module: near-duplicate detection and duplicate-group propagation.
#pragma once

#include "common/pyhost.hpp"

namespace vantor::duplicates {

// Each defines its functions on the module, in the module's creation order.
void def_dct_matrix(py::module_ &m);
void def_hash_functions(py::module_ &m);   // phash_hex .. is_hashed
void def_similarity_label(py::module_ &m);
void def_grouping(py::module_ &m);         // group_files, representative_scores, elect_primary
void def_backfills(py::module_ &m);        // backfill_phashes .. _measure_face_sharpness
void def_find_duplicates(py::module_ &m);
void def_geometry(py::module_ &m);         // _parse_box .. nested_box_pairs
void def_nested_faces(py::module_ &m);     // propagate_nested_faces
void def_position_pass(py::module_ &m);    // _propagate_faces_by_position
void def_location(py::module_ &m);         // _haversine_km, _propagate_location, _same_position
void def_claim_rules(py::module_ &m);      // _correctable .. _propagation_context
void def_prefetch(py::module_ &m);         // _active_faces_by_file, _prefetch_vectors
void def_group_driver(py::module_ &m);     // propagate_within_duplicate_groups
void def_embedding_pass(py::module_ &m);   // propagate_faces_in_group, _propagate_faces

// Native forms of the module's own hash readers, for fast paths taken while
// the module names are still bound to them.
// True while `reader` is the module's own `_hash_int` and the hash texts it
// reads (`_PHASH_HEX_LEN` digits) fit 64 bits.
bool native_hash_reader(py::handle reader);
bool parse_hash_text(py::handle value, std::uint64_t &out);
[[noreturn]] void raise_bad_hash(py::handle value);

// Whether `convert` is Pillow's own, bound to `picture`, and would be handed
// a picture already in `mode`: it then returns a full-size copy of it.
bool converts_to_a_copy(py::handle convert, py::handle picture, const char *mode);
// Whether `function` is the Python function `qualname` of module `module`.
bool is_function(py::handle function, const char *module, const char *qualname);

// `a, b = entry`: exactly two values, with the interpreter's errors.
std::pair<py::object, py::object> unpack_pair(py::handle entry);

} // namespace vantor::duplicates
