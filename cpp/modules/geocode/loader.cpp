// Reading the GeoNames tables and building the place index.
#include "geocode/module.hpp"

#include "core/regular_file.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantor::geocode {
namespace {

// Rows handled between looks for a pending Ctrl-C in loops that hold the
// lock: a moment's work, and the look itself is cheap.
constexpr std::size_t kRowsPerSignalCheck = 1024;

// Row 0 passes the test too, so even a short loop looks once; after that the looks come at rows
// 1024, 2048 and so on.
void check_signals_every(std::size_t row) {
    if (row % kRowsPerSignalCheck == 0) check_signals();
}

// Malformed bytes raise the interpreter's own UnicodeDecodeError instead of being replaced. The
// decoder returns a new reference, hence the steal: borrowing would leak one str per call.
py::str decode(std::string_view text) {
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Whether a line is empty or only white space, as str.strip() sees it.
bool blank(std::string_view line) {
    // Decoded first because white space can be more than one byte, such as U+3000, which a test
    // byte by byte would miss. An empty line yields no units and counts as blank.
    std::u32string units;
    core::decode_utf8(line.data(), line.size(), units);
    for (char32_t c : units) {
        if (!Py_UNICODE_ISSPACE(c)) return false;
    }
    return true;
}

// Calls `each` with every line, newline removed. The text "a\n\nb\n" gives "a", "" and "b": a
// final newline opens no further line, and a last line without one is still delivered.
template <typename Each>
void each_line(std::string_view text, Each &&each) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        each(text.substr(at, end - at));
        at = end + 1;
    }
}

// A name table: field `value_field` keyed by field 0, lines with more than
// `value_field` fields and a non-empty key; a later line replaces an earlier.
py::dict parse_names(py::object path, std::size_t value_field, bool comments) {
    py::dict mapping;
    // A missing table is no error: the mapping is simply empty, and lookups in it later give None.
    if (!truthy(path.attr("exists")())) return mapping;
    const TextFile file = read_text(path);
    const std::string_view text = file.view();
    std::vector<std::string_view> fields;
    each_line(text, [&](std::string_view line) {
        // The blank test must come first, since line[0] may only be read when the line is not
        // empty.
        if (blank(line) || (comments && line[0] == '#')) return;
        fields.clear();
        std::size_t from = 0;
        // Splits no further than the wanted field. With `value_field` 1, "US.CA\tCalifornia\tx"
        // gives "US.CA" and "California" and the rest is never looked at; a line without a tab
        // gives one field and is dropped below.
        while (fields.size() <= value_field) {
            std::size_t tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab == line.npos ? line.npos : tab - from));
            if (tab == line.npos) break;
            from = tab + 1;
        }
        if (fields.size() <= value_field || fields[0].empty()) return;
        mapping[decode(fields[0])] = decode(fields[value_field]);
    });
    return mapping;
}

// Here lines starting with '#' are skipped as comments; the admin1 parser below treats such lines
// as ordinary rows.
py::dict parse_country_names(py::object path) { return parse_names(path, 4, true); }
py::dict parse_admin1_names(py::object path) { return parse_names(path, 1, false); }

// mapping.get(key), for the dict the parsers give or any other mapping.
py::object lookup(py::handle mapping, py::handle key) {
    // Only an exact dict takes the short way; a subclass may define its own get(), so it is asked
    // through the attribute.
    if (PyDict_CheckExact(mapping.ptr())) {
        // A null result means either an absent key or a failed hash or comparison, and only the
        // error flag tells them apart. The value is a borrowed reference, so it needs its own
        // count before being returned.
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return value ? py::reinterpret_borrow<py::object>(value) : py::none();
    }
    return mapping.attr("get")(key);
}

// float(text) by the interpreter; false when it refuses the text.
bool ask_float(std::string_view text, double &out) {
    PyObject *value = PyFloat_FromString(decode(text).ptr());
    if (value == nullptr) {
        // Only ValueError means the text is not a number. Anything else, such as running out of
        // memory, goes on to the caller, and the error must be cleared before returning false.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    out = PyFloat_AS_DOUBLE(value);
    Py_DECREF(value);
    return true;
}

// int(text) by the interpreter; 0 when it refuses the text or the number
// does not fit in 64 bits.
std::int64_t ask_int64(std::string_view text) {
    PyObject *value = PyLong_FromUnicodeObject(decode(text).ptr(), 10);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return 0;
    }
    // Overflow is reported through the flag, without an exception: "9223372036854775808", one
    // above the largest 64-bit value, sets it and ends as 0.
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    Py_DECREF(value);
    return overflow != 0 ? 0 : number;
}

// Settles the numbers the plain parser left to the interpreter and keeps
// the lines that become rows: coordinates that parse, are finite and lie on
// the globe (a NaN or off-globe point in the tree would answer other
// queries wrongly).
std::vector<const core::CityLine *> accepted_rows(std::vector<core::CityLine> &lines) {
    // These point into `lines`, so that vector must neither grow nor be destroyed while the rows
    // are in use. File order is kept, and a position in this list becomes the row number
    // everywhere else.
    std::vector<const core::CityLine *> rows;
    rows.reserve(lines.size());
    std::size_t seen = 0;
    for (core::CityLine &line : lines) {
        check_signals_every(seen++);
        // Latitude is settled before longitude and population last, so the interpreter is not
        // asked about the remaining numbers of a line already rejected.
        if (line.lat_state == core::Parse::kAsk) {
            line.lat_state = ask_float(line.lat_text, line.lat) ? core::Parse::kOk : core::Parse::kBad;
        }
        if (line.lat_state != core::Parse::kOk) continue;
        if (line.lon_state == core::Parse::kAsk) {
            line.lon_state = ask_float(line.lon_text, line.lon) ? core::Parse::kOk : core::Parse::kBad;
        }
        if (line.lon_state != core::Parse::kOk || !core::valid_position(line.lat, line.lon)) continue;
        // Population never costs a line its place: text the interpreter refuses counts as 0 and
        // the row is kept.
        if (line.pop_state == core::Parse::kAsk) line.population = ask_int64(line.pop_text);
        rows.push_back(&line);
    }
    return rows;
}

std::u32string searchable_chars() {
    std::u32string chars;
    for (py::handle member : self().attr("_SEARCHABLE_CHARS")) {
        // Members that are not a str of exactly one character are passed over without an error.
        if (PyUnicode_Check(member.ptr()) && PyUnicode_GET_LENGTH(member.ptr()) == 1) {
            chars.push_back(PyUnicode_READ_CHAR(member.ptr(), 0));
        }
    }
    return chars;
}

bool has_non_ascii(std::string_view text) {
    for (char c : text) {
        // The cast matters where char is signed: byte 0xC3 would be negative there and never reach
        // 0x80.
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
}

// Search keys of every row by the module's own folding, unlocked.
void native_keys(const std::vector<const core::CityLine *> &rows, bool non_ascii, core::KeyPairs &pairs) {
    static const core::FoldTable ascii_only;  // never consulted for ASCII text
    const core::FoldTable &table = non_ascii ? fold_table() : ascii_only;
    // Everything that needs Python objects is fetched here, before the lock is released; the block
    // below works on native data only.
    const py::object min_obj = to_int(self().attr("_MIN_ALT_NAME"));
    const long long min_alt = py::cast<long long>(min_obj);
    const core::CharSet searchable(searchable_chars());
    without_gil([&](core::StopToken stop) {
        pairs.reserve(rows.size() * 3, rows.size() * 32);
        core::KeyScratch scratch;
        // A negative minimum is raised to 0 before the cast; -1 would otherwise become the largest
        // size_t.
        const auto min_length = static_cast<std::size_t>(std::max(min_alt, 0LL));
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // The lock is not held here, so the loop watches the stop token where the locked loops
            // call check_signals().
            if (r % kRowsPerSignalCheck == 0) stop.check();
            const core::CityLine &line = *rows[r];
            core::add_row_keys(table, line.name, line.ascii_name, line.alternates, min_length, searchable,
                               static_cast<std::int32_t>(r), pairs, scratch, stop);
        }
    });
}

// Search keys of every row through the module's current `_fold` and
// `_alt_name_keys`, when a caller has replaced either.
void hooked_keys(const std::vector<const core::CityLine *> &rows, const py::list &names, core::KeyPairs &pairs) {
    // Both functions are fetched once, so every row is keyed by the same pair even if the module
    // attributes change during the loop.
    py::object fold = self().attr("_fold");
    py::object alt_name_keys = self().attr("_alt_name_keys");
    py::str empty("");
    for (std::size_t r = 0; r < rows.size(); ++r) {
        check_signals_every(r);
        const core::CityLine &line = *rows[r];
        const auto row = static_cast<std::int32_t>(r);
        // A set, so a name and its ASCII form that fold to the same text give one key for the row,
        // not two.
        py::set primary;
        primary.add(fold(names[r]));
        if (!line.ascii_name.empty()) primary.add(fold(decode(line.ascii_name)));
        // A name may fold to nothing, and an empty key must not enter the index. Discarding an
        // absent element is fine; only a negative result is an error. It happens before `primary`
        // is handed to the alternate-name function.
        if (PySet_Discard(primary.ptr(), empty.ptr()) < 0) throw py::error_already_set();
        for (py::handle key : primary) pairs.add(utf8_of(key), row);
        for (py::handle key : alt_name_keys(decode(line.alternates), primary)) pairs.add(utf8_of(key), row);
    }
}

// Makes a numpy array of its own: with no base object given, the data is copied, so the vector may
// go afterwards. Six values in 3 columns give shape (2, 3); a single column gives a flat array.
template <typename T>
py::array_t<T> packed(const std::vector<T> &values, std::size_t columns) {
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(values.size() / columns)};
    if (columns > 1) shape.push_back(static_cast<py::ssize_t>(columns));
    return py::array_t<T>(shape, values.data());
}

// Builds the whole index and hands it to `_Geocoder`. Helpers are looked up on the module at each
// call, so replaced ones take effect. If the cities table does not exist, the result is still
// built, with None for the tree and empty lists.
py::object load() {
    py::object spec = self().attr("selected_geonames_spec")();
    py::object cities_path = spec.attr("path")();
    py::object config = self().attr("config");
    py::object country_names =
        self().attr("_parse_country_names")(config.attr("resolve_geonames")(self().attr("COUNTRY_INFO_FILENAME")));
    py::object admin1_names =
        self().attr("_parse_admin1_names")(config.attr("resolve_geonames")(self().attr("ADMIN1_FILENAME")));

    // These lists and the vectors below run in parallel: entry i belongs to row i in each, with
    // two numbers per row in `coords` and three in `vectors`. Every accepted row must add to all
    // of them.
    py::list names, admin1s, countries, country_codes;
    std::vector<double> coords, vectors;
    std::vector<std::int64_t> populations;
    core::KeyPairs pairs;

    if (truthy(cities_path.attr("exists")())) {
        const TextFile file = read_text(cities_path);
        const std::string_view text = file.view();
        std::vector<core::CityLine> lines =
            without_gil([&](core::StopToken stop) { return core::parse_city_lines(text, stop); });
        std::vector<const core::CityLine *> rows = accepted_rows(lines);
        // Search keys name their rows in 32 bits.
        if (rows.size() > static_cast<std::size_t>(INT32_MAX)) {
            throw py::value_error("too many places: " + std::to_string(rows.size()) + ", at most " +
                                  std::to_string(INT32_MAX));
        }

        py::object to_vector = self().attr("_unit_vector");
        // The native formula is used only while `_unit_vector` is the module's own; a replacement
        // is called for each row.
        const bool own_vector = self().is_own("_unit_vector", to_vector);
        // Rows of one country share a single str for the code. The keys are views, so the text
        // they look into must outlive the pool.
        std::unordered_map<std::string_view, py::str> code_pool;
        std::string admin1_key;
        // With an exact, empty dict every answer would be None, so the joined keys are not built
        // at all. Other mappings are always asked, since their get() may answer anything.
        const bool no_admin1 = PyDict_CheckExact(admin1_names.ptr()) && PyDict_GET_SIZE(admin1_names.ptr()) == 0;
        for (const core::CityLine *line : rows) {
            // `populations` is filled last in the body, so its size is the number of the current
            // row.
            check_signals_every(populations.size());
            auto code = code_pool.find(line->country_code);
            if (code == code_pool.end()) code = code_pool.emplace(line->country_code, decode(line->country_code)).first;
            const py::str &cc = code->second;
            names.append(decode(line->name));
            if (no_admin1) {
                admin1s.append(py::none());
            } else {
                // The table is keyed by both codes joined with a dot: "US" and "CA" look up
                // "US.CA". The string is reused to save an allocation per row.
                admin1_key.assign(line->country_code).append(".").append(line->admin1_code);
                admin1s.append(lookup(admin1_names, decode(admin1_key)));
            }
            countries.append(lookup(country_names, cc));
            country_codes.append(cc);
            coords.push_back(line->lat);
            coords.push_back(line->lon);
            double v[3];
            if (own_vector) {
                core::unit_vector(line->lat, line->lon, v);
            } else {
                // Any iterable of three items will do, and each goes through float(), so integers
                // and numpy scalars are accepted as well.
                py::tuple answer = py::tuple(to_vector(line->lat, line->lon));
                if (answer.size() != 3) throw py::value_error("_unit_vector must give three numbers");
                for (int a = 0; a < 3; ++a) v[a] = py::cast<double>(py::float_(answer[static_cast<std::size_t>(a)]));
            }
            vectors.insert(vectors.end(), v, v + 3);
            populations.push_back(line->population);
        }
        // The native path stands in for both functions together, so replacing just one of them
        // sends all rows through Python.
        if (self().still_own("_fold") && self().still_own("_alt_name_keys")) {
            native_keys(rows, has_non_ascii(text), pairs);
        } else {
            hooked_keys(rows, names, pairs);
        }
    }

    const std::size_t n = populations.size();
    py::object tree = py::none(), packed_coords = py::list(), packed_pops = py::list();
    if (n > 0) {
        py::module_::import("numpy");
        py::object kd_tree = py::module_::import("scipy.spatial").attr("cKDTree");
        tree = kd_tree(packed(vectors, 3));
        // Built from the same vectors in the same order as the scipy tree, so point i is row i in
        // both. It must be ready before register_tree() ties it to that tree object.
        std::shared_ptr<const core::PointTree> mirror = without_gil(
            [&](core::StopToken stop) { return std::make_shared<const core::PointTree>(vectors, stop); });
        register_tree(tree, std::move(mirror));
        packed_coords = packed(coords, 2);
        packed_pops = packed(populations, 1);
    }

    std::string blob;
    std::vector<std::int64_t> offsets;
    std::vector<std::int32_t> key_rows;
    py::list keys;
    {
        // Sorting comes first because the joined text, the offsets, `key_rows` and the `keys` list
        // below must all follow the same order.
        without_gil([&](core::StopToken stop) {
            pairs.sort(stop);
            pairs.join(blob, offsets, stop);
            key_rows.reserve(pairs.size());
            for (std::size_t i = 0; i < pairs.size(); ++i) key_rows.push_back(pairs.row(i));
        });
        py::object previous;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            // Sorting has put equal keys side by side, so comparing with the one before is enough.
            // For "paris" (row 3), "paris" (row 9) and "rome" (row 4), two str objects are made
            // and `key_rows` holds 3, 9, 4.
            check_signals_every(i);
            // Equal keys of different rows share one str.
            if (i == 0 || pairs.key(i) != pairs.key(i - 1)) previous = decode(pairs.key(i));
            keys.append(previous);
        }
        // Frees the native pairs, now copied out, before the last arrays are made. Nothing below
        // may use them.
        pairs = core::KeyPairs();
    }
    py::object packed_rows = py::list(), packed_offsets = py::list();
    // Without a tree there are no rows and so no keys; plain empty lists then stand in for the
    // arrays, as with the coordinates.
    if (!tree.is_none()) {
        packed_rows = packed(key_rows, 1);
        packed_offsets = packed(offsets, 1);
    }
    return self().attr("_Geocoder")(tree, names, admin1s, countries, country_codes, packed_coords, packed_pops, keys,
                                    packed_rows, decode(blob), packed_offsets);
}

// Checks text as the strict UTF-8 decoder would, the interpreter's own
// decoder naming the fault.
void settle_text(const char *bytes, std::size_t length) {
    if (!core::valid_utf8(bytes, length)) {
        // Normally this throws, with the position and reason in the error. The line after it
        // covers the case where the decoder accepts what the native check refused, so the text is
        // never let through.
        decode(std::string_view(bytes, length));
        throw py::value_error("invalid UTF-8");
    }
}

// The bytes under a text file, when it has them, checked as the strict
// decoder would and with universal newlines applied; false when the file
// has no byte layer (the caller then reads it as text).
bool read_raw(py::handle file, TextFile &out) {
    if (!py::hasattr(file, "buffer")) return false;
    py::object data = file.attr("buffer").attr("read")();
    char *bytes = nullptr;
    Py_ssize_t size = 0;
    // Raises TypeError when the byte layer's read() returns something other than bytes. The
    // pointer belongs to `data`, which must stay alive while it is used.
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) throw py::error_already_set();
    const auto length = static_cast<std::size_t>(size);
    settle_text(bytes, length);
    // Without a carriage return the Python bytes are kept as they are, with no copy. Otherwise a
    // copy is needed, because bytes objects cannot be changed in place.
    if (std::memchr(bytes, '\r', length) == nullptr) {
        out.bytes = std::move(data);
    } else {
        out.owned.assign(bytes, length);
        core::normalise_newlines(out.owned);
    }
    return true;
}

// A path object without a file-system name: read through its own open().
TextFile read_opened(py::handle path) {
    py::object file = path.attr("open")("r", py::arg("encoding") = "utf-8");
    TextFile text;
    try {
        if (!read_raw(file, text)) {
            py::object read = file.attr("read");
            // Reads up to 4194304 characters at a time, until an empty part marks the end.
            py::int_ chunk(1 << 22);
            while (true) {
                py::object part = read(chunk);
                if (py::len(part) == 0) break;
                text.owned.append(utf8_of(part));
            }
        }
    } catch (...) {
        // The first error is the one to report, so a Python error from close() is dropped here.
        // After a successful read, the close() below may raise.
        try {
            file.attr("close")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    file.attr("close")();
    return text;
}

// OSError(errno, text, filename), as the interpreter raises it (a folder
// gives IsADirectoryError); a FIFO or device in the table's place is
// refused with "not a regular file".
[[noreturn]] void raise_read_error(int error, py::handle filename) {
    const bool irregular = error == core::kNotRegularFile;
    py::object type = py::reinterpret_borrow<py::object>(PyExc_OSError);
    // Calling OSError with an errno lets Python choose the subclass, so ENOENT gives
    // FileNotFoundError. The not-regular mark is this program's own code, hence EINVAL in its
    // place.
    py::object raised = type(irregular ? EINVAL : error, irregular ? "not a regular file" : std::strerror(error),
                             filename);
    // Raised under the type of the object just made, not plain OSError, so the chosen subclass is
    // what callers catch.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(raised.ptr())), raised.ptr());
    throw py::error_already_set();
}

} // namespace

std::string_view TextFile::view() const {
    // `bytes`, when set, wins over `owned`. The view points into this object's storage, so it is
    // good only while the TextFile lives, unmoved and unchanged.
    if (!bytes) return owned;
    return {PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

TextFile read_text(py::handle path) {
    if (!py::hasattr(path, "__fspath__")) return read_opened(path);
    py::module_ os = py::module_::import("os");
    py::object filename = os.attr("fspath")(path);
    // The name is turned into a native string while the lock is held, since the read below runs
    // without it.
    const std::string name = py::bytes(os.attr("fsencode")(filename));
    TextFile text;
    // Failure comes back as a number because a Python exception cannot be raised in there; it is
    // turned into one after the lock is held again.
    const int error =
        without_gil([&](core::StopToken stop) { return core::read_regular_file(name, text.owned, stop); });
    if (error != 0) raise_read_error(error, filename);
    // Checked before newlines are changed, so a fault is reported at its position in the file as
    // stored.
    settle_text(text.owned.data(), text.owned.size());
    if (text.owned.find('\r') != std::string::npos) core::normalise_newlines(text.owned);
    return text;
}

// load() finds both parsers under these names on the module, so renaming one here means changing
// the lookup there too.
void def_loader(py::module_ &m) {
    m.def("_parse_country_names", parse_country_names, py::arg("path"));
    m.def("_parse_admin1_names", parse_admin1_names, py::arg("path"));
    m.def("_load", load);
}

} // namespace vantor::geocode
