// Import of an archive as a new registered project.
#include "portability/module.hpp"

#include "core/archive_paths.hpp"

namespace vantor::portability {
namespace {
using namespace detail;

// Body run inside `with manager:`. The manager's exit runs on every path,
// a C++ exception's too (as a plain exit: it has no Python error to show).
template <typename Body>
void with_context(py::object manager, Body &&body) {
    py::object exit = manager.attr("__exit__");
    manager.attr("__enter__")();
    FirstError errors;
    py::object type = py::none(), value = py::none(), trace = py::none();
    errors.run([&] {
        try {
            body();
        } catch (py::error_already_set &error) {
            type = error.type();
            value = error.value();
            if (error.trace()) trace = py::reinterpret_borrow<py::object>(error.trace());
            throw;
        }
    });
    errors.clean([&] { exit(type, value, trace); });
    errors.finish();
}

py::str join_media(py::object root_path, py::object rel) {
    py::list pieces = rel.attr("replace")("\\", "/").attr("split")("/");
    return py::str(path_of(root_path).attr("joinpath")(*pieces));
}

void remap_rows(py::handle connection, py::handle by_root) {
    FirstError errors;
    errors.run([&] {
        // Our databases carry no triggers; an archive's could write paths of
        // its own over the ones written here, now or at any later change.
        py::object triggers =
            connection.attr("execute")("SELECT name FROM sqlite_master WHERE type = 'trigger'").attr("fetchall")();
        for (py::handle row : triggers) {
            py::object quoted = py::str(row[py::int_(0)]).attr("replace")("\"", "\"\"");
            connection.attr("execute")(joined_text({py::str("DROP TRIGGER \""), quoted, py::str("\"")}));
        }
        const bool rooted = has_root_column(connection);
        // Paths the archive brought are never kept: only those made here,
        // inside their root's folder, are written back.
        connection.attr("execute")("UPDATE files SET absolute_path = ''");
        py::object rows = connection.attr("execute")(rooted ? "SELECT id, root_id, relative_path FROM files"
                                                            : "SELECT id, NULL, relative_path FROM files");
        py::object legacy = self().attr("LEGACY_ROOT_ID");
        py::object join = self().attr("_join_media");
        py::list pairs;
        for (py::handle row : rows) {
            py::object root_id = row[py::int_(1)];
            if (root_id.is_none()) root_id = legacy;
            py::object root = by_root.attr("get")(root_id);
            py::object relative = row[py::int_(2)];
            if (root.is_none() || !PyUnicode_Check(relative.ptr())) continue;
            py::object path = join(root, relative);
            if (!core::lexically_below(fs_bytes(root), fs_bytes(path))) continue;
            pairs.append(py::make_tuple(path, row[py::int_(0)]));
        }
        connection.attr("executemany")("UPDATE files SET absolute_path = ? WHERE id = ?", pairs);
    });
    if (errors.failed()) errors.clean([&] { connection.attr("rollback")(); });
    errors.finish();
    connection.attr("commit")();
}

void remap_absolute_paths(py::object db_path, py::object roots) {
    py::dict by_root;
    for (py::handle root : roots) by_root[root.attr("id")] = root.attr("path");
    py::object connection = self().attr("sqlite3").attr("connect")(db_path);
    closing(connection, [&] { remap_rows(connection, by_root); });
}

// The staged face-vector index, when the archive carries one.
void refuse_unopenable_index(py::handle staging) {
    py::str index_name(kVectorIndexName);
    if (!contains(self().attr("_BUNDLED"), index_name)) return;
    py::object index = joined_path(staging, index_name);
    if (truthy(index.attr("is_file")())) refuse_unopenable_index_file(index);
}

// Where a folder that belongs below `project_dir` is built while the project
// folder is still at its work name.
py::object while_building(py::handle path, py::handle project_dir, py::handle building) {
    if (!truthy(path_of(path).attr("is_relative_to")(project_dir))) return path_of(path);
    return joined_path(building, path_of(path).attr("relative_to")(project_dir));
}

// `shutil.move` of a staged file into the project folder being built; a
// copy to a full disk there names the file it was writing.
void moving(py::handle move, py::handle source, py::handle target) {
    try {
        move(py::str(source), py::str(target));
    } catch (py::error_already_set &error) {
        name_failed_write(error, target);
        throw;
    }
}

// What one import made so far, for taking it back.
struct ImportMade {
    std::unique_ptr<PhotoFolders> photo_folders;  // our extraction, at work names until placed
    py::object placed_elsewhere = py::list();     // folders of a host's `_extract_media`, in place
    std::unique_ptr<WorkFolder> building;         // the project folder, at its work name
    std::string project_dir;                      // the project folder once placed there
};

// The project folder built at its work name, complete and on the disk;
// answers the Photos-library roots, which it adds to `roots`.
py::list build_project(const ImportMade &made, py::handle staging, py::handle manifest, py::handle project_dir,
                       py::handle roots) {
    const py::object &building = made.building->path();
    py::object photoslib = self().attr("photoslib");
    py::list photos_roots;
    for (py::handle id : self().attr("_manifest_photos_roots")(manifest)) {
        py::object cache = photoslib.attr("cache_dir")(project_dir);
        while_building(cache, project_dir, building).attr("mkdir")(py::arg("parents") = true,
                                                                  py::arg("exist_ok") = true);
        photos_roots.append(self().attr("MediaRoot")(py::arg("id") = id, py::arg("path") = cache,
                                                     py::arg("kind") = photoslib.attr("ROOT_KIND")));
    }
    for (py::handle root : photos_roots) roots.attr("append")(root);
    py::object move = self().attr("shutil").attr("move");
    for (py::handle bundled : self().attr("_BUNDLED")) {
        py::object source = joined_path(staging, bundled);
        if (truthy(source.attr("exists")())) moving(move, source, joined_path(building, bundled));
    }
    py::object thumb_name = self().attr("thumbs").attr("THUMB_DIR_NAME");
    py::object thumbs = joined_path(staging, thumb_name);
    if (truthy(thumbs.attr("is_dir")())) moving(move, thumbs, joined_path(building, thumb_name));
    self().attr("_remap_absolute_paths")(joined_path(building, self().attr("_DB_NAME")), roots);
    // On the disk before the registry names the project, so that a power
    // cut cannot leave a registered project with bytes missing: every file
    // and folder this import wrote, one fsync each with the GIL let go, and
    // outside the registry lock, so that other imports and threads go on.
    sync_tree(building);
    if (made.photo_folders) made.photo_folders->sync();
    return photos_roots;
}

// Under the registry lock: the project folder and the photo folders moved
// into place, and the project registered. Answers the record.
py::object place_and_register(ImportMade &made, py::handle manifest, py::handle project_name,
                              py::handle projects_dir, py::handle project_dir, py::object roots,
                              py::handle photos_roots) {
    py::object config = self().attr("config");
    py::object record;
    with_context(config.attr("registry_lock")(), [&] {
        py::object registry = config.attr("load_registry")();
        if (contains(registry[py::str("projects")], project_name)) {
            raise_project(joined_text({py::str("Project '"), project_name, py::str("' already exists.")}));
        }
        // Unregistered, so a folder of a dead import's is no project.
        if (truthy(project_dir.attr("is_dir")()) && !truthy(project_dir.attr("is_symlink")()) &&
            left_by_dead_import(project_dir)) {
            remove_tree(project_dir);
        }
        if (truthy(project_dir.attr("exists")())) {
            raise_project(joined_text({py::str("Project directory already exists: "), project_dir}));
        }
        if (made.photo_folders) {
            made.photo_folders->place();
            py::list placed_roots = made.photo_folders->media_roots();
            for (py::handle root : photos_roots) placed_roots.append(root);
            roots = placed_roots;
        }
        std::string placed = fs_bytes(project_dir);
        self().attr("os").attr("rename")(made.building->path(), project_dir);
        made.project_dir = std::move(placed);
        // The two renames: one folder each to flush, which takes no longer
        // than the disk needs for two entries.
        sync_path(projects_dir);
        if (made.photo_folders) sync_path(made.photo_folders->destination());

        py::object now = config.attr("utc_now_iso")();
        py::dict entry;
        entry["project_dir"] = py::str(project_dir);
        entry["created_at"] = manifest.attr("get")("created_at", now);
        py::list ids;
        for (py::handle root : roots) ids.append(root.attr("id"));
        self().attr("projects").attr("_write_roots")(entry, roots,
                                                     py::arg("next_id") = plus(builtin("max")(ids), py::int_(1)));
        registry[py::str("projects")][project_name] = entry;
        config.attr("save_registry")(registry);
        record = entry;
        made.building->drop_marker(project_dir);
        if (made.photo_folders) made.photo_folders->drop_markers();
    });
    return record;
}

// The media roots of the new project: photos extracted into new folders
// (kept at their work names), or the caller's existing folders.
py::object bind_roots(ImportMade &made, py::handle archive, py::handle manifest, py::handle new_media_root,
                      py::handle extract_media_to, py::handle progress) {
    if (extract_media_to.is_none()) {
        return self().attr("_resolve_root_paths")(self().attr("_manifest_roots")(manifest), new_media_root);
    }
    py::object contents = self().attr("_manifest_contents")(manifest);
    if (!truthy(contents[py::str("images")])) {
        raise_project(py::str("This archive does not contain photos \u2014 import it against existing media "
                              "folders instead."));
    }
    py::object expected = contents[py::str("image_count")];
    if (!self().still_own("_extract_media")) {
        py::object extracted =
            self().attr("_extract_media")(archive, extract_media_to, self().attr("_manifest_roots")(manifest),
                                          py::arg("progress") = progress, py::arg("total") = expected);
        made.placed_elsewhere = extracted[py::int_(1)];
        return extracted[py::int_(0)];
    }
    made.photo_folders =
        extract_unplaced(archive, extract_media_to, self().attr("_manifest_roots")(manifest), progress, expected);
    // Export counts a photo before packing it, so an archive may hold fewer
    // (one unreadable at export), never more.
    py::int_ written(made.photo_folders->photos_written());
    if (truthy(op_gt(written, expected))) {
        raise_project(joined_text({py::str("Invalid archive: it holds "), written,
                                   py::str(" photos but its manifest lists "), expected}));
    }
    py::list roots;
    for (const auto &[id, folder] : made.photo_folders->final_folders()) {
        roots.append(self().attr("MediaRoot")(py::arg("id") = id, py::arg("path") = folder));
    }
    return roots;
}

// Takes back what a failed import made. Work folders are never registered,
// so they go on an interrupt too; so does a project folder not yet
// registered. Once placed, the project goes only on an ordinary error (an
// interrupt may have come after the registry was written), as do the
// folders a host's `_extract_media` placed.
void take_back(ImportMade &made, FirstError &errors, bool ordinary) {
    const bool placed = !made.project_dir.empty();
    if (!placed || ordinary) {
        if (made.building) errors.clean([&] { remove_tree_at(placed ? made.project_dir : made.building->bytes()); });
        if (made.photo_folders) errors.clean([&] { made.photo_folders->unplace(); });
    }
    if (made.photo_folders) errors.clean([&] { made.photo_folders->discard(); });
    if (ordinary) {
        for (py::handle folder : made.placed_elsewhere) errors.clean([&] { remove_tree(folder); });
    }
}

py::object import_staged(py::handle archive, py::handle staging, py::handle new_media_root, py::handle name,
                         py::handle extract_media_to, py::handle progress) {
    self().attr("_safe_extract")(archive, staging);
    py::object manifest = self().attr("_read_manifest")(staging);
    // Known now, before a folder is made for photos that could never be
    // registered; the words are those of the database inspection.
    if (!truthy(joined_path(staging, self().attr("_DB_NAME")).attr("exists")())) {
        raise_project(py::str("Invalid archive: project.db is missing"));
    }
    refuse_broken_roots(manifest);
    refuse_unopenable_index(staging);
    py::object projects = self().attr("projects");
    py::object project_name =
        projects.attr("_validate_name")(truthy(name) ? py::reinterpret_borrow<py::object>(name)
                                                     : py::object(manifest[py::str("name")]));

    ImportMade made;
    py::object record;
    FirstError errors;
    errors.run([&] {
        py::object roots = bind_roots(made, archive, manifest, new_media_root, extract_media_to, progress);
        py::object config = self().attr("config");
        py::object projects_dir = config.attr("get_projects_dir")();
        py::object project_dir = joined_path(projects_dir, project_name);
        py::list made_parents = make_folders(projects_dir);
        remove_dead_work_folders(projects_dir);
        // Built under a work name and moved into place complete, so that an
        // import killed on the way leaves nothing at the project's name.
        made.building = std::make_unique<WorkFolder>(projects_dir);
        py::list photos_roots = build_project(made, staging, manifest, project_dir, roots);
        for (py::handle folder : made_parents) sync_path(folder);
        record = place_and_register(made, manifest, project_name, projects_dir, project_dir, roots, photos_roots);
    });
    if (errors.failed()) take_back(made, errors, errors.failed_ordinarily());
    errors.finish();
    return projects.attr("_from_record")(project_name, record);
}

py::object import_project(py::object archive_path, py::object new_media_root, py::object name,
                          py::object extract_media_to, py::object progress) {
    py::object archive = expanded(archive_path);
    require_archive(archive);
    if (new_media_root.is_none() == extract_media_to.is_none()) {
        raise_project(py::str("Give either existing media folder(s) or a destination to extract the archive's photos "
                              "into (not both)."));
    }
    TempDir staging;
    py::object project;
    FirstError errors;
    errors.run([&] {
        project = import_staged(archive, staging.path(), new_media_root, name, extract_media_to, progress);
    });
    errors.clean([&] { staging.remove(); });
    errors.finish();
    // A Ctrl-C that came while the clean-up ran, which no Python code saw.
    check_signals();
    return project;
}

// Every failed write of an import names a folder the caller knows: the
// hidden work folders it writes into are gone once it has cleaned up.
py::object import_naming_folders(py::object archive_path, py::object new_media_root, py::object name,
                                 py::object extract_media_to, py::object progress) {
    try {
        return import_project(archive_path, new_media_root, name, extract_media_to, progress);
    } catch (py::error_already_set &error) {
        name_work_folder_parent(error);
        // The only database written is the project's own, in its work folder.
        raise_if_database_full(error, self().attr("config").attr("get_projects_dir")());
        throw;
    }
}

} // namespace

void def_import(py::module_ &m) {
    def_own(m, "import_project", &import_naming_folders, py::arg("archive_path"),
            py::arg("new_media_root") = py::none(), py::kw_only(), py::arg("name") = py::none(),
            py::arg("extract_media_to") = py::none(), py::arg("progress") = py::none(),
            "Imports an archive as a new project, against existing media folders or extracting its photos.");
    def_own(m, "_remap_absolute_paths", &remap_absolute_paths, py::arg("db_path"), py::arg("roots"),
            "Points every file of a database at its place below its new media root.");
    def_own(m, "_join_media", &join_media, py::arg("root_path"), py::arg("rel"),
            "A stored relative path below a root folder, as path text.");
}

} // namespace vantor::portability
