// The cached place index and the public lookups.
#include "geocode/module.hpp"

namespace vantor::geocode {
namespace {

// The cached index, loaded under the module lock when there is none. It
// answers the index it found or loaded, never a second read of the cache,
// which a concurrent `_reset_cache` may have emptied meanwhile.
py::object get() {
    py::object cached = self().attr("_geocoder");
    if (!cached.is_none()) return cached;
    // The interpreter's own lock: waiting on it lets other threads run.
    py::object lock = self().attr("_lock");
    lock.attr("acquire")();
    try {
        cached = self().attr("_geocoder");
        if (cached.is_none()) {
            cached = self().attr("_load")();
            py::setattr(self().module(), "_geocoder", cached);
        }
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    return cached;
}

py::object index() {
    py::object getter = self().attr("_get");
    return self().is_own("_get", getter) ? get() : getter();
}

py::bool_ is_loaded() { return py::bool_(!self().attr("_geocoder").is_none()); }

void reset_cache() {
    py::object lock = self().attr("_lock");
    lock.attr("acquire")();
    try {
        py::setattr(self().module(), "_geocoder", py::none());
        forget_trees();
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
}

py::object dataset_available() { return index().attr("available"); }

// Runs `lookup`, answering `fallback` on any error of the ordinary family;
// exits and interrupts pass.
template <typename Lookup>
py::object absorbing(Lookup &&lookup, py::object fallback) {
    try {
        return lookup();
    } catch (py::error_already_set &error) {
        if (is_ordinary_error(error)) return fallback;
        throw;
    } catch (const std::exception &) {
        return fallback;  // native errors surface as Exception subclasses
    }
}

py::object reverse(py::object lat, py::object lon) {
    return absorbing([&] { return attr(index(), "query")(lat, lon); }, py::none());
}

py::object search(py::object query, py::object limit) {
    return absorbing(
        [&]() -> py::object {
            py::object geocoder = index();
            py::object n = to_int(limit);
            if (!truthy(op_gt(n, py::int_(1)))) n = py::int_(1);
            return geocoder.attr("search")(query, n);
        },
        py::list());
}

py::object resolve(py::object lat, py::object lon) {
    if (!truthy(self().attr("dataset_available")())) return py::none();
    py::object place = self().attr("reverse")(lat, lon);
    if (place.is_none()) return py::str("");
    return place.attr("display")();
}

} // namespace

void def_service(py::module_ &m) {
    def_own(m, "_get", get);
    m.def("is_loaded", is_loaded);
    m.def("_reset_cache", reset_cache);
    m.def("dataset_available", dataset_available);
    m.def("reverse", reverse, py::arg("lat"), py::arg("lon"));
    m.def("search", search, py::arg("query"), py::kw_only(), py::arg("limit") = m.attr("SEARCH_LIMIT"));
    m.def("resolve", resolve, py::arg("lat"), py::arg("lon"));
}

} // namespace vantor::geocode
