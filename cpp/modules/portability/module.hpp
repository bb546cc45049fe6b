// The project-archive module: export of a project into one archive,
// inspection of an archive, and import as a new project.
#pragma once

#include "common/pyhost.hpp"

#include "core/durable_io.hpp"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vantor::portability {

// Each defines its functions on the module, in the module's creation order.
void def_manifest(py::module_ &m);  // _manifest_roots .. peek_manifest
void def_export(py::module_ &m);    // _exportable_media .. _add_photo
void def_staging(py::module_ &m);   // _is_wanted_member .. peek_relative_paths
void def_media(py::module_ &m);     // _media_folder_names .. _resolve_root_paths
void def_import(py::module_ &m);    // import_project, _remap_absolute_paths, _join_media

namespace detail {

// A built-in of the interpreter (`sorted`, `map`, ...).
inline py::object builtin(const char *name) {
    return py::reinterpret_borrow<py::dict>(PyEval_GetBuiltins())[name];
}

// `parent / child`, a path joined; and `a + b`, on any two Python values.
inline py::object joined_path(py::handle parent, py::handle child) {
    PyObject *result = PyNumber_TrueDivide(parent.ptr(), child.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
inline py::object plus(py::handle a, py::handle b) {
    PyObject *result = PyNumber_Add(a.ptr(), b.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// `Path(value)`, and `Path(value).expanduser()`.
inline py::object path_of(py::handle value) { return self().attr("Path")(value); }
inline py::object expanded(py::handle value) { return path_of(value).attr("expanduser")(); }

// The texts joined; pieces that are not text go through str().
py::str joined_text(std::initializer_list<py::handle> parts);

[[noreturn]] void raise_project(py::handle message);
// `raise ProjectError(message) from cause`.
[[noreturn]] void raise_project_from(py::error_already_set &cause, py::handle message);

// "Archive not found: <path>" unless something exists at `path`.
void require_archive(py::handle path);

// Removes a folder with everything in it, as `shutil.rmtree(path,
// ignore_errors=True)` would, but with no Python code on the way (see
// core::remove_tree) and with the GIL released.
void remove_tree(py::handle path);
void remove_tree_at(const std::string &path);

// What an archive may hold, bounded so that a hostile archive cannot make a
// reader hold or write more than a sane project ever needs: extended member
// headers (long names, pax records) and the manifest are a few KiB in any
// real archive; a thumbnail is a small JPEG.
constexpr Py_ssize_t kMaxExtendedHeaderBytes = 4 << 20;
constexpr Py_ssize_t kMaxManifestBytes = 4 << 20;
constexpr Py_ssize_t kMaxThumbnailBytes = 16 << 20;

// Pieces in which extracted member data is copied to its file.
constexpr Py_ssize_t kCopyBuffer = 1 << 20;

// Whether an archive member is a symbolic or a hard link.
inline bool is_link(py::handle member) {
    return truthy(member.attr("issym")()) || truthy(member.attr("islnk")());
}

// Readers of damaged archives: made once when the module loads.
void prepare_archive_reading(py::module_ &m);

// Runs `body`, turning an error of a damaged or truncated compressed stream
// (bad header, CRC or length mismatch, early end, bad deflate data) into
// ProjectError "Invalid archive: " + the reader's text.
void refusing_damage(const std::function<void()> &body);

// Reads the rest of an archive whose member walk has ended, to the end of
// its compressed stream: what follows the last member must be the zero
// blocks that end a tar archive, and the stream's check sum and length
// must hold. Refuses (ProjectError) otherwise.
void read_to_end(py::handle tar);

// The archive member of the face-vector index (the second of `_BUNDLED`).
constexpr const char *kVectorIndexName = "face_vectors.index";

// Refuses (ProjectError) a face-vector index file that the vector store
// cannot open: a project holding it would fail every later scan.
void refuse_unopenable_index_file(py::handle index);

// Refuses a member of `size` bytes that does not fit in the free space of
// the file system holding `folder`.
void require_room(py::handle folder, py::handle member);

// Write failures that would reach the caller naming no file, or naming a
// hidden temporary of ours that is gone once the call has cleaned up, are
// made to name the place the caller knows. Only errors that a write alone
// gives (a full disk or quota, a file too large, a read-only file system)
// are taken for writes when they name no file.
//
// An OSError of such a write that names no file names `path` now.
void name_failed_write(py::error_already_set &error, py::handle path);
// An OSError naming a work folder of an import (see WorkFolder), or a path
// inside one, names the folder that holds the work folder now.
void name_work_folder_parent(py::error_already_set &error);
// A database write that SQLite found no room for: raises the OSError of a
// full disk naming `path`, chained to the database error. Returns when the
// error is another one.
void raise_if_database_full(py::error_already_set &error, py::handle path);

// `os.fsencode(os.fspath(path))` as bytes.
std::string fs_bytes(py::handle path);

// fsync() of a file or folder; an error of the system is raised as OSError.
void sync_path(py::handle path);
// fsync() of every file and folder in `folder`, and of `folder` itself,
// following no link. Each call lets the GIL go while the disk works.
void sync_tree(py::handle folder);

// Refuses a manifest whose roots break what import relies on: a root id
// repeated or beyond 64 bits, a folder root whose name cannot name a folder
// of its own below the destination ("", ".", ".."), or two roots that would
// share or nest one folder.
void refuse_broken_roots(py::handle manifest);
// Refuses a root whose folder name would be "." or ".." (or, with
// `blank_too`, empty), with the root's name as given.
void refuse_names_of_no_folder(py::handle roots, bool blank_too);

// Makes `folder` with its missing parents; answers the folders that got a
// new entry: the nearest one that was there, and each one made above
// `folder` (none when `folder` was there).
py::list make_folders(py::handle folder);

// A fresh work-folder path in `parent`, named for this process; nothing is
// made there.
py::object fresh_work_path(py::handle parent);

// A hidden work folder made beside its final place, claimed for as long as
// the object lives (see core::FolderClaim). It holds an empty marker file
// of its own name, which stays when the folder is moved into place, until
// the import that made it has registered its project: a folder at a final
// place whose marker names a dead import is that import's leftover.
class WorkFolder {
public:
    explicit WorkFolder(py::handle parent);
    const py::object &path() const { return path_; }
    // The path as the file system takes it, for removal without Python.
    const std::string &bytes() const { return bytes_; }
    // Removes the marker from the folder, now found at `folder`.
    void drop_marker(py::handle folder) const;

private:
    py::object path_;
    std::string bytes_;
    py::object name_;
    core::FolderClaim claim_;
};

// Whether `folder` was made by an import that is no longer running and
// has not been registered (see WorkFolder).
bool left_by_dead_import(py::handle folder);

// Removes the work folders in `parent` of imports that are no longer
// running: their process is gone and nobody holds their claim.
void remove_dead_work_folders(py::handle parent);

// The photo folders of one extraction, written under work names beside
// their places and moved into place only when everything is written.
class PhotoFolders {
public:
    // Checks every root folder's place, then makes the work folders. `made`:
    // the folders that got a new entry when the destination was made.
    PhotoFolders(py::handle destination, py::handle roots, py::list made);
    PhotoFolders(const PhotoFolders &) = delete;
    PhotoFolders &operator=(const PhotoFolders &) = delete;

    // Writes every photo member of the archive into its root's work folder.
    void extract(py::handle archive_path, py::handle progress, py::handle total);
    // fsync() of everything written: the work folders, and the folders
    // made to hold the destination.
    void sync() const;
    Py_ssize_t photos_written() const { return written_; }
    const py::object &destination() const { return destination_; }

    // The final folder of each root, by root id, in root order.
    std::vector<std::pair<py::object, py::object>> final_folders() const;
    // Moves every work folder into place; refuses, leaving none placed, when
    // a place has been taken meanwhile.
    void place();
    // Folders that did not exist before being placed.
    py::list created() const;
    // Undoes `place`: the photos go, an empty folder that was there before
    // is there again. Errors are ignored; an interrupt is raised once every
    // folder is done.
    void unplace();
    // Removes the work folders not placed, running no Python code. Errors
    // are ignored.
    void discard();
    // After registration: the placed folders are no import's leftovers.
    void drop_markers() const;
    // The MediaRoot of each root, with its bookmark; after `place`.
    py::list media_roots() const;

private:
    struct Folder {
        py::object id;
        py::object final_path;
        bool existed = false;  // an empty folder was there
        bool placed = false;
        std::string aside;  // where an unplaced folder waits for removal
        std::unique_ptr<WorkFolder> work;
    };
    void extract_from(py::handle tar, py::handle work_by_id, py::handle progress, py::handle total);

    py::object destination_;
    py::list made_;
    std::vector<Folder> folders_;
    Py_ssize_t written_ = 0;
};

// `_extract_media` up to, not including, moving the folders into place:
// on any error, an interrupt too, the work folders are gone again.
std::unique_ptr<PhotoFolders> extract_unplaced(py::handle archive_path, py::handle destination, py::handle roots,
                                               py::handle progress, py::handle total);

// A fresh temporary folder. `remove` takes it away with its content, and
// must be reached on every path (see FirstError); the destructor removes it
// only when a C++ exception skipped that, and runs no Python code.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const py::object &path() const { return path_; }
    void remove();

private:
    py::object path_;
    std::string bytes_;  // the path, for removal without Python
    bool removed_ = false;
};

// Refuses a manifest of `size` bytes above kMaxManifestBytes.
void refuse_large_manifest(py::handle size);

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
