// The clustering module: face clustering, release, listing, naming and ordering.
#pragma once

#include "common/pyhost.hpp"

namespace vantor::clustering {

// Each defines its functions on the module, in the module's creation order.
void def_cluster_unassigned(py::module_ &m);
void def_release_for_regrouping(py::module_ &m);
void def_order_indices_by_similarity(py::module_ &m);
void def_listing(py::module_ &m); // list_clusters, prune_empty_clusters
void def_naming(py::module_ &m);  // find_cluster_by_name, name_cluster

} // namespace vantor::clustering
