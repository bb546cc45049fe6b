/*
 * Builds the Python module when it is imported, binding imported names first, then constants, then
 * functions and record types. The order matters: `_DCT` is made by calling the `_dct_matrix` just
 * defined, and several functions take their default arguments from constants that must already be
 * bound. Much of the native code looks its helpers, models and limits up on this module at call
 * time, so a name rebound from Python takes effect there.
 */
#include "duplicates/module.hpp"

namespace vantor::duplicates {
namespace {

// These become attributes of the module because the native functions fetch them from it, for
// example `File` and `select` for queries and `np` for matrix work.
void import_at_load(py::module_ &m) {
    import_names(m, "dataclasses", {"dataclass"});
    import_names(m, "pathlib", {"Path"});
    import_names(m, "typing", {"Callable", "Iterable", "Sequence"});
    m.attr("np") = py::module_::import("numpy");
    import_names(m, "sqlalchemy", {"or_", "select", "update"});
    import_submodules(m, "vantor", {"config", "photoslib"});
    import_names(m, "vantor.db", {"Cluster", "Face", "File", "FileStatus", "LocationInheritance"});
    import_names(m, "vantor.projects", {"Project"});
}

void bind_constants(py::module_ &m) {
    m.attr("PHASH_INPUT_SIZE") = 32;
    m.attr("PHASH_GRID") = 8;
    m.attr("DUP_HAMMING_THRESHOLD") = 8;
    m.attr("DUP_EXACT_HAMMING") = 0;
    m.attr("DUP_FACE_SIMILARITY") = 0.8;
    m.attr("DUP_FACE_IOU") = 0.5;
    m.attr("DUP_FACE_SIZE_RATIO") = 2.0;
    m.attr("NESTED_FACE_CONTAINMENT") = 0.8;
    m.attr("DUP_FACE_VETO_SIMILARITY") = 0.45;
    m.attr("DUP_FACE_CONFIRM_SIMILARITY") = 0.7;
    m.attr("DUP_LOCATION_MATCH_KM") = 0.1;
    m.attr("UNHASHABLE") = "";
    m.attr("_HAMMING_BLOCK") = 128;
    // Belongs with `PHASH_GRID`: an 8 by 8 grid has 64 cells, and 16 hex digits hold 64 bits.
    // Above 16 the native hash reader steps aside for Python ints.
    m.attr("_PHASH_HEX_LEN") = 16;
}

py::object counter_record(py::module_ &m, const char *name, std::initializer_list<const char *> fields) {
    return make_counter_record(m, name, fields,
                               py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type)));
}

py::array_t<std::uint8_t> popcount_table() {
    py::array_t<std::uint8_t> table(256);
    auto view = table.mutable_unchecked<1>();
    // Entry i is the number of set bits in the byte i: entry 7 is 3 and entry 255 is 8.
    for (int i = 0; i < 256; ++i) view(i) = static_cast<std::uint8_t>(__builtin_popcount(static_cast<unsigned>(i)));
    return table;
}

} // namespace
} // namespace vantor::duplicates

VANTOR_MODULE(duplicates, m) {
    using namespace vantor::duplicates;

    import_at_load(m);
    bind_constants(m);

    def_dct_matrix(m);
    m.attr("_DCT") = m.attr("_dct_matrix")(m.attr("PHASH_INPUT_SIZE"));
    def_hash_functions(m);
    m.attr("SIMILARITY_DUPLICATE") = "duplicate";
    m.attr("SIMILARITY_SIMILAR") = "similar";
    def_similarity_label(m);
    m.attr("_POPCOUNT") = popcount_table();
    def_grouping(m);
    def_backfills(m);

    m.attr("DuplicateResult") =
        counter_record(m, "DuplicateResult",
                       {"groups", "members", "faces_assigned", "faces_positioned", "faces_corrected", "faces_confirmed",
                        "faces_nested", "clusters_emptied", "hashed", "measured", "sized", "locations_filled",
                        "locations_overwritten", "locations_conflicted"});
    def_find_duplicates(m);
    def_geometry(m);
    m.attr("NestedResult") = counter_record(m, "NestedResult", {"filled", "corrected", "confirmed"});
    def_nested_faces(m);
    def_position_pass(m);
    def_location(m);
    def_claim_rules(m);
    m.attr("_PREFETCH_CHUNK") = 500;
    def_prefetch(m);
    m.attr("GroupPropagation") =
        counter_record(m, "GroupPropagation", {"labelled", "corrected", "confirmed", "clusters_emptied"});
    def_group_driver(m);
    def_embedding_pass(m);
}
