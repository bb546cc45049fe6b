// Shared plumbing of the archive functions: errors, temporary folders,
// archive walks and read-only database connections.
#include "portability/module.hpp"

#include "core/archive_paths.hpp"

#include <cerrno>

namespace vantor::portability::detail {

py::str joined_text(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (py::handle part : parts) pieces.append(PyUnicode_Check(part.ptr()) ? py::reinterpret_borrow<py::object>(part) : py::str(part));
    return py::str("").attr("join")(pieces);
}

void raise_project(py::handle message) {
    py::object error = self().attr("ProjectError")(message);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void raise_project_from(py::error_already_set &cause, py::handle message) {
    py::object error = self().attr("ProjectError")(message);
    py::object original = cause.value();
    // Both setters take over a reference, so each needs its own inc_ref; with one fewer, the
    // original error would be released once too often.
    PyException_SetContext(error.ptr(), original.inc_ref().ptr());
    PyException_SetCause(error.ptr(), original.inc_ref().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void require_archive(py::handle path) {
    if (!truthy(path.attr("exists")())) raise_project(joined_text({py::str("Archive not found: "), path}));
}

void remove_tree(py::handle path) { remove_tree_at(fs_bytes(path)); }

void remove_tree_at(const std::string &path) {
    // No Python code runs while it works, so no signal handler can stop it
    // half way; a signal that comes meanwhile is seen by the next check.
    py::gil_scoped_release unlocked;
    core::remove_tree(path);
}

TempDir::TempDir() {
    py::object made = self().attr("tempfile").attr("mkdtemp")();
    // Encoded by the interpreter's C code: no Python code, which an
    // interrupt could stop, runs between making the folder and holding it.
    PyObject *raw = PyUnicode_EncodeFSDefault(made.ptr());
    if (raw == nullptr) throw py::error_already_set();
    bytes_ = py::reinterpret_steal<py::bytes>(raw).cast<std::string>();
    // An object whose constructor throws gets no destructor call, so when path_of fails the folder
    // has to be removed here, through the bytes already held.
    FirstError errors;
    errors.run([&] { path_ = path_of(made); });
    if (errors.failed()) errors.clean([&] { remove_tree_at(bytes_); });
    errors.finish();
}

TempDir::~TempDir() {
    // Only when `remove` was never reached (a C++ exception that left the
    // scope before the clean-up was written out): no Python runs here.
    if (!removed_) core::remove_tree(bytes_);
}

void TempDir::remove() {
    remove_tree_at(bytes_);
    removed_ = true;
}

namespace {

// Made when the module loads and kept for the interpreter's life.
struct ArchiveReading {
    py::object base_tarinfo;     // tarfile.TarInfo
    py::object checked_tarinfo;  // its subclass below
    py::object damage_errors;    // errors of a damaged compressed stream
    py::object header_damage;    // tarfile's errors of a bad header block
    py::object extended_types;   // member types whose data is a header
};
// Null until prepare_archive_reading has run; open_archive, refusing_damage and the two header
// hooks use it unchecked, so that call must come first.
ArchiveReading *reading = nullptr;

// TarInfo._proc_member: an extended header (long name, long link target,
// pax records) is read whole into memory by the tar reader, so its size
// is checked first.
py::object process_member(py::object member, py::object archive) {
    // Only types whose data is itself a header are limited, since that data is read along with the
    // header. The test is strict: a size of exactly kMaxExtendedHeaderBytes passes.
    if (contains(reading->extended_types, member.attr("type")) &&
        truthy(op_gt(member.attr("size"), py::int_(kMaxExtendedHeaderBytes)))) {
        raise_project(joined_text({py::str("Invalid archive: extended member header of "), member.attr("size"),
                                   py::str(" bytes at byte "), member.attr("offset")}));
    }
    return reading->base_tarinfo.attr("_proc_member")(member, archive);
}

// TarInfo.fromtarfile: the tar reader takes a bad header block after the
// first for the end of the archive, so the members after it would be lost
// without a word.
py::object member_from_archive(py::object cls, py::object archive) {
    py::object offset = archive.attr("offset");
    try {
        // The plain function behind the class method is called, so that `cls` stays the checked
        // subclass. Called as a bound method of TarInfo, it would build plain TarInfo objects, and
        // process_member would not run.
        return reading->base_tarinfo.attr("fromtarfile").attr("__func__")(cls, archive);
    } catch (py::error_already_set &error) {
        // At offset 0 the error passes on unchanged, and the tar reader itself reports the file as
        // unreadable. At a later offset, say 1024, the reader would quietly end the listing, so
        // the error becomes a ProjectError, which it does not catch.
        if (!error_is(error, reading->header_damage) || !truthy(offset)) throw;
        raise_project_from(error, joined_text({py::str("Invalid archive: damaged member header at byte "), offset,
                                               py::str(" ("), py::str(error.value()), py::str(")")}));
    }
}

} // namespace

void prepare_archive_reading(py::module_ &m) {
    py::object tarfile = m.attr("tarfile");
    reading = new ArchiveReading();  // kept for good, like the module
    reading->base_tarinfo = tarfile.attr("TarInfo");
    reading->header_damage = py::make_tuple(tarfile.attr("InvalidHeaderError"), tarfile.attr("TruncatedHeaderError"));
    reading->extended_types = py::make_tuple(tarfile.attr("GNUTYPE_LONGNAME"), tarfile.attr("GNUTYPE_LONGLINK"),
                                             tarfile.attr("XHDTYPE"), tarfile.attr("XGLTYPE"),
                                             tarfile.attr("SOLARIS_XHDTYPE"));
    // The tar reader reads through gzip and zlib, which it has loaded.
    py::object gzip = py::module_::import("gzip");
    py::object zlib = py::module_::import("zlib");
    // A gzip stream cut short raises EOFError, and corrupt compressed data zlib.error; neither is
    // a tarfile error, so both are listed beside tarfile's own.
    reading->damage_errors = py::make_tuple(tarfile.attr("ReadError"), tarfile.attr("CompressionError"),
                                            gzip.attr("BadGzipFile"), zlib.attr("error"),
                                            py::reinterpret_borrow<py::object>(PyExc_EOFError));
    py::dict body;
    body["__module__"] = m.attr("__name__");
    body["__doc__"] = "A tar member header read with the limits and checks of project archives.";
    py::cpp_function process(&process_member, py::arg("self"), py::arg("tarfile"));
    // A C function in a class body does not bind `self` on attribute access as a Python function
    // does. The instance-method wrapper adds that, and the class-method wrapper below passes the
    // class as `cls`.
    body["_proc_member"] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(process.ptr()));
    py::cpp_function from_archive(&member_from_archive, py::arg("cls"), py::arg("tarfile"));
    body["fromtarfile"] = py::reinterpret_steal<py::object>(PyClassMethod_New(from_archive.ptr()));
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    reading->checked_tarinfo = type("CheckedTarInfo", py::make_tuple(reading->base_tarinfo), body);
}

py::object open_archive(py::handle path) {
    // "r:gz" accepts gzip data alone, without trying other compressions, and the tarinfo argument
    // makes the reader build its member headers through the checked class.
    return self().attr("tarfile").attr("open")(path, "r:gz", py::arg("tarinfo") = reading->checked_tarinfo);
}

void refusing_damage(const std::function<void()> &body) {
    try {
        body();
    } catch (py::error_already_set &error) {
        if (!error_is(error, reading->damage_errors)) throw;
        raise_project_from(error, joined_text({py::str("Invalid archive: "), py::str(error.value())}));
    }
}

// Meant for when the tar reader has met its end marker: earlier, unread member data would count as
// stray. The rest of the decompressed stream may hold only zero padding. Reading up to the empty
// piece also makes gzip compare the stream's checksum and length, which it does only at the end.
void read_to_end(py::handle tar) {
    py::object read = tar.attr("fileobj").attr("read");
    constexpr Py_ssize_t kPiece = 1 << 16;
    while (true) {
        check_signals();
        py::object piece = read(kPiece);
        char *data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(piece.ptr(), &data, &size) != 0) throw py::error_already_set();
        if (size == 0) return;
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (data[i] != 0) raise_project(py::str("Invalid archive: data after its end marker"));
        }
    }
}

void refuse_unopenable_index_file(py::handle index) {
    // Loaded here, not with the module: faiss is large, and only an archive
    // that carries an index needs it.
    py::object store = from_import("vantor.ml_engine.faiss_store", "FaissStore");
    try {
        store.attr("load")(index);
    } catch (py::error_already_set &error) {
        if (!is_ordinary_error(error)) throw;
        raise_project_from(error, joined_text({py::str("Invalid archive: "), py::str(kVectorIndexName),
                                               py::str(" cannot be opened ("), py::str(error.value()), py::str(")")}));
    }
}

// Compares the size in the member's header with the space free now: with 100 bytes free, 100 pass
// and 101 are refused. Nothing is reserved, so the write that follows can still run out of space.
void require_room(py::handle folder, py::handle member) {
    py::object size = member.attr("size");
    py::object free = self().attr("shutil").attr("disk_usage")(folder).attr("free");
    if (truthy(op_gt(size, free))) {
        raise_project(joined_text({py::str("Not enough free space in "), folder, py::str(" for "), member.attr("name"),
                                   py::str(" ("), size, py::str(" bytes, "), free, py::str(" free)")}));
    }
}

std::string fs_bytes(py::handle path) {
    py::object os = self().attr("os");
    return os.attr("fsencode")(os.attr("fspath")(path)).cast<std::string>();
}

namespace {
// The OSError being raised, or none for another error.
py::object os_error_of(const py::error_already_set &error) {
    return error.matches(PyExc_OSError) ? py::reinterpret_borrow<py::object>(error.value()) : py::object();
}
} // namespace

void name_failed_write(py::error_already_set &error, py::handle path) {
    py::object value = os_error_of(error);
    // A name that the error already carries is kept; only write errors raised without one are
    // filled in.
    if (!value || !value.attr("filename").is_none()) return;
    py::object code = value.attr("errno");
    if (!PyLong_Check(code.ptr())) return;
    const long number = code.cast<long>();
    if (number == ENOSPC || number == EDQUOT || number == EFBIG || number == EROFS) {
        value.attr("filename") = self().attr("os").attr("fspath")(path);
    }
}

// Replaces a path inside a work folder by that folder's parent, on the error itself. An error
// naming "/data/W/files.db", where W is a work folder's name, then names "/data"; one with no such
// folder in its path stays as it was.
void name_work_folder_parent(py::error_already_set &error) {
    py::object value = os_error_of(error);
    if (!value) return;
    py::object named = value.attr("filename");
    if (!PyUnicode_Check(named.ptr())) return;
    py::list folders;
    folders.append(path_of(named));
    for (py::handle parent : folders[0].attr("parents")) folders.append(parent);
    for (py::handle folder : folders) {
        long pid = 0;
        if (core::work_folder_owner(fs_bytes(folder.attr("name")), pid)) {
            value.attr("filename") = py::str(folder.attr("parent"));
            return;
        }
    }
}

void raise_if_database_full(py::error_already_set &error, py::handle path) {
    if (!error_is(error, self().attr("sqlite3").attr("Error"))) return;
    py::object code = py::getattr(error.value(), "sqlite_errorcode", py::none());
    constexpr long kSqliteFull = 13;
    // Extended SQLite codes keep the primary code in the low byte, so 269 (0x10D) masks to 13 as
    // well. For any other code the function returns, leaving the caller to rethrow its error.
    if (!PyLong_Check(code.ptr()) || (code.cast<long>() & 0xff) != kSqliteFull) return;
    py::object full = builtin("OSError")(ENOSPC, self().attr("os").attr("strerror")(ENOSPC),
                                               self().attr("os").attr("fspath")(path));
    py::object original = error.value();
    PyException_SetContext(full.ptr(), original.inc_ref().ptr());
    PyException_SetCause(full.ptr(), original.inc_ref().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(full.ptr())), full.ptr());
    throw py::error_already_set();
}


void sync_path(py::handle path) {
    py::object os = self().attr("os");
    // Read-only opening works for folders as well as files, so one function flushes both; flushing
    // a folder makes its new or renamed entries last.
    py::object descriptor = os.attr("open")(path, os.attr("O_RDONLY"));
    try {
        os.attr("fsync")(descriptor);
    } catch (py::error_already_set &) {
        os.attr("close")(descriptor);
        throw;
    }
    os.attr("close")(descriptor);
}

void sync_tree(py::handle folder) {
    // Walked as listed, so memory stays flat however many files there are.
    py::object entries = self().attr("os").attr("scandir")(folder);
    closing(entries, [&] {
        for (py::handle entry : entries) {
            check_signals();
            // Links are not followed, and links, pipes and devices are skipped: opening a pipe for
            // reading would block while it has no writer.
            if (truthy(entry.attr("is_dir")(py::arg("follow_symlinks") = false))) {
                sync_tree(entry.attr("path"));
            } else if (truthy(entry.attr("is_file")(py::arg("follow_symlinks") = false))) {
                sync_path(entry.attr("path"));
            }
        }
    });
    sync_path(folder);
}

// Creates `folder` with its missing parents and returns the folders that gained an entry,
// outermost first. If only "a" exists, "a/b/c" gives missing = [a/b/c, a/b] and nearest = a, so
// the answer is [a, a/b]. A folder that was already there gives an empty list.
py::list make_folders(py::handle folder) {
    py::object lexists = self().attr("os").attr("path").attr("lexists");
    py::list missing;  // from `folder` up
    py::object nearest = path_of(folder);
    while (!truthy(lexists(nearest))) {
        missing.append(nearest);
        py::object parent = nearest.attr("parent");
        if (equal(parent, nearest)) break;
        nearest = parent;
    }
    path_of(folder).attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::list changed;
    if (py::len(missing) == 0) return changed;
    changed.append(nearest);
    // Index 0 is `folder` itself, which is new but has gained no entry, so the count stops at 1.
    for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(missing)) - 1; i >= 1; --i) changed.append(missing[i]);
    return changed;
}

py::object fresh_work_path(py::handle parent) {
    py::object os = self().attr("os");
    // Six random bytes give 12 hex digits; with the process id in the name,
    // core::work_folder_owner can read the owner back later.
    std::string nonce = os.attr("urandom")(6).attr("hex")().cast<std::string>();
    return joined_path(parent, py::str(core::work_folder_name(os.attr("getpid")().cast<long>(), nonce)));
}

WorkFolder::WorkFolder(py::handle parent) {
    py::object os = self().attr("os");
    while (true) {
        py::object candidate = fresh_work_path(parent);
        // Known before the folder is there, so that nothing between making
        // it and holding it can leave it behind unknown.
        std::string bytes = fs_bytes(candidate);
        try {
            os.attr("mkdir")(candidate);
        } catch (py::error_already_set &error) {
            // mkdir fails on a name already there, so success means this object made the folder; a
            // taken name only leads to another draw.
            if (error.matches(PyExc_FileExistsError)) continue;
            throw;
        }
        path_ = candidate;
        bytes_ = std::move(bytes);
        break;
    }
    FirstError errors;
    errors.run([&] {
        name_ = path_.attr("name");
        // Without a claim (no advisory locks here) the folder is never taken
        // for a dead import's: it stays until removed by hand.
        claim_.try_claim(bytes_);
        // An empty file with the work folder's own name, placed inside it. The name carries the
        // process id, so left_by_dead_import can still tell the owner from the contents after the
        // folder itself is renamed.
        py::object marker = os.attr("open")(joined_path(path_, name_),
                                            os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL"), 0600);
        os.attr("close")(marker);
    });
    if (errors.failed()) errors.clean([&] { remove_tree_at(bytes_); });
    errors.finish();
}

void WorkFolder::drop_marker(py::handle folder) const {
    try {
        joined_path(folder, name_).attr("unlink")(py::arg("missing_ok") = true);
    } catch (py::error_already_set &error) {
        if (!is_ordinary_error(error)) throw;
    }
}

// True needs both signs: an entry whose name gives a process that is no longer running, and a
// claim on the folder that can be taken. While that process id may be in use, the folder is not
// reported.
bool left_by_dead_import(py::handle folder) {
    py::object os = self().attr("os");
    py::object entries;
    try {
        entries = os.attr("scandir")(folder);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
        return false;
    }
    const bool dead = closing(entries, [&] {
        for (py::handle entry : entries) {
            check_signals();
            long pid = 0;
            if (core::work_folder_owner(fs_bytes(entry.attr("name")), pid) && !core::process_may_be_running(pid)) {
                return true;
            }
        }
        return false;
    });
    if (!dead) return false;
    core::FolderClaim claim;
    return claim.try_claim(fs_bytes(folder));
}

void remove_dead_work_folders(py::handle parent) {
    py::object os = self().attr("os");
    py::object names;
    try {
        names = os.attr("listdir")(parent);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
        return;
    }
    for (py::handle name : names) {
        check_signals();
        long pid = 0;
        if (!core::work_folder_owner(fs_bytes(name), pid) || core::process_may_be_running(pid)) continue;
        py::object path = joined_path(parent, name);
        // Lives until the end of the iteration, so it is held while remove_tree works; a folder
        // that cannot be claimed is left alone.
        core::FolderClaim claim;
        if (!claim.try_claim(fs_bytes(path))) continue;
        remove_tree(path);
    }
}

// Walks the archive in one forward pass and hands each member to `visit`, which returns false to
// stop early; the reader has then not reached the end marker.
void for_each_member(py::handle tar, const std::function<bool(py::handle)> &visit) {
    py::object next = tar.attr("next");
    py::object members = tar.attr("members");
    py::object limit = self().attr("_MAX_MEMBERS");
    Py_ssize_t count = 0;
    while (true) {
        check_signals();
        py::object member = next();
        if (member.is_none()) return;
        if (truthy(op_gt(py::int_(++count), limit))) {
            raise_project(joined_text({py::str("Invalid archive: more than "), limit, py::str(" members")}));
        }
        // The tar reader appends the headers it reads to its members list. Emptying that same list
        // in place keeps memory flat over long archives; `visit` must therefore use the member it
        // is given and not look others up.
        if (PyList_Check(members.ptr()) && PyList_SetSlice(members.ptr(), 0, PY_SSIZE_T_MAX, nullptr) != 0) {
            throw py::error_already_set();
        }
        if (!visit(member)) return;
    }
}

py::object connect_read_only(py::handle path) {
    std::string uri = core::sqlite_file_uri(fs_bytes(path), "mode=ro");
    return self().attr("sqlite3").attr("connect")(py::str(uri), py::arg("uri") = true);
}

bool has_root_column(py::handle connection) {
    // Each table_info row describes one column, with its name at index 1. A missing `files` table
    // yields no rows, so the answer is then false.
    py::object rows = connection.attr("execute")("PRAGMA table_info(files)").attr("fetchall")();
    py::str wanted("root_id");
    for (py::handle row : rows) {
        if (equal(row[py::int_(1)], wanted)) return true;
    }
    return false;
}

} // namespace vantor::portability::detail
