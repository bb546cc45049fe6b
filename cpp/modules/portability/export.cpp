// Export: the database snapshot, the choice of photos and the archive.
#include "portability/module.hpp"

#include "core/archive_paths.hpp"

#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantor::portability {
namespace {
using namespace detail;

// Set by `_add_photo` when the archive, not the photo, failed: such an
// OSError must end the export instead of counting as a skipped photo.
thread_local bool archive_write_failed = false;

// Pieces in which member data goes through the compressor: large enough to
// keep the per-call cost out of sight, small enough that a photo held in
// memory is the only large buffer.
constexpr int kCompressorPiece = 1 << 18;

bool is_file(py::object source, py::object root_id, py::object stalled) {
    py::object os = self().attr("os");
    py::object mode;
    try {
        mode = self().attr("bounded_io").attr("call")(os.attr("stat"), source, py::arg("path") = source).attr("st_mode");
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_OSError)) return false;
        if (error_is(error, self().attr("bounded_io").attr("MediaStalledError"))) {
            stalled.attr("add")(root_id);
            return false;
        }
        throw;
    }
    return truthy(self().attr("stat").attr("S_ISREG")(mode));
}

// The stored relative path as a member path, or none when import could not
// take it back (see core::clean_relative_path).
py::object member_path(py::handle relative) {
    if (!PyUnicode_Check(relative.ptr())) return py::none();
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(relative.ptr(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return py::none();
    }
    std::string cleaned;
    if (!core::clean_relative_path(std::string_view(utf8, static_cast<std::size_t>(size)), cleaned)) return py::none();
    return py::str(cleaned);
}

// A root id that a photo member can carry: a non-negative integer.
bool usable_root_id(py::handle root_id) {
    return PyLong_Check(root_id.ptr()) && !PyBool_Check(root_id.ptr()) && truthy(op_ge(root_id, py::int_(0)));
}

// Why a photo is left out, as the export's result names it.
constexpr const char *kMissing = "missing on disk";
constexpr const char *kUnreadable = "unreadable";
constexpr const char *kNotAFile = "not a regular file";
constexpr const char *kStalled = "folder not responding";
constexpr const char *kNoPath = "no path on disk recorded";
constexpr const char *kUnusableName = "name an archive cannot hold";

// The reason for a photo that the file test turned down.
const char *not_a_file_reason(py::handle source, py::handle root_id, py::handle stalled) {
    if (contains(stalled, root_id)) return kStalled;
    py::object os = self().attr("os");
    try {
        py::object status = self().attr("bounded_io").attr("call")(os.attr("stat"), source, py::arg("path") = source);
        return truthy(self().attr("stat").attr("S_ISREG")(status.attr("st_mode"))) ? kUnreadable : kNotAFile;
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_FileNotFoundError) || error.matches(PyExc_NotADirectoryError)) return kMissing;
        if (error.matches(PyExc_OSError)) return kUnreadable;
        if (!error_is(error, self().attr("bounded_io").attr("MediaStalledError"))) throw;
        // As the file test would have: the folder's other photos are left out too.
        stalled.attr("add")(root_id);
        return kStalled;
    }
}

// A photo's entry in the export's list of skipped photos: its file on disk,
// or its name in the project when it has none.
void note_skipped(py::handle skipped_photos, py::handle source, py::handle relative, const char *reason) {
    if (skipped_photos.is_none()) return;
    py::object shown = !source.is_none() ? py::object(py::str(source))
                       : PyUnicode_Check(relative.ptr()) ? py::reinterpret_borrow<py::object>(relative)
                                                          : py::object(py::str(relative));
    skipped_photos.attr("append")(py::make_tuple(shown, py::str(reason)));
}

py::tuple exportable_media(py::object db_copy, py::object stalled, py::object skip_roots, py::object skipped_photos) {
    py::list kept;
    Py_ssize_t skipped = 0;
    {
        py::object connection = self().attr("sqlite3").attr("connect")(db_copy);
        closing(connection, [&] {
            const char *query = has_root_column(connection) ? "SELECT root_id, relative_path, absolute_path FROM files"
                                                            : "SELECT NULL, relative_path, absolute_path FROM files";
            py::object rows = connection.attr("execute")(query).attr("fetchall")();
            py::object check = self().attr("_is_file");
            for (py::handle row : rows) {
                py::object raw = row[py::int_(0)];
                if (contains(skip_roots, raw)) continue;
                py::object absolute = row[py::int_(2)];
                py::object source = truthy(absolute) ? path_of(absolute) : py::none();
                py::object root_id = raw.is_none() ? self().attr("LEGACY_ROOT_ID") : raw;
                py::object relative = member_path(row[py::int_(1)]);
                const char *reason = nullptr;
                if (source.is_none()) {
                    reason = kNoPath;
                } else if (relative.is_none() || !usable_root_id(root_id)) {
                    reason = kUnusableName;
                } else if (contains(stalled, root_id)) {
                    reason = kStalled;
                } else if (!truthy(check(source, root_id, stalled))) {
                    reason = not_a_file_reason(source, root_id, stalled);
                }
                if (reason != nullptr) {
                    ++skipped;
                    note_skipped(skipped_photos, source, row[py::int_(1)], reason);
                    continue;
                }
                kept.append(py::make_tuple(root_id, relative, source));
            }
        });
    }
    py::list final_items;
    for (py::handle item : kept) {
        if (!contains(stalled, item[py::int_(0)])) {
            final_items.append(item);
        } else {
            note_skipped(skipped_photos, item[py::int_(2)], item[py::int_(1)], kStalled);
        }
    }
    return py::make_tuple(final_items, py::int_(skipped + static_cast<Py_ssize_t>(py::len(kept)) - static_cast<Py_ssize_t>(py::len(final_items))));
}

void blank_absolute_paths(py::object db_path) {
    py::object connection = self().attr("sqlite3").attr("connect")(db_path);
    closing(connection, [&] {
        FirstError errors;
        errors.run([&] { connection.attr("execute")("UPDATE files SET absolute_path = ''"); });
        if (errors.failed()) errors.clean([&] { connection.attr("rollback")(); });
        errors.finish();
        connection.attr("commit")();
    });
}

// A regular-file member built from a file's status: never a link member.
py::object file_member(py::handle arcname, py::handle status, Py_ssize_t size) {
    py::object info = self().attr("tarfile").attr("TarInfo")(arcname);
    info.attr("size") = size;
    info.attr("mode") = self().attr("stat").attr("S_IMODE")(status.attr("st_mode"));
    info.attr("mtime") = status.attr("st_mtime");
    info.attr("uid") = status.attr("st_uid");
    info.attr("gid") = status.attr("st_gid");
    return info;
}

void add_photo(py::object tar, py::object source, py::object arcname) {
    py::object bounded = self().attr("bounded_io");
    py::bytes data = bounded.attr("read_bytes")(source);
    py::object status = bounded.attr("call")(self().attr("os").attr("stat"), source, py::arg("path") = source);
    py::object info = file_member(arcname, status, py::len(data));
    try {
        tar.attr("addfile")(info, self().attr("io").attr("BytesIO")(data));
    } catch (py::error_already_set &) {
        archive_write_failed = true;
        throw;
    }
}

// Adds a local file by content as a regular-file member.
void add_by_content(py::handle tar, py::handle path, py::handle arcname) {
    py::object file = self().attr("io").attr("open")(path, "rb");
    closing(file, [&] {
        py::object status = self().attr("os").attr("fstat")(file.attr("fileno")());
        tar.attr("addfile")(file_member(arcname, status, status.attr("st_size").cast<Py_ssize_t>()), file);
    });
}

// The "*.jpg" regular files of the thumbnail folder, sorted: a symbolic link
// would become a link member, which import refuses.
py::list thumbnail_files(py::handle project) {
    py::list files;
    py::object folder = self().attr("thumbs").attr("thumb_dir")(project);
    if (!truthy(folder.attr("is_dir")())) return files;
    py::object is_regular = self().attr("stat").attr("S_ISREG");
    py::object found = builtin("sorted")(folder.attr("glob")("*.jpg"));
    for (py::handle path : found) {
        if (truthy(is_regular(path.attr("lstat")().attr("st_mode")))) files.append(path);
    }
    return files;
}

py::dict build_manifest(py::handle project, py::handle include_images, bool thumbnails, Py_ssize_t image_count) {
    py::list roots;
    for (py::handle root : project.attr("media_roots")) {
        py::dict entry;
        entry["id"] = root.attr("id");
        entry["name"] = root.attr("display_name");
        if (truthy(root.attr("is_photos"))) entry["kind"] = root.attr("kind");
        roots.append(entry);
    }
    py::dict contents;
    contents["thumbnails"] = py::bool_(thumbnails);
    contents["images"] = include_images;
    contents["image_count"] = image_count;
    py::dict manifest;
    manifest["format"] = self().attr("ARCHIVE_FORMAT");
    manifest["version"] = self().attr("ARCHIVE_VERSION");
    manifest["name"] = project.attr("name");
    manifest["created_at"] = project.attr("created_at");
    manifest["exported_at"] = self().attr("config").attr("utc_now_iso")();
    manifest["roots"] = roots;
    manifest["contents"] = contents;
    return manifest;
}

// --- Temporaries of an export ------------------------------------------------
//
// The archive is written under a temporary name beside its place and moved
// there only when complete, so a failed export leaves an earlier archive as
// it was and no partial one. The database copy is staged in a folder of the
// same name stem. The exporting process holds a lock on the temporary file
// for as long as it runs: temporaries whose lock can be taken belong to an
// export that was killed, and the next export into that folder removes them.

constexpr const char *kPendingSuffix = ".part";
constexpr const char *kStagingSuffix = ".staging";

// Takes the lock without waiting; false when another process holds it.
bool try_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// Whether `path` still names the file open as `fd` (another export removes
// a temporary while holding its lock, so one found gone was taken for dead).
bool still_named(int fd, const std::string &path) {
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// "<stem>.staging" for "<stem>.part".
py::object staging_beside(py::handle pending) {
    py::object stem = pending.attr("name").attr("removesuffix")(kPendingSuffix);
    return pending.attr("with_name")(plus(stem, py::str(kStagingSuffix)));
}

// Removes the temporaries that an earlier export into `folder` towards an
// archive named `out_name` left when it was killed.
void remove_dead_temporaries(py::handle folder, py::handle out_name) {
    py::object os = self().attr("os");
    py::object prefix = joined_text({py::str("."), out_name, py::str(".")});
    py::list names = os.attr("listdir")(folder);
    for (py::handle entry : names) {
        if (!truthy(entry.attr("startswith")(prefix))) continue;
        py::object path = joined_path(folder, entry);
        if (truthy(entry.attr("endswith")(kPendingSuffix))) {
            std::string raw = fs_bytes(path);
            int fd = ::open(raw.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat status {};
            if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && try_lock(fd) && still_named(fd, raw)) {
                ::unlink(raw.c_str());
                remove_tree(staging_beside(path));
            }
            ::close(fd);
        } else if (truthy(entry.attr("endswith")(kStagingSuffix))) {
            // A staging folder outlives its temporary file only when the
            // export was killed after moving its archive into place.
            py::object stem = entry.attr("removesuffix")(kStagingSuffix);
            py::object pending = joined_path(folder, plus(stem, py::str(kPendingSuffix)));
            if (!truthy(os.attr("path").attr("lexists")(pending))) remove_tree(path);
        }
    }
}

class ExportTemporaries {
public:
    explicit ExportTemporaries(py::handle out) {
        py::object prefix = joined_text({py::str("."), out.attr("name"), py::str(".")});
        while (true) {
            py::object made = self().attr("tempfile").attr("mkstemp")(py::arg("dir") = out.attr("parent"),
                                                                        py::arg("prefix") = prefix,
                                                                        py::arg("suffix") = kPendingSuffix);
            int fd = made[py::int_(0)].cast<int>();
            py::object path = path_of(made[py::int_(1)]);
            std::string raw = fs_bytes(path);
            if (try_lock(fd) && still_named(fd, raw)) {
                FirstError opened;
                opened.run([&] { file_ = self().attr("io").attr("open")(fd, "wb"); });
                if (opened.failed()) {
                    core::remove_file(raw);
                    ::close(fd);
                }
                opened.finish();
                pending_ = path;
                pending_bytes_ = std::move(raw);
                break;
            }
            // Taken for a dead export's file by another export, which removes it.
            ::close(fd);
        }
        FirstError errors;
        errors.run([&] {
            py::object staging = staging_beside(pending_);
            std::string bytes = fs_bytes(staging);
            staging.attr("mkdir")();
            staging_bytes_ = std::move(bytes);
            staging_ = staging;
        });
        if (errors.failed()) errors.clean([&] { remove(); });
        errors.finish();
    }
    // Only when `remove` was never reached (a C++ exception that left the
    // scope before the clean-up was written out): no Python runs here.
    ~ExportTemporaries() {
        if (!staging_bytes_.empty()) core::remove_tree(staging_bytes_);
        if (!pending_bytes_.empty()) core::remove_file(pending_bytes_);
    }
    ExportTemporaries(const ExportTemporaries &) = delete;
    ExportTemporaries &operator=(const ExportTemporaries &) = delete;
    const py::object &file() const { return file_; }
    const py::object &staging() const { return staging_; }
    // Moves the complete archive to `out`, its bytes on disk first.
    void commit(py::handle out) {
        file_.attr("flush")();
        self().attr("os").attr("fsync")(file_.attr("fileno")());
        self().attr("os").attr("replace")(pending_, out);
        pending_ = py::object();
        pending_bytes_.clear();
        sync_path(out.attr("parent"));
        // Closing last releases the lock only once the archive is in place.
        py::object file = std::move(file_);
        file_ = py::object();
        file.attr("close")();
    }

    // Removes what is left of the temporaries, on every path: the staging
    // folder, and the temporary file unless it was moved into place. Runs
    // Python code only to close the file, last, and may run again.
    void remove() {
        if (!staging_bytes_.empty()) {
            remove_tree_at(staging_bytes_);
            staging_bytes_.clear();
        }
        // Removed while the lock is still held, so no other export finds it.
        if (!pending_bytes_.empty()) {
            core::remove_file(pending_bytes_);
            pending_bytes_.clear();
            pending_ = py::object();
        }
        py::object file = std::move(file_);
        file_ = py::object();
        if (file) file.attr("close")();
    }

private:
    py::object pending_;
    std::string pending_bytes_;  // the paths, for removal without Python
    py::object file_;
    py::object staging_;
    std::string staging_bytes_;
};

// An existing file at the output is replaced only when it is an archive of
// this format (an empty file holds nothing to lose); a photo given as the
// output by mistake is kept.
void refuse_foreign_output(py::handle out) {
    py::object os = self().attr("os");
    if (!truthy(os.attr("path").attr("lexists")(out))) return;
    bool ours = false;
    py::object status = os.attr("stat")(out);
    py::object mode = status.attr("st_mode");
    if (truthy(self().attr("stat").attr("S_ISREG")(mode))) {
        if (!truthy(status.attr("st_size"))) return;
        try {
            py::object tar = open_archive(out);
            closing(tar, [&] {
                py::object first = tar.attr("next")();
                ours = !first.is_none() && equal(first.attr("name"), self().attr("MANIFEST_NAME"));
            });
        } catch (py::error_already_set &error) {
            if (!is_ordinary_error(error)) throw;
        }
    }
    if (!ours) raise_project(joined_text({py::str("Output file exists and is not a project archive: "), out}));
}

// The archive's path: the output as given, or "<name>.vtpack" inside it when
// it names a folder (an existing one, or any given with a trailing separator).
py::object archive_path_for(py::handle name, py::handle output_path) {
    py::object os = self().attr("os");
    py::object out = expanded(output_path);
    py::object text = os.attr("fspath")(output_path);
    bool folder = truthy(out.attr("is_dir")());
    if (!folder && PyUnicode_Check(text.ptr())) {
        py::object ends = text.attr("endswith");
        folder = truthy(ends(os.attr("sep"))) || (!os.attr("altsep").is_none() && truthy(ends(os.attr("altsep"))));
    }
    return folder ? joined_path(out, joined_text({name, py::str("."), self().attr("ARCHIVE_FORMAT")})) : out;
}

py::object export_project(py::object name, py::object output_path, py::object include_thumbnails,
                          py::object include_images, py::object progress) {
    self().attr("config").attr("guard_export")(output_path);
    py::object project = self().attr("projects").attr("get_project")(name);
    py::object out = archive_path_for(name, output_path);
    refuse_foreign_output(out);
    out.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    remove_dead_temporaries(out.attr("parent"), out.attr("name"));

    py::object stalled = py::set();
    py::list skipped_photos;
    py::list thumb_files;
    Py_ssize_t images_added = 0;
    py::object images_skipped = py::int_(0);
    {
        ExportTemporaries temporaries(out);
        FirstError errors;
        errors.run([&] {
            py::object db_copy = joined_path(temporaries.staging(), self().attr("_DB_NAME"));
            {
                // Read-only, so that a missing database is an error and not an
                // empty new one.
                py::object source = connect_read_only(py::str(project.attr("db_path")));
                closing(source, [&] {
                    py::object copy = self().attr("sqlite3").attr("connect")(py::str(db_copy));
                    closing(copy, [&] { source.attr("backup")(copy); });
                });
            }
            py::set photos;
            for (py::handle root : project.attr("media_roots")) {
                if (truthy(root.attr("is_photos"))) photos.add(root.attr("id"));
            }
            py::object media = py::list();
            if (truthy(include_images)) {
                py::object picked = self().attr("_exportable_media")(db_copy, stalled, py::arg("skip_roots") = photos,
                                                                     py::arg("skipped_photos") = skipped_photos);
                media = picked[py::int_(0)];
                images_skipped = picked[py::int_(1)];
            }
            self().attr("_blank_absolute_paths")(db_copy);
            if (truthy(include_thumbnails)) thumb_files = thumbnail_files(project);

            py::dict manifest = build_manifest(project, include_images, py::len(thumb_files) > 0, py::len(media));
            py::object manifest_path = joined_path(temporaries.staging(), self().attr("MANIFEST_NAME"));
            manifest_path.attr("write_text")(self().attr("json").attr("dumps")(manifest, py::arg("indent") = 2));

            const int level = py::len(media) > 0 ? 1 : 9;
            py::object tar = self().attr("tarfile").attr("open")(py::arg("name") = py::str(out), py::arg("mode") = "w:gz",
                                                                 py::arg("fileobj") = temporaries.file(),
                                                                 py::arg("compresslevel") = level,
                                                                 py::arg("copybufsize") = kCompressorPiece);
            closing(tar, [&] {
                add_by_content(tar, manifest_path, self().attr("MANIFEST_NAME"));
                add_by_content(tar, db_copy, self().attr("_DB_NAME"));
                bool first = true;  // the database, added above
                for (py::handle bundled : self().attr("_BUNDLED")) {
                    py::object bundled_path = joined_path(project.attr("project_dir"), bundled);
                    if (!first && truthy(bundled_path.attr("is_file")())) add_by_content(tar, bundled_path, bundled);
                    first = false;
                }
                py::object thumbs_prefix = self().attr("_THUMBS_PREFIX");
                for (py::handle thumb : thumb_files) {
                    check_signals();
                    add_by_content(tar, thumb, plus(thumbs_prefix, thumb.attr("name")));
                }

                py::object add = self().attr("_add_photo");
                py::object media_prefix = self().attr("_MEDIA_PREFIX");
                py::object stalled_error = self().attr("bounded_io").attr("MediaStalledError");
                const Py_ssize_t total = py::len(media);
                Py_ssize_t done = 0;
                for (py::handle item : media) {
                    check_signals();
                    ++done;
                    py::object root_id = item[py::int_(0)];
                    if (contains(stalled, root_id)) {
                        images_skipped = plus(images_skipped, py::int_(1));
                        note_skipped(skipped_photos, item[py::int_(2)], item[py::int_(1)], kStalled);
                    } else {
                        try {
                            archive_write_failed = false;
                            add(tar, item[py::int_(2)],
                                joined_text({media_prefix, py::str(root_id), py::str("/"), item[py::int_(1)]}));
                            ++images_added;
                        } catch (py::error_already_set &error) {
                            if (archive_write_failed) throw;
                            if (error.matches(PyExc_OSError)) {
                                images_skipped = plus(images_skipped, py::int_(1));
                                note_skipped(skipped_photos, item[py::int_(2)], item[py::int_(1)],
                                             error.matches(PyExc_FileNotFoundError) ? kMissing : kUnreadable);
                            } else if (error_is(error, stalled_error)) {
                                stalled.attr("add")(root_id);
                                images_skipped = plus(images_skipped, py::int_(1));
                                note_skipped(skipped_photos, item[py::int_(2)], item[py::int_(1)], kStalled);
                            } else {
                                throw;
                            }
                        }
                    }
                    if (!progress.is_none()) progress(done, total);
                }
            });
            temporaries.commit(out);
        });
        errors.clean([&] { temporaries.remove(); });
        errors.finish();
        // A Ctrl-C that came while the temporaries went, which no Python
        // code saw.
        check_signals();
    }

    py::list texts;
    py::object ordered = builtin("sorted")(stalled);
    for (py::handle root_id : ordered) {
        py::object text = joined_text({py::str("folder "), root_id});
        for (py::handle root : project.attr("media_roots")) {
            if (equal(root.attr("id"), root_id)) {
                text = py::str(root.attr("path"));
                break;
            }
        }
        texts.append(text);
    }
    return self().attr("ExportResult")(py::arg("path") = out, py::arg("thumbnails") = py::len(thumb_files),
                                       py::arg("images") = images_added, py::arg("images_skipped") = images_skipped,
                                       py::arg("stalled_folders") = texts, py::arg("skipped_photos") = skipped_photos);
}

// A temporary of the export that an error names (the archive's work file,
// its staging folder or a file in it) stands for the archive: it is gone
// once the export has cleaned up.
void name_temporary(py::error_already_set &error, py::handle out) {
    if (!error.matches(PyExc_OSError)) return;
    py::object value = error.value();
    py::object named = value.attr("filename");
    if (!PyUnicode_Check(named.ptr())) return;
    // Named absolute by the temporary-file maker, whatever the caller gave.
    py::object absolute = self().attr("os").attr("path").attr("abspath");
    py::object path = path_of(absolute(named));
    py::object folder = path_of(absolute(out.attr("parent")));
    if (equal(path, folder) || !truthy(path.attr("is_relative_to")(folder))) return;
    py::object first = path.attr("relative_to")(folder).attr("parts")[py::int_(0)];
    if (truthy(first.attr("startswith")(joined_text({py::str("."), out.attr("name"), py::str(".")})))) {
        value.attr("filename") = py::str(out);
    }
}

// Every failed write of an export names the archive the caller asked for.
py::object export_naming_the_archive(py::object name, py::object output_path, py::object include_thumbnails,
                                     py::object include_images, py::object progress) {
    try {
        return export_project(name, output_path, include_thumbnails, include_images, progress);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError) && !error_is(error, self().attr("sqlite3").attr("Error"))) throw;
        // Found again as the export found it.
        py::object out = archive_path_for(name, output_path);
        // The only database written is the copy staged beside the archive.
        raise_if_database_full(error, out);
        name_failed_write(error, out);
        name_temporary(error, out);
        throw;
    }
}

} // namespace

void def_export(py::module_ &m) {
    def_own(m, "_exportable_media", &exportable_media, py::arg("db_copy"), py::arg("stalled"), py::kw_only(),
            py::arg("skip_roots") = py::reinterpret_steal<py::frozenset>(PyFrozenSet_New(nullptr)),
            py::arg("skipped_photos") = py::none(),
            "The packable photos of a database copy as (root id, relative path, source) items, and the skipped count; "
            "each skipped photo's (path, reason) is appended to `skipped_photos` when given.");
    def_own(m, "_is_file", &is_file, py::arg("source"), py::arg("root_id"), py::arg("stalled"),
            "Whether a photo is a regular file; a stalled volume adds its root to `stalled`.");
    def_own(m, "_blank_absolute_paths", &blank_absolute_paths, py::arg("db_path"),
            "Clears every files.absolute_path of a database file.");
    def_own(m, "export_project", &export_naming_the_archive, py::arg("name"), py::arg("output_path"), py::kw_only(),
            py::arg("include_thumbnails") = false, py::arg("include_images") = false,
            py::arg("progress") = py::none(), "Writes a project into one archive file.");
    def_own(m, "_add_photo", &add_photo, py::arg("tar"), py::arg("source"), py::arg("arcname"),
            "Writes one photo as a regular-file member.");
}

} // namespace vantor::portability
