// Claim rules and the preparation steps shared by the propagation passes.
#include "duplicates/propagation.hpp"

namespace vantor::duplicates {

// Fills items[0] to items[n-1] from any iterable, with the errors Python gives for tuple
// unpacking. The caller must provide room for n objects. When it throws part way, the slots filled
// so far keep their new values.
void unpack_into(py::handle value, py::object *items, std::size_t n) {
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (iterator == nullptr) {
        // A TypeError is replaced by the unpacking text; any other error passes unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
    }
    // Takes over the iterator's reference so that every later throw releases it. The raw pointer
    // stays usable for as long as this object lives.
    py::object it = py::reinterpret_steal<py::object>(iterator);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject *item = PyIter_Next(iterator);
        // PyIter_Next returns null both at the end and on failure, so the error state decides
        // which it was. With n = 3 and two items the text reads "expected 3, got 2".
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                  std::to_string(i) + ")");
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    // One pull beyond n is the only way to notice extra items in an iterator of unknown length. A
    // null here may again be an error, hence the check at the end.
    PyObject *surplus = PyIter_Next(iterator);
    if (surplus != nullptr) {
        Py_DECREF(surplus);
        throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

Py_ssize_t length_of(py::handle value) {
    const Py_ssize_t n = PyObject_Length(value.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

double to_double(py::handle value) {
    const double v = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a legitimate value, so it counts as a failure only when an exception is
    // pending.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Adds faces to the lists in by_file in iteration order. Existing keys are extended, so it can be
// called repeatedly on the same dict.
void append_by_file(py::dict &by_file, py::handle faces) {
    for (py::handle face : faces) {
        py::object key = to_int(face.attr("file_id"));
        // The result is a borrowed reference, kept alive by the dict. Null without an error means
        // the key is missing; the list is then inserted and looked up again to get a pointer of
        // the same kind.
        PyObject *list = PyDict_GetItemWithError(by_file.ptr(), key.ptr());
        if (list == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            by_file[key] = py::list();
            list = PyDict_GetItemWithError(by_file.ptr(), key.ptr());
        }
        if (PyList_Append(list, face.ptr()) < 0) throw py::error_already_set();
    }
}

// Keeps the first occurrence of each id and its order: [3, 1, 3] gives [3, 1]. Ids are compared as
// dict keys, so an unhashable one raises.
py::list distinct(const py::list &ids) {
    py::dict seen;
    py::list out;
    for (py::handle id : ids) {
        const int found = PyDict_Contains(seen.ptr(), id.ptr());
        if (found < 0) throw py::error_already_set();
        if (found) continue;
        seen[id] = py::none();
        out.append(id);
    }
    return out;
}

py::list int_list(py::handle values) {
    py::list out;
    for (py::handle value : values) out.append(to_int(value));
    return out;
}

namespace {

bool correctable_py(py::object face, py::object named_clusters) { return correctable_native(face, named_clusters); }

bool confirms_twin_py(py::object target, py::object source, py::object named_clusters) {
    return confirms_twin_native(target, source, named_clusters);
}

// A target that is not correctable accepts any source, so true says nothing about whether the
// target itself is confirmed. A correctable one yields only to a confirmed source from another
// cluster: for a target unconfirmed in named cluster 5, a confirmed source in 7 may claim, while
// an unconfirmed one in 7 or a confirmed one in 5 may not.
bool may_claim_native(py::handle target, py::handle source, py::handle named_clusters) {
    if (!rule_correctable(target, named_clusters)) return true;
    return truthy(source.attr("confirmed")) && truthy(op_ne(source.attr("cluster_id"), target.attr("cluster_id")));
}

bool may_claim_py(py::object target, py::object source, py::object named_clusters) {
    return may_claim_native(target, source, named_clusters);
}

py::tuple propagation_context(py::object session, py::object faiss_store) {
    // Without a store the stored ids are an empty set, which makes prefetch_vectors return early.
    py::object stored = faiss_store.is_none() ? py::reinterpret_steal<py::object>(PySet_New(nullptr))
                                              : faiss_store.attr("stored_ids")();
    if (!stored) throw py::error_already_set();
    py::object cluster = self().attr("Cluster");
    // IS NOT true also lets through clusters whose restricted column is null; an equality test
    // against false would drop them.
    py::object statement = self().attr("select")(cluster.attr("id")).attr("where")(
        cluster.attr("person_name").attr("is_not")(py::none()), cluster.attr("restricted").attr("is_not")(true));
    py::set named;
    for (py::handle id : session.attr("scalars")(statement)) named.add(to_int(id));
    return py::make_tuple(stored, named);
}

py::dict active_faces_by_file(py::object session, py::object file_ids) {
    py::list ids = int_list(file_ids);
    py::dict by_file;
    // Every requested id gets a list before the query runs, so a file without active faces maps to
    // an empty list instead of being absent.
    for (py::handle id : ids) {
        if (!by_file.contains(id)) by_file[id] = py::list();
    }
    py::object face = self().attr("Face");
    py::object select = self().attr("select");
    for_each_chunk(ids, [&](const py::list &chunk) {
        py::object statement = select(face).attr("where")(face.attr("file_id").attr("in_")(chunk),
                                                          face.attr("exclusion").attr("is_")(py::none()));
        append_by_file(by_file, session.attr("scalars")(statement));
    });
    return by_file;
}

// Faces without a usable vector are simply left out of the result. With 4 as the only stored id,
// face 10 with vector 4, face 11 with none and face 12 with vector 9 give keys [4] and a dict
// holding just face 10.
py::dict prefetch_vectors(py::object faiss_store, py::object faces, py::object stored) {
    py::dict vectors;
    if (faiss_store.is_none() || !truthy(stored)) return vectors;
    // These two lists run in parallel: row i of the batch belongs to kept_ids[i], so both must be
    // appended to together.
    py::list kept_ids, keys;
    for (py::handle face : faces) {
        py::object vector_id = face.attr("vector_index_id");
        if (vector_id.is_none()) continue;
        py::object key = to_int(vector_id);
        if (!contains(stored, key)) continue;
        kept_ids.append(to_int(face.attr("id")));
        keys.append(key);
    }
    if (kept_ids.empty()) return vectors;
    py::object rows = faiss_store.attr("reconstruct")(keys);
    for (std::size_t i = 0; i < kept_ids.size(); ++i) {
        PyObject *row = PySequence_GetItem(rows.ptr(), static_cast<Py_ssize_t>(i));
        if (row == nullptr) throw py::error_already_set();
        // PyDict_SetItem takes its own reference, so the one from PySequence_GetItem has to be
        // dropped on both the failing and the normal path.
        if (PyDict_SetItem(vectors.ptr(), kept_ids[i].ptr(), row) < 0) {
            Py_DECREF(row);
            throw py::error_already_set();
        }
        Py_DECREF(row);
    }
    return vectors;
}

} // namespace

bool correctable_native(py::handle face, py::handle named_clusters) {
    return contains(named_clusters, face.attr("cluster_id")) && !truthy(face.attr("confirmed"));
}

// Needs the same cluster on both sides, where the built-in claim rule needs different ones for a
// correctable target. A confirmed source and an unconfirmed target, both in named cluster 5, give
// true.
bool confirms_twin_native(py::handle target, py::handle source, py::handle named_clusters) {
    py::object cluster = source.attr("cluster_id");
    return contains(named_clusters, cluster) && equal(target.attr("cluster_id"), cluster) &&
           truthy(source.attr("confirmed")) && !truthy(target.attr("confirmed"));
}

// Looks the rule up by name on every call, so a replacement bound later takes effect. While the
// name still holds the built-in function, the C++ version runs directly without a Python call.
bool rule_correctable(py::handle face, py::handle named_clusters) {
    py::object rule = self().attr("_correctable");
    if (self().is_own("_correctable", rule)) return correctable_native(face, named_clusters);
    return truthy(rule(face, named_clusters));
}

bool rule_confirms_twin(py::handle target, py::handle source, py::handle named_clusters) {
    py::object rule = self().attr("_confirms_twin");
    if (self().is_own("_confirms_twin", rule)) return confirms_twin_native(target, source, named_clusters);
    return truthy(rule(target, source, named_clusters));
}

// The built-in path consults rule_correctable in turn, so replacing `_correctable` alone also
// changes the answer here.
bool rule_may_claim(py::handle target, py::handle source, py::handle named_clusters) {
    py::object rule = self().attr("_may_claim");
    if (self().is_own("_may_claim", rule)) return may_claim_native(target, source, named_clusters);
    return truthy(rule(target, source, named_clusters));
}

// A single replaced rule is enough to make this false.
bool own_claim_rules() {
    return self().still_own("_correctable") && self().still_own("_confirms_twin") && self().still_own("_may_claim");
}

py::list faces_of_files(py::handle session, const py::list &file_ids, bool with_vector_only) {
    py::object face = self().attr("Face");
    py::object select = self().attr("select");
    py::list faces;
    // Repeats are removed before chunking, since the same id in two chunks would return its faces
    // twice. The query sets no order, so callers should not rely on the order of faces within a
    // chunk.
    for_each_chunk(distinct(file_ids), [&](const py::list &chunk) {
        py::object in_files = face.attr("file_id").attr("in_")(chunk);
        py::object active = face.attr("exclusion").attr("is_")(py::none());
        py::object statement =
            with_vector_only
                ? select(face).attr("where")(in_files, active, face.attr("vector_index_id").attr("is_not")(py::none()))
                : select(face).attr("where")(in_files, active);
        for (py::handle row : session.attr("scalars")(statement)) faces.append(row);
    });
    return faces;
}

void def_claim_rules(py::module_ &m) {
    // The names registered here must match the strings the rule_ functions look up, or their check
    // for the built-in rule no longer refers to these functions.
    def_own(m, "_correctable", &correctable_py, py::arg("face"), py::arg("named_clusters"),
            "Whether the face sits unconfirmed in a named cluster.");
    def_own(m, "_confirms_twin", &confirms_twin_py, py::arg("target"), py::arg("source"),
            py::arg("named_clusters"),
            "Whether a confirmed source shares its named cluster with the unconfirmed target.");
    def_own(m, "_may_claim", &may_claim_py, py::arg("target"), py::arg("source"), py::arg("named_clusters"),
            "Whether the source may give its cluster to the target.");
    def_own(m, "_propagation_context", &propagation_context, py::arg("session"), py::arg("faiss_store"),
            "(stored vector ids, named cluster ids).");
}

void def_prefetch(py::module_ &m) {
    def_own(m, "_active_faces_by_file", &active_faces_by_file, py::arg("session"), py::arg("file_ids"),
            "The active faces of the given files, by int file id.");
    def_own(m, "_prefetch_vectors", &prefetch_vectors, py::arg("faiss_store"), py::arg("faces"),
            py::arg("stored"), "The stored embeddings of the given faces in one batched fetch, by int face id.");
}

} // namespace vantor::duplicates
