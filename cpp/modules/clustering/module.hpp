// The clustering module: face clustering, release, listing, naming and ordering.
#pragma once

#include "common/pyhost.hpp"

namespace vantor::clustering {

// The module object, for names looked up at call time.
inline ModuleHandle &self() {
    static ModuleHandle handle;
    return handle;
}

// A host module named relative to this one, as `from ..db import ...` would
// resolve it: `relative` starts with one dot per level ("..config").
inline py::module_ import_relative(const char *relative) {
    std::string name = py::str(self().attr("__name__"));
    std::string package = name.substr(0, name.rfind('.'));
    return py::module_::import("importlib").attr("import_module")(relative, package);
}

// Each defines its functions on the module, in the module's creation order.
void def_cluster_unassigned(py::module_ &m);
void def_release_for_regrouping(py::module_ &m);
void def_order_indices_by_similarity(py::module_ &m);
void def_listing(py::module_ &m); // list_clusters, prune_empty_clusters
void def_naming(py::module_ &m);  // find_cluster_by_name, name_cluster

} // namespace vantor::clustering
