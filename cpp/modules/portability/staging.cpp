// Import staging: the checked extraction of an archive's project files,
// the staged manifest, and the look into an archive's database.
#include "portability/module.hpp"

namespace vantor::portability {
namespace {
using namespace detail;

bool is_wanted_member(py::object name) {
    if (equal(name, self().attr("MANIFEST_NAME"))) return true;
    if (contains(self().attr("_BUNDLED"), name)) return true;
    return truthy(name.attr("startswith")(self().attr("_THUMBS_PREFIX")));
}

// Refuses a wanted regular member that no real project holds, before any
// of it is written.
void check_wanted_size(py::handle member, py::handle name, py::handle destination) {
    if (!truthy(member.attr("isreg")())) return;
    py::object size = member.attr("size");
    if (equal(name, self().attr("MANIFEST_NAME"))) refuse_large_manifest(size);
    if (truthy(py::reinterpret_borrow<py::str>(name).attr("startswith")(self().attr("_THUMBS_PREFIX"))) &&
        truthy(op_gt(size, py::int_(kMaxThumbnailBytes)))) {
        raise_project(joined_text({py::str("Invalid archive: thumbnail "), name, py::str(" is larger than any thumbnail ("),
                                   size, py::str(" bytes)")}));
    }
    require_room(destination, member);
}

// The walk of `_safe_extract` over an open archive.
void extract_wanted(py::handle tar, py::handle destination) {
    py::object inside = joined_text({destination, self().attr("os").attr("sep")});
    py::object thumbs_prefix = self().attr("_THUMBS_PREFIX");
    py::object thumbs_inside = joined_text({joined_path(destination, thumbs_prefix), self().attr("os").attr("sep")});
    py::object wanted = self().attr("_is_wanted_member");
    py::object filter_error = self().attr("tarfile").attr("FilterError");
    py::object already_there = self().attr("os").attr("path").attr("lexists");
    py::str nul("\0", 1);
    refusing_damage([&] {
        for_each_member(tar, [&](py::handle member) {
            py::object name = member.attr("name");
            // A NUL cannot name a file; it is as unsafe as a name that climbs out.
            bool contained = !contains(name, nul);
            py::object target;
            if (contained) {
                target = joined_path(destination, name).attr("resolve")();
                contained = equal(target, destination) || truthy(py::str(target).attr("startswith")(inside));
            }
            if (!contained) raise_project(joined_text({py::str("Unsafe path in archive: "), name}));
            if (is_link(member)) raise_project(joined_text({py::str("Archive contains a link member: "), name}));
            if (!truthy(wanted(name))) return true;
            // A thumbnail name that climbs out of the thumbnail folder would land
            // on, or ahead of, a project file ("thumbs/../manifest.json"): what
            // what peek shows must be what is imported.
            if (truthy(name.attr("startswith")(thumbs_prefix)) &&
                !truthy(py::str(target).attr("startswith")(thumbs_inside))) {
                return true;
            }
            // The first member of a name is the one peek shows, so it is
            // the one imported; later ones are passed over. The staging folder
            // starts empty, so what is there came from an earlier member (or is
            // the folder an earlier member was written into): memory stays flat
            // however many members there are.
            if (equal(target, destination) || truthy(already_there(target))) return true;
            check_wanted_size(member, name, destination);
            try {
                tar.attr("extract")(member, destination, py::arg("filter") = "data");
            } catch (py::error_already_set &error) {
                name_failed_write(error, target);
                if (!error_is(error, filter_error)) throw;
                raise_project_from(error, joined_text({py::str("Unsafe member in archive: "), name, py::str(" ("),
                                                       py::str(error.value()), py::str(")")}));
            }
            return true;
        });
        read_to_end(tar);
    });
}

void safe_extract(py::object archive_path, py::object dest) {
    py::object destination = path_of(dest).attr("resolve")();
    py::object tar = open_archive(archive_path);
    closing(tar, [&] { extract_wanted(tar, destination); });
}

py::object read_manifest(py::object staging) {
    py::object path = joined_path(path_of(staging), self().attr("MANIFEST_NAME"));
    if (!truthy(path.attr("exists")())) raise_project(py::str("Invalid archive: manifest.json is missing"));
    refuse_large_manifest(path.attr("stat")().attr("st_size"));
    return parse_manifest(path.attr("read_bytes")());
}

// Copies the first "project.db" member of an open archive to `copy`.
void copy_database(py::handle tar, py::handle copy) {
    py::object db_name = self().attr("_DB_NAME");
    for_each_member(tar, [&](py::handle member) {
        if (!equal(member.attr("name"), db_name)) return true;
        py::str unreadable("Invalid archive: project.db is unreadable");
        if (!truthy(member.attr("isreg")())) raise_project(unreadable);
        py::object data = tar.attr("extractfile")(member);
        if (data.is_none()) raise_project(unreadable);
        py::object out = self().attr("io").attr("open")(copy, "wb");
        closing(out, [&] { self().attr("shutil").attr("copyfileobj")(data, out, kCopyBuffer); });
        return false;
    });
}

// The relative paths of an open connection's `files`, per root id.
void read_relative_paths(py::handle connection, py::dict &result) {
    // A view could run any query of the archive's choosing (a recursive
    // one never ends); only a plain table is read.
    py::object kind = connection.attr("execute")(
        "SELECT type FROM sqlite_master WHERE name = 'files' COLLATE NOCASE").attr("fetchone")();
    if (!kind.is_none() && !equal(kind[py::int_(0)], py::str("table"))) {
        raise_project(py::str("Invalid archive: corrupt project database (files is not a table)"));
    }
    const bool rooted = has_root_column(connection);
    py::object rows = connection.attr("execute")(rooted ? "SELECT root_id, relative_path FROM files"
                                                        : "SELECT relative_path FROM files");
    py::object legacy = self().attr("LEGACY_ROOT_ID");
    for (py::handle row : rows) {
        check_signals();
        py::object root_id = rooted ? py::reinterpret_borrow<py::object>(row[py::int_(0)]) : py::none();
        py::object key = root_id.is_none() ? legacy : to_int(root_id);
        py::object relative = row[py::int_(rooted ? 1 : 0)];
        if (!contains(result, key)) result[key] = py::list();
        result[key].cast<py::list>().append(relative);
    }
}

py::dict peek_relative_paths(py::object archive_path) {
    py::object path = expanded(archive_path);
    require_archive(path);
    TempDir temporary;
    py::dict result;
    FirstError errors;
    errors.run([&] {
        py::object copy = joined_path(temporary.path(), self().attr("_DB_NAME"));
        try {
            py::object tar = open_archive(path);
            closing(tar, [&] { copy_database(tar, copy); });
        } catch (py::error_already_set &error) {
            if (!error_is(error, self().attr("tarfile").attr("TarError"))) throw;
            raise_project_from(error, joined_text({py::str("Invalid archive: "), py::str(error.value())}));
        }
        if (!truthy(copy.attr("exists")())) raise_project(py::str("Invalid archive: project.db is missing"));
        try {
            py::object connection = connect_read_only(copy);
            closing(connection, [&] { read_relative_paths(connection, result); });
        } catch (py::error_already_set &error) {
            if (!error_is(error, self().attr("sqlite3").attr("Error"))) throw;
            raise_project_from(error, joined_text({py::str("Invalid archive: corrupt project database ("),
                                                   py::str(error.value()), py::str(")")}));
        }
    });
    errors.clean([&] { temporary.remove(); });
    errors.finish();
    check_signals();
    return result;
}

} // namespace

void def_staging(py::module_ &m) {
    def_own(m, "_is_wanted_member", &is_wanted_member, py::arg("name"),
            "Whether import staging extracts the member of this name.");
    def_own(m, "_safe_extract", &safe_extract, py::arg("archive_path"), py::arg("dest"),
            "Extracts an archive's project files into `dest`, refusing unsafe or link members anywhere.");
    def_own(m, "_read_manifest", &read_manifest, py::arg("staging"),
            "The staged manifest, checked for the archive format.");
    def_own(m, "peek_relative_paths", &peek_relative_paths, py::arg("archive_path"),
            "Relative paths of the archive database's files, per media root id.");
}

} // namespace vantor::portability
