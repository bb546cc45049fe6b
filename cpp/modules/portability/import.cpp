// Import of an archive as a new registered project.
#include "portability/module.hpp"

#include "core/archive_paths.hpp"

namespace vantor::portability {
namespace {
using namespace detail;

// Body run inside `with manager:`.
template <typename Body>
void with_context(py::object manager, Body &&body) {
    py::object exit = manager.attr("__exit__");
    manager.attr("__enter__")();
    try {
        body();
    } catch (py::error_already_set &error) {
        py::object trace = error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::none();
        exit(error.type(), error.value(), trace);
        throw;
    }
    exit(py::none(), py::none(), py::none());
}

py::str join_media(py::object root_path, py::object rel) {
    py::list pieces = rel.attr("replace")("\\", "/").attr("split")("/");
    return py::str(path_of(root_path).attr("joinpath")(*pieces));
}

void remap_absolute_paths(py::object db_path, py::object roots) {
    py::dict by_root;
    for (py::handle root : roots) by_root[root.attr("id")] = root.attr("path");
    py::object connection = self().attr("sqlite3").attr("connect")(db_path);
    Closing closing(connection);
    try {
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
    } catch (py::error_already_set &) {
        connection.attr("rollback")();
        throw;
    }
    connection.attr("commit")();
    closing.close();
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

py::object import_project(py::object archive_path, py::object new_media_root, py::object name,
                          py::object extract_media_to, py::object progress) {
    py::object archive = expanded(archive_path);
    require_archive(archive);
    if (new_media_root.is_none() == extract_media_to.is_none()) {
        raise_project(py::str("Give either existing media folder(s) or a destination to extract the archive's photos "
                              "into (not both)."));
    }
    TempDir staging;
    self().attr("_safe_extract")(archive, staging.path());
    py::object manifest = self().attr("_read_manifest")(staging.path());
    // Known now, before a folder is made for photos that could never be
    // registered; the words are those of the database inspection.
    if (!truthy(joined_path(staging.path(), self().attr("_DB_NAME")).attr("exists")())) {
        raise_project(py::str("Invalid archive: project.db is missing"));
    }
    refuse_broken_roots(manifest);
    refuse_unopenable_index(staging.path());
    py::object projects = self().attr("projects");
    py::object project_name =
        projects.attr("_validate_name")(truthy(name) ? name : py::object(manifest[py::str("name")]));

    // The photo folders of our own extraction stay at their work names until
    // the project is complete; those of an `_extract_media` that a host put
    // in its place are in place already.
    std::unique_ptr<PhotoFolders> photo_folders;
    py::object placed_elsewhere = py::list();
    py::object record;
    try {
        py::object roots;
        if (!extract_media_to.is_none()) {
            py::object contents = self().attr("_manifest_contents")(manifest);
            if (!truthy(contents[py::str("images")])) {
                raise_project(py::str("This archive does not contain photos \u2014 import it against existing media "
                                      "folders instead."));
            }
            py::object expected = contents[py::str("image_count")];
            if (self().still_own("_extract_media")) {
                photo_folders = extract_unplaced(archive, extract_media_to, self().attr("_manifest_roots")(manifest),
                                                 progress, expected);
                // Export counts a photo before packing it, so an archive may
                // hold fewer (one unreadable at export), never more.
                py::int_ written(photo_folders->photos_written());
                if (truthy(op_gt(written, expected))) {
                    raise_project(joined_text({py::str("Invalid archive: it holds "), written,
                                               py::str(" photos but its manifest lists "), expected}));
                }
                roots = py::list();
                for (const auto &[id, folder] : photo_folders->final_folders()) {
                    roots.attr("append")(self().attr("MediaRoot")(py::arg("id") = id, py::arg("path") = folder));
                }
            } else {
                py::object extracted =
                    self().attr("_extract_media")(archive, extract_media_to, self().attr("_manifest_roots")(manifest),
                                                  py::arg("progress") = progress, py::arg("total") = expected);
                roots = extracted[py::int_(0)];
                placed_elsewhere = extracted[py::int_(1)];
            }
        } else {
            roots = self().attr("_resolve_root_paths")(self().attr("_manifest_roots")(manifest), new_media_root);
        }

        py::object config = self().attr("config");
        with_context(config.attr("registry_lock")(), [&] {
            py::object registry = config.attr("load_registry")();
            if (contains(registry[py::str("projects")], project_name)) {
                raise_project(joined_text({py::str("Project '"), project_name, py::str("' already exists.")}));
            }
            py::object projects_dir = config.attr("get_projects_dir")();
            py::object project_dir = joined_path(projects_dir, project_name);
            // Unregistered, so a folder of a dead import's is no project.
            if (truthy(project_dir.attr("is_dir")()) && !truthy(project_dir.attr("is_symlink")()) &&
                left_by_dead_import(project_dir)) {
                remove_tree(project_dir);
            }
            if (truthy(project_dir.attr("exists")())) {
                raise_project(joined_text({py::str("Project directory already exists: "), project_dir}));
            }
            projects_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
            remove_dead_work_folders(projects_dir);
            // Built under a work name and moved into place complete, so that
            // an import killed on the way leaves nothing at the project's name.
            WorkFolder building(projects_dir);
            bool project_placed = false;
            try {
                py::object photoslib = self().attr("photoslib");
                py::list photos_roots;
                for (py::handle id : self().attr("_manifest_photos_roots")(manifest)) {
                    py::object cache = photoslib.attr("cache_dir")(project_dir);
                    while_building(cache, project_dir, building.path())
                        .attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
                    photos_roots.append(self().attr("MediaRoot")(py::arg("id") = id, py::arg("path") = cache,
                                                                 py::arg("kind") = photoslib.attr("ROOT_KIND")));
                }
                for (py::handle root : photos_roots) roots.attr("append")(root);
                py::object move = self().attr("shutil").attr("move");
                py::list project_files;
                for (py::handle bundled : self().attr("_BUNDLED")) {
                    py::object source = joined_path(staging.path(), bundled);
                    if (!truthy(source.attr("exists")())) continue;
                    py::object target = joined_path(building.path(), bundled);
                    move(py::str(source), py::str(target));
                    project_files.append(target);
                }
                py::object thumb_name = self().attr("thumbs").attr("THUMB_DIR_NAME");
                py::object thumbs = joined_path(staging.path(), thumb_name);
                if (truthy(thumbs.attr("is_dir")())) {
                    move(py::str(thumbs), py::str(joined_path(building.path(), thumb_name)));
                }
                self().attr("_remap_absolute_paths")(joined_path(building.path(), self().attr("_DB_NAME")), roots);

                // On the disk before the registry names the project: a power
                // cut must not leave a registered project with bytes missing.
                for (py::handle file : project_files) sync_path(file);
                sync_file_system(building.path());
                if (photo_folders) sync_file_system(photo_folders->destination());

                if (photo_folders) {
                    photo_folders->place();
                    py::list placed_roots = photo_folders->media_roots();
                    for (py::handle root : photos_roots) placed_roots.append(root);
                    roots = placed_roots;
                }
                if (truthy(project_dir.attr("exists")())) {
                    raise_project(joined_text({py::str("Project directory already exists: "), project_dir}));
                }
                self().attr("os").attr("rename")(building.path(), project_dir);
                project_placed = true;
                sync_path(projects_dir);
                if (photo_folders) sync_path(photo_folders->destination());

                py::object now = config.attr("utc_now_iso")();
                py::dict entry;
                entry["project_dir"] = py::str(project_dir);
                entry["created_at"] = manifest.attr("get")("created_at", now);
                py::list ids;
                for (py::handle root : roots) ids.append(root.attr("id"));
                projects.attr("_write_roots")(entry, roots, py::arg("next_id") = plus(builtin("max")(ids), py::int_(1)));
                registry[py::str("projects")][project_name] = entry;
                config.attr("save_registry")(registry);
                record = entry;
                building.drop_marker(project_dir);
                if (photo_folders) photo_folders->drop_markers();
            } catch (py::error_already_set &error) {
                // Nothing is registered before the project folder is in place,
                // so until then even an interrupt takes back what this import
                // made; after it, an interrupt may have come once the registry
                // was written.
                if (!project_placed || is_ordinary_error(error)) {
                    remove_tree(project_placed ? project_dir : building.path());
                    if (photo_folders) photo_folders->unplace();
                }
                throw;
            }
        });
    } catch (py::error_already_set &error) {
        // Work folders are never registered: they go on an interrupt too.
        if (photo_folders) photo_folders->discard();
        if (is_ordinary_error(error)) {
            for (py::handle folder : placed_elsewhere) remove_tree(folder);
        }
        throw;
    }
    return projects.attr("_from_record")(project_name, record);
}

} // namespace

void def_import(py::module_ &m) {
    def_own(m, "import_project", &import_project, py::arg("archive_path"),
            py::arg("new_media_root") = py::none(), py::kw_only(), py::arg("name") = py::none(),
            py::arg("extract_media_to") = py::none(), py::arg("progress") = py::none(),
            "Imports an archive as a new project, against existing media folders or extracting its photos.");
    def_own(m, "_remap_absolute_paths", &remap_absolute_paths, py::arg("db_path"), py::arg("roots"),
            "Points every file of a database at its place below its new media root.");
    def_own(m, "_join_media", &join_media, py::arg("root_path"), py::arg("rel"),
            "A stored relative path below a root folder, as path text.");
}

} // namespace vantor::portability
