// Face-box geometry: reading stored boxes, normalizing and overlap measures.
#include "duplicates/propagation.hpp"

#include <algorithm>
#include <cstring>

namespace vantor::duplicates {

namespace {

// `int(part)` for one part of a box text; false when int() would refuse it.
bool read_part(py::handle part, std::int64_t &native, py::object &exact, bool &fits) {
    Py_ssize_t size = 0;
    // The buffer belongs to the string object, so nothing is freed here. Non-ASCII text leaves the
    // pointer null and takes the slower path below.
    const char *text = PyUnicode_IS_ASCII(part.ptr()) ? PyUnicode_AsUTF8AndSize(part.ptr(), &size) : nullptr;
    // Python's int() accepts underscores between digits, as in "1_0" for 10, so such text is left
    // to the interpreter.
    if (text != nullptr && std::memchr(text, '_', static_cast<std::size_t>(size)) == nullptr &&
        core::parse_decimal(text, text + size, native)) {
        fits = true;
        exact = py::int_(native);
        return true;
    }
    // Everything else (Unicode digits or blanks, underscores, huge values)
    // goes through the interpreter's own conversion.
    PyObject *value = PyLong_FromUnicodeObject(part.ptr(), 10);
    if (value == nullptr) {
        // ValueError means the text is no integer, which is an ordinary negative answer. Other
        // exceptions are real failures and pass on.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    exact = py::reinterpret_steal<py::object>(value);
    // A value beyond 64 bits still succeeds: exact holds it in full, fits turns false and native
    // must not be used.
    int overflow = 0;
    native = PyLong_AsLongLongAndOverflow(value, &overflow);
    fits = overflow == 0;
    return true;
}

// Both members are empty for a malformed box. For a valid box with a part beyond 64 bits, exact is
// set and box stays empty.
struct ParsedBox {
    py::object exact;                   // the tuple of ints, or none
    std::optional<core::PixelBox> box;  // when every part fits in 64 bits
};

// "10,20,30,40" gives (10, 20, 30, 40), while "10,20,30" and "10,20,0,40" give none. x and y may
// be negative; width and height must be above zero.
ParsedBox parse_box_full(py::handle raw) {
    ParsedBox result{py::none(), std::nullopt};
    if (!truthy(raw) || !PyUnicode_Check(raw.ptr())) return result;
    // The limit of -1 splits at every comma, so a fifth part shows up in the count and the text is
    // refused.
    py::list parts = py::reinterpret_steal<py::list>(PyUnicode_Split(raw.ptr(), py::str(",").ptr(), -1));
    if (!parts) throw py::error_already_set();
    if (parts.size() != 4) return result;
    std::int64_t values[4];
    py::object exact[4];
    bool all_fit = true;
    for (std::size_t i = 0; i < 4; ++i) {
        bool fits = false;
        if (!read_part(parts[i], values[i], exact[i], fits)) return result;
        all_fit = all_fit && fits;
    }
    // Compares the Python ints, because the native values mean nothing for parts that overflowed.
    if (!truthy(op_gt(exact[2], py::int_(0))) || !truthy(op_gt(exact[3], py::int_(0)))) return result;
    result.exact = py::make_tuple(exact[0], exact[1], exact[2], exact[3]);
    if (all_fit) result.box = core::PixelBox{values[0], values[1], values[2], values[3]};
    return result;
}

py::object parse_box_py(py::object raw) { return parse_box_full(raw).exact; }

// Four members of a box, with the interpreter's unpacking errors.
std::array<py::object, 4> unpack_box(py::handle box) {
    // A list or tuple is used as it is, and any other iterable is first collected into a list, so
    // generators work too.
    py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(box.ptr(), "cannot unpack non-iterable box"));
    if (!seq) throw py::error_already_set();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n < 4) throw py::value_error("not enough values to unpack (expected 4, got " + std::to_string(n) + ")");
    if (n > 4) throw py::value_error("too many values to unpack (expected 4)");
    // The items are borrowed from seq, so they are turned into owned references that outlive it.
    std::array<py::object, 4> out;
    for (Py_ssize_t i = 0; i < 4; ++i)
        out[i] = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    return out;
}

// A measured box: exact when all four members are ints that fit in 64 bits.
struct MeasureBox {
    // pixel is meaningful only while whole is true; real is filled for every measured box.
    bool whole = false;
    core::PixelBox pixel{};
    core::Box real{};
};

// Takes any four numbers. One float among them, such as (1, 2, 3.5, 4), makes the whole box
// real-valued.
MeasureBox measure_box(py::handle box) {
    auto members = unpack_box(box);
    MeasureBox out;
    out.whole = true;
    std::int64_t ints[4];
    for (int i = 0; i < 4 && out.whole; ++i) {
        if (!PyLong_Check(members[i].ptr())) {
            out.whole = false;
            break;
        }
        int overflow = 0;
        ints[i] = PyLong_AsLongLongAndOverflow(members[i].ptr(), &overflow);
        // An int too large for 64 bits falls back to doubles, and to_double raises if it exceeds
        // their range as well.
        if (overflow != 0) out.whole = false;
    }
    if (out.whole) {
        out.pixel = {ints[0], ints[1], ints[2], ints[3]};
        out.real = {double(ints[0]), double(ints[1]), double(ints[2]), double(ints[3])};
    } else {
        out.real = {to_double(members[0]), to_double(members[1]), to_double(members[2]), to_double(members[3])};
    }
    return out;
}

// Integer arithmetic needs both boxes whole. If just one is, both are compared as doubles.
double iou_py(py::object a, py::object b) {
    MeasureBox x = measure_box(a), y = measure_box(b);
    return x.whole && y.whole ? core::iou(x.pixel, y.pixel) : core::iou(x.real, y.real);
}

double containment_py(py::object smaller, py::object larger) {
    MeasureBox x = measure_box(smaller), y = measure_box(larger);
    return x.whole && y.whole ? core::containment(x.pixel, y.pixel) : core::containment(x.real, y.real);
}

// The inner and outer numbers returned are positions in the input, so none entries are skipped but
// still count as positions.
py::list nested_box_pairs(py::object boxes, py::object containment) {
    const double threshold = to_double(containment);
    py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(boxes.ptr(), "boxes must be a sequence"));
    if (!seq) throw py::error_already_set();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    std::vector<py::object> items(static_cast<std::size_t>(n));
    std::vector<std::optional<MeasureBox>> measured(static_cast<std::size_t>(n));
    bool all_whole = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        items[i] = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq.ptr(), i));
        if (items[i].is_none()) continue;
        measured[i] = measure_box(items[i]);
        // The native search takes one element type for all boxes, so a single real-valued box
        // switches the entire list to doubles.
        all_whole = all_whole && measured[i]->whole;
    }

    py::object measure = self().attr("_containment");
    std::vector<core::NestedPair> pairs;
    if (self().is_own("_containment", measure)) {
        // Copies the chosen member, pixel or real, into a plain vector. The search can then run
        // without the interpreter lock, as it touches no Python objects.
        auto run = [&](auto member) {
            std::vector<std::optional<std::decay_t<decltype((*measured[0]).*member)>>> boxes(items.size());
            for (std::size_t i = 0; i < items.size(); ++i)
                if (measured[i]) boxes[i] = (*measured[i]).*member;
            py::gil_scoped_release unlocked;
            pairs = core::nested_pairs(boxes, threshold);
        };
        if (all_whole) run(&MeasureBox::pixel);
        else run(&MeasureBox::real);
    } else {
        // A caller's own measure: asked per pair, in pair order.
        std::vector<std::size_t> kept;
        for (std::size_t i = 0; i < items.size(); ++i) {
            // Boxes without a positive width and height are never passed to the caller's measure.
            if (measured[i] && measured[i]->real.w > 0 && measured[i]->real.h > 0) kept.push_back(i);
        }
        auto area = [&](std::size_t i) { return measured[i]->real.w * measured[i]->real.h; };
        for (std::size_t a = 0; a < kept.size(); ++a) {
            for (std::size_t b = a + 1; b < kept.size(); ++b) {
                // The smaller area becomes the inner box, and on a tie the earlier position does.
                // With areas 100 at position 0 and 25 at position 1, inner is 1 and outer is 0.
                const bool earlier = area(kept[a]) <= area(kept[b]);
                const std::size_t inner = earlier ? kept[a] : kept[b], outer = earlier ? kept[b] : kept[a];
                const double score = to_double(measure(items[inner], items[outer]));
                // The comparison is strict, so a score equal to the threshold is dropped. A NaN
                // score fails it too, which keeps NaN out of the sort, where it would break the
                // ordering.
                if (score > threshold) pairs.push_back({score, inner, outer});
            }
        }
        // Best score first, then the positions, so that equal scores come out in the same order on
        // every run.
        std::sort(pairs.begin(), pairs.end(), [](const core::NestedPair &l, const core::NestedPair &r) {
            if (l.score != r.score) return l.score > r.score;
            if (l.inner != r.inner) return l.inner < r.inner;
            return l.outer < r.outer;
        });
    }
    py::list out;
    for (const auto &pair : pairs) out.append(py::make_tuple(pair.score, pair.inner, pair.outer));
    return out;
}

} // namespace

// Gives nothing for a box with a part beyond 64 bits, even though `_parse_box` returns its ints.
std::optional<core::PixelBox> parse_box_native(py::handle raw) { return parse_box_full(raw).box; }

// Honours a replaced `_parse_box`, whose result is passed on unchecked; normalized_box tests it
// for none and unpacks it.
py::object read_box(py::handle raw) {
    py::object reader = self().attr("_parse_box");
    if (self().is_own("_parse_box", reader)) return parse_box_full(raw).exact;
    return reader(raw);
}

// "10,20,30,40" in a picture of (100, 200) gives (0.1, 0.1, 0.3, 0.2): x and w are divided by the
// width, y and h by the height.
py::object normalized_box(py::object raw, py::object dimensions) {
    py::object box = read_box(raw);
    if (box.is_none() || dimensions.is_none()) return py::none();
    auto [width, height] = unpack_pair(dimensions);
    // A missing or zero side returns none here, before it could reach the division.
    if (!truthy(width) || !truthy(height)) return py::none();
    auto members = unpack_box(box);
    // Divides with Python's own operator, so ints beyond 64 bits and other number types keep their
    // usual behaviour and errors.
    auto divide = [](py::handle a, py::handle b) {
        PyObject *q = PyNumber_TrueDivide(a.ptr(), b.ptr());
        if (q == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(q);
    };
    return py::make_tuple(divide(members[0], width), divide(members[1], height), divide(members[2], width),
                          divide(members[3], height));
}

// Always uses the built-in parser, so a replaced `_parse_box` has no effect here; code that must
// respect one needs normalized_box. Boxes beyond 64 bits give no result.
std::optional<core::Box> normalized_box_native(py::handle raw, py::handle dimensions) {
    if (dimensions.is_none()) return std::nullopt;
    auto box = parse_box_native(raw);
    if (!box) return std::nullopt;
    auto [width, height] = unpack_pair(dimensions);
    if (!truthy(width) || !truthy(height)) return std::nullopt;
    const double w = to_double(width), h = to_double(height);
    return core::Box{double(box->x) / w, double(box->y) / h, double(box->w) / w, double(box->h) / h};
}

// None passes through as no box, but a value without exactly four members still throws.
std::optional<core::Box> box_members(py::handle box) {
    if (box.is_none()) return std::nullopt;
    return measure_box(box).real;
}

void def_geometry(py::module_ &m) {
    def_own(m, "_parse_box", &parse_box_py, py::arg("raw"),
            "Face box text to four ints (x, y, w, h); none when missing or malformed.");
    def_own(m, "_normalized_box", &normalized_box, py::arg("raw"), py::arg("dimensions"),
            "Face box as fractions of the picture's (width, height); none without a box or a size.");
    def_own(m, "_iou", &iou_py, py::arg("a"), py::arg("b"), "Intersection over union of two boxes.");
    def_own(m, "_containment", &containment_py, py::arg("smaller"), py::arg("larger"),
            "Share of the first box's area that lies inside the second.");
    // The default is read from the module when this runs, so NESTED_FACE_CONTAINMENT must be set
    // beforehand, and changing it afterwards leaves the default as it was.
    def_own(m, "nested_box_pairs", &nested_box_pairs, py::arg("boxes"), py::kw_only(),
            py::arg("containment") = m.attr("NESTED_FACE_CONTAINMENT"),
            "(score, inner, outer) for every box lying inside another of the same picture, best first.");
}

} // namespace vantor::duplicates
