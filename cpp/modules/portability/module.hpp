// The project-archive module: export of a project into one archive,
// inspection of an archive, and import as a new project.
#pragma once

#include "common/pyhost.hpp"

#include <functional>
#include <initializer_list>
#include <string>

namespace vantor::portability {

// The module object, for names looked up at call time.
inline ModuleHandle &self() {
    static ModuleHandle handle;
    return handle;
}

// Each defines its functions on the module, in the module's creation order.
void def_manifest(py::module_ &m);  // _manifest_roots .. peek_manifest
void def_export(py::module_ &m);    // _exportable_media .. _add_photo
void def_staging(py::module_ &m);   // _is_wanted_member .. peek_relative_paths
void def_media(py::module_ &m);     // _media_folder_names, _extract_media, _resolve_root_paths
void def_import(py::module_ &m);    // import_project, _remap_absolute_paths, _join_media

namespace detail {

// A module attribute of the standard library or the host, at call time.
inline py::object mod(const char *name) { return self().attr(name); }

// A built-in of the interpreter (`sorted`, `map`, ...).
inline py::object builtin(const char *name) {
    return py::reinterpret_borrow<py::dict>(PyEval_GetBuiltins())[name];
}

// `value in container`.
inline bool contains(py::handle container, py::handle value) {
    int found = PySequence_Contains(container.ptr(), value.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// `a / b` and `a + b`, on any two Python values.
inline py::object joined(py::handle a, py::handle b) {
    PyObject *result = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
inline py::object plus(py::handle a, py::handle b) {
    PyObject *result = PyNumber_Add(a.ptr(), b.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// `Path(value)`, and `Path(value).expanduser()`.
inline py::object path_of(py::handle value) { return mod("Path")(value); }
inline py::object expanded(py::handle value) { return path_of(value).attr("expanduser")(); }

// The texts joined; pieces that are not text go through str().
py::str cat(std::initializer_list<py::handle> parts);

[[noreturn]] void raise_project(py::handle message);
// `raise ProjectError(message) from cause`.
[[noreturn]] void raise_project_from(py::error_already_set &cause, py::handle message);

// "Archive not found: <path>" unless something exists at `path`.
void require_archive(py::handle path);

// `shutil.rmtree(path, ignore_errors=True)`.
void remove_tree(py::handle path);

// Removes everything inside `folder`, keeping the folder; errors ignored.
void empty_folder(py::handle folder);

// A fresh temporary folder, removed with its content when the scope ends.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const py::object &path() const { return path_; }

private:
    py::object path_;
};

// Calls `close()` on an object when the scope ends; a close that fails
// while the scope is left by an error gives way to that error.
class Closing {
public:
    explicit Closing(py::object target) : target_(std::move(target)) {}
    ~Closing();
    Closing(const Closing &) = delete;
    Closing &operator=(const Closing &) = delete;
    // Closes now, letting errors of the close through.
    void close();

private:
    py::object target_;
};

// The manifest from its member's bytes: UTF-8 JSON, an object of this
// format whose keys have the shapes the readers rely on; anything else is
// refused as an invalid archive.
py::object parse_manifest(py::handle data);

// `tarfile.open(path, "r:gz")`.
py::object open_archive(py::handle path);

// Visits the members of an open archive in archive order, reading as it
// goes, until `visit` answers false. The reader's member list is emptied as
// the walk goes, so memory stays flat however many members an archive
// holds; an archive with more than `_MAX_MEMBERS` members is refused.
void for_each_member(py::handle tar, const std::function<bool(py::handle)> &visit);

// `sqlite3.connect(<percent-encoded file: URI>?mode=ro, uri=True)`.
py::object connect_read_only(py::handle path);

// Whether the `files` table of an open connection has a `root_id` column.
bool has_root_column(py::handle connection);

} // namespace detail
} // namespace vantor::portability
