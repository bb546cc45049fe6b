// The duplicate run and the group propagation driver.
#include "duplicates/propagation.hpp"

namespace vantor::duplicates {
namespace {

// `from .ml_engine.clustering import prune_empty_clusters`, at the moment it is due.
py::object import_pruning() { return from_import("vantor.ml_engine.clustering", "prune_empty_clusters"); }

// An index that is present but empty counts like no index: with length 0 the comparison `0 > 0` is
// false, and the callers then leave out the embedding pass.
bool has_vectors(py::handle faiss_store) {
    if (faiss_store.is_none()) return false;
    return truthy(op_gt(py::int_(length_of(faiss_store)), py::int_(0)));
}

// Open here means without a person name and not restricted. The `is_not(true)` test also keeps
// rows whose `restricted` is null, which a plain `!=` in SQL would drop.
py::set open_cluster_ids(py::handle session) {
    py::object cluster = self().attr("Cluster");
    py::set open;
    for (py::handle id : session.attr("scalars")(self().attr("select")(cluster.attr("id")).attr("where")(
             cluster.attr("person_name").attr("is_")(py::none()), cluster.attr("restricted").attr("is_not")(true))))
        open.add(to_int(id));
    return open;
}

// Expects rows of exactly id, width and height, and raises on any other shape. Entries are added
// to what `dimensions` already holds, so it can be called once per chunk. A null width or height
// stays None in the tuple.
void read_dimensions(py::handle rows, py::dict &dimensions) {
    for (py::handle row : rows) {
        auto values = unpack_exactly<3>(row);
        dimensions[to_int(values[0])] = py::make_tuple(values[1], values[2]);
    }
}

// Everything of one run or call that the passes share, read once for all groups.
struct PassInputs {
    // Both come from `_propagation_context` and hold no Python object until then; `read_faces`
    // hands `stored` on, so the context has to be read first.
    py::object stored, named;
    // Filled only when the position pass is on, as are the dimensions; otherwise both stay empty.
    py::set open;
    py::dict dimensions;
    // Set by `read_faces`, which has to run before the first `run_passes`.
    py::object faces_by_file, vectors;
};

py::list every_member(const py::list &groups) {
    py::list ids;
    for (py::handle group : groups)
        for (py::handle id : group) ids.append(id);
    return ids;
}

// From the face reads on: the faces by file, all of them, and their vectors.
void read_faces(py::handle session, py::handle store, const py::list &groups, PassInputs &inputs) {
    // One read covers the files of all groups, instead of one per group, and the vectors below are
    // likewise fetched in one call.
    inputs.faces_by_file = self().attr("_active_faces_by_file")(session, every_member(groups));
    py::list all_faces;
    for (py::handle faces : inputs.faces_by_file.attr("values")())
        for (py::handle face : faces) all_faces.append(face);
    inputs.vectors = self().attr("_prefetch_vectors")(store, all_faces, inputs.stored);
}

// Picks the faces of one group out of the shared read, in the order of the group's ids. For a
// group [7, 9] where only 9 has an entry, the result is just the faces of 9.
py::list group_faces(const PassInputs &inputs, py::handle group) {
    py::list faces;
    py::object get = inputs.faces_by_file.attr("get");
    for (py::handle id : group) {
        py::object held = get(id);
        // A file without an entry gives None, which cannot be iterated.
        if (held.is_none()) continue;
        for (py::handle face : held) faces.append(face);
    }
    return faces;
}

// The embedding and position passes of one group, counters added to `result`.
void run_passes(py::handle session, py::handle faiss_store, py::handle store, py::handle group, const PassInputs &inputs,
                bool by_embedding, bool by_position, py::handle threshold, py::handle result, const char *labelled,
                const char *positioned, const char *corrected, const char *confirmed) {
    // Both passes get this same list of face objects, so whatever the embedding pass changes on a
    // record is what the position pass finds there.
    py::list faces = group_faces(inputs, group);
    if (by_embedding) {
        auto counts = unpack_exactly<3>(
            self().attr("_propagate_faces")(session, faiss_store, group, py::arg("stored") = inputs.stored,
                                            py::arg("named_clusters") = inputs.named, py::arg("threshold") = threshold,
                                            py::arg("faces") = faces, py::arg("vectors") = inputs.vectors));
        // The counter names come from the caller and may coincide. The group driver passes
        // "labelled" for both passes, so 3 faces by embedding and 2 by position add up to 5;
        // adding rather than assigning is what makes that work.
        add_to(result, labelled, counts[0]);
        add_to(result, corrected, counts[1]);
        add_to(result, confirmed, counts[2]);
    }
    if (by_position) {
        // This pass gets `store`, which is None when the index is empty, and not `faiss_store` as
        // the caller gave it.
        auto counts = unpack_exactly<2>(self().attr("_propagate_faces_by_position")(
            session, group, py::arg("named_clusters") = inputs.named, py::arg("open_clusters") = inputs.open,
            py::arg("dimensions") = inputs.dimensions, py::arg("faiss_store") = store, py::arg("stored") = inputs.stored,
            py::arg("faces") = faces, py::arg("vectors") = inputs.vectors));
        add_to(result, positioned, counts[0]);
        add_to(result, corrected, counts[1]);
    }
}

py::object find_duplicates(py::object session, py::object project, py::object faiss_store, py::object hamming_threshold,
                           py::object face_threshold, py::object match_faces_by_position, py::object assign_nested,
                           py::object inherit_location, py::object location_conflict, py::object progress) {
    py::object result = self().attr("DuplicateResult")();
    // Hashing comes first because the select below reads `phash`; files hashed in this run can
    // then be grouped in it.
    result.attr("hashed") = self().attr("backfill_phashes")(session, project, py::arg("progress") = progress);

    py::object file = self().attr("File");
    py::object phash = file.attr("phash");
    // `op_ne` builds an SQL condition here, not a bool. Left out are missing files, files without
    // a hash and those marked as unhashable.
    py::object statement = self().attr("select")(file.attr("id"), phash).attr("where")(
        op_ne(file.attr("status"), self().attr("FileStatus").attr("MISSING")), phash.attr("is_not")(py::none()),
        op_ne(phash, self().attr("UNHASHABLE")));
    py::list entries;
    // The same hashes again, keyed by id, for `elect_primary`.
    py::dict hashes_by_id;
    py::list rows = session.attr("execute")(statement).attr("all")();
    // Each row is let go as soon as it is read, while it is still in cache,
    // rather than all of them at once at the end.
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(rows.ptr()); i < n; ++i) {
        // Takes over the list's own reference instead of adding one, so the row is freed at the
        // end of this round. The slot must be refilled at once, or the list would release the row
        // a second time.
        py::object row = py::reinterpret_steal<py::object>(PyList_GET_ITEM(rows.ptr(), i));
        // The macro does not release the old item, which fits because `row` owns it now. The
        // released None supplies the reference the list needs, keeping the list valid even if
        // unpacking throws.
        PyList_SET_ITEM(rows.ptr(), i, py::none().release().ptr());
        auto values = unpack_exactly<2>(row);
        py::object id = to_int(values[0]);
        entries.append(py::make_tuple(id, values[1]));
        hashes_by_id[id] = values[1];
    }
    py::list groups = self().attr("group_files")(entries, py::arg("threshold") = hamming_threshold,
                                                 py::arg("progress") = progress);

    py::object update = self().attr("update");
    // Without a `where` this clears every file, so one that no longer belongs to a group does not
    // keep its old id. It has to come before the loop that writes the new ones.
    session.attr("execute")(update(file).attr("values")(py::arg("dup_group_id") = py::none()));
    for (py::handle group : groups) {
        // The elected value becomes the group id of all members: if 9 is elected for [4, 9, 12],
        // all three rows get `dup_group_id` 9.
        py::object primary = self().attr("elect_primary")(group, hashes_by_id);
        // A long chain of near-duplicates is one group; its ids are written a
        // chunk at a time so that no statement outgrows SQLite's bound parameters.
        for_each_chunk(as_list(group), [&](const py::list &chunk) {
            session.attr("execute")(update(file).attr("where")(file.attr("id").attr("in_")(chunk)).attr("values")(
                py::arg("dup_group_id") = primary));
        });
        add_to(result, "groups", py::int_(1));
        add_to(result, "members", py::int_(length_of(group)));
    }
    // From here on the new grouping is stored, even if a later step raises.
    session.attr("commit")();

    auto stats = unpack_exactly<2>(self().attr("backfill_group_stats")(session, project, py::arg("progress") = progress));
    result.attr("measured") = stats[0];
    result.attr("sized") = stats[1];

    py::object config = self().attr("config");
    // Only None asks the configuration; an explicit False stays False.
    if (inherit_location.is_none()) inherit_location = config.attr("inherit_duplicate_location")();
    if (truthy(inherit_location) && truthy(groups)) {
        // Unlike the switches, any false value falls back to the configuration here, not just
        // None.
        py::object conflict =
            truthy(location_conflict) ? location_conflict : py::object(config.attr("duplicate_location_conflict")());
        for (py::handle group : groups) {
            auto counts = unpack_exactly<3>(self().attr("_propagate_location")(session, group, py::arg("conflict") = conflict));
            add_to(result, "locations_filled", counts[0]);
            add_to(result, "locations_overwritten", counts[1]);
            add_to(result, "locations_conflicted", counts[2]);
        }
        session.attr("commit")();
    }

    const bool by_embedding = has_vectors(faiss_store);
    if (match_faces_by_position.is_none()) match_faces_by_position = config.attr("match_duplicate_faces_by_position")();
    if (assign_nested.is_none()) assign_nested = config.attr("assign_nested_faces")();

    // Runs even when no groups were found. Its corrected and confirmed counts are added, since the
    // passes below add to the same two counters.
    if (truthy(assign_nested)) {
        py::object nested = self().attr("propagate_nested_faces")(session);
        result.attr("faces_nested") = nested.attr("filled");
        add_to(result, "faces_corrected", nested.attr("corrected"));
        add_to(result, "faces_confirmed", nested.attr("confirmed"));
    }

    // Nothing to carry across: the nested step's changes stay pending for the caller.
    const bool by_position = truthy(match_faces_by_position);
    if (!truthy(groups) || !(by_embedding || by_position)) return result;

    py::object store = by_embedding ? faiss_store : py::none();
    PassInputs inputs;
    // Read after the nested step, so that the context is not older than the changes made there.
    std::tie(inputs.stored, inputs.named) = unpack_pair(self().attr("_propagation_context")(session, store));
    if (by_position) {
        inputs.open = open_cluster_ids(session);
        // Selecting by a set `dup_group_id` needs no list of ids and so no chunks. It finds the
        // right files because the ids were cleared and rewritten above.
        read_dimensions(session.attr("execute")(self().attr("select")(file.attr("id"), file.attr("width"),
                                                                      file.attr("height"))
                                                    .attr("where")(file.attr("dup_group_id").attr("is_not")(py::none()))),
                        inputs.dimensions);
    }
    read_faces(session, store, groups, inputs);
    for (py::handle group : groups)
        run_passes(session, faiss_store, store, group, inputs, by_embedding, by_position, face_threshold, result,
                   "faces_assigned", "faces_positioned", "faces_corrected", "faces_confirmed");

    // Faces labelled by the embedding pass alone do not lead to pruning here; the group driver
    // differs, as its one counter covers both passes.
    if (truthy(result.attr("faces_positioned")) || truthy(result.attr("faces_nested"))) {
        py::object prune = import_pruning();
        // Sends the pending face changes to the database first, so that pruning does not query the
        // state before them.
        session.attr("flush")();
        result.attr("clusters_emptied") = prune(session);
    }
    session.attr("commit")();
    return result;
}

// Works on stored groups and does no grouping itself. It does not commit, so the changes are left
// in the session for the caller.
py::object propagate_within_duplicate_groups(py::object session, py::object faiss_store, py::object file_ids,
                                             py::object match_by_position) {
    py::object result = self().attr("GroupPropagation")();
    py::list ids = int_list(file_ids);
    if (ids.empty()) return result;

    py::object file = self().attr("File");
    py::object select = self().attr("select");
    py::object group_id = file.attr("dup_group_id");
    // A set, because several of the given files may share a group, even across chunks: files 3 and
    // 5 in group 9 yield one 9.
    py::set group_ids;
    for_each_chunk(ids, [&](const py::list &chunk) {
        for (py::handle id : session.attr("scalars")(
                 select(group_id).attr("where")(file.attr("id").attr("in_")(chunk), group_id.attr("is_not")(py::none()))))
            group_ids.add(to_int(id));
    });
    if (group_ids.empty()) return result;

    // The second query fetches whole groups, not just the given files: asked for file 3 alone, it
    // also brings in 5 and 9 if they share its group.
    py::dict members;
    py::list wanted;
    for (py::handle id : group_ids) wanted.append(id);
    for_each_chunk(wanted, [&](const py::list &chunk) {
        for (py::handle row : session.attr("execute")(select(file.attr("id"), group_id).attr("where")(group_id.attr("in_")(chunk)))) {
            auto values = unpack_exactly<2>(row);
            py::object key = to_int(values[1]);
            if (!members.contains(key)) members[key] = py::list();
            // `py::list` around an existing list refers to that same list, so the append reaches
            // the one kept in `members`.
            py::list(members[key]).append(to_int(values[0]));
        }
    });
    py::list groups;
    for (auto item : members)
        if (py::len(item.second) > 1) groups.append(item.second);
    if (groups.empty()) return result;

    const bool by_embedding = has_vectors(faiss_store);
    if (match_by_position.is_none()) match_by_position = self().attr("config").attr("match_duplicate_faces_by_position")();
    const bool by_position = truthy(match_by_position);

    py::object store = by_embedding ? faiss_store : py::none();
    PassInputs inputs;
    std::tie(inputs.stored, inputs.named) = unpack_pair(self().attr("_propagation_context")(session, store));
    if (by_position) {
        inputs.open = open_cluster_ids(session);
        // Only the files of the groups at hand are read, by id and therefore in chunks.
        for_each_chunk(every_member(groups), [&](const py::list &chunk) {
            read_dimensions(session.attr("execute")(select(file.attr("id"), file.attr("width"), file.attr("height"))
                                                        .attr("where")(file.attr("id").attr("in_")(chunk))),
                            inputs.dimensions);
        });
    }
    read_faces(session, store, groups, inputs);
    // Without the embedding pass the threshold is an empty object, which is harmless only because
    // `run_passes` touches it solely in the embedding branch.
    for (py::handle group : groups)
        run_passes(session, faiss_store, store, group, inputs, by_embedding, by_position,
                   by_embedding ? self().attr("DUP_FACE_SIMILARITY") : py::object(), result, "labelled", "labelled",
                   "corrected", "confirmed");

    if (truthy(result.attr("labelled"))) {
        py::object prune = import_pruning();
        session.attr("flush")();
        result.attr("clusters_emptied") = prune(session);
    }
    return result;
}

} // namespace

void def_find_duplicates(py::module_ &m) {
    // The two threshold defaults are read from the module while this runs, so both constants must
    // exist by then, and rebinding them later does not change the defaults. The None defaults of
    // the switches are resolved from the configuration on each call.
    def_own(m, "find_duplicates", &find_duplicates, py::arg("session"), py::arg("project"),
            py::arg("faiss_store") = py::none(), py::kw_only(),
            py::arg("hamming_threshold") = m.attr("DUP_HAMMING_THRESHOLD"),
            py::arg("face_threshold") = m.attr("DUP_FACE_SIMILARITY"), py::arg("match_faces_by_position") = py::none(),
            py::arg("assign_nested") = py::none(), py::arg("inherit_location") = py::none(),
            py::arg("location_conflict") = py::none(), py::arg("progress") = py::none(),
            "The duplicate run: hash, group, fill statistics, inherit locations and carry face identities; "
            "returns a DuplicateResult.");
}

void def_group_driver(py::module_ &m) {
    def_own(m, "propagate_within_duplicate_groups", &propagate_within_duplicate_groups, py::arg("session"),
            py::arg("faiss_store"), py::arg("file_ids"), py::kw_only(), py::arg("match_by_position") = py::none(),
            "Both passes over the duplicate groups that contain the given files; returns a GroupPropagation.");
}

} // namespace vantor::duplicates
