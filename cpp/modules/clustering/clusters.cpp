// Listing, pruning, lookup and naming of clusters.
#include "clustering/module.hpp"

namespace vantor::clustering {
namespace {

// Runs the session queries and edits behind the cluster list, the removal of empty clusters, the
// name lookup and naming. Models and SQL helpers are fetched through self() on each call, so no
// state is kept here between calls. Naming leans on the lookup to decide between a plain rename
// and a merge into the cluster that already bears the name. It commits its own work, while pruning
// only marks deletions in the session and leaves the commit to the caller.
py::object face_count(py::handle func, py::handle Face) { return func.attr("count")(Face.attr("id")); }

py::list list_clusters(py::object session, py::object unnamed_only) {
    py::object Cluster = self().attr("Cluster");
    py::object Face = self().attr("Face");
    py::object func = self().attr("func");
    py::object case_ = self().attr("case");
    // Counts confirmed faces inside the grouped query: a face adds 1 when confirmed is true and 0
    // otherwise, so flags true, false, null sum to 1.
    py::object confirmed_sum =
        func.attr("sum")(case_(py::make_tuple(Face.attr("confirmed").attr("is_")(true), 1), py::arg("else_") = 0));
    py::object stmt =
        self().attr("select")(Cluster.attr("id"), Cluster.attr("person_name"), Cluster.attr("restricted"),
                              face_count(func, Face), confirmed_sum)
            .attr("outerjoin")(Face, op_eq(Face.attr("cluster_id"), Cluster.attr("id")))
            .attr("group_by")(Cluster.attr("id"))
            .attr("having")(op_gt(face_count(func, Face), py::int_(0)))
            .attr("order_by")(face_count(func, Face).attr("desc")());
    // Although added last, this condition goes into WHERE and so filters clusters before they are
    // grouped and counted.
    if (truthy(unnamed_only)) stmt = stmt.attr("where")(Cluster.attr("person_name").attr("is_")(py::none()));

    py::object ClusterInfo = self().attr("ClusterInfo");
    py::list infos;
    for (py::handle row : session.attr("execute")(stmt)) {
        py::tuple values(py::reinterpret_borrow<py::object>(row));
        // The positions below follow the select list: id, name, restricted, face count, confirmed
        // sum. A column added or moved there must be matched here.
        if (values.size() != 5) throw py::value_error("expected 5 columns per cluster row");
        py::object confirmed = values[4];
        infos.append(ClusterInfo(py::arg("cluster_id") = values[0], py::arg("person_name") = values[1],
                                 py::arg("face_count") = values[3],
                                 py::arg("confirmed_count") = truthy(confirmed) ? to_int(confirmed) : py::int_(0),
                                 py::arg("restricted") = truthy(values[2])));
    }
    return infos;
}

py::int_ prune_empty_clusters(py::object session) {
    py::object Cluster = self().attr("Cluster");
    py::object Face = self().attr("Face");
    py::object stmt = self().attr("select")(Cluster.attr("id"))
                          .attr("outerjoin")(Face, op_eq(Face.attr("cluster_id"), Cluster.attr("id")))
                          .attr("group_by")(Cluster.attr("id"))
                          .attr("having")(op_eq(face_count(self().attr("func"), Face), py::int_(0)));
    // The ids are read into a list before the first delete, so the result is not still being read
    // while the session changes.
    py::list empty_ids(session.attr("scalars")(stmt));
    for (py::handle cluster_id : empty_ids) {
        py::object cluster = session.attr("get")(Cluster, cluster_id);
        if (!cluster.is_none()) session.attr("delete")(cluster);
    }
    // Counts the ids the query found, including one whose cluster get() no longer returned.
    return py::int_(empty_ids.size());
}

// Only the argument is stripped; stored names are compared as they are, in lower case. A null name
// matches nothing in SQL, so unnamed clusters are not found. A blank or missing name returns None
// without a query.
py::object find_cluster_by_name(py::object session, py::object person_name, py::object exclude_id) {
    py::object cleaned = truthy(person_name) ? person_name : py::str("");
    cleaned = cleaned.attr("strip")();
    if (!truthy(cleaned)) return py::none();
    py::object Cluster = self().attr("Cluster");
    py::object stmt = self().attr("select")(Cluster).attr("where")(
        op_eq(self().attr("func").attr("lower")(Cluster.attr("person_name")), cleaned.attr("lower")()));
    if (!exclude_id.is_none()) stmt = stmt.attr("where")(op_ne(Cluster.attr("id"), exclude_id));
    return session.attr("scalars")(stmt).attr("first")();
}

// The opening quote is added here, so `tail` has to begin with the closing one.
[[noreturn]] void refuse(py::handle name, const char *tail) {
    throw py::value_error("'" + std::string(py::str(name)) + tail);
}

void set_confirmed(const py::list &faces, bool value) {
    for (py::handle face : faces) face.attr("confirmed") = value;
}

// Both refusals come before the first change, so a refused call leaves nothing to roll back. An
// empty or blank name un-names the cluster; None fails at strip().
py::object name_cluster(py::object session, py::object cluster_id, py::object person_name,
                        py::object confirm_unchanged) {
    py::object Cluster = self().attr("Cluster");
    py::object cluster = session.attr("get")(Cluster, cluster_id);
    if (cluster.is_none()) throw py::value_error("No such cluster: " + std::string(py::str(cluster_id)));
    if (truthy(cluster.attr("restricted"))) {
        refuse(cluster.attr("person_name"), "' is restricted \u2014 un-restrict them to rename.");
    }
    // Read before any branch overwrites the name, since the choice to confirm faces depends on the
    // earlier state.
    const bool was_unnamed = cluster.attr("person_name").is_none();
    py::object cleaned = person_name.attr("strip")();
    py::object Face = self().attr("Face");
    py::list members(session.attr("scalars")(
        self().attr("select")(Face).attr("where")(op_eq(Face.attr("cluster_id"), cluster_id))));

    // Without a name there is nothing to be confirmed as, so the members lose their flag as well.
    if (!truthy(cleaned)) {
        cluster.attr("person_name") = py::none();
        set_confirmed(members, false);
        session.attr("commit")();
        return py::none();
    }

    // Leaving out the cluster itself lets "Anna" become "anna" as a rename rather than a merge
    // with itself.
    py::object existing = self().attr("find_cluster_by_name")(session, cleaned, py::arg("exclude_id") = cluster_id);
    if (!existing.is_none() && truthy(existing.attr("restricted"))) {
        refuse(existing.attr("person_name"), "' is restricted \u2014 no faces may be added to them.");
    }
    if (!existing.is_none()) {
        py::object target = existing.attr("id");
        for (py::handle face : members) {
            face.attr("cluster_id") = target;
            // Faces from a cluster that already had a name keep their flags through the merge.
            if (was_unnamed) face.attr("confirmed") = true;
        }
        // Writes the moved faces to the database before their old cluster is marked for deletion.
        session.attr("flush")();
        session.attr("delete")(cluster);
    } else {
        py::object current = cluster.attr("person_name");
        // With "Anna" stored, " anna " counts as unchanged and confirms the members if
        // confirm_unchanged is set; "Bea" renames but leaves the flags alone.
        const bool unchanged = !was_unnamed && !current.is_none() &&
                               equal(current.attr("lower")(), cleaned.attr("lower")());
        cluster.attr("person_name") = cleaned;
        if (was_unnamed || (truthy(confirm_unchanged) && unchanged)) set_confirmed(members, true);
    }
    session.attr("commit")();
    return py::none();
}

} // namespace

void def_listing(py::module_ &m) {
    m.def("list_clusters", &list_clusters, py::arg("session"), py::kw_only(), py::arg("unnamed_only") = false,
          "Clusters that have faces, with their face and confirmed counts, largest first.");
    m.def("prune_empty_clusters", &prune_empty_clusters, py::arg("session"),
          "Deletes every cluster without any face and returns how many were found; no flush, no commit.");
}

// name_cluster passes exclude_id by keyword, so that argument name must stay the same in both
// places.
void def_naming(py::module_ &m) {
    m.def("find_cluster_by_name", &find_cluster_by_name, py::arg("session"), py::arg("person_name"), py::kw_only(),
          py::arg("exclude_id") = py::none(), "The cluster bearing a name, ignoring case and surrounding blanks.");
    m.def("name_cluster", &name_cluster, py::arg("session"), py::arg("cluster_id"), py::arg("person_name"),
          py::kw_only(), py::arg("confirm_unchanged") = false,
          "Names, renames, un-names or merges a cluster; commits on success.");
}

} // namespace vantor::clustering
