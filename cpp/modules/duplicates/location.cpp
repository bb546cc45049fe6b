// Location inheritance within a duplicate group.
#include "duplicates/propagation.hpp"

#include <tuple>

namespace vantor::duplicates {
namespace {

// PySequence_GetItem returns a new reference, which `value` takes over and releases. Tuples, lists
// and other sequences all work, and a position that is too short raises its Python error here.
double item_double(py::handle position, Py_ssize_t index) {
    PyObject *item = PySequence_GetItem(position.ptr(), index);
    if (item == nullptr) throw py::error_already_set();
    py::object value = py::reinterpret_steal<py::object>(item);
    return to_double(value);
}

// Holds the session's autoflush off while the group's files are read, when
// nothing pending could change which rows the read finds: the positions
// written for earlier groups then reach the database in one flush at the
// caller's commit rather than one flush per group, and the records read are
// the same either way (pending attribute changes stay on loaded records).
class QuietReads {
public:
    explicit QuietReads(py::handle session) {
        // When objects wait to be added or deleted, a flush could change what the queries find, so
        // autoflush stays on. `session_` then stays null, as it does when autoflush was already
        // off, and the destructor restores nothing.
        if (truthy(session.attr("new")) || truthy(session.attr("deleted"))) return;
        py::object flag = session.attr("autoflush");
        if (!truthy(flag)) return;
        session_ = py::reinterpret_borrow<py::object>(session);
        session_.attr("autoflush") = false;
    }
    ~QuietReads() {
        if (!session_) return;
        // This may run while an exception unwinds the caller. A pending Python error is set aside
        // and put back around the attribute write, and a failure of the write itself is dropped
        // because a destructor must not throw.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (PyObject_SetAttrString(session_.ptr(), "autoflush", Py_True) < 0) PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
    // A copy would turn autoflush back on when it is destroyed, while the original still needs it
    // off.
    QuietReads(const QuietReads &) = delete;
    QuietReads &operator=(const QuietReads &) = delete;

private:
    py::object session_;
};

double haversine(py::handle a, py::handle b) {
    py::module_::import("math");
    const double lat1 = item_double(a, 0), lon1 = item_double(a, 1);
    const double lat2 = item_double(b, 0), lon2 = item_double(b, 1);
    return core::haversine_km(lat1, lon1, lat2, lon2);
}

double haversine_py(py::object a, py::object b) { return haversine(a, b); }

// A file lacking either coordinate is never at the same position. The distance comes from the
// native formula unless `_haversine_km` has been rebound, and the limit is inclusive: with
// `match_km` 0.1, a file exactly 0.1 km away still matches.
bool same_position_native(py::handle file, py::handle position, py::handle match_km) {
    py::object lat = file.attr("gps_lat"), lon = file.attr("gps_lon");
    if (lat.is_none() || lon.is_none()) return false;
    py::tuple own = py::make_tuple(to_double(lat), to_double(lon));
    py::object measure = self().attr("_haversine_km");
    py::object distance = self().is_own("_haversine_km", measure) ? py::float_(haversine(own, position))
                                                                   : measure(own, position);
    return truthy(op_le(distance, match_km));
}

bool same_position_py(py::object file, py::object position, py::object match_km) {
    return same_position_native(file, position, match_km);
}

// Chooses one file of the group as donor and copies its position and place name to the members
// that may take it. The changes are only set on the loaded records; committing them is left to the
// caller.
py::tuple propagate_location(py::object session, py::object member_ids, py::object conflict, py::object match_km) {
    py::list ids = int_list(member_ids);
    if (ids.size() < 2) return py::make_tuple(0, 0, 0);
    py::object file_type = self().attr("File");
    py::object select = self().attr("select");
    std::vector<py::object> files;
    // Lives until the function returns, so it covers the attribute reads and writes below as well
    // as the queries.
    QuietReads quiet(session);
    for_each_chunk(distinct(ids), [&](const py::list &chunk) {
        for (py::handle file : session.attr("scalars")(select(file_type).attr("where")(file_type.attr("id").attr("in_")(chunk))))
            files.push_back(py::reinterpret_borrow<py::object>(file));
    });

    // Donor: manual first, then an own position, then the primary, then the lowest id.
    py::object donor;
    std::tuple<int, int, int, py::object> best;
    for (const py::object &file : files) {
        if (file.attr("gps_lat").is_none() || file.attr("gps_lon").is_none()) continue;
        py::object id = file.attr("id");
        // The lowest rank wins, compared from left to right. A manually placed file that is not
        // the primary, say (0, 0, 1, 9), beats a primary with its own position, (1, 0, 0, 3),
        // because the first field decides.
        std::tuple<int, int, int, py::object> rank{truthy(file.attr("location_manual")) ? 0 : 1,
                                                   file.attr("location_inherited").is_none() ? 0 : 1,
                                                   equal(id, file.attr("dup_group_id")) ? 0 : 1, to_int(id)};
        auto less = [](const auto &a, const auto &b) {
            if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
            if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
            if (std::get<2>(a) != std::get<2>(b)) return std::get<2>(a) < std::get<2>(b);
            // The ids are Python ints, so their order is asked of Python; it only matters when the
            // three flags are equal.
            return truthy(op_lt(std::get<3>(a), std::get<3>(b)));
        };
        if (!donor || less(rank, best)) {
            donor = file;
            best = rank;
        }
    }
    if (!donor) return py::make_tuple(0, 0, 0);
    py::tuple donor_pos = py::make_tuple(to_double(donor.attr("gps_lat")), to_double(donor.attr("gps_lon")));
    py::object donor_id = donor.attr("id");

    py::object same_position = self().attr("_same_position");
    const bool own_same = self().is_own("_same_position", same_position);
    py::object states = self().attr("LocationInheritance");
    std::int64_t filled = 0, overwritten = 0, conflicted = 0;
    for (const py::object &file : files) {
        // The donor is left alone, and so is any file placed by hand, even when its position
        // differs from the donor's.
        if (equal(file.attr("id"), donor_id) || truthy(file.attr("location_manual"))) continue;
        const bool same = own_same ? same_position_native(file, donor_pos, match_km)
                                   : truthy(same_position(file, donor_pos, match_km));
        if (same) continue;
        py::object state;
        // No position gives FILLED. A position that was itself inherited follows the donor and
        // keeps its state. A file's own position is replaced only under the overwrite setting;
        // otherwise the file is counted as a conflict and stays unchanged.
        if (file.attr("gps_lat").is_none() || file.attr("gps_lon").is_none()) {
            state = states.attr("FILLED");
        } else if (py::object inherited = file.attr("location_inherited"); !inherited.is_none()) {
            state = inherited;
        } else if (equal(conflict, self().attr("config").attr("LOCATION_CONFLICT_OVERWRITE"))) {
            state = states.attr("OVERWRITTEN");
        } else {
            ++conflicted;
            continue;
        }
        file.attr("gps_lat") = donor_pos[0];
        file.attr("gps_lon") = donor_pos[1];
        file.attr("place_name") = donor.attr("place_name");
        file.attr("location_inherited") = state;
        // Counted by the state just written, so a file that kept FILLED from an earlier run and
        // now moves with its donor counts as filled, not as overwritten.
        if (state.is(states.attr("FILLED"))) ++filled;
        else ++overwritten;
    }
    return py::make_tuple(filled, overwritten, conflicted);
}

} // namespace

void def_location(py::module_ &m) {
    def_own(m, "_haversine_km", &haversine_py, py::arg("a"), py::arg("b"),
            "Great-circle distance in km of two (lat, lon) positions.");
    def_own(m, "_propagate_location", &propagate_location, py::arg("session"), py::arg("member_ids"),
            py::kw_only(), py::arg("conflict"), py::arg("match_km") = m.attr("DUP_LOCATION_MATCH_KM"),
            "Location inheritance within one duplicate group; returns (filled, overwritten, conflicted).");
    def_own(m, "_same_position", &same_position_py, py::arg("file"), py::arg("position"),
            py::arg("match_km"), "Whether the file stands within match_km of the position.");
}

} // namespace vantor::duplicates
