// Nested-face assignment and the embedding and position passes.
#include "duplicates/propagation.hpp"

#include "core/propagation.hpp"

#include <unordered_set>

namespace vantor::duplicates {
namespace {

// -1 is both a valid value and the error return, so the error flag tells them apart. A number
// beyond 64 bits raises instead of being cut off.
std::int64_t int64_of(py::handle value) {
    py::object number = to_int(value);
    const long long v = PyLong_AsLongLong(number.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// --- nested faces ---------------------------------------------------------

py::object propagate_nested_faces(py::object session, py::object file_ids, py::object containment) {
    // Collects the faces without an exclusion by picture, finds pairs of boxes where one lies
    // within the other, and lets a confirmed face in a named cluster pass its cluster to its
    // partner. `file_ids` of None means every picture, while an empty list means none and returns
    // an empty result.
    py::object face_type = self().attr("Face");
    py::object select = self().attr("select");
    py::object statement = select(face_type).attr("where")(face_type.attr("exclusion").attr("is_")(py::none()));

    py::dict by_file;
    if (file_ids.is_none()) {
        append_by_file(by_file, session.attr("scalars")(statement));
    } else {
        py::list ids = int_list(file_ids);
        if (ids.empty()) return self().attr("NestedResult")();
        for_each_chunk(distinct(ids), [&](const py::list &chunk) {
            append_by_file(by_file,
                           session.attr("scalars")(statement.attr("where")(face_type.attr("file_id").attr("in_")(chunk))));
        });
    }

    // Only the second value, the named clusters, is needed here, so None is passed in place of a
    // vector store.
    py::object named = unpack_pair(self().attr("_propagation_context")(session, py::none())).second;
    py::object cluster = self().attr("Cluster");
    // Open clusters have no person name and are not restricted. The test is "is not true" rather
    // than "is false", so rows where the flag is NULL count as open too.
    py::set open;
    for (py::handle id : session.attr("scalars")(select(cluster.attr("id")).attr("where")(
             cluster.attr("person_name").attr("is_")(py::none()), cluster.attr("restricted").attr("is_not")(true))))
        open.add(to_int(id));

    py::object result = self().attr("NestedResult")();
    std::int64_t filled = 0, corrected = 0, confirmed = 0;

    py::object reader = self().attr("_parse_box");
    py::object pairs_of = self().attr("nested_box_pairs");
    // The native search replaces three Python-visible functions at once, so one rebound name is
    // enough to go through the bound functions instead.
    const bool native_geometry = self().is_own("_parse_box", reader) && self().is_own("nested_box_pairs", pairs_of) &&
                                 self().still_own("_containment");
    const double threshold = native_geometry ? to_double(containment) : 0.0;

    for (auto item : by_file) {
        py::list photo = py::reinterpret_borrow<py::list>(item.second);
        const std::size_t n = photo.size();
        if (n < 2) continue;
        std::vector<std::tuple<std::size_t, std::size_t>> nestings;
        if (native_geometry) {
            std::vector<std::optional<core::PixelBox>> boxes(n);
            // A face whose box cannot be parsed keeps an empty slot rather than being dropped, so
            // that the indices in the pairs still point at the right face in `photo`.
            for (std::size_t i = 0; i < n; ++i) boxes[i] = parse_box_native(photo[i].attr("bounding_box"));
            for (const auto &pair : core::nested_pairs(boxes, threshold)) nestings.emplace_back(pair.inner, pair.outer);
        } else {
            py::list boxes;
            for (std::size_t i = 0; i < n; ++i) boxes.append(read_box(photo[i].attr("bounding_box")));
            for (py::handle triple : pairs_of(boxes, py::arg("containment") = containment)) {
                auto values = unpack_exactly<3>(triple);
                // The bound function yields triples; the first value is not used, the second is
                // the inner face's index and the third the outer's.
                nestings.emplace_back(py::cast<std::size_t>(values[1]), py::cast<std::size_t>(values[2]));
            }
        }
        // Started anew for each picture. A source gives its cluster to one target at most and a
        // target is settled once: if face 7 encloses both 8 and 9, only the first pair that
        // succeeds uses face 7, and the other has to find another source.
        std::unordered_set<std::int64_t> claimed_sources, assigned;
        for (const auto &[inner, outer] : nestings) {
            // First the inner face tries to take from the outer, then the other way round. The
            // first success ends the pair, so the two faces do not both take from each other.
            for (int orientation = 0; orientation < 2; ++orientation) {
                py::object target = photo[orientation == 0 ? inner : outer];
                py::object source = photo[orientation == 0 ? outer : inner];
                const std::int64_t target_id = int64_of(target.attr("id")), source_id = int64_of(source.attr("id"));
                if (assigned.count(target_id) || claimed_sources.count(source_id)) continue;
                py::object source_cluster = source.attr("cluster_id");
                // Only a confirmed face in a named cluster can pass its cluster on.
                if (!contains(named, source_cluster) || !truthy(source.attr("confirmed"))) continue;
                py::object target_cluster = target.attr("cluster_id");
                // Both faces are already in the same cluster, so there is nothing to move; the
                // target can only gain confirmation, if the twin rule allows it.
                if (equal(target_cluster, source_cluster)) {
                    if (!rule_confirms_twin(target, source, named)) continue;
                    target.attr("confirmed") = true;
                    assigned.insert(target_id);
                    claimed_sources.insert(source_id);
                    ++confirmed;
                    break;
                }
                // Asked before the target is changed, because the rule looks at the target's
                // present state.
                const bool is_correction = rule_correctable(target, named);
                // A target may be taken when it has no cluster, sits in an open one, or may be
                // corrected. Any other target keeps its cluster.
                if (target_cluster.is_none() || contains(open, target_cluster) || is_correction) {
                    target.attr("cluster_id") = source.attr("cluster_id");
                    // The new label stays unconfirmed, so this face cannot serve as a source for a
                    // later pair and labels do not spread along a chain of nested boxes.
                    target.attr("confirmed") = false;
                    assigned.insert(target_id);
                    claimed_sources.insert(source_id);
                    // `filled` includes the corrections: filled 5 with corrected 2 means that
                    // three targets were taken without the correction rule.
                    ++filled;
                    if (is_correction) ++corrected;
                    break;
                }
            }
        }
    }
    add_to(result, "filled", py::int_(filled));
    add_to(result, "corrected", py::int_(corrected));
    add_to(result, "confirmed", py::int_(confirmed));
    return result;
}

// --- shared face state ----------------------------------------------------

// A face's cluster as native state; false when it is neither none nor an int
// of 64 bits, in which case the pass asks the records instead.
bool read_state(py::handle face, std::size_t index, py::handle named, py::handle open, core::FaceState &state,
                std::vector<py::object> &cluster_values) {
    state.id = int64_of(face.attr("id"));
    state.file = int64_of(face.attr("file_id"));
    py::object cluster = face.attr("cluster_id");
    // Pushed before any early return, so entry i belongs to face i for every face read.
    // `cluster_origin` starts as the face's own index and lets the write-back use the original
    // Python value instead of building a new one.
    cluster_values.push_back(cluster);
    state.cluster_origin = index;
    state.has_cluster = !cluster.is_none();
    state.named = contains(named, cluster);
    // The embedding pass hands in a null handle for `open`, which leaves the flag false for all
    // its faces.
    state.open = open && !open.is_none() && contains(open, cluster);
    state.confirmed = truthy(face.attr("confirmed"));
    if (!state.has_cluster) return true;
    // An int subclass or another type of id is not reduced to a bare number. The function reports
    // false and the pass works on the records. By now the id, file and flags are set, and the
    // record path still uses the id and file.
    if (!PyLong_CheckExact(cluster.ptr())) return false;
    int overflow = 0;
    state.cluster = PyLong_AsLongLongAndOverflow(cluster.ptr(), &overflow);
    return overflow == 0;
}

// `label` and `position` both write the cluster and the confirmation but in opposite order,
// matching what the two record-based models do.
enum class Write { label, confirm, position };

// `face` is an index into the full list of faces, not into the targets.
struct Logged {
    std::size_t face;
    Write kind;
};

// Writes the native outcome back onto the records, in the order it arose.
void write_back(const std::vector<py::object> &faces, const std::vector<core::FaceState> &states,
                const std::vector<py::object> &cluster_values, const std::vector<Logged> &log) {
    // The log gives the order of the writes, while the values come from the final states, so a
    // face logged twice gets its final cluster both times. This touches Python records and
    // therefore needs the GIL, which is why the native models only log.
    for (const Logged &entry : log) {
        const core::FaceState &state = states[entry.face];
        py::handle face = faces[entry.face];
        switch (entry.kind) {
        case Write::label:
            // `cluster_values` holds what each record had at the start, and `cluster_origin` tells
            // from which record the face's present cluster came.
            face.attr("cluster_id") = cluster_values[state.cluster_origin];
            face.attr("confirmed") = py::bool_(state.confirmed);
            break;
        case Write::confirm:
            face.attr("confirmed") = true;
            break;
        case Write::position:
            face.attr("confirmed") = py::bool_(state.confirmed);
            face.attr("cluster_id") = cluster_values[state.cluster_origin];
            break;
        }
    }
}

// --- embedding pass -------------------------------------------------------

struct NativeEmbedding {
    // Answers the questions of `core::embedding_pass` from plain structs alone, so the pass can
    // run without the GIL. `t` and `s` count within `targets` and `sources`, not within `faces`:
    // with targets {2, 5}, t = 1 means face 5.
    std::vector<core::FaceState> &faces;
    const std::vector<std::size_t> &targets, &sources;
    std::vector<Logged> log;

    core::FaceState &target(std::size_t t) { return faces[targets[t]]; }
    core::FaceState &source(std::size_t s) { return faces[sources[s]]; }
    bool same_photo(std::size_t t, std::size_t s) { return target(t).file == source(s).file; }
    bool may_claim(std::size_t t, std::size_t s) { return core::may_claim(target(t), source(s)); }
    std::int64_t target_id(std::size_t t) { return target(t).id; }
    std::int64_t target_file(std::size_t t) { return target(t).file; }
    std::int64_t source_id(std::size_t s) { return source(s).id; }
    bool correctable(std::size_t t) { return core::correctable(target(t)); }
    void label(std::size_t t, std::size_t s) {
        core::take_cluster(target(t), source(s));
        // The target takes over the source's confirmation along with its cluster, so a label from
        // an unconfirmed source stays unconfirmed.
        target(t).confirmed = source(s).confirmed;
        log.push_back({targets[t], Write::label});
    }
    bool confirmed(std::size_t t) { return target(t).confirmed; }
    bool confirms_twin(std::size_t t, std::size_t s) { return core::confirms_twin(target(t), source(s)); }
    void confirm(std::size_t t) {
        target(t).confirmed = true;
        log.push_back({targets[t], Write::confirm});
    }
};

// Asks the records and the rules bound in the module, as they are now.
struct RecordEmbedding {
    // Takes the place of `NativeEmbedding` when a claim rule is rebound or a cluster id is not a
    // plain 64-bit int. Changes go straight onto the records, so the next rule call already sees
    // them and no log is needed. Each call may run Python code, so the GIL must be held
    // throughout.
    const std::vector<py::object> &faces;
    const std::vector<core::FaceState> &states;  // id and file only
    const std::vector<std::size_t> &targets, &sources;
    py::handle named;

    py::handle target(std::size_t t) { return faces[targets[t]]; }
    py::handle source(std::size_t s) { return faces[sources[s]]; }
    bool same_photo(std::size_t t, std::size_t s) { return states[targets[t]].file == states[sources[s]].file; }
    bool may_claim(std::size_t t, std::size_t s) { return rule_may_claim(target(t), source(s), named); }
    std::int64_t target_id(std::size_t t) { return states[targets[t]].id; }
    std::int64_t target_file(std::size_t t) { return states[targets[t]].file; }
    std::int64_t source_id(std::size_t s) { return states[sources[s]].id; }
    bool correctable(std::size_t t) { return rule_correctable(target(t), named); }
    void label(std::size_t t, std::size_t s) {
        target(t).attr("cluster_id") = source(s).attr("cluster_id");
        target(t).attr("confirmed") = py::bool_(truthy(source(s).attr("confirmed")));
    }
    bool confirmed(std::size_t t) { return truthy(target(t).attr("confirmed")); }
    bool confirms_twin(std::size_t t, std::size_t s) { return rule_confirms_twin(target(t), source(s), named); }
    void confirm(std::size_t t) { target(t).attr("confirmed") = true; }
};

// The comparison `similarities >= threshold` as numpy makes it: a plain number
// meets a float32 matrix in float32, anything else in double precision.
template <typename Model>
core::EmbeddingCounts run_embedding(py::object similarities, py::handle threshold, std::size_t target_count,
                                    std::size_t source_count, Model &model, bool release) {
    // The precision decides borderline cases. As a float32, 0.7 is about 0.69999999, so a float32
    // similarity of just that value passes against a plain 0.7 compared in single precision, but
    // fails once both are compared as doubles. A numpy scalar as threshold is not "weak" and takes
    // the double path.
    const bool weak = PyFloat_CheckExact(threshold.ptr()) || PyLong_CheckExact(threshold.ptr());
    const bool single = weak && py::isinstance<py::array>(similarities) &&
                        py::reinterpret_borrow<py::array>(similarities).dtype().equal(py::dtype::of<float>());
    auto check = [&](const py::array &a) {
        // The pass walks the matrix through a bare pointer using the two counts, so the shape has
        // to be one row per target and one column per source.
        if (a.ndim() != 2 || static_cast<std::size_t>(a.shape(0)) != target_count ||
            static_cast<std::size_t>(a.shape(1)) != source_count)
            throw py::value_error("similarity matrix does not match the faces");
    };
    if (single) {
        auto matrix = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(similarities);
        if (!matrix) throw py::error_already_set();
        check(matrix);
        // Narrowed to float32 once, so both sides of the comparison have the matrix's own
        // precision.
        const float limit = static_cast<float>(to_double(threshold));
        if (!release) return core::embedding_pass(target_count, source_count, matrix.data(), limit, model);
        // Declared after `matrix` and so destroyed before it: the GIL is held again by the time
        // the array gives up its reference.
        py::gil_scoped_release unlocked;
        return core::embedding_pass(target_count, source_count, matrix.data(), limit, model);
    }
    auto matrix = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(similarities);
    if (!matrix) throw py::error_already_set();
    check(matrix);
    const double limit = to_double(threshold);
    if (!release) return core::embedding_pass(target_count, source_count, matrix.data(), limit, model);
    // As in the single-precision branch, the threshold is converted before the lock is released,
    // since reading it may call into Python.
    py::gil_scoped_release unlocked;
    return core::embedding_pass(target_count, source_count, matrix.data(), limit, model);
}

// Narrows the group's faces to those with a stored vector, splits them into sources and targets,
// compares every target with every source in one matrix, and lets the core pass decide. The result
// is (labelled, corrected, confirmed), all zero when there is nothing to compare.
py::tuple propagate_faces(py::object session, py::object faiss_store, py::object member_ids, py::object stored,
                          py::object named, py::object threshold, py::object faces_given, py::object vectors) {
    auto zero = [] { return py::make_tuple(0, 0, 0); };
    std::vector<py::object> candidates;
    if (faces_given.is_none()) {
        py::list ids;
        for (py::handle id : member_ids) ids.append(id);
        for (py::handle face : faces_of_files(session, ids, true)) candidates.push_back(py::reinterpret_borrow<py::object>(face));
    } else {
        for (py::handle face : faces_given)
            if (!face.attr("vector_index_id").is_none()) candidates.push_back(py::reinterpret_borrow<py::object>(face));
    }
    if (candidates.size() < 2) return zero();

    std::vector<py::object> faces;
    for (const py::object &face : candidates)
        if (contains(stored, to_int(face.attr("vector_index_id")))) faces.push_back(face);

    const bool own_rules = own_claim_rules();
    std::vector<core::FaceState> states(faces.size());
    std::vector<py::object> cluster_values;
    bool native = own_rules;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        // The loop goes on after a face turns `native` off, because the remaining states are
        // needed in either mode for their ids, files and named flags.
        if (!read_state(faces[i], i, named, py::handle(), states[i], cluster_values)) native = false;
    }
    std::vector<std::size_t> sources, targets;
    for (std::size_t i = 0; i < faces.size(); ++i)
        if (states[i].named) sources.push_back(i);
    for (std::size_t i = 0; i < faces.size(); ++i) {
        if (!states[i].has_cluster) {
            targets.push_back(i);
        } else if (native ? core::correctable(states[i]) : rule_correctable(faces[i], named)) {
            targets.push_back(i);
        }
    }
    // Leaves before any vector is fetched or multiplied when one side is empty.
    if (sources.empty() || targets.empty()) return zero();

    py::object np = self().attr("np");
    // Row k belongs to the face at `which[k]`, and the matrix indices used later depend on this
    // order. Vectors come from the store by vector index id, or from the given mapping by face id;
    // the two keys are different numbers.
    auto rows = [&](const std::vector<std::size_t> &which) -> py::object {
        py::list items;
        if (vectors.is_none()) {
            for (std::size_t i : which) items.append(to_int(faces[i].attr("vector_index_id")));
            return faiss_store.attr("reconstruct")(items);
        }
        for (std::size_t i : which) items.append(py::object(vectors[to_int(faces[i].attr("id"))]));
        return np.attr("stack")(items);
    };
    py::object source_vectors = rows(sources);
    py::object target_vectors = rows(targets);
    // Multiplying targets by transposed sources gives the dot product of target t and source s in
    // cell (t, s): three targets and two sources make a 3 by 2 matrix. This equals the cosine when
    // the vectors have unit length.
    py::object similarities = np.attr("matmul")(target_vectors, np.attr("transpose")(source_vectors));

    core::EmbeddingCounts counts;
    if (native) {
        NativeEmbedding model{states, targets, sources, {}};
        counts = run_embedding(similarities, threshold, targets.size(), sources.size(), model, true);
        // By now `run_embedding` has returned and the GIL is held again, so the logged changes can
        // go onto the records.
        write_back(faces, states, cluster_values, model.log);
    } else {
        // Run without releasing the GIL, since this model calls Python for its rules and writes.
        RecordEmbedding model{faces, states, targets, sources, named};
        counts = run_embedding(similarities, threshold, targets.size(), sources.size(), model, false);
    }
    return py::make_tuple(counts.labelled, counts.corrected, counts.confirmed);
}

py::object propagate_faces_in_group(py::object session, py::object faiss_store, py::object member_ids,
                                    py::object threshold) {
    // With no store, or an empty one, there are no vectors to compare, so the answer is 0 and no
    // context is loaded.
    if (faiss_store.is_none() || length_of(faiss_store) == 0) return py::int_(0);
    auto [stored, named] = unpack_pair(self().attr("_propagation_context")(session, faiss_store));
    // Goes through the name bound in the module, so a replaced `_propagate_faces` is used here
    // too.
    py::object counts = self().attr("_propagate_faces")(session, faiss_store, member_ids, py::arg("stored") = stored,
                                                        py::arg("named_clusters") = named,
                                                        py::arg("threshold") = threshold);
    // Exactly three counts are expected, and only the first, the number of faces labelled, is
    // returned.
    return unpack_exactly<3>(counts)[0];
}

// --- position pass --------------------------------------------------------

struct FaceMeasures {
    // The box is kept twice: in native form for the core geometry, and as a Python object for a
    // rebound `_iou`. A face without a box keeps an area of 0.
    std::optional<core::Box> box;
    double area = 0.0;
    py::object box_object;             // what the bound reader gave, for a caller's own measure
    py::object vector_object;          // none when the face has no vector
    // Stays empty when the face has no vector, and also when the pass has already turned to the
    // records and will use `vector_object`.
    std::vector<double> vector;        // the same, natively
};

struct NativePosition {
    // The counterpart of `NativeEmbedding` for `core::position_pass`: it reads only states and
    // measures prepared beforehand, so it needs no Python while it runs. It changes the states at
    // once, so later decisions see them, and logs the changes for the records.
    std::vector<core::FaceState> &faces;
    const std::vector<FaceMeasures> &measures;
    const std::vector<std::size_t> &targets, &sources;
    std::vector<Logged> log;

    core::FaceState &target(std::size_t t) { return faces[targets[t]]; }
    core::FaceState &source(std::size_t s) { return faces[sources[s]]; }
    const FaceMeasures &target_measures(std::size_t t) const { return measures[targets[t]]; }
    const FaceMeasures &source_measures(std::size_t s) const { return measures[sources[s]]; }
    std::int64_t target_id(std::size_t t) { return target(t).id; }
    std::int64_t target_file(std::size_t t) { return target(t).file; }
    std::int64_t source_id(std::size_t s) { return source(s).id; }
    std::int64_t source_file(std::size_t s) { return source(s).file; }
    bool target_has_box(std::size_t t) { return target_measures(t).box.has_value(); }
    bool source_has_box(std::size_t s) { return source_measures(s).box.has_value(); }
    bool may_claim(std::size_t t, std::size_t s) { return core::may_claim(target(t), source(s)); }
    // Both boxes are dereferenced without a test, so this may only be asked for faces for which
    // `target_has_box` and `source_has_box` are true.
    double iou(std::size_t t, std::size_t s) { return core::iou(*target_measures(t).box, *source_measures(s).box); }
    double target_area(std::size_t t) { return target_measures(t).area; }
    double source_area(std::size_t s) { return source_measures(s).area; }
    std::optional<double> cosine(std::size_t t, std::size_t s) {
        const auto &a = target_measures(t).vector, &b = source_measures(s).vector;
        // A missing vector gives no answer rather than 0, which would read as a measured cosine
        // between unrelated faces.
        if (a.empty() || b.empty()) return std::nullopt;
        // One length serves both vectors. That holds because the native path is taken only when
        // all the converted vectors have the same length.
        return core::dot(a.data(), b.data(), a.size());
    }
    bool correctable(std::size_t t) { return core::correctable(target(t)); }
    bool source_confirmed(std::size_t s) { return source(s).confirmed; }
    // The pass decides the confirmation and hands it in, unlike the embedding pass, where it is
    // taken from the source.
    void apply(std::size_t t, std::size_t s, bool confirmed) {
        target(t).confirmed = confirmed;
        core::take_cluster(target(t), source(s));
        log.push_back({targets[t], Write::position});
    }
};

struct RecordPosition {
    // Used when a claim rule or `_iou` is rebound, or when an id or a vector does not fit the
    // native form. It calls the bound rules and writes to the records directly, so it must run
    // with the GIL held.
    const std::vector<py::object> &faces;
    const std::vector<core::FaceState> &states;  // id and file only
    const std::vector<FaceMeasures> &measures;
    const std::vector<std::size_t> &targets, &sources;
    py::handle named;
    py::object iou_rule, dot;
    bool own_iou;

    py::handle target(std::size_t t) { return faces[targets[t]]; }
    py::handle source(std::size_t s) { return faces[sources[s]]; }
    const FaceMeasures &target_measures(std::size_t t) const { return measures[targets[t]]; }
    const FaceMeasures &source_measures(std::size_t s) const { return measures[sources[s]]; }
    std::int64_t target_id(std::size_t t) { return states[targets[t]].id; }
    std::int64_t target_file(std::size_t t) { return states[targets[t]].file; }
    std::int64_t source_id(std::size_t s) { return states[sources[s]].id; }
    std::int64_t source_file(std::size_t s) { return states[sources[s]].file; }
    // Judged by the Python object and not by the native box, because that object is what a rebound
    // `_iou` is given.
    bool target_has_box(std::size_t t) { return !target_measures(t).box_object.is_none(); }
    bool source_has_box(std::size_t s) { return !source_measures(s).box_object.is_none(); }
    bool may_claim(std::size_t t, std::size_t s) { return rule_may_claim(target(t), source(s), named); }
    double iou(std::size_t t, std::size_t s) {
        if (own_iou) return core::iou(*target_measures(t).box, *source_measures(s).box);
        return to_double(iou_rule(target_measures(t).box_object, source_measures(s).box_object));
    }
    double target_area(std::size_t t) { return target_measures(t).area; }
    double source_area(std::size_t s) { return source_measures(s).area; }
    std::optional<double> cosine(std::size_t t, std::size_t s) {
        const py::object &a = target_measures(t).vector_object, &b = source_measures(s).vector_object;
        if (a.is_none() || b.is_none()) return std::nullopt;
        // `dot` is numpy's own function, so vectors of unequal length raise numpy's error here.
        return to_double(dot(a, b));
    }
    bool correctable(std::size_t t) { return rule_correctable(target(t), named); }
    bool source_confirmed(std::size_t s) { return truthy(source(s).attr("confirmed")); }
    void apply(std::size_t t, std::size_t s, bool confirmed) {
        target(t).attr("confirmed") = py::bool_(confirmed);
        target(t).attr("cluster_id") = source(s).attr("cluster_id");
    }
};

// Compares faces across a group by where their normalized boxes lie, with vectors as a second
// opinion where they exist. All boxes, areas and vectors are gathered first, and then the core
// pass runs once over the targets and sources. Returns (labelled, corrected).
py::tuple propagate_faces_by_position(py::object session, py::object member_ids, py::object named,
                                      py::object open, py::object dimensions, py::object faiss_store,
                                      py::object stored, py::object iou_threshold, py::object size_ratio,
                                      py::object veto, py::object confirm, py::object faces_given,
                                      py::object vectors) {
    auto zero = [] { return py::make_tuple(0, 0); };
    py::list face_list;
    if (faces_given.is_none()) {
        face_list = faces_of_files(session, int_list(member_ids), false);
    } else {
        // Makes a fresh list, so an iterator passed as `faces` is read only once; the same list is
        // used again below to fetch the vectors.
        face_list = py::reinterpret_steal<py::list>(PySequence_List(faces_given.ptr()));
        if (!face_list) throw py::error_already_set();
    }
    if (face_list.size() < 2) return zero();
    std::vector<py::object> faces;
    for (py::handle face : face_list) faces.push_back(py::reinterpret_borrow<py::object>(face));

    bool native = own_claim_rules();
    std::vector<core::FaceState> states(faces.size());
    std::vector<py::object> cluster_values;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        // Unlike the embedding pass, this one passes the open clusters along, so `state.open`
        // carries meaning here.
        if (!read_state(faces[i], i, named, open, states[i], cluster_values)) native = false;
    }
    std::vector<std::size_t> sources, targets;
    for (std::size_t i = 0; i < faces.size(); ++i)
        if (states[i].named) sources.push_back(i);
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const core::FaceState &state = states[i];
        // Faces in open clusters are targets too, beside those without a cluster and those the
        // rules allow to be corrected.
        if (!state.has_cluster || state.open || (native ? core::correctable(state) : rule_correctable(faces[i], named)))
            targets.push_back(i);
    }
    if (sources.empty() || targets.empty()) return zero();

    py::object normalizer = self().attr("_normalized_box");
    // The native box code also covers the parsing step, so a rebound `_parse_box` has to switch it
    // off even when `_normalized_box` itself is untouched.
    const bool own_geometry = self().is_own("_normalized_box", normalizer) && self().still_own("_parse_box");
    py::object iou_rule = self().attr("_iou");
    const bool own_iou = self().is_own("_iou", iou_rule);
    std::vector<FaceMeasures> measures(faces.size());
    py::object get_size = dimensions.attr("get");
    for (std::size_t i = 0; i < faces.size(); ++i) {
        py::object size = get_size(to_int(faces[i].attr("file_id")));
        FaceMeasures &measured = measures[i];
        if (own_geometry) {
            measured.box = normalized_box_native(faces[i].attr("bounding_box"), size);
            const std::optional<core::Box> &box = measured.box;
            // The tuple is built even on the native path, because the vector checks below, or a
            // rebound `_iou`, can still send the pass to the record model, which works with this
            // object.
            measured.box_object = box ? py::object(py::make_tuple(box->x, box->y, box->w, box->h)) : py::object(py::none());
        } else {
            measured.box_object = normalizer(faces[i].attr("bounding_box"), size);
            measured.box = box_members(measured.box_object);
        }
        // Width times height in normalized units: a box 0.2 wide and 0.5 high has an area of 0.1.
        if (measured.box) measured.area = measured.box->w * measured.box->h;
    }
    // A rebound `_iou` needs Python objects and the GIL, so it rules out the native model even
    // when the states themselves are usable.
    native = native && own_iou;

    // Vectors are fetched here only if the caller brought none, and only after the early returns,
    // so a group without sources or targets costs no lookup.
    if (vectors.is_none()) vectors = self().attr("_prefetch_vectors")(faiss_store, face_list, stored);
    py::object get_vector = vectors.attr("get");
    std::size_t length = 0;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        FaceMeasures &measured = measures[i];
        measured.vector_object = get_vector(to_int(faces[i].attr("id")));
        // Once the native path is off, no further vectors are converted; the record model reads
        // `vector_object`, which is set for every face just above.
        if (measured.vector_object.is_none() || !native) continue;
        auto row = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(measured.vector_object);
        // `length` is 0 until the first usable vector sets it, and each later one must match. If
        // the first has 4 entries and another has 3, the native path is dropped, because
        // `core::dot` takes a single length for both.
        if (!row || row.ndim() != 1 || (length != 0 && static_cast<std::size_t>(row.shape(0)) != length) ||
            row.shape(0) == 0) {
            PyErr_Clear();
            native = false;  // numpy's own dot product decides, and reports what it refuses
            continue;
        }
        length = static_cast<std::size_t>(row.shape(0));
        measured.vector.assign(row.data(), row.data() + length);
    }

    // The limits are turned into plain doubles here, while the GIL is still held, because the
    // conversion may call into Python.
    const core::PositionLimits limits{to_double(iou_threshold), to_double(size_ratio), to_double(veto),
                                      to_double(confirm)};
    core::PositionCounts counts;
    if (native) {
        NativePosition model{states, measures, targets, sources, {}};
        {
            // The inner block ends the release before `write_back`, which needs the GIL to set
            // attributes.
            py::gil_scoped_release unlocked;
            counts = core::position_pass(targets.size(), sources.size(), limits, model);
        }
        write_back(faces, states, cluster_values, model.log);
    } else {
        RecordPosition model{faces, states, measures, targets, sources, named, iou_rule, self().attr("np").attr("dot"), own_iou};
        // No write-back follows here, because this model has already changed the records during
        // the pass.
        counts = core::position_pass(targets.size(), sources.size(), limits, model);
    }
    return py::make_tuple(counts.labelled, counts.corrected);
}

} // namespace

void def_nested_faces(py::module_ &m) {
    def_own(m, "propagate_nested_faces", &propagate_nested_faces, py::arg("session"),
            py::arg("file_ids") = py::none(), py::kw_only(),
            py::arg("containment") = m.attr("NESTED_FACE_CONTAINMENT"),
            "Clusters between nested faces of each picture; returns a NestedResult.");
}

void def_position_pass(py::module_ &m) {
    // `stored` defaults to an empty frozenset. The one default object is shared between calls, and
    // being immutable it cannot pick up ids from one call and carry them into the next.
    py::object no_ids = py::reinterpret_steal<py::object>(PyFrozenSet_New(nullptr));
    if (!no_ids) throw py::error_already_set();
    def_own(m, "_propagate_faces_by_position", &propagate_faces_by_position, py::arg("session"),
            py::arg("member_ids"), py::kw_only(), py::arg("named_clusters"), py::arg("open_clusters"),
            py::arg("dimensions"), py::arg("faiss_store") = py::none(), py::arg("stored") = no_ids,
            py::arg("iou_threshold") = m.attr("DUP_FACE_IOU"), py::arg("size_ratio") = m.attr("DUP_FACE_SIZE_RATIO"),
            py::arg("veto") = m.attr("DUP_FACE_VETO_SIMILARITY"),
            py::arg("confirm") = m.attr("DUP_FACE_CONFIRM_SIMILARITY"), py::arg("faces") = py::none(),
            py::arg("vectors") = py::none(), "Position pass over one duplicate group; returns (labelled, corrected).");
}

// The public function takes its default threshold from `DUP_FACE_SIMILARITY`, while
// `_propagate_faces` has no default for it, so its callers must pass one along with `stored` and
// `named_clusters`.
void def_embedding_pass(py::module_ &m) {
    def_own(m, "propagate_faces_in_group", &propagate_faces_in_group, py::arg("session"),
            py::arg("faiss_store"), py::arg("member_ids"), py::kw_only(),
            py::arg("threshold") = m.attr("DUP_FACE_SIMILARITY"),
            "Embedding pass over one group of file ids; returns the number of faces labelled.");
    def_own(m, "_propagate_faces", &propagate_faces, py::arg("session"), py::arg("faiss_store"),
            py::arg("member_ids"), py::kw_only(), py::arg("stored"), py::arg("named_clusters"), py::arg("threshold"),
            py::arg("faces") = py::none(), py::arg("vectors") = py::none(),
            "Embedding pass over one duplicate group; returns (labelled, corrected, confirmed).");
}

} // namespace vantor::duplicates
