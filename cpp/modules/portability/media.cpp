// Media roots of an import: folders for the archive's own photos, or the
// caller's existing folders.
#include "portability/module.hpp"

namespace vantor::portability {
namespace {
using namespace detail;

constexpr Py_ssize_t kCopyBuffer = 1 << 20;

py::dict media_folder_names(py::object roots) {
    py::dict names;
    // Folded, so that names differing only in letter case never share one
    // folder on a file system that ignores case.
    py::set used;
    for (py::handle root : roots) {
        py::object base = root[py::str("name")].attr("replace")("/", "_").attr("replace")("\\", "_").attr("strip")();
        // A name that carries a drive of its own would leave the destination.
        if (truthy(path_of(base).attr("drive"))) base = base.attr("replace")(":", "_");
        py::object id = root[py::str("id")];
        const bool blank = !truthy(base);
        py::object candidate = blank ? cat({py::str("folder-"), id}) : base;
        py::object stem = blank ? py::str("folder") : base;
        for (long suffix = 1; contains(used, candidate.attr("casefold")());) {
            ++suffix;
            candidate = cat({stem, py::str("-"), py::int_(suffix)});
        }
        used.add(candidate.attr("casefold")());
        names[id] = candidate;
    }
    return names;
}

// Whether a folder holds any entry, hidden ones included.
bool holds_entries(py::handle folder) {
    py::object entries = mod("os").attr("scandir")(folder);
    Closing closing(entries);
    bool any = false;
    for (py::handle entry : entries) {
        (void)entry;
        any = true;
        break;
    }
    closing.close();
    return any;
}

py::tuple extract_media(py::object archive_path, py::object destination, py::object roots, py::object progress,
                        py::object total) {
    py::object dest = expanded(destination).attr("resolve")();
    mod("projects").attr("check_outside_app_home")(dest);
    dest.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object names = mod("_media_folder_names")(roots);

    py::list created;
    py::list reused;
    py::dict folders;
    for (py::handle root : roots) {
        py::object id = root[py::str("id")];
        py::object folder = joined(dest, names[id]);
        if (truthy(folder.attr("is_symlink")()) || truthy(folder.attr("exists")())) {
            if (truthy(folder.attr("is_symlink")()) || !truthy(folder.attr("is_dir")()) || holds_entries(folder)) {
                raise_project(cat({py::str("Destination already exists and is not an empty folder: "), folder}));
            }
            reused.append(folder);
        } else {
            folder.attr("mkdir")();
            created.append(folder);
        }
        folders[id] = folder;
    }

    try {
        py::object tar = open_archive(archive_path);
        Closing closing(tar);
        py::object prefix = mod("_MEDIA_PREFIX");
        py::object copy = mod("shutil").attr("copyfileobj");
        py::object open = mod("io").attr("open");
        Py_ssize_t done = 0;
        for_each_member(tar, [&](py::handle member) {
            py::object name = member.attr("name");
            if (!truthy(name.attr("startswith")(prefix)) || truthy(member.attr("isdir")())) return true;
            if (truthy(member.attr("issym")()) || truthy(member.attr("islnk")())) {
                raise_project(cat({py::str("Archive contains a link member: "), name}));
            }
            py::list parts = name.attr("split")("/");
            py::str unsafe = cat({py::str("Unsafe path in archive: "), name});
            if (py::len(parts) < 3) raise_project(unsafe);
            py::object digits = parts[1];
            if (!truthy(digits.attr("isascii")()) || !truthy(digits.attr("isdigit")())) raise_project(unsafe);
            py::object rid = to_int(digits);
            if (!contains(folders, rid)) return true;
            py::object folder = folders[rid];
            py::object rest = py::str("/").attr("join")(parts[py::slice(2, PY_SSIZE_T_MAX, 1)]);
            py::object target = joined(folder, rest).attr("resolve")();
            if (!equal(target, folder) && !truthy(target.attr("is_relative_to")(folder))) raise_project(unsafe);
            py::object data = tar.attr("extractfile")(member);
            if (data.is_none()) return true;
            target.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
            py::object out = open(target, "wb");
            Closing close_out(out);
            copy(data, out, kCopyBuffer);
            close_out.close();
            data.attr("close")();
            ++done;
            if (!progress.is_none()) {
                py::int_ count(done);
                progress(count, truthy(op_gt(total, count)) ? total : py::object(count));
            }
            return true;
        });
        closing.close();
    } catch (py::error_already_set &error) {
        if (!is_ordinary_error(error)) throw;
        for (py::handle folder : created) remove_tree(folder);
        for (py::handle folder : reused) empty_folder(folder);
        throw;
    }

    py::list result;
    py::object bookmark_for = mod("projects").attr("bookmark_for");
    py::object media_root = mod("MediaRoot");
    for (py::handle root : roots) {
        py::object id = root[py::str("id")];
        py::object folder = folders[id];
        result.append(media_root(py::arg("id") = id, py::arg("path") = folder, py::arg("bookmark") = bookmark_for(folder)));
    }
    return py::make_tuple(result, created);
}

py::list resolve_root_paths(py::object roots, py::object new_media_root) {
    py::dict given;
    if (py::isinstance(new_media_root, mod("Mapping"))) {
        for (py::handle item : new_media_root.attr("items")()) {
            py::object key = item[py::int_(0)];
            given[PyLong_Check(key.ptr()) ? key : to_int(key)] = item[py::int_(1)];
        }
    } else {
        py::object paths = new_media_root;
        py::object os = mod("os");
        if (PyUnicode_Check(paths.ptr()) || py::isinstance(paths, os.attr("PathLike"))) paths = py::make_tuple(paths);
        const Py_ssize_t count = py::len(paths);
        if (count != static_cast<Py_ssize_t>(py::len(roots))) {
            py::list names;
            for (py::handle root : roots) names.append(root[py::str("name")]);
            raise_project(cat({py::str("Archive has "), py::int_(py::len(roots)), py::str(" media folders ("),
                               py::str(", ").attr("join")(names), py::str(") but "), py::int_(count),
                               py::str(" path(s) were given \u2014 supply one per folder.")}));
        }
        py::object path_iter = py::iter(paths);
        for (py::handle root : roots) {
            given[root[py::str("id")]] = py::reinterpret_steal<py::object>(PyIter_Next(path_iter.ptr()));
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    }

    py::list resolved;
    py::object projects = mod("projects");
    py::object media_root = mod("MediaRoot");
    // The paths accepted so far, produced lazily as the host reads them.
    py::object earlier_path = py::cpp_function([](py::handle root) { return root.attr("path"); });
    for (py::handle root : roots) {
        py::object id = root[py::str("id")];
        py::object raw = given.attr("get")(id);
        if (raw.is_none()) {
            raise_project(cat({py::str("No path given for the archive's '"), root[py::str("name")], py::str("' folder.")}));
        }
        py::object path = expanded(raw).attr("resolve")();
        if (!truthy(projects.attr("is_reachable_dir")(path))) {
            raise_project(cat({py::str("Media directory does not exist: "), path}));
        }
        projects.attr("_check_no_overlap")(path, builtin("map")(earlier_path, resolved));
        projects.attr("check_outside_app_home")(path);
        py::object bookmark = projects.attr("bookmark_for")(path);
        resolved.append(media_root(py::arg("id") = id, py::arg("path") = path, py::arg("bookmark") = bookmark));
    }
    return resolved;
}

} // namespace

void def_media(py::module_ &m) {
    def_own(m, self(), "_media_folder_names", &media_folder_names, py::arg("roots"),
            "A distinct folder name for each root, by root id.");
    def_own(m, self(), "_extract_media", &extract_media, py::arg("archive_path"), py::arg("destination"),
            py::arg("roots"), py::kw_only(), py::arg("progress") = py::none(), py::arg("total") = 0,
            "Extracts the archive's photos into one new folder per root below `destination`.");
    def_own(m, self(), "_resolve_root_paths", &resolve_root_paths, py::arg("roots"), py::arg("new_media_root"),
            "Pairs each archive root with an existing folder given by the caller.");
}

} // namespace vantor::portability
