// Name folding: `_fold` and `_alt_name_keys`, and the fold table behind them.
#include "geocode/module.hpp"

#include <atomic>
#include <memory>
#include <vector>

namespace vantor::geocode {
namespace {

// One past the highest code point, 0x110000, so the tables below can be indexed by code point
// directly.
constexpr char32_t kCodePoints = core::kMaxCodePoint + 1;
// 32,768 code points go through Python per call, which makes 34 calls for the full range in place
// of over a million.
constexpr char32_t kChunk = 1 << 15;

// Code points of a str.
std::u32string units_of(py::handle text) {
    // Reads the string's storage directly, so the caller must pass a real str; there is no type
    // check here.
    PyObject *s = text.ptr();
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    std::u32string out(static_cast<std::size_t>(length), U'\0');
    for (Py_ssize_t i = 0; i < length; ++i) out[static_cast<std::size_t>(i)] = PyUnicode_READ(kind, data, i);
    return out;
}

py::str str_of(const std::u32string &units) {
    // Python picks the narrowest storage for the result itself, so passing four-byte units does
    // not make a wide string.
    PyObject *s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, units.data(), static_cast<Py_ssize_t>(units.size()));
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// The code points lo..hi-1 (never 0), each followed by NUL: a text whose
// normalisation and case folding split back per code point at the NULs,
// since NUL is a starter that nothing decomposes into or folds from.
py::str separated(char32_t lo, char32_t hi) {
    // For lo 97 and hi 99 the text is "a", NUL, "b", NUL.
    std::u32string units;
    units.reserve(2 * (hi - lo));
    for (char32_t cp = lo; cp < hi; ++cp) {
        units.push_back(cp);
        units.push_back(U'\0');
    }
    return str_of(units);
}

// Calls `each(index, begin, end)` for every NUL-ended piece of `units`.
template <typename Each>
void pieces(const std::u32string &units, Each &&each) {
    // "a", NUL, "b", NUL gives the calls (0, 0, 1) and (1, 2, 3). An empty piece still gets its
    // call, which keeps the index in step with the code point; text after the last NUL would be
    // dropped.
    std::size_t begin = 0, index = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (units[i] == U'\0') {
            each(index++, begin, i);
            begin = i + 1;
        }
    }
}

// Works out the image of each code point with Python's own Unicode data: decompose by NFKD, drop
// the combining marks, then case-fold what remains. É becomes E plus U+0301, the mark goes, and
// the image is "e".
std::unique_ptr<core::FoldTable> build_fold_table() {
    py::module_ unicodedata = py::module_::import("unicodedata");
    py::object combining = unicodedata.attr("combining");
    py::object normalize = unicodedata.attr("normalize");

    // True where the canonical combining class is 0. NUL is not visited by the loop and keeps the
    // initial true.
    std::vector<bool> starter(kCodePoints, true);
    for (char32_t cp = 1; cp < kCodePoints; ++cp) {
        PyObject *ch = PyUnicode_FromOrdinal(static_cast<int>(cp));
        if (ch == nullptr) throw py::error_already_set();
        PyObject *cls = PyObject_CallOneArg(combining.ptr(), ch);
        Py_DECREF(ch);
        if (cls == nullptr) throw py::error_already_set();
        starter[cp] = PyLong_AsLong(cls) == 0;
        Py_DECREF(cls);
    }

    // Full case folding of every code point, as offsets into one pool.
    std::vector<std::uint32_t> fold_start(kCodePoints + 1, 0);
    std::u32string fold_pool;
    // NUL can't pass through the separated text, so its folding to itself is entered by hand: pool
    // position 0, length 1.
    fold_start[1] = 1;
    fold_pool.push_back(U'\0');
    for (char32_t lo = 1; lo < kCodePoints; lo += kChunk) {
        char32_t hi = std::min<char32_t>(lo + kChunk, kCodePoints);
        std::u32string folded = units_of(separated(lo, hi).attr("casefold")());
        pieces(folded, [&](std::size_t i, std::size_t b, std::size_t e) {
            fold_pool.append(folded, b, e - b);
            // The end of one folding is the start of the next, so c occupies fold_start[c] up to
            // fold_start[c + 1]. This holds because the code points are visited in ascending
            // order; ß, folding to "ss", puts its successor two places on.
            fold_start[lo + i + 1] = static_cast<std::uint32_t>(fold_pool.size());
        });
    }

    auto table = std::make_unique<core::FoldTable>();
    std::u32string image;
    for (char32_t lo = 1; lo < kCodePoints; lo += kChunk) {
        char32_t hi = std::min<char32_t>(lo + kChunk, kCodePoints);
        std::u32string decomposed = units_of(normalize("NFKD", separated(lo, hi)));
        pieces(decomposed, [&](std::size_t i, std::size_t b, std::size_t e) {
            image.clear();
            for (std::size_t k = b; k < e; ++k) {
                char32_t c = decomposed[k];
                // The mark test comes before folding and looks at the decomposed character. A
                // combining mark on its own therefore ends with an empty image.
                if (starter[c]) image.append(fold_pool, fold_start[c], fold_start[c + 1] - fold_start[c]);
            }
            table->set_image(lo + static_cast<char32_t>(i), image.data(), image.size());
        });
    }
    for (char32_t cp = 128; cp < kCodePoints; ++cp) {
        if (Py_UNICODE_ISSPACE(cp)) table->set_space(cp);
    }
    return table;
}

// Set once and not freed, so references handed out by fold_table stay valid for the life of the
// process.
std::atomic<const core::FoldTable *> g_table{nullptr};

py::list alt_name_keys(py::object raw, py::object primary) {
    py::list kept;
    if (!truthy(raw)) return kept;
    // Starting from the primary keys means that an alternative name equal to one of them is left
    // out.
    auto seen = py::reinterpret_steal<py::set>(PySet_New(primary.ptr()));  // a copy: `primary` stays as it is
    if (!seen) throw py::error_already_set();
    py::object fold = self().attr("_fold");
    // Looked up once per call: the module's own _fold is called directly in C++, while a
    // replacement set on the module is honoured through Python.
    const bool own_fold = self().is_own("_fold", fold);
    py::object min_length = self().attr("_MIN_ALT_NAME");
    py::object searchable = self().attr("_SEARCHABLE_CHARS");
    py::list parts = raw.attr("split")(",");
    std::size_t seen_pieces = 0;
    for (py::handle piece : parts) {
        // One row may hold a great many names: a Ctrl-C is seen within it.
        if (++seen_pieces % 4096 == 0) check_signals();
        py::object folded = own_fold ? fold_text(piece) : fold(piece);
        // The length is measured after folding, since folding can shorten or lengthen a name.
        if (truthy(op_lt(py::int_(py::len(folded)), min_length))) continue;
        if (seen.contains(folded)) continue;
        bool ok = true;
        for (py::handle ch : folded) {
            if (!searchable.contains(ch)) {
                ok = false;
                break;
            }
        }
        if (!ok) continue;
        // Two pieces that fold to the same text yield one key, in the place of the first.
        seen.add(folded);
        kept.append(folded);
    }
    return kept;
}

} // namespace

// The first call pays for the build; later calls just load the pointer.
const core::FoldTable &fold_table() {
    const core::FoldTable *table = g_table.load();
    if (table != nullptr) return *table;
    std::unique_ptr<core::FoldTable> built = build_fold_table();
    const core::FoldTable *expected = nullptr;
    // Building calls into Python, so another thread may get in and finish first. The exchange lets
    // one table win; on failure `expected` holds the winner and the local copy is destroyed by its
    // unique_ptr.
    if (g_table.compare_exchange_strong(expected, built.get())) return *built.release();
    return *expected;
}

std::string_view utf8_of(py::handle text) {
    Py_ssize_t length = 0;
    // The bytes belong to a cache inside the str, so the view is valid only while that str is
    // alive. A lone surrogate can't be encoded and raises.
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &length);
    if (data == nullptr) throw py::error_already_set();
    return {data, static_cast<std::size_t>(length)};
}

py::str fold_text(py::handle text) {
    PyObject *s = text.ptr();
    if (!PyUnicode_Check(s)) throw py::type_error("_fold() argument must be str");
    if (PyUnicode_READY(s) < 0) throw py::error_already_set();
    // Pure ASCII text skips the table, so such input does not trigger its costly build.
    if (PyUnicode_IS_ASCII(s)) {
        std::string out;
        core::fold_ascii(static_cast<const char *>(PyUnicode_DATA(s)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)), out);
        return py::str(out);
    }
    const core::FoldTable &table = fold_table();
    const void *data = PyUnicode_DATA(s);
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    // Dispatching on the storage width lets the table read the string in place without widening it
    // first.
    switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND: return str_of(table.fold(static_cast<const Py_UCS1 *>(data), length));
    case PyUnicode_2BYTE_KIND: return str_of(table.fold(static_cast<const Py_UCS2 *>(data), length));
    default: return str_of(table.fold(static_cast<const Py_UCS4 *>(data), length));
    }
}

// Registered through def_own so that is_own can later tell this function from a replacement under
// the same name.
void def_fold(py::module_ &m) { def_own(m, "_fold", [](py::str text) { return fold_text(text); }, py::arg("text")); }

void def_alt_name_keys(py::module_ &m) {
    def_own(m, "_alt_name_keys", alt_name_keys, py::arg("raw"), py::arg("primary"));
}

} // namespace vantor::geocode
