// Backfills: perceptual hashes of processed files, and picture sizes,
// quality measures and face sharpness of grouped files.
//
// Both work through the host's file functions, which report a media volume
// that does not answer (or is not there) by `MediaStalledError`. A stall
// ends the call after committing what was done, with the count reached so
// far on the error, so that a later run goes on where this one stopped.
#include "duplicates/module.hpp"

namespace vantor::duplicates {

namespace {

// `index % batch_size == 0`, with the interpreter's arithmetic and errors.
bool at_batch_point(Py_ssize_t index, py::handle batch_size) {
    // Callers count files from 1, so a batch size of 50 matches at 50, 100, 150. A batch size of 0
    // raises Python's ZeroDivisionError.
    PyObject *rest = PyNumber_Remainder(py::int_(index).ptr(), batch_size.ptr());
    if (rest == nullptr) throw py::error_already_set();
    return equal(py::reinterpret_steal<py::object>(rest), py::int_(0));
}

// The stall protocol: what was done is committed, the error carries the
// count so far, and the caller gets the same error again.
[[noreturn]] void pass_stall_on(const py::error_already_set &stall, py::handle session, Py_ssize_t done) {
    // Call this only from inside a catch block, because the bare `throw` at the end raises the
    // error being handled there. `done` is set on that same Python exception object, so the caller
    // finds it on what it catches. If the commit fails, its error goes out instead.
    session.attr("commit")();
    stall.value().attr("done") = py::int_(done);
    throw;
}

// Takes each processed file without a hash, tries its stored thumbnail first and the original
// second, and writes either the hash or the UNHASHABLE mark. Files whose original is unavailable
// are passed over untouched.
py::object backfill_phashes(py::object session, py::object project, py::object batch_size, py::object progress) {
    py::module_ thumbs = py::module_::import("vantor.thumbs");
    py::object read_for_decode = from_import("vantor._imgio", "read_for_decode");
    py::object stalled = from_import("vantor.bounded_io", "MediaStalledError");
    py::object confirm_empty = from_import("vantor.bounded_io", "confirm_empty");

    py::object File = self().attr("File");
    // op_eq keeps the comparison as a Python object, so SQLAlchemy gets an expression for its
    // WHERE clause and not a C++ bool.
    py::object statement = self().attr("select")(File).attr("where")(
        File.attr("phash").attr("is_")(py::none()),
        op_eq(File.attr("status"), self().attr("FileStatus").attr("PROCESSED")));
    // The whole result is read into a list before the loop, so the commits made on the way do not
    // disturb the iteration, and the total is known for progress.
    py::list pending(session.attr("scalars")(statement));
    const Py_ssize_t total = static_cast<Py_ssize_t>(pending.size());
    if (total == 0) return py::int_(0);

    // `index` counts files visited, `done` files given a value, `filled` real hashes. Of 5 files
    // with one unavailable and one undecodable, they end at 5, 4 and 3: progress last gets (4, 5)
    // and the call returns 3.
    Py_ssize_t done = 0;
    Py_ssize_t filled = 0;
    Py_ssize_t index = 0;
    for (py::handle file : pending) {
        ++index;
        py::object value = py::none();
        // A stored thumbnail spares the media volume altogether.
        py::object hash = file.attr("hash");
        if (truthy(hash)) {
            py::object cached = thumbs.attr("thumb_path")(project, hash);
            if (truthy(cached.attr("exists")())) value = self().attr("phash_from_path")(cached);
        }
        // Also reached when a thumbnail exists but yielded no hash, so the original still gets its
        // chance.
        if (value.is_none()) {
            try {
                // Availability is asked for before any read of the original; a
                // PhotosItemUnavailable raised here is caught below.
                self().attr("photoslib").attr("require_local")(file.attr("absolute_path"));
                py::object data = read_for_decode(file.attr("absolute_path"));
                value = self().attr("phash_from_path")(file.attr("absolute_path"), py::arg("data") = data);
                // Nothing read and nothing decoded: an empty file, or a
                // volume that gave no data.
                if (value.is_none() && data.is_none()) confirm_empty(file.attr("absolute_path"));
            } catch (py::error_already_set &error) {
                // The phash stays null, so the query of a later run finds this file again.
                if (error_is(error, self().attr("photoslib").attr("PhotosItemUnavailable"))) continue;
                // A file that cannot be read is treated like one that cannot be decoded: it falls
                // through to the mark below and counts as done.
                if (error.matches(PyExc_OSError)) {
                    value = py::none();
                } else if (error_is(error, stalled)) {
                    // The stalled file itself gets no value, so it is still pending when a later
                    // run starts.
                    pass_stall_on(error, session, filled);
                } else {
                    throw;
                }
            }
        }
        // Leaving null here would put the file back into every later run's query, hence the mark
        // for files that gave no hash.
        file.attr("phash") = value.is_none() ? self().attr("UNHASHABLE") : value;
        if (!value.is_none()) ++filled;
        ++done;
        // Committing before reporting means that progress never runs ahead of what is stored.
        if (at_batch_point(index, batch_size)) {
            session.attr("commit")();
            report_pair(progress, done, total);
        }
    }
    // Stores the files after the last batch point: with 450 files and a batch size of 200, the
    // final 50.
    session.attr("commit")();
    report_pair(progress, done, total);
    return py::int_(filled);
}

// Handles each grouped file that lacks a size, current quality measures or face sharpness, and
// decodes its picture at most once for both kinds of measuring. Returns how many files had their
// quality columns written and how many got a size.
py::object backfill_group_stats(py::object session, py::object /*project*/, py::object batch_size,
                                py::object progress) {
    py::module_ imgio = py::module_::import("vantor._imgio");
    py::module_ bounded_io = py::module_::import("vantor.bounded_io");
    py::module_ quality = py::module_::import("vantor.quality");

    py::object File = self().attr("File");
    py::object Face = self().attr("Face");
    py::object select = self().attr("select");
    py::object none = py::none();
    py::object grouped = File.attr("dup_group_id").attr("is_not")(none);
    // The same two conditions as in unmeasured_faces below, here as a subquery. Keep them in step,
    // or files are selected with no faces to measure, or missed.
    py::object unmeasured_faces = select(Face.attr("file_id"))
                                      .attr("where")(Face.attr("sharpness").attr("is_")(none),
                                                     Face.attr("exclusion").attr("is_")(none));
    // The null test on quality_metrics is needed beside the version test, since in SQL a null
    // compared with a number is not true and the row would drop out.
    py::object statement = select(File).attr("where")(
        grouped, self().attr("or_")(File.attr("width").attr("is_")(none), File.attr("quality_metrics").attr("is_")(none),
                                    op_lt(File.attr("quality_metrics"), quality.attr("METRICS_VERSION")),
                                    File.attr("id").attr("in_")(unmeasured_faces)));
    py::list files(session.attr("scalars")(statement));
    const Py_ssize_t total = static_cast<Py_ssize_t>(files.size());

    Py_ssize_t measured = 0;
    Py_ssize_t sized = 0;
    Py_ssize_t index = 0;
    for (py::handle file : files) {
        ++index;
        py::object stamp = file.attr("quality_metrics");
        // None is sorted out first because Python cannot order None against a number. A stamp
        // older than METRICS_VERSION means that the file is measured again.
        py::object needs_metrics =
            stamp.is_none() ? py::object(py::bool_(true)) : op_lt(stamp, quality.attr("METRICS_VERSION"));
        py::object pending_faces = self().attr("_unmeasured_faces")(file);
        py::object image = py::none();
        try {
            self().attr("photoslib").attr("require_local")(file.attr("absolute_path"));
            // Width stands for both dimensions, which are written together below. The size comes
            // from a header read, so a file lacking nothing else is never decoded.
            if (file.attr("width").is_none()) {
                py::object size = bounded_io.attr("read_header")(imgio.attr("upright_size"), file.attr("absolute_path"));
                if (!size.is_none()) {
                    auto [width, height] = unpack_pair(size);
                    file.attr("width") = width;
                    file.attr("height") = height;
                    ++sized;
                }
            }
            // `image` stays None when nothing needs the pixels and also when decoding fails; the
            // steps below have to cope with both.
            if (truthy(needs_metrics) || truthy(pending_faces)) {
                image = self().attr("_decode_upright")(file.attr("absolute_path"));
            }
        } catch (py::error_already_set &error) {
            if (error_is(error, self().attr("photoslib").attr("PhotosItemUnavailable"))) continue;
            // The error carries the count of measured files only, though sizes set so far are
            // committed with it.
            if (error_is(error, bounded_io.attr("MediaStalledError"))) pass_stall_on(error, session, measured);
            throw;
        }
        // Runs even without a picture: the report is then None, report_columns still supplies the
        // columns to write, and the file counts as measured.
        if (truthy(needs_metrics)) {
            py::object report = self().attr("_analyze_quality")(image, quality);
            py::object columns = quality.attr("report_columns")(report);
            for (py::handle item : columns.attr("items")()) {
                auto [column, value] = unpack_pair(item);
                // The column names arrive as Python strings at run time, so each is set by name; a
                // failed set ends the call.
                if (PyObject_SetAttr(file.ptr(), column.ptr(), value.ptr()) != 0) throw py::error_already_set();
            }
            ++measured;
        }
        // Without a picture the faces keep their null sharpness.
        if (truthy(pending_faces) && !image.is_none()) {
            self().attr("_measure_face_sharpness")(pending_faces, image, quality);
        }
        // The commit is tied to batch points, but progress is reported after each file that was
        // not skipped.
        if (at_batch_point(index, batch_size)) session.attr("commit")();
        report_pair(progress, index, total);
    }
    session.attr("commit")();
    return py::make_tuple(measured, sized);
}

py::list unmeasured_faces(py::object file) {
    py::list kept;
    for (py::handle face : file.attr("faces")) {
        if (face.attr("sharpness").is_none() && face.attr("exclusion").is_none()) kept.append(face);
    }
    return kept;
}

py::object decode_upright(py::object path) {
    py::object open_upright = from_import("vantor._imgio", "open_upright");
    py::object read_for_decode = from_import("vantor._imgio", "read_for_decode");
    py::object confirm_empty = from_import("vantor.bounded_io", "confirm_empty");
    py::object data;
    try {
        // An OSError here means no picture. Other errors leave through the rethrow and reach the
        // caller's own catch.
        data = read_for_decode(path);
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_OSError)) return py::none();
        throw;
    }
    try {
        py::object picture = open_upright(path, py::arg("data") = data);
        py::object convert = picture.attr("convert");
        // The host's decoder hands over a picture of its own making, held by
        // nobody else: when it is RGB already, Pillow's convert would only
        // copy it, at the cost of a full-size picture.
        if (is_function(open_upright, "vantor._imgio", "open_upright") && converts_to_a_copy(convert, picture, "RGB")) {
            return picture;
        }
        return convert("RGB");
    } catch (py::error_already_set &error) {
        // Ordinary decoding errors end in None, while KeyboardInterrupt and its like pass through.
        // The check after this block stands outside the try so that its own error is not absorbed
        // here.
        if (!is_ordinary_error(error)) throw;
    }
    // A stall shows only here when the volume gave no data at all.
    if (data.is_none()) confirm_empty(path);
    return py::none();
}

py::object analyze_quality(py::object image, py::object quality) {
    if (image.is_none()) return py::none();
    try {
        // A picture that the analysis rejects must not stop the whole backfill, so ordinary errors
        // turn into None.
        return quality.attr("analyze")(image);
    } catch (py::error_already_set &error) {
        if (!is_ordinary_error(error)) throw;
    }
    return py::none();
}

py::object measure_face_sharpness(py::object faces, py::object upright, py::object quality) {
    py::object BoundingBox = from_import("vantor.ml_engine.models", "BoundingBox");
    // The try encloses the loop, not the single face. The import above stays outside it, so a
    // failing import is raised and not swallowed.
    try {
        for (py::handle face : faces) {
            py::object box = BoundingBox.attr("from_db")(face.attr("bounding_box"));
            py::object x = box.attr("x");
            py::object y = box.attr("y");
            // Pillow's crop takes left, top, right and bottom, while the box holds a corner and a
            // size: x 10, y 20, width 30, height 40 become (10, 20, 40, 60).
            py::tuple corners = py::make_tuple(x, y, x + box.attr("width"), y + box.attr("height"));
            py::object crop = upright.attr("crop")(corners);
            // A crop with no area has nothing to measure, so that face stays without sharpness and
            // the loop goes on.
            if (truthy(crop.attr("width")) && truthy(crop.attr("height"))) {
                face.attr("sharpness") = quality.attr("sharpness")(crop);
            }
        }
    } catch (py::error_already_set &error) {
        // The first failure ends the file's faces; the ones measured keep their values.
        if (!is_ordinary_error(error)) throw;
    }
    return py::none();
}

} // namespace

void def_backfills(py::module_ &m) {
    def_own(m, "backfill_phashes", &backfill_phashes, py::arg("session"), py::arg("project"), py::kw_only(),
            py::arg("batch_size") = 200, py::arg("progress") = py::none(),
            "Hashes the processed files that have none, committing every `batch_size` files; "
            "returns how many got a hash.");
    def_own(m, "backfill_group_stats", &backfill_group_stats, py::arg("session"), py::arg("project"),
            py::kw_only(), py::arg("batch_size") = 50, py::arg("progress") = py::none(),
            "Fills picture sizes, quality measures and face sharpness of grouped files; "
            "returns (measured, sized).");
    // backfill_group_stats looks up this helper and the ones below by these exact names at call
    // time. A renamed one would compile and fail only when called.
    def_own(m, "_unmeasured_faces", &unmeasured_faces, py::arg("file"),
            "The file's active faces without sharpness.");
    def_own(m, "_decode_upright", &decode_upright, py::arg("path"),
            "The picture at `path` upright in RGB, or None when it cannot be decoded.");
    def_own(m, "_analyze_quality", &analyze_quality, py::arg("image"), py::arg("quality"),
            "Quality report of a picture, or None on failure.");
    def_own(m, "_measure_face_sharpness", &measure_face_sharpness, py::arg("faces"), py::arg("upright"),
            py::arg("quality"), "Writes the sharpness of each face crop of a picture.");
}

} // namespace vantor::duplicates
