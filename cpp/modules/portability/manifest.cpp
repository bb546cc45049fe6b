// The manifest: its normalised reading and inspection without import.
#include "portability/module.hpp"

namespace vantor::portability {
using namespace detail;
namespace {

// A key that is not there gives None instead of a KeyError, so callers test the result with
// truthy() or is_none() before relying on it.
py::object get(py::handle mapping, const char *key) { return mapping.attr("get")(key); }

py::dict folder_root(py::object id, py::object name) {
    py::dict root;
    root["id"] = id;
    root["name"] = name;
    return root;
}

// Entries of the Photos-library kind are left out, so a manifest listing only those gives an empty
// list. The legacy root stands in only when "roots" itself is missing or empty. An entry {"id":
// "3", "name": ""} becomes {"id": 3, "name": "media folder"}.
py::list manifest_roots(py::object manifest) {
    py::object roots = get(manifest, "roots");
    py::list result;
    if (!truthy(roots)) {
        result.append(folder_root(self().attr("LEGACY_ROOT_ID"), py::str("media folder")));
        return result;
    }
    for (py::handle entry : roots) {
        if (equal(get(entry, "kind"), self().attr("photoslib").attr("ROOT_KIND"))) continue;
        // Subscripting raises KeyError where get() would give None; check_shape() has already
        // refused entries without an id when the manifest came through parse_manifest().
        py::object id = to_int(entry[py::str("id")]);
        py::object name = get(entry, "name");
        result.append(folder_root(id, truthy(name) ? py::str(name) : py::str("media folder")));
    }
    return result;
}

// The complement of manifest_roots(): the same kind test with the opposite outcome, so an entry
// lands in one list or the other. There is no legacy fallback here; no roots means no ids.
py::list manifest_photos_roots(py::object manifest) {
    py::object roots = get(manifest, "roots");
    py::list ids;
    if (!truthy(roots)) return ids;
    for (py::handle entry : roots) {
        if (equal(get(entry, "kind"), self().attr("photoslib").attr("ROOT_KIND"))) ids.append(to_int(entry[py::str("id")]));
    }
    return ids;
}

// Absent parts become False or 0, so the result has the same three keys whatever the manifest
// held. {"thumbnails": 1, "image_count": "12"} gives thumbnails True, images False and image_count
// 12.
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

// The reason continues a sentence that starts with "manifest.json", so it has to begin with a verb
// or a noun phrase, as in "has no project name".
[[noreturn]] void refuse(const char *reason) {
    raise_project(joined_text({py::str("Invalid archive: manifest.json "), py::str(reason)}));
}

// Whether int() takes the value, as the normalisation will ask it to.
bool whole_number(py::handle value) {
    // Returns a new reference or null with a Python error set. Only the outcome matters here, so
    // the number is released at once.
    PyObject *result = PyNumber_Long(value.ptr());
    if (result != nullptr) {
        Py_DECREF(result);
        return true;
    }
    // Text such as "abc" gives ValueError, a list TypeError, and the Infinity that Python's JSON
    // reader accepts OverflowError. These mean "no"; the pending error has to be cleared before
    // more Python code runs.
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError) ||
        PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        return false;
    }
    // Other errors, an interrupt or lack of memory for instance, say nothing about the value and
    // are passed on.
    throw py::error_already_set();
}

// The shapes that the readers and the normalisation rely on, so that a
// hand-made manifest is refused as an invalid archive instead of failing
// somewhere inside them.
void check_shape(py::handle manifest) {
    py::object name = get(manifest, "name");
    if (name.is_none()) refuse("has no project name");
    if (!PyUnicode_Check(name.ptr())) refuse("project name is not text");
    py::object roots = get(manifest, "roots");
    // Null, an empty list and other false values pass, because the readers treat them all as "no
    // roots".
    if (truthy(roots)) {
        if (!PyList_Check(roots.ptr())) refuse("roots are not a list");
        for (py::handle entry : roots) {
            if (!PyDict_Check(entry.ptr())) refuse("root is not an object");
            // Photos-library entries are checked as well, since both root readers convert ids with
            // to_int().
            py::object id = get(entry, "id");
            if (id.is_none()) refuse("root has no id");
            if (!whole_number(id)) refuse("root id is not a whole number");
        }
    }
    py::object contents = get(manifest, "contents");
    if (truthy(contents)) {
        if (!PyDict_Check(contents.ptr())) refuse("contents are not an object");
        py::object count = get(contents, "image_count");
        // A false count is let through because manifest_contents() turns it into 0 without
        // converting it.
        if (truthy(count) && !whole_number(count)) refuse("image_count is not a whole number");
    }
}

} // namespace

void detail::refuse_large_manifest(py::handle size) {
    // A manifest of exactly kMaxManifestBytes is still accepted. The comparison is done on Python
    // integers, so a huge size cannot overflow a C++ type.
    if (truthy(op_gt(size, py::int_(kMaxManifestBytes)))) {
        raise_project(joined_text({py::str("Invalid archive: manifest.json is too large ("), size, py::str(" bytes)")}));
    }
}

// Turns raw bytes into a checked dict in a fixed order: UTF-8, JSON, object, format, shape. Each
// stage relies on the one before. Roots and contents are returned as written; peek_manifest()
// normalises them afterwards.
py::object detail::parse_manifest(py::handle data) {
    py::object text;
    try {
        text = data.attr("decode")("utf-8");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_UnicodeDecodeError)) throw;
        raise_project_from(error, py::str("Invalid archive: manifest.json is not UTF-8 text"));
    }
    py::object manifest;
    try {
        manifest = self().attr("json").attr("loads")(text);
    } catch (py::error_already_set &error) {
        if (!error_is(error, self().attr("json").attr("JSONDecodeError"))) throw;
        raise_project_from(error, joined_text({py::str("Invalid archive: corrupt manifest ("), py::str(error.value()),
                                               py::str(")")}));
    }
    // Valid JSON may also be a list, a string or a number, and those have no get() for the format
    // test below.
    if (!PyDict_Check(manifest.ptr())) refuse("is not a JSON object");
    // Tested before the shape, so a file of another format is reported as such and not as a
    // manifest lacking some field.
    if (truthy(op_ne(get(manifest, "format"), self().attr("ARCHIVE_FORMAT")))) {
        raise_project(py::str("Invalid archive: unrecognized format"));
    }
    check_shape(manifest);
    return manifest;
}

namespace {

// Walks the whole archive: the manifest's bytes, and a copy of the face-
// vector index in a temporary folder of its own.
void walk_for_manifest(py::handle tar, py::object &data_read, std::unique_ptr<TempDir> &index_folder,
                       py::object &index_copy) {
    py::object wanted = self().attr("MANIFEST_NAME");
    py::str index_name(kVectorIndexName);
    // When the index is not among the bundled names it counts as already seen, and the walk then
    // copies nothing.
    bool index_seen = !contains(self().attr("_BUNDLED"), index_name);
    bool manifest_seen = false;
    // Every member is walked, and the stream read to its end, so that a
    // cut or damaged archive is not taken for a whole one.
    for_each_member(tar, [&](py::handle member) {
        py::object name = member.attr("name");
        // A link is never followed: our import refuses link members, and
        // finding its target would load the whole member list.
        const bool link = is_link(member);
        // Only the first member of this name is read; later duplicates are walked past.
        if (!manifest_seen && equal(name, wanted)) {
            manifest_seen = true;
            // extractfile() gives None for a member without file data, such as a directory, so
            // links and directories end in the same refusal.
            py::object data = link ? py::none() : tar.attr("extractfile")(member);
            if (data.is_none()) raise_project(py::str("Invalid archive: manifest.json is unreadable"));
            // Has to come before read(), which loads the whole member into memory.
            refuse_large_manifest(member.attr("size"));
            data_read = data.attr("read")();
        } else if (!index_seen && equal(name, index_name)) {
            // Set before the type test: if the first member of this name is a link or not a
            // regular file, a later one does not take its place.
            index_seen = true;
            if (link || !truthy(member.attr("isreg")())) return true;
            index_folder = std::make_unique<TempDir>();
            require_room(index_folder->path(), member);
            index_copy = joined_path(index_folder->path(), index_name);
            py::object out = self().attr("io").attr("open")(index_copy, "wb");
            closing(out, [&] {
                self().attr("shutil").attr("copyfileobj")(tar.attr("extractfile")(member), out, kCopyBuffer);
            });
        }
        return true;
    });
    read_to_end(tar);
}

py::object peek_manifest(py::object archive_path) {
    py::object path = expanded(archive_path);
    require_archive(path);
    py::object data_read = py::none();
    // The face-vector index as import would stage it (the first member of
    // its name), copied out so that the vector store can try to open it.
    std::unique_ptr<TempDir> index_folder;
    py::object index_copy = py::none();
    py::object manifest;
    // Holds back a failure from the work below until the temporary folder is gone; finish() comes
    // after the cleaning for that reason.
    FirstError errors;
    errors.run([&] {
        try {
            refusing_damage([&] {
                py::object tar = open_archive(path);
                closing(tar, [&] { walk_for_manifest(tar, data_read, index_folder, index_copy); });
            });
        } catch (py::error_already_set &error) {
            if (error_is(error, self().attr("tarfile").attr("TarError"))) {
                raise_project_from(error, joined_text({py::str("Invalid archive: "), py::str(error.value())}));
            }
            throw;
        }
        // None means that no member had the name. An empty manifest is b"", gets past this line
        // and fails as corrupt JSON in parse_manifest().
        if (data_read.is_none()) raise_project(py::str("Invalid archive: manifest.json is missing"));
        manifest = parse_manifest(data_read);
        refuse_broken_roots(manifest);
        // The copy lives in the temporary folder, so it has to be tried before that folder is
        // removed.
        if (!index_copy.is_none()) refuse_unopenable_index_file(index_copy);
    });
    if (index_folder) errors.clean([&] { index_folder->remove(); });
    errors.finish();
    check_signals();
    // Must precede the next assignment, which drops Photos-library entries and the "kind" key. For
    // a manifest with one Photos root the result is photos_library True and roots []; in the other
    // order it would be False.
    manifest[py::str("photos_library")] = py::bool_(truthy(self().attr("_manifest_photos_roots")(manifest)));
    manifest[py::str("roots")] = self().attr("_manifest_roots")(manifest);
    manifest[py::str("contents")] = self().attr("_manifest_contents")(manifest);
    return manifest;
}

} // namespace

// The underscore names are also looked up through self() by peek_manifest() and
// refuse_broken_roots(), so renaming one here means changing those lookups too.
void def_manifest(py::module_ &m) {
    def_own(m, "_manifest_roots", &manifest_roots, py::arg("manifest"),
            "The manifest's folder roots as [{\"id\", \"name\"}], or the one legacy root.");
    def_own(m, "_manifest_photos_roots", &manifest_photos_roots, py::arg("manifest"),
            "Ids of the manifest's Photos-library roots.");
    def_own(m, "_manifest_contents", &manifest_contents, py::arg("manifest"),
            "The manifest's contents as {\"thumbnails\", \"images\", \"image_count\"}.");
    def_own(m, "peek_manifest", &peek_manifest, py::arg("archive_path"),
            "An archive's manifest with normalised roots and contents, read without extracting anything.");
}

} // namespace vantor::portability
