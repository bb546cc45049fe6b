// Media roots of an import: folders for the archive's own photos, or the
// caller's existing folders.
#include "portability/module.hpp"

#include "core/archive_paths.hpp"

#include <limits>

namespace vantor::portability {
namespace {
using namespace detail;

// Cleans each name and then numbers repeats. Roots 1 "Pics", 2 "pics" and 3 "" give "Pics",
// "pics-2" and "folder-3". The result is keyed by root id, so ids must be distinct.
py::dict media_folder_names(py::object roots) {
    py::dict names;
    // Folded, so that names differing only in letter case never share one
    // folder on a file system that ignores case.
    py::set used;
    for (py::handle root : roots) {
        // Separators go first so that a name stays a single path component: "a/b" becomes "a_b".
        // Stripping may leave nothing, which the blank case below handles.
        py::object base = root[py::str("name")].attr("replace")("/", "_").attr("replace")("\\", "_").attr("strip")();
        // A name that carries a drive of its own would leave the destination.
        if (truthy(path_of(base).attr("drive"))) base = base.attr("replace")(":", "_");
        py::object id = root[py::str("id")];
        const bool blank = !truthy(base);
        // A blank name borrows the root id, but its stem for numbering is plain "folder". If
        // "folder-3" is already used, the next candidate is "folder-2".
        py::object candidate = blank ? joined_text({py::str("folder-"), id}) : base;
        py::object stem = blank ? py::str("folder") : base;
        // The suffix is raised before use, so the first repeat gets 2: three roots named "Pics"
        // become "Pics", "Pics-2" and "Pics-3". Each candidate is compared with all names used so
        // far, given ones and numbered ones alike.
        for (long suffix = 1; contains(used, candidate.attr("casefold")());) {
            ++suffix;
            candidate = joined_text({stem, py::str("-"), py::int_(suffix)});
        }
        used.add(candidate.attr("casefold")());
        names[id] = candidate;
    }
    return names;
}

// Whether a folder holds any entry, hidden ones included.
bool holds_entries(py::handle folder) {
    py::object entries = self().attr("os").attr("scandir")(folder);
    return closing(entries, [&] {
        for (py::handle entry : entries) {
            (void)entry;
            // The first entry settles the answer, so a large folder is not listed in full.
            return true;
        }
        return false;
    });
}

// A photo folder that an import killed after moving it into place left
// behind: no registered project has it as a root.
bool taken_by_dead_import(py::handle folder) {
    // The link test comes first because is_dir() follows links. The registry below is loaded only
    // for a real folder that passes all three tests.
    if (truthy(folder.attr("is_symlink")()) || !truthy(folder.attr("is_dir")()) || !left_by_dead_import(folder)) {
        return false;
    }
    py::str text(folder);
    py::object registry = self().attr("config").attr("load_registry")();
    for (py::handle record : registry[py::str("projects")].attr("values")()) {
        for (py::handle root : record.attr("get")("roots", py::tuple())) {
            // Paths are compared as text. A single match means that a project uses the folder, and
            // it must then not be treated as left over, because the caller deletes what is.
            if (equal(root.attr("get")("path"), text)) return false;
        }
    }
    return true;
}

} // namespace

namespace detail {

// With blank_too false, blank names pass, since media_folder_names() gives them a "folder-<id>"
// name. refuse_broken_roots() passes true and refuses them as well.
void refuse_names_of_no_folder(py::handle roots, bool blank_too) {
    for (py::handle root : roots) {
        py::object name = root[py::str("name")];
        // The same replacing and stripping as in media_folder_names(), and the two must stay
        // alike: " .. " has to be recognised here as "..", while "/" becomes "_" and is a usable
        // name.
        py::object base = name.attr("replace")("/", "_").attr("replace")("\\", "_").attr("strip")();
        if ((blank_too && !truthy(base)) || equal(base, py::str(".")) || equal(base, py::str(".."))) {
            raise_project(joined_text({py::str("Invalid archive: media folder name "), name.attr("__repr__")(),
                                       py::str(" names no folder of its own")}));
        }
    }
}

// Ids are checked on the entries as listed, Photos-library ones included; folder names are checked
// only on the normalised folder roots. A manifest without roots has nothing to check, as its
// single legacy root is made up later.
void refuse_broken_roots(py::handle manifest) {
    py::object listed = manifest.attr("get")("roots");
    if (!truthy(listed)) return;
    // Root ids are stored in SQLite integers and registry records.
    py::int_ lowest(std::numeric_limits<long long>::min());
    py::int_ highest(std::numeric_limits<long long>::max());
    py::set seen;
    for (py::handle entry : listed) {
        // Converted before comparing, so "7" and 7 count as the same id listed twice.
        py::object id = to_int(entry[py::str("id")]);
        if (truthy(op_lt(id, lowest)) || truthy(op_gt(id, highest))) {
            raise_project(joined_text({py::str("Invalid archive: root id "), id, py::str(" does not fit in 64 bits")}));
        }
        if (contains(seen, id)) {
            raise_project(joined_text({py::str("Invalid archive: root id "), id, py::str(" is listed twice")}));
        }
        seen.add(id);
    }
    // Normalising replaces an empty name with "media folder", but a name of spaces only survives
    // it and is refused on the next line.
    py::object roots = self().attr("_manifest_roots")(manifest);
    refuse_names_of_no_folder(roots, true);
    py::set folded;
    py::object names = self().attr("_media_folder_names")(roots);
    for (py::handle folder : names.attr("values")()) {
        py::object key = folder.attr("casefold")();
        if (contains(folded, key)) {
            raise_project(joined_text({py::str("Invalid archive: two media folders would share the folder "), folder}));
        }
        folded.add(key);
    }
}

// On success each root has a final path, not yet filled, and a work folder for extraction. `made`
// lists the folders that gained an entry while the destination was made; sync() goes through it.
PhotoFolders::PhotoFolders(py::handle destination, py::handle roots, py::list made)
    : destination_(py::reinterpret_borrow<py::object>(destination)), made_(std::move(made)) {
    py::object names = self().attr("_media_folder_names")(roots);
    // Every place is checked before any work folder is made, so a refusal
    // leaves nothing behind.
    for (py::handle root : roots) {
        Folder folder;
        folder.id = root[py::str("id")];
        folder.final_path = joined_path(destination_, names[folder.id]);
        // Removed before the occupancy test below, which would otherwise refuse the destination
        // because of the leftover photos.
        if (taken_by_dead_import(folder.final_path)) remove_tree(folder.final_path);
        // exists() follows links and is false for a dangling one, so links are asked about
        // separately. A link is refused even if it leads to an empty folder.
        if (truthy(folder.final_path.attr("is_symlink")()) || truthy(folder.final_path.attr("exists")())) {
            if (truthy(folder.final_path.attr("is_symlink")()) || !truthy(folder.final_path.attr("is_dir")()) ||
                holds_entries(folder.final_path)) {
                raise_project(joined_text({py::str("Destination already exists and is not an empty folder: "),
                                           folder.final_path}));
            }
            // Remembered for undoing: created() leaves such a folder out, and unplace() makes it
            // again empty.
            folder.existed = true;
        }
        folders_.push_back(std::move(folder));
    }
    FirstError errors;
    errors.run([&] {
        for (Folder &folder : folders_) folder.work = std::make_unique<WorkFolder>(destination_);
    });
    // If making the third of five work folders fails, discard() removes the first two and skips
    // those whose `work` is still null.
    if (errors.failed()) errors.clean([&] { discard(); });
    errors.finish();
}

// Writes into the work folders only; the final paths stay untouched until place().
void PhotoFolders::extract(py::handle archive_path, py::handle progress, py::handle total) {
    py::dict work_by_id;
    for (const Folder &folder : folders_) work_by_id[folder.id] = folder.work->path();
    py::object tar = open_archive(archive_path);
    closing(tar, [&] { extract_from(tar, work_by_id, progress, total); });
}

// A member name splits at "/" into a first part, the root id and the path below that root: [first,
// "3", "2020", "a.jpg"] goes to "2020/a.jpg" in the work folder of root 3. The first bad name ends
// the extraction; files already written stay for discard().
void PhotoFolders::extract_from(py::handle tar, py::handle work_by_id, py::handle progress, py::handle total) {
    py::object prefix = self().attr("_MEDIA_PREFIX");
    py::object copy = self().attr("shutil").attr("copyfileobj");
    py::object open = self().attr("io").attr("open");
    refusing_damage([&] {
        for_each_member(tar, [&](py::handle member) {
            py::object name = member.attr("name");
            // Directory members are not needed, as the parents of each file are made when it is
            // written. An empty folder in the archive is therefore not recreated.
            if (!truthy(name.attr("startswith")(prefix)) || truthy(member.attr("isdir")())) return true;
            if (is_link(member)) {
                raise_project(joined_text({py::str("Archive contains a link member: "), name}));
            }
            py::list parts = name.attr("split")("/");
            py::str unsafe = joined_text({py::str("Unsafe path in archive: "), name});
            if (py::len(parts) < 3) raise_project(unsafe);
            py::object digits = parts[1];
            // isdigit() alone also accepts characters such as a superscript two, which int()
            // refuses; with isascii() only 0 to 9 remain.
            if (!truthy(digits.attr("isascii")()) || !truthy(digits.attr("isdigit")())) raise_project(unsafe);
            py::object root_id = to_int(digits);
            // Photos of a root that the caller did not list are passed over without an error.
            if (!contains(work_by_id, root_id)) return true;
            py::object folder = work_by_id[root_id];
            py::object rest = py::str("/").attr("join")(parts[py::slice(2, PY_SSIZE_T_MAX, 1)]);
            // resolve() works out ".." parts and links before the containment test. A rest of
            // "../x" ends beside the work folder and is refused on the next line.
            py::object target = joined_path(folder, rest).attr("resolve")();
            if (!equal(target, folder) && !truthy(target.attr("is_relative_to")(folder))) raise_project(unsafe);
            py::object data = tar.attr("extractfile")(member);
            // A member that is neither a directory nor a link can still have no data, a named pipe
            // for example. It is skipped and not counted.
            if (data.is_none()) return true;
            // Named by the destination: the work folder beside it is no name of the user's.
            require_room(destination_, member);
            target.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
            py::object out = open(target, "wb");
            try {
                closing(out, [&] { copy(data, out, kCopyBuffer); });
            } catch (py::error_already_set &error) {
                // Runs while the copy's error is in hand, so that the failure can be tied to the
                // file being written; the same error is then rethrown.
                name_failed_write(error, target);
                throw;
            }
            data.attr("close")();
            // Counted once the file is closed, so progress reports finished files. The number runs
            // on over all roots.
            ++written_;
            if (!progress.is_none()) {
                py::int_ count(written_);
                // The reported total is never below the count: for the fifth file and a total of
                // 3, progress gets (5, 5). With the default total of 0 both numbers rise together.
                progress(count, truthy(op_gt(total, count)) ? py::reinterpret_borrow<py::object>(total)
                                                           : py::object(count));
            }
            return true;
        });
        read_to_end(tar);
    });
}

// Goes through the work paths, which place() renames away, so it belongs between extraction and
// place().
void PhotoFolders::sync() const {
    for (const Folder &folder : folders_) sync_tree(folder.work->path());
    for (py::handle made : made_) sync_path(made);
}

std::vector<std::pair<py::object, py::object>> PhotoFolders::final_folders() const {
    std::vector<std::pair<py::object, py::object>> result;
    for (const Folder &folder : folders_) result.emplace_back(folder.id, folder.final_path);
    return result;
}

// Moves the folders one at a time. If a rename fails with an ordinary error, unplace() takes back
// those already moved before the error goes on; the work folders not yet moved are left for
// discard().
void PhotoFolders::place() {
    py::object rename = self().attr("os").attr("rename");
    for (Folder &folder : folders_) {
        try {
            // Replaces an empty folder in one step; a folder that someone
            // filled meanwhile, or a file, makes it fail.
            rename(folder.work->path(), folder.final_path);
        } catch (py::error_already_set &error) {
            if (!is_ordinary_error(error)) throw;
            unplace();
            // Only an OSError is reported as an occupied destination; other errors keep their own
            // type and message.
            if (!error.matches(PyExc_OSError)) throw;
            raise_project_from(error, joined_text({py::str("Destination already exists and is not an empty folder: "),
                                                   folder.final_path}));
        }
        // Set only after the rename has succeeded. unplace(), drop_markers() and discard() all
        // decide by this flag which of the two paths holds the photos.
        folder.placed = true;
    }
}

// Lists only final paths that were not there before. An empty folder that the caller already had
// is not reported as new.
py::list PhotoFolders::created() const {
    py::list made;
    for (const Folder &folder : folders_) {
        if (!folder.existed) made.append(folder.final_path);
    }
    return made;
}

// Undoes place() in reverse order, in up to three steps per folder: move it aside, delete it
// there, and make the empty folder again if one stood there before. Folders never placed are
// skipped and stay with discard().
void PhotoFolders::unplace() {
    // Each folder's step may run again after an interrupt: the state it
    // reached is kept at every point where Python could raise one.
    FirstError interrupts;
    for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) {
        if (!folder->placed) continue;
        interrupts.clean([&] {
            try {
                // False on a second run once the rename is done, so the step goes straight on to
                // the removal.
                if (folder->placed) {
                    // Moved aside first: what is removed is then only what
                    // this import put there.
                    py::object aside = fresh_work_path(destination_);
                    // Converted before the rename, so that only plain C++ assignments follow it.
                    // The new place is then recorded with no Python call in between that could
                    // raise.
                    std::string aside_bytes = fs_bytes(aside);
                    self().attr("os").attr("rename")(folder->final_path, aside);
                    folder->placed = false;
                    folder->aside = std::move(aside_bytes);
                }
                // A path still held here means that the removal has not finished; it is cleared
                // only after remove_tree_at() returns.
                if (!folder->aside.empty()) {
                    remove_tree_at(folder->aside);
                    folder->aside.clear();
                }
                // exist_ok lets this step run again after an interrupt without failing on the
                // folder it has just made.
                if (folder->existed) folder->final_path.attr("mkdir")(py::arg("exist_ok") = true);
            } catch (py::error_already_set &error) {
                // Ordinary errors are dropped so that one stubborn folder does not keep the others
                // from being undone. Interrupts go on to `interrupts` and surface in finish().
                if (!is_ordinary_error(error)) throw;
            }
        });
    }
    interrupts.finish();
}

// Runs after place(): the rename has carried the folder's contents along, so the final path is
// given instead of the work path.
void PhotoFolders::drop_markers() const {
    for (const Folder &folder : folders_) {
        if (folder.placed) folder.work->drop_marker(folder.final_path);
    }
}

void PhotoFolders::discard() {
    for (Folder &folder : folders_) {
        // A placed folder's work path is gone, and its photos now belong to the final path. A null
        // `work` occurs when the constructor failed partway.
        if (!folder.placed && folder.work) remove_tree_at(folder.work->bytes());
    }
}

// Gives final paths, which hold the photos only after place() has succeeded.
py::list PhotoFolders::media_roots() const {
    py::list result;
    py::object bookmark_for = self().attr("projects").attr("bookmark_for");
    py::object media_root = self().attr("MediaRoot");
    for (const Folder &folder : folders_) {
        result.append(media_root(py::arg("id") = folder.id, py::arg("path") = folder.final_path,
                                 py::arg("bookmark") = bookmark_for(folder.final_path)));
    }
    return result;
}

namespace {

// The resolved destination, checked and made, and the folders that got a
// new entry in making it.
std::pair<py::object, py::list> prepared_destination(py::handle destination) {
    // Resolved first, so that the check below judges the real location and not a link or a path
    // with ".." in it.
    py::object dest = expanded(destination).attr("resolve")();
    self().attr("projects").attr("check_outside_app_home")(dest);
    // Made only after the check, so a refused destination is not created.
    py::list made = make_folders(dest);
    // Clears old work folders before PhotoFolders adds new ones to the same destination.
    remove_dead_work_folders(dest);
    return {dest, made};
}

} // namespace

// Returns with the photos still in work folders beside their final places. The caller then has to
// call place() and drop_markers(), or discard() to give them up. If extraction fails, this
// function discards them itself.
std::unique_ptr<PhotoFolders> extract_unplaced(py::handle archive_path, py::handle destination, py::handle roots,
                                               py::handle progress, py::handle total) {
    // "." would be the destination itself, ".." its parent: neither is a
    // folder that this extraction could make, fill and take back.
    refuse_names_of_no_folder(roots, false);
    auto [dest, made] = prepared_destination(destination);
    auto folders = std::make_unique<PhotoFolders>(dest, roots, made);
    FirstError errors;
    errors.run([&] { folders->extract(archive_path, progress, total); });
    // Ctrl-C during a long extraction leaves no hidden folder of photos.
    if (errors.failed()) errors.clean([&] { folders->discard(); });
    errors.finish();
    return folders;
}

} // namespace detail

namespace {

// The steps in order: extract, rename into place, drop the markers. The result pairs the media
// roots of all folders with the paths that are new.
py::tuple extract_media(py::object archive_path, py::object destination, py::object roots, py::object progress,
                        py::object total) {
    std::unique_ptr<PhotoFolders> folders = extract_unplaced(archive_path, destination, roots, progress, total);
    FirstError errors;
    errors.run([&] {
        folders->place();
        folders->drop_markers();
    });
    // place() has already taken back what it moved when a rename failed with an ordinary error;
    // this removes the work folders that were never moved.
    if (errors.failed()) errors.clean([&] { folders->discard(); });
    errors.finish();
    check_signals();
    return py::make_tuple(folders->media_roots(), folders->created());
}

// Which of the photos `listed` (root id -> set of relative paths,
// "/"-separated as export writes them) the archive carries, in the same
// shape. Only listed names are kept, so a hostile archive of many long
// member names costs no memory. Members that extraction would pass over
// are not photos it carries.
py::dict archive_photo_paths(py::object archive_path, py::object listed) {
    py::object archive = expanded(archive_path);
    require_archive(archive);
    py::object tar = open_archive(archive);
    py::object prefix = self().attr("_MEDIA_PREFIX");
    py::dict carried;
    closing(tar, [&] {
        refusing_damage([&] {
            for_each_member(tar, [&](py::handle member) {
                py::object name = member.attr("name");
                if (!truthy(name.attr("startswith")(prefix)) || !truthy(member.attr("isreg")())) return true;
                py::list parts = name.attr("split")("/");
                // Names that extract_from() would refuse are passed over here without an error,
                // since this function only reports matches.
                if (py::len(parts) < 3) return true;
                py::object digits = parts[1];
                if (!truthy(digits.attr("isascii")()) || !truthy(digits.attr("isdigit")())) return true;
                py::object root_id = to_int(digits);
                py::object wanted = listed.attr("get")(root_id);
                if (wanted.is_none()) return true;
                py::object relative = py::str("/").attr("join")(parts[py::slice(2, PY_SSIZE_T_MAX, 1)]);
                if (!contains(wanted, relative)) return true;
                // A set is made at the first match, so a root without any is absent from the
                // result. With {1: {"a.jpg", "b.jpg"}} listed and a.jpg and c.jpg archived for
                // root 1, the answer is {1: {"a.jpg"}}.
                if (!contains(carried, root_id)) carried[root_id] = py::set();
                carried[root_id].attr("add")(relative);
                return true;
            });
            read_to_end(tar);
        });
    });
    return carried;
}

// Accepts a mapping from root id to path, one path, or a sequence of paths in the order of the
// roots. All three are first brought into `given`, keyed by id, and then go through the same
// checks.
py::list resolve_root_paths(py::object roots, py::object new_media_root) {
    py::dict given;
    if (py::isinstance(new_media_root, self().attr("Mapping"))) {
        for (py::handle item : new_media_root.attr("items")()) {
            py::object key = item[py::int_(0)];
            // Text keys are converted, so "3" finds root 3 in the lookup below; the roots' ids are
            // compared as given.
            given[PyLong_Check(key.ptr()) ? key : to_int(key)] = item[py::int_(1)];
        }
    } else {
        py::object paths = new_media_root;
        py::object os = self().attr("os");
        // A lone path is wrapped first, because len() of a string would count its characters.
        if (PyUnicode_Check(paths.ptr()) || py::isinstance(paths, os.attr("PathLike"))) paths = py::make_tuple(paths);
        const Py_ssize_t count = py::len(paths);
        if (count != static_cast<Py_ssize_t>(py::len(roots))) {
            py::list names;
            for (py::handle root : roots) names.append(root[py::str("name")]);
            raise_project(joined_text({py::str("Archive has "), py::int_(py::len(roots)), py::str(" media folders ("),
                                       py::str(", ").attr("join")(names), py::str(") but "), py::int_(count),
                                       py::str(" path(s) were given \u2014 supply one per folder.")}));
        }
        py::object path_iter = py::iter(paths);
        for (py::handle root : roots) {
            // PyIter_Next() returns a new reference, hence the steal. It gives null both at the
            // end and on an error, and the next line tells the two apart.
            given[root[py::str("id")]] = py::reinterpret_steal<py::object>(PyIter_Next(path_iter.ptr()));
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    }

    py::list resolved;
    py::object projects = self().attr("projects");
    py::object media_root = self().attr("MediaRoot");
    // The paths accepted so far, produced lazily as the host reads them.
    py::object earlier_path = py::cpp_function([](py::handle root) { return root.attr("path"); });
    for (py::handle root : roots) {
        py::object id = root[py::str("id")];
        // A mapping may leave a root out or give None for it; both are refused. Ids that match no
        // root are never looked up and have no effect.
        py::object raw = given.attr("get")(id);
        if (raw.is_none()) {
            raise_project(
                joined_text({py::str("No path given for the archive's '"), root[py::str("name")], py::str("' folder.")}));
        }
        py::object path = expanded(raw).attr("resolve")();
        if (!truthy(projects.attr("is_reachable_dir")(path))) {
            raise_project(joined_text({py::str("Media directory does not exist: "), path}));
        }
        // `resolved` holds only the roots before this one, as the append comes last, so a path is
        // never compared with itself. For the first root there is nothing to compare.
        projects.attr("_check_no_overlap")(path, builtin("map")(earlier_path, resolved));
        projects.attr("check_outside_app_home")(path);
        py::object bookmark = projects.attr("bookmark_for")(path);
        resolved.append(media_root(py::arg("id") = id, py::arg("path") = path, py::arg("bookmark") = bookmark));
    }
    return resolved;
}

} // namespace

// PhotoFolders and refuse_broken_roots() look up "_media_folder_names" through self(), so that
// name must stay the same in all three places.
void def_media(py::module_ &m) {
    def_own(m, "_media_folder_names", &media_folder_names, py::arg("roots"),
            "A distinct folder name for each root, by root id.");
    def_own(m, "_extract_media", &extract_media, py::arg("archive_path"), py::arg("destination"),
            py::arg("roots"), py::kw_only(), py::arg("progress") = py::none(), py::arg("total") = 0,
            "Extracts the archive's photos into one new folder per root below `destination`.");
    def_own(m, "_archive_photo_paths", &archive_photo_paths, py::arg("archive_path"), py::arg("listed"),
            "Which of the listed relative paths, per media root id, the archive carries as photos.");
    def_own(m, "_resolve_root_paths", &resolve_root_paths, py::arg("roots"), py::arg("new_media_root"),
            "Pairs each archive root with an existing folder given by the caller.");
}

} // namespace vantor::portability
