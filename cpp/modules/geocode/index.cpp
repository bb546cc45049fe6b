// The place record, unit vectors and the place index `_Geocoder`.
#include "geocode/module.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace vantor::geocode {
namespace {

// --- Columns --------------------------------------------------------------

// Strips a native byte-order prefix off a buffer format; empty when the
// data are not in native order.
std::string_view native_format(const Py_buffer &view) {
    std::string_view format = view.format ? view.format : "B";
    // "<d" and "=d" both become "d". A prefix such as '>' is kept, so ">d" fails the callers'
    // comparison with "d" and the data take the slower path through Python.
    if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) format.remove_prefix(1);
    return format;
}

// An integer column: a typed array's buffer read in place, or any other
// sequence converted entry by entry with int().
class IntColumn {
public:
    explicit IntColumn(py::handle column) {
        // Refusing the buffer request is normal for a list, so the error is cleared below and the
        // items are converted instead.
        if (PyObject_GetBuffer(column.ptr(), &view_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
            std::string_view format = native_format(view_);
            // Only signed integer codes are read in place; unsigned and floating columns go
            // through int(). The size is tested apart from the letter because 'l' is four bytes on
            // some platforms and eight on others.
            if (view_.ndim == 1 && format.size() == 1 && std::strchr("bhilq", format[0]) != nullptr &&
                (view_.itemsize == 1 || view_.itemsize == 2 || view_.itemsize == 4 || view_.itemsize == 8)) {
                has_view_ = true;
                size_ = static_cast<std::size_t>(view_.shape[0]);
                return;
            }
            // The view is given back before conversion starts; has_view_ stays false, so it isn't
            // released a second time.
            PyBuffer_Release(&view_);
        } else {
            PyErr_Clear();
        }
        for (py::handle item : column) {
            PyObject *value = PyNumber_Long(item.ptr());
            if (value == nullptr) throw py::error_already_set();
            long long v = PyLong_AsLongLong(value);
            Py_DECREF(value);
            // -1 is also a valid entry, so the error flag decides. A value beyond 64 bits raises
            // OverflowError.
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            owned_.push_back(v);
        }
        size_ = owned_.size();
    }
    ~IntColumn() {
        // Releasing a buffer needs the GIL, so a column must be destroyed after any unlocked
        // section has ended.
        if (has_view_) PyBuffer_Release(&view_);
    }
    // A copy would release the same buffer twice.
    IntColumn(const IntColumn &) = delete;
    IntColumn &operator=(const IntColumn &) = delete;

    std::size_t size() const { return size_; }
    // Does no bounds check, so the caller keeps i below size(). It touches no Python object and
    // can therefore be called while the GIL is released.
    std::int64_t at(std::size_t i) const {
        if (!has_view_) return owned_[i];
        const char *p = static_cast<const char *>(view_.buf) + i * static_cast<std::size_t>(view_.itemsize);
        switch (view_.itemsize) {
        case 1: return *reinterpret_cast<const std::int8_t *>(p);
        case 2: return *reinterpret_cast<const std::int16_t *>(p);
        case 4: return *reinterpret_cast<const std::int32_t *>(p);
        default: return *reinterpret_cast<const std::int64_t *>(p);
        }
    }

private:
    Py_buffer view_{};
    bool has_view_ = false;
    std::vector<std::int64_t> owned_;
    std::size_t size_ = 0;
};

// Python's index wrap-around for a row of a column of `size` entries.
std::size_t wrap_index(std::int64_t index, std::size_t size) {
    // With size 5, index -1 becomes row 4, while -6 becomes -1 and raises IndexError.
    std::int64_t wrapped = index < 0 ? index + static_cast<std::int64_t>(size) : index;
    if (wrapped < 0 || wrapped >= static_cast<std::int64_t>(size)) {
        PyErr_Format(PyExc_IndexError, "index %lld is out of range", static_cast<long long>(index));
        throw py::error_already_set();
    }
    return static_cast<std::size_t>(wrapped);
}

py::object item(py::handle sequence, Py_ssize_t index) {
    PyObject *value = PySequence_GetItem(sequence.ptr(), index);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

core::Units units_of(py::handle text) {
    PyObject *s = text.ptr();
    if (!PyUnicode_Check(s)) throw py::type_error("place names and keys must be str");
    if (PyUnicode_READY(s) < 0) throw py::error_already_set();
    // The result points into the str and owns nothing, so the caller must keep that str alive as
    // long as the units are used.
    return {PyUnicode_DATA(s), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)), PyUnicode_KIND(s)};
}

// --- Place ----------------------------------------------------------------

const char *const kPlaceFields[] = {"name", "admin1", "country", "country_code", "latitude", "longitude", "population"};

py::object make_place(py::handle cls, py::object fields[7]) {
    // If Place has been replaced on the module, its constructor is called in the normal way with
    // the fields in the order of kPlaceFields.
    if (!self().is_own("Place", cls)) {
        return cls(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]);
    }
    // The record's own type: fill the fields as its generated __init__ does
    // (object.__setattr__ past the frozen guard), without its Python frame.
    static PyObject *names[7] = {};
    // The interned names are made on the first call and kept, so later records create no strings
    // for their attribute names.
    if (names[0] == nullptr) {
        for (int i = 0; i < 7; ++i) names[i] = PyUnicode_InternFromString(kPlaceFields[i]);
    }
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    py::tuple no_args;
    // tp_new allocates the record without running __init__, so the loop below must fill all seven
    // fields, including the population that has a default in Python.
    PyObject *raw = type->tp_new(type, no_args.ptr(), nullptr);
    if (raw == nullptr) throw py::error_already_set();
    py::object place = py::reinterpret_steal<py::object>(raw);
    for (int i = 0; i < 7; ++i) {
        if (PyObject_GenericSetAttr(raw, names[i], fields[i].ptr()) < 0) throw py::error_already_set();
    }
    return place;
}

// Joins the parts that are present: a name with no admin1 and country "France" gives "name,
// France". None and empty strings leave no stray comma.
py::object display(py::object place) {
    py::list parts;
    for (const char *field : {"name", "admin1", "country"}) {
        py::object value = place.attr(field);
        if (!value.is_none() && truthy(value)) parts.append(value);
    }
    return py::str(", ").attr("join")(parts);
}

// --- Unit vectors ---------------------------------------------------------

bool plain_number(py::handle value) { return PyFloat_CheckExact(value.ptr()) || PyLong_CheckExact(value.ptr()); }

double as_double(py::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Degrees to radians as `value * math.pi / 180`, for any number type.
double radians(py::handle value) {
    // Multiplies before dividing, in the same order as the Python route below, so floats round
    // alike on both.
    if (plain_number(value)) return as_double(value) * M_PI / 180.0;
    py::object product = py::reinterpret_steal<py::object>(PyNumber_Multiply(value.ptr(), py::float_(M_PI).ptr()));
    if (!product) throw py::error_already_set();
    py::object quotient = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(product.ptr(), py::int_(180).ptr()));
    if (!quotient) throw py::error_already_set();
    return as_double(quotient);
}

// Latitude 0 and longitude 90 give about (0, 1, 0). The vectors have length 1, so the
// straight-line distance between two of them grows with the angle, and a nearest-point search in
// 3-D finds the nearest place on the sphere.
py::tuple unit_vector(py::object lat, py::object lon) {
    const double phi = radians(lat), lambda = radians(lon);
    const double cos_phi = std::cos(phi);
    return py::make_tuple(cos_phi * std::cos(lambda), cos_phi * std::sin(lambda), std::sin(phi));
}

// --- Native tree mirror ---------------------------------------------------

struct TreeSlot {
    PyObject *tree = nullptr;  // strong reference, kept for good
    std::shared_ptr<const core::PointTree> native;
};

// One slot for the whole process: registering another tree replaces the last, and going back to
// the earlier one rebuilds its mirror.
TreeSlot &tree_slot() {
    static TreeSlot *slot = new TreeSlot;  // never destroyed: outlives the interpreter
    return *slot;
}

// The mirror of `tree` when it is a plain SciPy k-d tree over 3-D points.
std::shared_ptr<const core::PointTree> native_tree(py::handle tree) {
    TreeSlot &slot = tree_slot();
    // Identity is enough here: the slot's strong reference keeps the address from being reused by
    // another tree.
    if (slot.tree == tree.ptr()) return slot.native;
    // Compared by exact type name, so a subclass, which may answer differently, is left to its own
    // query method.
    if (std::strcmp(Py_TYPE(tree.ptr())->tp_name, "scipy.spatial._ckdtree.cKDTree") != 0) return nullptr;
    py::object data = tree.attr("data");
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        return nullptr;
    }
    std::vector<double> points;
    bool usable = view.ndim == 2 && view.shape[1] == 3 && native_format(view) == "d";
    if (usable) {
        const auto *begin = static_cast<const double *>(view.buf);
        // The points are copied out, so the buffer can be released before the build and the mirror
        // does not depend on SciPy's memory.
        points.assign(begin, begin + view.shape[0] * 3);
    }
    PyBuffer_Release(&view);
    if (!usable) return nullptr;
    std::shared_ptr<const core::PointTree> native = without_gil(
        [&](core::StopToken stop) { return std::make_shared<const core::PointTree>(points, stop); });
    register_tree(tree, native);
    return native;
}

// --- The index ------------------------------------------------------------

void init_geocoder(py::object geocoder, py::object tree, py::object names, py::object admin1s, py::object countries,
                   py::object country_codes, py::object coords, py::object populations, py::object keys,
                   py::object key_rows, py::object blob, py::object blob_offsets) {
    auto set = [&](const char *name, py::handle value) {
        // Uses the generic setter, so attributes land on the instance by the default rule.
        if (PyObject_GenericSetAttr(geocoder.ptr(), py::str(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
    };
    set("_tree", tree);
    set("_names", names);
    set("_admin1s", admin1s);
    set("_countries", countries);
    set("_country_codes", country_codes);
    set("_coords", coords);
    // Without populations each name gets 0, so search and PlaceReader can read the column without
    // a special case.
    if (populations.is_none()) {
        py::list zeros;
        const Py_ssize_t n = py::len(names);
        for (Py_ssize_t i = 0; i < n; ++i) zeros.append(0);
        populations = zeros;
    }
    set("_populations", populations);
    set("_keys", keys.is_none() ? py::list() : keys);
    set("_key_rows", key_rows.is_none() ? py::list() : key_rows);
    set("_blob", blob);
    set("_blob_offsets", blob_offsets.is_none() ? py::list() : blob_offsets);
}

bool available(py::handle geocoder) {
    return !attr(geocoder, "_tree").is_none() && py::len(attr(geocoder, "_names")) > 0;
}

// Reads rows of an index into `Place` records: the columns are looked up
// once, typed arrays read in place.
class PlaceReader {
public:
    explicit PlaceReader(py::handle geocoder)
        : names_(attr(geocoder, "_names")), admin1s_(attr(geocoder, "_admin1s")),
          countries_(attr(geocoder, "_countries")), codes_(attr(geocoder, "_country_codes")),
          coords_(attr(geocoder, "_coords")), populations_(attr(geocoder, "_populations")),
          place_(self().attr("Place")) {
        // The buffer is held for the life of the reader, so reading many rows asks for it once. A
        // view of the wrong shape or type is still recorded for release but isn't used for
        // reading.
        if (PyObject_GetBuffer(coords_.ptr(), &coords_view_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
            has_coords_view_ = true;
            coords_native_ =
                coords_view_.ndim == 2 && coords_view_.shape[1] == 2 && native_format(coords_view_) == "d";
        } else {
            PyErr_Clear();
        }
        if (PyObject_GetBuffer(populations_.ptr(), &pops_view_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
            has_pops_view_ = true;
            std::string_view format = native_format(pops_view_);
            // Both the letter and the size are checked, since 'l' can mean a four-byte integer.
            pops_native_ = pops_view_.ndim == 1 && pops_view_.itemsize == 8 && (format == "l" || format == "q");
        } else {
            PyErr_Clear();
        }
    }
    ~PlaceReader() {
        if (has_coords_view_) PyBuffer_Release(&coords_view_);
        if (has_pops_view_) PyBuffer_Release(&pops_view_);
    }
    // As the reader owns two buffer views, a copy would release them twice.
    PlaceReader(const PlaceReader &) = delete;
    PlaceReader &operator=(const PlaceReader &) = delete;

    py::object read(Py_ssize_t idx) const {
        py::object lat, lon;
        if (coords_native_) {
            // Rows are stored as consecutive (latitude, longitude) pairs, so row 3 starts at
            // element 6. wrap_index treats a negative index as PySequence_GetItem does for the
            // other columns, which keeps all fields on one row.
            const double *pair =
                static_cast<const double *>(coords_view_.buf) + 2 * wrap_index(idx, static_cast<std::size_t>(coords_view_.shape[0]));
            lat = py::float_(pair[0]);
            lon = py::float_(pair[1]);
        } else {
            std::vector<py::object> values;
            for (py::handle v : item(coords_, idx)) {
                values.push_back(py::reinterpret_borrow<py::object>(v));
                // Stops at the third value: that is enough to know there are too many, even if the
                // row is an endless iterator.
                if (values.size() > 2) break;
            }
            if (values.size() != 2) {
                throw py::value_error(values.size() > 2 ? "too many values to unpack (expected 2)"
                                                        : "not enough values to unpack (expected 2)");
            }
            lat = py::reinterpret_steal<py::object>(PyNumber_Float(values[0].ptr()));
            if (!lat) throw py::error_already_set();
            lon = py::reinterpret_steal<py::object>(PyNumber_Float(values[1].ptr()));
            if (!lon) throw py::error_already_set();
        }
        py::object population;
        if (pops_native_) {
            const auto *pops = static_cast<const std::int64_t *>(pops_view_.buf);
            population = py::int_(pops[wrap_index(idx, static_cast<std::size_t>(pops_view_.shape[0]))]);
        } else {
            population = to_int(item(populations_, idx));
        }
        py::object fields[7] = {item(names_, idx), item(admin1s_, idx), item(countries_, idx), item(codes_, idx),
                                lat, lon, population};
        return make_place(place_, fields);
    }

private:
    py::object names_, admin1s_, countries_, codes_, coords_, populations_, place_;
    Py_buffer coords_view_{}, pops_view_{};
    bool has_coords_view_ = false, coords_native_ = false, has_pops_view_ = false, pops_native_ = false;
};

py::object place_of(py::handle geocoder, Py_ssize_t idx) { return PlaceReader(geocoder).read(idx); }

// First index in [lo, size) whose key is not less than `folded` (`upper`:
// greater than it).
Py_ssize_t bisect(py::handle keys, py::handle folded, Py_ssize_t lo, Py_ssize_t hi, bool upper) {
    // Keys must be in ascending order as Python compares them. For a, b, b, c and the text b, the
    // lower search returns 1 and the upper one 3; with no match both return the insertion point.
    while (lo < hi) {
        Py_ssize_t mid = lo + (hi - lo) / 2;
        py::object key = item(keys, mid);
        int before = upper ? PyObject_RichCompareBool(folded.ptr(), key.ptr(), Py_LT)
                           : PyObject_RichCompareBool(key.ptr(), folded.ptr(), Py_LT);
        if (before < 0) throw py::error_already_set();
        // In the lower search, mid is passed when its key is less than the text; in the upper
        // search, when the text is not less than its key, so equal keys are passed too.
        if (upper ? before == 0 : before == 1) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

std::pair<Py_ssize_t, Py_ssize_t> prefix_span(py::handle geocoder, py::handle folded) {
    py::object keys = attr(geocoder, "_keys");
    const Py_ssize_t size = py::len(keys);
    Py_ssize_t lo = bisect(keys, folded, 0, size, false);
    // Appending the highest code point gives an upper bound for the keys that continue the prefix.
    // With par, paris, parma, pas and the prefix par, the bound falls between parma and pas, and
    // the span is (0, 3).
    py::object bound = py::reinterpret_steal<py::object>(PyUnicode_Concat(folded.ptr(), py::str("\U0010FFFF").ptr()));
    if (!bound) throw py::error_already_set();
    // Starts from lo, as the bound can't sort before the prefix itself.
    Py_ssize_t hi = bisect(keys, bound, lo, size, false);
    return {lo, hi};
}

// Queries must be folded like the stored keys, so this honours a replaced _fold just as
// _alt_name_keys does.
py::object fold_query(py::handle query) {
    py::object fold = self().attr("_fold");
    if (self().is_own("_fold", fold)) return fold_text(query);
    return fold(query);
}

// A query in the code-unit width of the text it is searched in.
class Needle {
public:
    // False when `folded` has a character too wide to occur in a text of
    // that width.
    bool set(const core::Units &folded, int width) {
        const char32_t widest = width == 1 ? 0xFF : (width == 2 ? 0xFFFF : 0x10FFFF);
        narrow_.clear(), middle_.clear(), wide_.clear();
        for (std::size_t i = 0; i < folded.length; ++i) {
            const char32_t c = folded.at(i);
            // A text of one-byte units can't contain U+0142, for example, so the caller can skip
            // the scan altogether.
            if (c > widest) return false;
            if (width == 1) narrow_.push_back(static_cast<char>(c));
            if (width == 2) middle_.push_back(static_cast<char16_t>(c));
            if (width == 4) wide_.push_back(c);
        }
        const void *data = width == 1 ? static_cast<const void *>(narrow_.data())
                                      : (width == 2 ? static_cast<const void *>(middle_.data()) : wide_.data());
        // units_ points into this object's own strings, so a Needle must stay where it is,
        // unchanged, while its units are in use.
        units_ = {data, folded.length, width};
        return true;
    }
    const core::Units &units() const { return units_; }

private:
    std::string narrow_;
    std::u16string middle_;
    std::u32string wide_;
    core::Units units_;
};

// Accepts what Python accepts as an index, so a float raises TypeError. An integer too large for
// 64 bits is clamped: 10**30 counts as LLONG_MAX.
long long limit_of(py::handle limit) {
    PyObject *index = PyNumber_Index(limit.ptr());
    if (index == nullptr) throw py::error_already_set();
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// Row `row` of a search, checked against the number of rows.
std::int32_t checked_row(std::int64_t row, std::size_t rows) {
    if (row < 0 || row >= static_cast<std::int64_t>(rows)) {
        PyErr_Format(PyExc_IndexError, "key row %lld is out of range", static_cast<long long>(row));
        throw py::error_already_set();
    }
    return static_cast<std::int32_t>(row);
}

// Collects rows in three grades: 0 for a key equal to the query, 1 for a key starting with it, 2
// for a key containing it elsewhere. The best candidates are then chosen and only those become
// Place records.
py::list search(py::object geocoder, py::object query, py::object limit_obj) {
    py::object folded = fold_query(query);
    py::list results;
    py::object names = attr(geocoder, "_names");
    const std::size_t row_count = static_cast<std::size_t>(py::len(names));
    // Returns before the limit is looked at, so an empty query or index does not raise over a bad
    // limit.
    if (py::len(folded) == 0 || row_count == 0) return results;
    const long long limit = limit_of(limit_obj);

    // Best rank per row; the table is reused by the calls of one thread.
    thread_local std::vector<std::uint8_t> table;
    // The table only grows, so a smaller index searched later on the same thread reuses the larger
    // table.
    if (table.size() < row_count) table.resize(row_count, core::RankMarks::kNone);
    core::RankMarks best(table);

    auto [lo, hi] = prefix_span(geocoder, folded);
    if (hi > lo) {
        // Equal keys sort ahead of longer ones, so they open the span. With lo 10, hi 15 and an
        // upper bound of 12, exact_end is 2: entries 10 and 11 get rank 0, and 12 to 14 get rank
        // 1.
        const Py_ssize_t exact_end = bisect(attr(geocoder, "_keys"), folded, lo, hi, true) - lo;
        IntColumn rows(attr(geocoder, "_key_rows"));
        // Key i belongs to row key_rows[i]; a row column shorter than the keys ends the loop early
        // instead of being read past its end.
        const auto end = std::min<std::size_t>(static_cast<std::size_t>(hi), rows.size());
        for (std::size_t i = static_cast<std::size_t>(lo); i < end; ++i) {
            const std::uint8_t rank = static_cast<Py_ssize_t>(i) - lo < exact_end ? 0 : 1;
            best.mark(checked_row(rows.at(i), row_count), rank);
        }
    }

    py::object blob = attr(geocoder, "_blob");
    Needle needle;
    // The scan of the whole blob is the costly step, so it runs only while exact and prefix
    // matches leave room under the limit. A limit of zero or less skips it too.
    if (static_cast<long long>(best.size()) < limit && truthy(blob)) {
        const core::Units hay = units_of(blob);
        if (needle.set(units_of(folded), hay.width)) {
            IntColumn offsets(attr(geocoder, "_blob_offsets"));
            IntColumn rows(attr(geocoder, "_key_rows"));
            bool bad_row = false;
            std::int64_t bad_value = 0;
            bool needle_has_nul = false;
            // Without a NUL in the query a match can't span two keys, so the boundary test is
            // needed only when one is present.
            for (std::size_t i = 0; i < needle.units().length; ++i) needle_has_nul |= needle.units().at(i) == 0;
            {
                // The scan touches no Python objects: blob keeps the text alive, the needle is a
                // copy, and both columns read raw memory.
                py::gil_scoped_release unlocked;
                const std::size_t keys = offsets.size();
                core::scan_occurrences(hay, needle.units(), [&](std::size_t pos) -> std::size_t {
                    // The key in which the occurrence begins: offsets at or before it, less one.
                    std::size_t below = 0, above = keys;
                    // With offsets 0, 4, 9 and a match at 5, the search ends with below = 2, so
                    // the match lies in key 1, and offset 9 is where the next key begins.
                    while (below < above) {
                        const std::size_t mid = below + (above - below) / 2;
                        if (offsets.at(mid) <= static_cast<std::int64_t>(pos)) {
                            below = mid + 1;
                        } else {
                            above = mid;
                        }
                    }
                    // A NUL of the query may not stand for the separator
                    // before the next key: the match must end within its key.
                    if (needle_has_nul && below < keys &&
                        static_cast<std::int64_t>(pos + needle.units().length) >= offsets.at(below)) {
                        return pos + 1;
                    }
                    if (below >= 1 && below - 1 < rows.size()) {
                        const std::int64_t row = rows.at(below - 1);
                        if (row < 0 || row >= static_cast<std::int64_t>(row_count)) {
                            // Raising needs the GIL, so the bad row is noted, the scan is ended by
                            // returning the text's length, and the exception is thrown after the
                            // lock is back.
                            bad_row = true, bad_value = row;
                            return hay.length;
                        }
                        best.mark(static_cast<std::int32_t>(row), 2);
                    }
                    // Every later start inside the same key maps to the same row.
                    if (below >= keys) return hay.length;
                    // Jumps to the start of the next key, but always at least one unit on, so odd
                    // offsets can't stall the scan.
                    return std::max<std::size_t>(pos + 1, static_cast<std::size_t>(std::max<std::int64_t>(offsets.at(below), 0)));
                });
            }
            if (bad_row) checked_row(bad_value, row_count);
        }
    }
    // From here on the limit is positive, which makes its conversion to an unsigned count valid.
    if (limit <= 0 || best.size() == 0) return results;

    IntColumn populations(attr(geocoder, "_populations"));
    std::vector<core::Candidate> candidates;
    candidates.reserve(best.size());
    for (std::int32_t row : best.rows()) {
        // The name is left empty for now. Going through wrap_index makes a population column that
        // is too short raise IndexError.
        candidates.push_back({row, best.rank(row), populations.at(wrap_index(row, populations.size())), {}});
    }
    const auto wanted = static_cast<std::size_t>(limit);
    // Works on row, rank and population alone, as the names are fetched only for the candidates
    // that are left after it.
    core::keep_contenders(candidates, wanted);
    std::vector<py::object> held;  // keeps the names alive while unlocked
    held.reserve(candidates.size());
    for (core::Candidate &c : candidates) {
        held.push_back(item(names, c.row));
        c.name = units_of(held.back());
    }
    {
        // The candidates hold pointers into the strings in `held`, so comparing names needs no
        // Python calls.
        py::gil_scoped_release unlocked;
        core::select_best(candidates, wanted);
    }
    PlaceReader reader(geocoder);
    for (const core::Candidate &c : candidates) results.append(reader.read(c.row));
    return results;
}

// `lo <= value <= hi` as the interpreter compares.
bool within(py::handle value, double lo, double hi) {
    // A NaN fails both comparisons and counts as out of range. Other types are compared by Python,
    // so an unsuitable one raises TypeError.
    if (PyFloat_CheckExact(value.ptr())) {
        double v = PyFloat_AS_DOUBLE(value.ptr());
        return lo <= v && v <= hi;
    }
    return truthy(op_le(py::float_(lo), value)) && truthy(op_le(value, py::float_(hi)));
}

// Turns the position into a unit vector, finds the nearest stored point and converts the chord
// back to kilometres. Returns None for an empty index, coordinates out of range or a place beyond
// MAX_MATCH_KM.
py::object query(py::object geocoder, py::object lat, py::object lon) {
    py::object tree = attr(geocoder, "_tree");
    const Py_ssize_t rows = py::len(attr(geocoder, "_names"));
    if (tree.is_none() || rows == 0) return py::none();
    if (!within(lat, -90.0, 90.0) || !within(lon, -180.0, 180.0)) return py::none();

    py::object to_vector = self().attr("_unit_vector");
    const bool own_vector = self().is_own("_unit_vector", to_vector);
    // The mirror is used only with the module's own _unit_vector; a replaced one is called, and
    // its vector goes to the tree's own query method.
    std::shared_ptr<const core::PointTree> native = own_vector ? native_tree(tree) : nullptr;
    double chord;
    Py_ssize_t idx;
    const double radius = as_double(self().attr("_EARTH_RADIUS_KM"));
    const double max_km = as_double(self().attr("MAX_MATCH_KM"));
    if (native) {
        const double phi = radians(lat), lambda = radians(lon), cos_phi = std::cos(phi);
        const double point[3] = {cos_phi * std::cos(lambda), cos_phi * std::sin(lambda), std::sin(phi)};
        // Only a place within reach can be the answer, so the search is cut
        // off a little beyond the chord of MAX_MATCH_KM (the exact test
        // below decides); nothing nearer means no place.
        double bound = INFINITY;
        // The chord grows with the angle only up to half a turn, so beyond that no cut-off is set.
        if (radius > 0.0 && max_km >= 0.0 && max_km / radius < M_PI) {
            // An angle of 1 radian has the chord 2 * sin(0.5), about 0.9589. The bound handed to
            // nearest() is its square, about 0.9194, while the distance that comes back is used
            // unsquared.
            const double reach = 2.0 * std::sin(max_km / radius / 2.0) * (1.0 + 1e-9) + 1e-12;
            bound = reach * reach;
        }
        std::pair<double, std::int64_t> found;
        {
            py::gil_scoped_release unlocked;
            found = native->nearest(point, bound);
        }
        chord = found.first;
        idx = static_cast<Py_ssize_t>(found.second);
    } else {
        py::tuple answer = py::tuple(tree.attr("query")(to_vector(lat, lon)));
        if (answer.size() != 2) throw py::value_error("the tree's answer is not (distance, index)");
        chord = as_double(answer[0]);
        idx = py::cast<Py_ssize_t>(to_int(answer[1]));
    }
    // SciPy reports a missing neighbour as an index equal to the number of points, which this test
    // turns into None.
    if (idx < 0 || idx >= rows) return py::none();
    double h = chord / 2.0;
    // Rounding can push the chord of opposite points just over 2, where asin has no value. The
    // negated test sends NaN the same way, giving half a turn.
    if (!(h < 1.0)) h = 1.0;
    const double angle = 2.0 * std::asin(h);
    // A chord of 1 gives an angle of 2 * asin(0.5), about 1.0472 radians, which is multiplied by
    // the radius. A place at exactly MAX_MATCH_KM is still accepted.
    if (radius * angle > max_km) return py::none();
    return place_of(geocoder, idx);
}

} // namespace

void register_tree(py::handle tree, std::shared_ptr<const core::PointTree> native) {
    TreeSlot &slot = tree_slot();
    // The new reference is taken before the old one is dropped, so registering the same tree again
    // can't free it in between.
    Py_XINCREF(tree.ptr());
    Py_XDECREF(slot.tree);
    slot.tree = tree.ptr();
    slot.native = std::move(native);
}

// Empties the slot and drops its reference. A mirror still in use by a running query survives
// through that query's shared_ptr.
void forget_trees() { register_tree(py::handle(), nullptr); }

void def_place(py::module_ &m) {
    py::module_ typing = py::module_::import("typing");
    auto type = [](PyTypeObject *t) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(t)); };
    py::object text = type(&PyUnicode_Type);
    py::object optional_text = typing.attr("Optional")[text];
    py::object place = make_record(m, "Place",
                                   {{"name", text, {}},
                                    {"admin1", optional_text, {}},
                                    {"country", optional_text, {}},
                                    {"country_code", text, {}},
                                    {"latitude", type(&PyFloat_Type), {}},
                                    {"longitude", type(&PyFloat_Type), {}},
                                    {"population", type(&PyLong_Type), py::int_(0)}},
                                   /*frozen=*/true);
    place.attr("display") = py::cpp_function(display, py::name("display"), py::is_method(place));
    m.attr("Place") = place;
    // Must follow the assignment above: make_place takes its short path only for the type
    // remembered here.
    self().remember_own("Place");
}

void def_unit_vector(py::module_ &m) { def_own(m, "_unit_vector", unit_vector, py::arg("lat"), py::arg("lon")); }

void def_geocoder(py::module_ &m) {
    py::object builtins = py::module_::import("builtins");
    py::dict body;
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = "_Geocoder";
    body["__doc__"] = "In-memory place index over one GeoNames table; never changed after construction.";
    // Built by calling type(), so this is an ordinary Python class whose instances have a __dict__
    // to take the attributes set by init_geocoder.
    py::object cls = builtins.attr("type")("_Geocoder", py::make_tuple(builtins.attr("object")), body);
    auto method = [&](const char *name, auto &&f, auto... extra) {
        // pybind11 treats a function named __init__ as its own classes'
        // constructor, so the initialiser goes by another function name.
        const char *function_name = std::strcmp(name, "__init__") == 0 ? "_init" : name;
        cls.attr(name) =
            py::cpp_function(std::forward<decltype(f)>(f), py::name(function_name), py::is_method(cls), extra...);
    };
    method("__init__", init_geocoder, py::arg("tree"), py::arg("names"), py::arg("admin1s"), py::arg("countries"),
           py::arg("country_codes"), py::arg("coords"), py::arg("populations") = py::none(),
           py::arg("keys") = py::none(), py::arg("key_rows") = py::none(), py::arg("blob") = "",
           py::arg("blob_offsets") = py::none());
    // Wrapped in property, so Python code reads `available` without calling it.
    cls.attr("available") = builtins.attr("property")(
        py::cpp_function([](py::object geocoder) { return available(geocoder); }, py::name("available")));
    method("_place", [](py::object geocoder, Py_ssize_t idx) { return place_of(geocoder, idx); }, py::arg("idx"));
    method("_prefix_span", [](py::object geocoder, py::str folded) { return prefix_span(geocoder, folded); },
           py::arg("folded"));
    method("search", search, py::arg("query"), py::arg("limit"));
    method("query", query, py::arg("lat"), py::arg("lon"));
    m.attr("_Geocoder") = cls;
}

} // namespace vantor::geocode
