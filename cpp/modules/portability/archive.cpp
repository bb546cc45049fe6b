// Shared plumbing of the archive functions: errors, temporary folders,
// archive walks and read-only database connections.
#include "portability/module.hpp"

#include "core/archive_paths.hpp"

namespace vantor::portability::detail {

py::str cat(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (py::handle part : parts) pieces.append(PyUnicode_Check(part.ptr()) ? py::reinterpret_borrow<py::object>(part) : py::str(part));
    return py::str("").attr("join")(pieces);
}

void raise_project(py::handle message) {
    py::object error = mod("ProjectError")(message);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void raise_project_from(py::error_already_set &cause, py::handle message) {
    py::object error = mod("ProjectError")(message);
    py::object original = cause.value();
    PyException_SetContext(error.ptr(), original.inc_ref().ptr());
    PyException_SetCause(error.ptr(), original.inc_ref().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void require_archive(py::handle path) {
    if (!truthy(path.attr("exists")())) raise_project(cat({py::str("Archive not found: "), path}));
}

void remove_tree(py::handle path) {
    mod("shutil").attr("rmtree")(path, py::arg("ignore_errors") = true);
}

void empty_folder(py::handle folder) {
    try {
        py::object os = mod("os");
        py::object join = os.attr("path").attr("join");
        for (py::handle name : os.attr("listdir")(folder)) {
            py::object entry = join(folder, name);
            try {
                if (truthy(os.attr("path").attr("isdir")(entry)) && !truthy(os.attr("path").attr("islink")(entry))) {
                    remove_tree(entry);
                } else {
                    os.attr("unlink")(entry);
                }
            } catch (py::error_already_set &error) {
                if (!is_ordinary_error(error)) throw;
            }
        }
    } catch (py::error_already_set &error) {
        if (!is_ordinary_error(error)) throw;
    }
}

TempDir::TempDir() : path_(path_of(mod("tempfile").attr("mkdtemp")())) {}

TempDir::~TempDir() {
    try {
        remove_tree(path_);
    } catch (py::error_already_set &) {
        // Nothing may escape a destructor; an interrupt here is dropped.
    }
}

Closing::~Closing() {
    if (!target_) return;
    try {
        target_.attr("close")();
    } catch (py::error_already_set &) {
        // The scope is being left by an earlier error, which wins.
    }
}

void Closing::close() {
    py::object target = std::move(target_);
    target_ = py::object();
    target.attr("close")();
}

py::object open_archive(py::handle path) { return mod("tarfile").attr("open")(path, "r:gz"); }

void for_each_member(py::handle tar, const std::function<bool(py::handle)> &visit) {
    py::object next = tar.attr("next");
    py::object members = tar.attr("members");
    py::object limit = mod("_MAX_MEMBERS");
    Py_ssize_t count = 0;
    while (true) {
        py::object member = next();
        if (member.is_none()) return;
        if (truthy(op_gt(py::int_(++count), limit))) {
            raise_project(cat({py::str("Invalid archive: more than "), limit, py::str(" members")}));
        }
        if (PyList_Check(members.ptr()) && PyList_SetSlice(members.ptr(), 0, PY_SSIZE_T_MAX, nullptr) != 0) {
            throw py::error_already_set();
        }
        if (!visit(member)) return;
    }
}

py::object connect_read_only(py::handle path) {
    py::bytes raw = mod("os").attr("fsencode")(mod("os").attr("fspath")(path));
    std::string uri = core::sqlite_file_uri(std::string(raw), "mode=ro");
    return mod("sqlite3").attr("connect")(py::str(uri), py::arg("uri") = true);
}

bool has_root_column(py::handle connection) {
    py::object rows = connection.attr("execute")("PRAGMA table_info(files)").attr("fetchall")();
    py::str wanted("root_id");
    for (py::handle row : rows) {
        if (equal(row[py::int_(1)], wanted)) return true;
    }
    return false;
}

} // namespace vantor::portability::detail
