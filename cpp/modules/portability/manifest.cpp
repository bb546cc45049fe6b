// The manifest: its normalised reading and inspection without import.
#include "portability/module.hpp"

namespace vantor::portability {
namespace {
using namespace detail;

py::object get(py::handle mapping, const char *key) { return mapping.attr("get")(key); }

py::dict folder_root(py::object id, py::object name) {
    py::dict root;
    root["id"] = id;
    root["name"] = name;
    return root;
}

py::list manifest_roots(py::object manifest) {
    py::object roots = get(manifest, "roots");
    py::list result;
    if (!truthy(roots)) {
        result.append(folder_root(mod("LEGACY_ROOT_ID"), py::str("media folder")));
        return result;
    }
    for (py::handle entry : roots) {
        if (equal(get(entry, "kind"), mod("photoslib").attr("ROOT_KIND"))) continue;
        py::object id = to_int(entry[py::str("id")]);
        py::object name = get(entry, "name");
        result.append(folder_root(id, truthy(name) ? py::str(name) : py::str("media folder")));
    }
    return result;
}

py::list manifest_photos_roots(py::object manifest) {
    py::object roots = get(manifest, "roots");
    py::list ids;
    if (!truthy(roots)) return ids;
    for (py::handle entry : roots) {
        if (equal(get(entry, "kind"), mod("photoslib").attr("ROOT_KIND"))) ids.append(to_int(entry[py::str("id")]));
    }
    return ids;
}

py::dict manifest_contents(py::object manifest) {
    py::object contents = get(manifest, "contents");
    if (!truthy(contents)) contents = py::dict();
    py::object count = get(contents, "image_count");
    py::dict result;
    result["thumbnails"] = py::bool_(truthy(get(contents, "thumbnails")));
    result["images"] = py::bool_(truthy(get(contents, "images")));
    result["image_count"] = truthy(count) ? to_int(count) : py::int_(0);
    return result;
}

py::object peek_manifest(py::object archive_path) {
    py::object path = expanded(archive_path);
    require_archive(path);
    py::object manifest = py::none();
    try {
        py::object tar = open_archive(path);
        Closing closing(tar);
        py::object wanted = mod("MANIFEST_NAME");
        for_each_member(tar, [&](py::handle member) {
            if (!equal(member.attr("name"), wanted)) return true;
            // A link is never followed: our import refuses link members, and
            // finding its target would load the whole member list.
            py::object data = (truthy(member.attr("issym")()) || truthy(member.attr("islnk")()))
                                  ? py::none()
                                  : tar.attr("extractfile")(member);
            if (data.is_none()) raise_project(py::str("Invalid archive: manifest.json is unreadable"));
            py::object size = member.attr("size");
            if (truthy(op_gt(size, py::int_(kMaxManifestBytes)))) {
                raise_project(cat({py::str("Invalid archive: manifest.json is too large ("), size, py::str(" bytes)")}));
            }
            py::object text = data.attr("read")().attr("decode")("utf-8");
            manifest = mod("json").attr("loads")(text);
            return false;
        });
        closing.close();
    } catch (py::error_already_set &error) {
        if (error_is(error, mod("tarfile").attr("TarError"))) {
            raise_project_from(error, cat({py::str("Invalid archive: "), py::str(error.value())}));
        }
        if (error_is(error, mod("json").attr("JSONDecodeError"))) {
            raise_project_from(error,
                               cat({py::str("Invalid archive: corrupt manifest ("), py::str(error.value()), py::str(")")}));
        }
        throw;
    }
    if (manifest.is_none()) raise_project(py::str("Invalid archive: manifest.json is missing"));
    if (truthy(op_ne(get(manifest, "format"), mod("ARCHIVE_FORMAT")))) {
        raise_project(py::str("Invalid archive: unrecognized format"));
    }
    refuse_broken_roots(manifest);
    manifest[py::str("photos_library")] = py::bool_(truthy(mod("_manifest_photos_roots")(manifest)));
    manifest[py::str("roots")] = mod("_manifest_roots")(manifest);
    manifest[py::str("contents")] = mod("_manifest_contents")(manifest);
    return manifest;
}

} // namespace

void def_manifest(py::module_ &m) {
    def_own(m, self(), "_manifest_roots", &manifest_roots, py::arg("manifest"),
            "The manifest's folder roots as [{\"id\", \"name\"}], or the one legacy root.");
    def_own(m, self(), "_manifest_photos_roots", &manifest_photos_roots, py::arg("manifest"),
            "Ids of the manifest's Photos-library roots.");
    def_own(m, self(), "_manifest_contents", &manifest_contents, py::arg("manifest"),
            "The manifest's contents as {\"thumbnails\", \"images\", \"image_count\"}.");
    def_own(m, self(), "peek_manifest", &peek_manifest, py::arg("archive_path"),
            "An archive's manifest with normalised roots and contents, read without extracting anything.");
}

} // namespace vantor::portability
