/*
 * Builds the clustering extension module while Python imports it. The body first binds the outside
 * names on the module, then creates the record classes and lets the def_ functions add the
 * operations, so a failing import ends the load before anything is defined. Imports and records
 * alike become plain module attributes, which is where functions that read names through the
 * module at call time find them.
 */
#include "clustering/module.hpp"

namespace vantor::clustering {
namespace {

void import_at_load(py::module_ &m) {
    import_names(m, "dataclasses", {"dataclass"});
    import_names(m, "sqlalchemy", {"case", "func", "select"});
    import_names(m, "sqlalchemy.orm", {"Session"});
    import_names(m, "vantor.db", {"Cluster", "Face"});
    import_names(m, "vantor.ml_engine.faiss_store", {"FaissStore"});
}

py::object counter_record(py::module_ &m, const char *name, std::initializer_list<const char *> fields) {
    return make_counter_record(m, name, fields, py::str("int"));
}

// A named cluster with at least one face, every one of them confirmed.
py::object all_confirmed(py::object info) {
    if (info.attr("person_name").is_none()) return py::bool_(false);
    py::object face_count = info.attr("face_count");
    py::object has_faces = op_gt(face_count, py::int_(0));
    // The comparison's own result is returned, as Python's `and` would do: 0 faces gives the False
    // of `0 > 0`, while 3 faces with 3 confirmed go on to `3 >= 3`.
    if (!truthy(has_faces)) return has_faces;
    return op_ge(info.attr("confirmed_count"), face_count);
}

py::object cluster_info_record(py::module_ &m) {
    py::dict namespace_;
    py::object getter = py::cpp_function(&all_confirmed, py::arg("self"));
    namespace_["all_confirmed"] = py::module_::import("builtins").attr("property")(
        getter, py::none(), py::none(), "A named cluster whose every face is confirmed (at least one face).");
    // An empty py::object() means no default. Such fields must stay ahead of those with one, or
    // dataclasses refuses to build the class.
    return make_record(m, "ClusterInfo",
                       {{"cluster_id", py::str("int"), py::object()},
                        {"person_name", py::str("str | None"), py::object()},
                        {"face_count", py::str("int"), py::object()},
                        {"confirmed_count", py::str("int"), py::int_(0)},
                        {"restricted", py::str("bool"), py::bool_(false)}},
                       false, namespace_);
}

} // namespace
} // namespace vantor::clustering

VANTOR_MODULE(clustering, m) {
    using namespace vantor::clustering;
    import_at_load(m);
    m.attr("ClusterResult") = counter_record(m, "ClusterResult", {"clusters_created", "faces_clustered", "noise"});
    m.attr("ClusterInfo") = cluster_info_record(m);
    def_cluster_unassigned(m);
    m.attr("ReleaseResult") = counter_record(m, "ReleaseResult", {"faces_released", "clusters_removed", "from_named"});
    def_release_for_regrouping(m);
    def_order_indices_by_similarity(m);
    def_listing(m);
    def_naming(m);
}
