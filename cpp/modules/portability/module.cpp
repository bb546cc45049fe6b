/*
 * Fills the Python module at load time, in an order the steps depend on. Imported names come first
 * and become module attributes; the constants then read `thumbs` and `Callable` from there, and
 * ExportResult reads `field` and `Path`. Last, the five groups of functions are defined on the
 * same module. The import staging functions look up the shared names and constants by attribute
 * when they run, so renaming one here breaks them at call time, not at build time.
 */
#include "portability/module.hpp"

namespace vantor::portability {
namespace {

void import_at_load(py::module_ &m) {
    import_modules(m, {"io", "json", "os", "shutil", "sqlite3", "stat", "tarfile", "tempfile"});
    import_names(m, "contextlib", {"closing"});
    import_names(m, "dataclasses", {"dataclass", "field"});
    import_names(m, "pathlib", {"Path"});
    import_names(m, "typing", {"Callable", "Mapping", "Sequence"});
    import_submodules(m, "vantor", {"bounded_io", "config", "photoslib", "projects", "thumbs"});
    import_names(m, "vantor.db", {"LEGACY_ROOT_ID"});
    import_names(m, "vantor.projects", {"MediaRoot", "Project", "ProjectError"});
}

void bind_constants(py::module_ &m) {
    m.attr("MANIFEST_NAME") = "manifest.json";
    m.attr("ARCHIVE_FORMAT") = "vtpack";
    m.attr("ARCHIVE_VERSION") = 3;
    m.attr("_DB_NAME") = "project.db";
    // Needs `_DB_NAME` set above. Import staging extracts a member whose name is in this tuple.
    m.attr("_BUNDLED") = py::make_tuple(m.attr("_DB_NAME"), detail::kVectorIndexName);
    // The closing slash keeps a sibling whose name merely begins with the folder's name from
    // matching the prefix.
    m.attr("_THUMBS_PREFIX") = py::object(m.attr("thumbs").attr("THUMB_DIR_NAME")) + py::str("/");
    m.attr("_MEDIA_PREFIX") = "media/";
    py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    // Spells `Callable[[int, int], None]`: the subscript is a pair of argument types and result.
    m.attr("ProgressFn") = m.attr("Callable")[py::make_tuple(py::make_tuple(int_type, int_type), py::none())];
    // Far above any real project (two members per photo), low enough that
    // an archive of millions of empty members is refused early.
    m.attr("_MAX_MEMBERS") = 4000000;
}

// Builds the dataclass from (name, type, default) specs. `path` has no default, so it must stay
// first: dataclasses refuse a field without default after one with a default.
py::object export_result(py::module_ &m) {
    py::object field = m.attr("field");
    py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    py::object list_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyList_Type));
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::list specs;
    specs.append(py::make_tuple("path", m.attr("Path")));
    for (const char *name : {"thumbnails", "images", "images_skipped"}) {
        specs.append(py::make_tuple(name, int_type, field(py::arg("default") = 0)));
    }
    // A factory gives each result its own list; dataclasses refuse a plain list as default.
    specs.append(py::make_tuple("stalled_folders", list_type[str_type], field(py::arg("default_factory") = list_type)));
    // Each photo left out, with the reason: (its file, or its name in the project when it has none; reason).
    py::object tuple_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyTuple_Type));
    specs.append(py::make_tuple("skipped_photos", list_type[tuple_type[py::make_tuple(str_type, str_type)]],
                                field(py::arg("default_factory") = list_type)));
    py::object cls = py::module_::import("dataclasses").attr("make_dataclass")("ExportResult", specs,
                                                                              py::arg("frozen") = true);
    // Pickle finds a class by these two names, so they must match the attribute the module stores
    // it under.
    cls.attr("__module__") = m.attr("__name__");
    cls.attr("__qualname__") = "ExportResult";
    cls.attr("__doc__") = "What an export wrote: the archive and the counts of packed and skipped items.";
    return cls;
}

} // namespace
} // namespace vantor::portability

VANTOR_MODULE(portability, m) {
    using namespace vantor::portability;

    import_at_load(m);
    bind_constants(m);
    detail::prepare_archive_reading(m);
    m.attr("ExportResult") = export_result(m);

    def_manifest(m);
    def_export(m);
    def_staging(m);
    def_media(m);
    def_import(m);
}
