// The GeoNames dataset catalogue and the choice of the table in use.
#include "geocode/module.hpp"

namespace vantor::geocode {
namespace {

// One row of the built-in table, held as plain C++ data so that it needs no interpreter;
// def_catalogue copies each row into a Python GeoNamesSpec, and the functions below work on those
// Python objects.
struct Dataset {
    const char *key, *label, *filename, *size_label, *blurb;
    int population_floor;
};

// The order matters: entry 0 supplies DEFAULT_GEONAMES_KEY and CITIES_FILENAME and is what both
// lookups fall back to, so a new row must not be put in front of it.
const Dataset kDatasets[] = {
    {"cities15000", "Cities \u2014 towns and up (default, bundled)", "cities15000.txt", "~3 MB",
     "Places with more than 15,000 people, plus capitals (~34,000). Ships with the app and covers cities and "
     "larger towns. Smaller towns and villages are not in it \u2014 pick a bigger table below if your photos are "
     "from one.",
     15000},
    {"cities5000", "Cities + small towns", "cities5000.txt", "~5 MB",
     "Adds places down to 5,000 people (~50,000 total). A modest step up that costs little memory.", 5000},
    {"cities1000", "Cities + towns + large villages", "cities1000.txt", "~10 MB",
     "Adds places down to 1,000 people and district seats (~130,000 total). Good coverage of rural Europe and "
     "Asia.",
     1000},
    {"cities500", "Everything \u2014 villages included", "cities500.txt", "~13 MB",
     "Adds places down to 500 people and the smallest administrative seats (~185,000 total) \u2014 the most "
     "complete settlement table GeoNames publishes. Uses noticeably more memory and takes a few seconds to load "
     "the first time a search runs.",
     500},
};

// Swaps the last suffix and keeps the bare name, so "cities5000.txt" gives "cities5000.zip".
py::object zip_name(py::object spec) {
    return self().attr("Path")(spec.attr("filename")).attr("with_suffix")(".zip").attr("name");
}

// The location is asked of config at each call and not stored in the record, so a change in what
// config resolves is seen at once.
py::object path(py::object spec) {
    return self().attr("config").attr("resolve_geonames")(spec.attr("filename"));
}

py::object is_installed(py::object spec) { return spec.attr("path")().attr("exists")(); }

// Linear search by key. An unknown key, or None, raises nothing and yields the first entry.
py::object get_geonames_spec(py::object key) {
    py::object datasets = self().attr("GEONAMES_DATASETS");
    for (py::handle spec : datasets) {
        // The loop variable is a borrowed handle, so the result takes a reference of its own.
        if (equal(spec.attr("key"), key)) return py::reinterpret_borrow<py::object>(spec);
    }
    return datasets[py::int_(0)];
}

// Reads the setting at each call and checks that the chosen table is on disk. With "cities500"
// stored but its file absent, the answer is the first entry, "cities15000".
py::object selected_geonames_spec() {
    py::object value = self().attr("config").attr("get_setting")(self().attr("SETTING_GEONAMES_DATASET"));
    py::object spec = self().attr("get_geonames_spec")(value);
    if (truthy(spec.attr("is_installed")())) return spec;
    // The default is returned even when its file is absent, so callers can't take the result as
    // proof that the file exists.
    if (equal(spec.attr("key"), self().attr("DEFAULT_GEONAMES_KEY"))) return spec;
    return self().attr("GEONAMES_DATASETS")[py::int_(0)];
}

py::object selected_cities_filename() { return self().attr("selected_geonames_spec")().attr("filename"); }

} // namespace

void def_catalogue(py::module_ &m) {
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    py::object spec_type = make_record(m, "GeoNamesSpec",
                                       {{"key", str_type, {}},
                                        {"label", str_type, {}},
                                        {"filename", str_type, {}},
                                        {"size_label", str_type, {}},
                                        {"blurb", str_type, {}},
                                        {"population_floor", int_type, {}}},
                                       /*frozen=*/true);
    // The methods are attached after the record type exists; is_method makes them bind, so the
    // spec arrives as the first argument.
    spec_type.attr("zip_name") = py::cpp_function(zip_name, py::name("zip_name"), py::is_method(spec_type));
    spec_type.attr("path") = py::cpp_function(path, py::name("path"), py::is_method(spec_type));
    spec_type.attr("is_installed") =
        py::cpp_function(is_installed, py::name("is_installed"), py::is_method(spec_type));
    m.attr("GeoNamesSpec") = spec_type;

    py::list specs;
    for (const Dataset &d : kDatasets) {
        specs.append(spec_type(py::arg("key") = d.key, py::arg("label") = d.label, py::arg("filename") = d.filename,
                               py::arg("size_label") = d.size_label, py::arg("blurb") = d.blurb,
                               py::arg("population_floor") = d.population_floor));
    }
    // Published as a tuple, so the order that index 0 relies on can't be altered in place from
    // Python.
    m.attr("GEONAMES_DATASETS") = py::tuple(specs);
    // Both constants are derived from the first entry, so they follow the table when its head
    // changes.
    py::object first = m.attr("GEONAMES_DATASETS")[py::int_(0)];
    m.attr("DEFAULT_GEONAMES_KEY") = first.attr("key");
    m.attr("CITIES_FILENAME") = first.attr("filename");
}

void def_selection(py::module_ &m) {
    m.def("get_geonames_spec", get_geonames_spec, py::arg("key"));
    m.def("selected_geonames_spec", selected_geonames_spec);
    m.def("selected_cities_filename", selected_cities_filename);
}

} // namespace vantor::geocode
