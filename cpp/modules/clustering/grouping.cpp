// Clustering of unassigned faces and release for regrouping.
#include "clustering/module.hpp"

namespace vantor::clustering {
namespace {

// Turns loose faces into unnamed clusters and, in the other direction, frees faces from clusters
// so they can be grouped again. Clustering picks eligible faces, fetches their vectors, and
// matches the resulting labels back to the faces by position. Releasing clears the assignments
// first and then deletes those unnamed clusters that no longer hold a face. Clustering commits
// once faces have been assigned, whereas releasing only flushes, so its caller can still roll
// back.
py::object or_default(py::object value, py::handle source, const char *name) {
    return value.is_none() ? source.attr(name) : value;
}

// `record.field += 1`, with the interpreter's addition.
void increment(py::handle record, const char *field) {
    py::object value = record.attr(field);
    PyObject *sum = PyNumber_Add(value.ptr(), py::int_(1).ptr());
    // A null result means Python has already set an exception, which is passed on; otherwise the
    // new reference is taken over without another increment.
    if (sum == nullptr) throw py::error_already_set();
    record.attr(field) = py::reinterpret_steal<py::object>(sum);
}

py::object new_unnamed_cluster(py::handle session) {
    py::object cluster = self().attr("Cluster")(py::arg("person_name") = py::none());
    session.attr("add")(cluster);
    // The flush inserts the row, so the id generated by the database can be read before the
    // commit.
    session.attr("flush")();
    return cluster;
}

py::object cluster_unassigned(py::object session, py::object faiss_store, py::object min_cluster_size,
                              py::object min_samples, py::object cluster_selection_method,
                              py::object cluster_selection_epsilon, py::object max_cluster_size,
                              py::object min_det_score) {
    py::object HDBSCAN = py::module_::import("sklearn.cluster").attr("HDBSCAN");
    py::module_ config = py::module_::import("vantor.config");
    py::module_ cluster_tuning = py::module_::import("vantor.ml_engine.cluster_tuning");

    // An argument left as None takes the module's value at the time of the call, so a changed
    // setting applies to the next run.
    min_cluster_size = or_default(min_cluster_size, cluster_tuning, "MIN_CLUSTER_SIZE");
    min_samples = or_default(min_samples, cluster_tuning, "MIN_SAMPLES");
    cluster_selection_method = or_default(cluster_selection_method, cluster_tuning, "SELECTION_METHOD");
    cluster_selection_epsilon = or_default(cluster_selection_epsilon, cluster_tuning, "SELECTION_EPSILON");
    max_cluster_size = or_default(max_cluster_size, cluster_tuning, "MAX_CLUSTER_SIZE");
    if (min_det_score.is_none()) min_det_score = config.attr("detection_floor")();

    py::object Face = self().attr("Face");
    py::object det_score = Face.attr("det_score");
    py::list where;
    where.append(Face.attr("cluster_id").attr("is_")(py::none()));
    where.append(Face.attr("vector_index_id").attr("is_not")(py::none()));
    where.append(Face.attr("exclusion").attr("is_")(py::none()));
    // A floor of 0 adds no condition. With a floor of 0.5, scores of 0.7 and null pass while 0.3
    // is left out: a face without a score is not held back.
    if (truthy(min_det_score)) {
        PyObject *floor = PyNumber_Float(min_det_score.ptr());
        if (floor == nullptr) throw py::error_already_set();
        py::object or_ = py::module_::import("sqlalchemy").attr("or_");
        where.append(or_(det_score.attr("is_")(py::none()),
                         op_ge(det_score, py::reinterpret_steal<py::object>(floor))));
    }
    py::object stmt = self().attr("select")(Face).attr("where")(*where);
    py::list selected(session.attr("scalars")(stmt));

    // A face may refer to a vector the store does not hold. Such faces are dropped here, stay
    // unassigned, and are not counted in the result, not even as noise.
    py::list held_ids;
    for (py::handle face : selected) held_ids.append(face.attr("vector_index_id"));
    py::object present = faiss_store.attr("present_ids")(py::iter(held_ids));
    py::list faces;
    for (py::handle face : selected) {
        if (contains(present, to_int(face.attr("vector_index_id")))) faces.append(face);
    }

    py::object ClusterResult = self().attr("ClusterResult");
    // Nothing has been changed yet, so this path returns without a commit.
    if (faces.empty()) return ClusterResult();

    py::int_ count(faces.size());
    // With too few faces for one group of the minimum size, clustering is skipped and all of them
    // share one new cluster. For a minimum of 5, 3 faces give 1 created, 3 clustered, 0 noise;
    // exactly 5 faces go on to HDBSCAN.
    if (truthy(op_lt(count, min_cluster_size))) {
        py::object cluster = new_unnamed_cluster(session);
        py::object cluster_id = cluster.attr("id");
        for (py::handle face : faces) face.attr("cluster_id") = cluster_id;
        session.attr("commit")();
        return ClusterResult(py::arg("clusters_created") = 1, py::arg("faces_clustered") = count,
                             py::arg("noise") = 0);
    }

    // Built in the order of `faces`, because the labels are later paired with faces by position
    // alone.
    py::list vector_ids;
    for (py::handle face : faces) vector_ids.append(face.attr("vector_index_id"));
    py::object vectors = faiss_store.attr("reconstruct")(vector_ids);
    py::object clusterer = HDBSCAN(
        py::arg("min_cluster_size") = min_cluster_size, py::arg("min_samples") = min_samples,
        py::arg("cluster_selection_method") = cluster_selection_method,
        py::arg("cluster_selection_epsilon") = cluster_selection_epsilon,
        py::arg("max_cluster_size") = max_cluster_size, py::arg("metric") = "euclidean", py::arg("copy") = true);
    py::object labels = clusterer.attr("fit_predict")(vectors);

    py::object result = ClusterResult();
    // Maps each label to its cluster, so a row is created only when a label first turns up. Labels
    // 0, -1, 0, 1 give 2 clusters, 3 clustered faces and 1 noise.
    py::dict created;
    // -1 is noise; scikit-learn also gives -2 and -3 to rows with infinite or
    // missing values, which are no person either and must not share a cluster.
    py::object first_group_label = py::int_(0);
    py::iterator label_iter = py::iter(labels);
    for (py::handle face : faces) {
        if (label_iter == py::iterator::sentinel()) break;
        // Converted to an integer before the iterator moves on and lets go of the current item;
        // the result also serves as the dictionary key.
        py::object label = to_int(*label_iter);
        ++label_iter;
        // Noise faces keep their null cluster_id, so a later run can select them again.
        if (truthy(op_lt(label, first_group_label))) {
            increment(result, "noise");
            continue;
        }
        py::object cluster;
        if (created.contains(label)) {
            cluster = created[label];
        } else {
            cluster = new_unnamed_cluster(session);
            created[label] = cluster;
            increment(result, "clusters_created");
        }
        face.attr("cluster_id") = cluster.attr("id");
        increment(result, "faces_clustered");
    }
    session.attr("commit")();
    return result;
}

// Faces with an exclusion and faces in restricted clusters stay where they are. Confirmed faces of
// named clusters stay too, but in unnamed clusters the confirmed flag does not protect a face.
py::object release_for_regrouping(py::object session, py::object include_named_guesses) {
    py::object Face = self().attr("Face");
    py::object Cluster = self().attr("Cluster");
    py::object select = self().attr("select");
    py::object none = py::none();
    py::object on_cluster = op_eq(Face.attr("cluster_id"), Cluster.attr("id"));

    py::list named_release;
    if (truthy(include_named_guesses)) {
        // The "is not true" tests also accept null, so a face whose flag was never set counts as
        // unconfirmed.
        py::object stmt = select(Face).attr("join")(Cluster, on_cluster).attr("where")(
            Cluster.attr("person_name").attr("is_not")(none), Face.attr("confirmed").attr("is_not")(true),
            Cluster.attr("restricted").attr("is_not")(true), Face.attr("exclusion").attr("is_")(none));
        named_release = py::list(session.attr("scalars")(stmt));
    }
    py::object stmt = select(Face).attr("join")(Cluster, on_cluster).attr("where")(
        Cluster.attr("person_name").attr("is_")(none), Cluster.attr("restricted").attr("is_not")(true),
        Face.attr("exclusion").attr("is_")(none));
    py::list unnamed_release(session.attr("scalars")(stmt));

    // Collected before the loop below clears cluster_id, after which the former cluster could no
    // longer be read from the face. Only unnamed clusters enter the set, so a named one is kept
    // even if it loses its last face.
    py::set emptied_candidates;
    for (py::handle face : unnamed_release) {
        py::object cluster_id = face.attr("cluster_id");
        if (!cluster_id.is_none()) emptied_candidates.add(to_int(cluster_id));
    }
    for (const py::list &faces : {unnamed_release, named_release}) {
        for (py::handle face : faces) {
            face.attr("cluster_id") = none;
            face.attr("confirmed") = false;
        }
    }
    // The counts below run in the database and must see the cleared assignments.
    session.attr("flush")();

    Py_ssize_t removed = 0;
    py::object func = self().attr("func");
    for (py::handle cluster_id : emptied_candidates) {
        py::object cluster = session.attr("get")(Cluster, cluster_id);
        if (cluster.is_none() || !cluster.attr("person_name").is_none()) continue;
        py::object count_stmt = select(func.attr("count")(Face.attr("id")))
                                    .attr("where")(op_eq(Face.attr("cluster_id"), cluster_id));
        // Counts what is left, since excluded faces were not released: an unnamed cluster of 4
        // faces with 1 excluded gives up 3 and is kept.
        if (!truthy(session.attr("scalar")(count_stmt))) {
            session.attr("delete")(cluster);
            ++removed;
        }
    }
    // The two lists cannot overlap, as one requires a null name and the other a name that is not
    // null. With 7 unnamed and 2 named faces, 9 are released, 2 of them from named clusters.
    const Py_ssize_t released = static_cast<Py_ssize_t>(unnamed_release.size() + named_release.size());
    return self().attr("ReleaseResult")(py::arg("faces_released") = released, py::arg("clusters_removed") = removed,
                                        py::arg("from_named") = static_cast<Py_ssize_t>(named_release.size()));
}

} // namespace

// The None defaults are what lets cluster_unassigned tell an omitted setting from a given one, so
// 0 is passed on as a real value.
void def_cluster_unassigned(py::module_ &m) {
    py::object none = py::none();
    m.def("cluster_unassigned", &cluster_unassigned, py::arg("session"), py::arg("faiss_store"), py::kw_only(),
          py::arg("min_cluster_size") = none, py::arg("min_samples") = none,
          py::arg("cluster_selection_method") = none, py::arg("cluster_selection_epsilon") = none,
          py::arg("max_cluster_size") = none, py::arg("min_det_score") = none,
          "Density-clusters the active faces without a cluster into new unnamed clusters; commits.");
}

void def_release_for_regrouping(py::module_ &m) {
    m.def("release_for_regrouping", &release_for_regrouping, py::arg("session"), py::kw_only(),
          py::arg("include_named_guesses") = false,
          "Releases the faces of open clusters (and, on request, unconfirmed faces of named ones) "
          "and deletes the unnamed clusters left empty; does not commit.");
}

} // namespace vantor::clustering
