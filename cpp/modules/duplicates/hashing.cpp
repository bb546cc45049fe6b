// Perceptual hashing and hash comparison.
#include "duplicates/module.hpp"

#include "core/hamming.hpp"
#include "core/phash.hpp"

#include <cmath>
#include <string>

namespace vantor::duplicates {
namespace {

// Sizes of zero or less are refused before anything is computed. The matrix is built in a plain
// vector and then copied into a numpy array of shape (size, size); at module load this is called
// once with `PHASH_INPUT_SIZE` to fill `_DCT`.
py::array_t<double> dct_matrix(py::object size_obj) {
    const Py_ssize_t size = py::cast<Py_ssize_t>(size_obj);
    if (size == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        throw py::error_already_set();
    }
    // Has to come before the cast to std::size_t below, which would turn -1 into a huge unsigned
    // size.
    if (size < 0) throw py::value_error("math domain error");
    std::vector<double> values;
    {
        // Only the plain vector is touched while the GIL is released. The numpy array is created
        // after this block ends, because making a Python object needs the lock again.
        py::gil_scoped_release unlocked;
        values = core::dct_matrix(static_cast<std::size_t>(size));
    }
    py::array_t<double> matrix({size, size});
    std::copy(values.begin(), values.end(), matrix.mutable_data());
    return matrix;
}

// Shrinks the picture to a small grey square, runs it through the DCT matrix and packs the
// resulting bits as hex. The sizes and `_DCT` are read from the module on each call, so they can
// be rebound, but they have to be changed together. With an input size of 32 the square holds 32 *
// 32 = 1024 bytes.
py::object phash_hex(py::object image) {
    py::module_ pil_image = py::module_::import("PIL.Image");
    if (!py::isinstance(image, pil_image.attr("Image"))) {
        image = pil_image.attr("fromarray")(self().attr("np").attr("asarray")(image));
    }
    const Py_ssize_t size = py::cast<Py_ssize_t>(self().attr("PHASH_INPUT_SIZE"));
    // Converting to "L" gives one byte per pixel, which the size check below relies on: `tobytes`
    // on a three-channel picture would yield three times as many bytes.
    py::object small = image.attr("convert")("L").attr("resize")(py::make_tuple(size, size), pil_image.attr("LANCZOS"));
    py::bytes raw = small.attr("tobytes")();
    std::string pixels = raw;  // 8-bit grey, row-major
    auto dct = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(self().attr("_DCT"));
    if (!dct) throw py::error_already_set();
    // `phash_bits` receives bare pointers and the size, so both buffers are measured here first.
    // Without this, a rebound `_DCT` of another shape would be read past its end.
    if (dct.ndim() != 2 || dct.shape(0) != size || dct.shape(1) != size ||
        static_cast<Py_ssize_t>(pixels.size()) != size * size) {
        throw py::value_error("_DCT does not match PHASH_INPUT_SIZE");
    }
    const Py_ssize_t grid = py::cast<Py_ssize_t>(self().attr("PHASH_GRID"));
    const std::size_t width = py::cast<std::size_t>(self().attr("_PHASH_HEX_LEN"));
    std::string hex;
    {
        py::gil_scoped_release unlocked;
        auto bits = core::phash_bits(reinterpret_cast<const std::uint8_t *>(pixels.data()), dct.data(),
                                     static_cast<std::size_t>(size), static_cast<std::size_t>(std::max<Py_ssize_t>(grid, 0)));
        hex = core::bits_to_hex(bits, width);
    }
    return py::str(hex);
}

// The type check has to come first, because the ASCII comparison expects a str object; any other
// type simply gives false.
bool is_ascii_text(py::handle value, const char *text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// Opening, converting and hashing all run inside the try, so an ordinary error in one of them
// gives None. The import of `open_upright` stands outside it, so a failure there is raised
// instead.
py::object phash_from_path(py::object path, py::object data) {
    py::object open_upright = from_import("vantor._imgio", "open_upright");
    try {
        py::object hasher = self().attr("phash_hex");
        py::object picture = open_upright(path, py::arg("data") = data);
        py::object convert = picture.attr("convert");
        // The module's own hasher reads only the pixels, so an RGB picture
        // is hashed as it is rather than through a copy of it; a rebound
        // hasher still gets the converted picture.
        if (self().is_own("phash_hex", hasher) && converts_to_a_copy(convert, picture, "RGB")) {
            return hasher(picture);
        }
        return hasher(convert("RGB"));
    } catch (py::error_already_set &error) {
        if (is_ordinary_error(error)) return py::none();
        throw;
    }
}

// Accepts ASCII digits only and returns 0 to 15, or -1 for anything else: 'b' and 'B' both give
// 11. Other Unicode digits, which Python's int() would accept, are refused.
int hex_digit(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Reads a text of exactly `length` plain hex digits; false for anything else.
bool read_hex(PyObject *text, Py_ssize_t length, py::object &value) {
    // The caller must already know that `text` is a str, since the macros used here do not check
    // it. A length of 0 is refused as well, so an empty text does not read as the value 0.
    if (length == 0 || PyUnicode_GET_LENGTH(text) != length) return false;
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    std::uint64_t small = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        int digit = hex_digit(PyUnicode_READ(kind, data, i));
        if (digit < 0) return false;
        // Each digit shifts in four bits, so "00ff" runs through 0, 0, 15 and 255, and 16 digits
        // fill the 64 bits exactly. Longer texts are only checked in this loop and are parsed
        // below into a Python int, which has no such limit.
        if (length <= 16) small = (small << 4) | static_cast<unsigned>(digit);
    }
    if (length <= 16) {
        value = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(small));
    } else {
        value = py::reinterpret_steal<py::object>(PyLong_FromUnicodeObject(text, 16));
        if (!value) throw py::error_already_set();
    }
    return true;
}

// A wrong type or length is reported as "Not a ...-char pHash", and a text of the right length
// with a bad character gets the message int() would give.
py::object hash_int(py::object value) {
    py::object width = self().attr("_PHASH_HEX_LEN");
    if (!PyUnicode_Check(value.ptr()) || truthy(op_ne(py::int_(PyUnicode_GET_LENGTH(value.ptr())), width))) {
        std::string message = "Not a " + std::string(py::str(width)) + "-char pHash: " + std::string(py::repr(value));
        throw py::value_error(message);
    }
    py::object result;
    // Only plain hex digits: signs, blanks, "0x" and underscores, which int()
    // would take, are refused like any other non-hex text.
    if (!read_hex(value.ptr(), PyUnicode_GET_LENGTH(value.ptr()), result)) {
        throw py::value_error("invalid literal for int() with base 16: " + std::string(py::repr(value)));
    }
    return result;
}

// None and other falsy values are settled before the marker is compared. The result of Python's !=
// is handed back as it is.
py::object is_hashed(py::object value) {
    if (!truthy(value)) return py::bool_(false);
    return op_ne(value, self().attr("UNHASHABLE"));
}

// XOR leaves a 1 wherever the two hashes differ, and the distance is the number of ones: last
// digits f and c give 1111 ^ 1100 = 0011, so 2. The fast path holds while `_hash_int` is the
// module's own and the width fits 64 bits; otherwise the bound reader and Python ints do the same
// work.
py::object hamming_distance(py::object a_hex, py::object b_hex) {
    py::object reader = self().attr("_hash_int");
    if (native_hash_reader(reader)) {
        std::uint64_t a_bits = 0, b_bits = 0;
        if (!parse_hash_text(a_hex, a_bits)) raise_bad_hash(a_hex);
        if (!parse_hash_text(b_hex, b_bits)) raise_bad_hash(b_hex);
        return py::int_(core::popcount64(a_bits ^ b_bits));
    }
    py::object a_bits = reader(a_hex);
    py::object b_bits = reader(b_hex);
    return (a_bits ^ b_bits).attr("bit_count")();
}

py::object similarity_label(py::object primary_hash, py::object primary_phash, py::object member_hash,
                            py::object member_phash) {
    // The truth tests keep two missing hashes from counting as equal. When both are present and
    // equal, the perceptual hashes are not looked at.
    if (truthy(member_hash) && truthy(primary_hash) && equal(member_hash, primary_hash)) {
        return self().attr("SIMILARITY_DUPLICATE");
    }
    py::object hashed = self().attr("is_hashed");
    // Both values must pass `is_hashed` before the distance is taken, because `hamming_distance`
    // raises on text it cannot read. With `DUP_EXACT_HAMMING` at 0 only identical perceptual
    // hashes give "duplicate"; a distance of 1 already gives "similar".
    if (truthy(hashed(primary_phash)) && truthy(hashed(member_phash))) {
        py::object distance = self().attr("hamming_distance")(primary_phash, member_phash);
        if (truthy(op_le(distance, self().attr("DUP_EXACT_HAMMING")))) return self().attr("SIMILARITY_DUPLICATE");
        return self().attr("SIMILARITY_SIMILAR");
    }
    return self().attr("SIMILARITY_SIMILAR");
}

} // namespace

bool is_function(py::handle function, const char *module, const char *qualname) {
    return PyFunction_Check(function.ptr()) && is_ascii_text(function.attr("__module__"), module) &&
           is_ascii_text(function.attr("__qualname__"), qualname);
}

// A convert put in Pillow's place (a subclass's, a patched one) is not Pillow's.
bool converts_to_a_copy(py::handle convert, py::handle picture, const char *mode) {
    // `convert` must be a bound method whose self is this very picture. A plain function or
    // another object's method fails here, before its function is taken apart.
    if (!PyMethod_Check(convert.ptr()) || PyMethod_GET_SELF(convert.ptr()) != picture.ptr()) return false;
    if (!is_function(PyMethod_GET_FUNCTION(convert.ptr()), "PIL.Image", "Image.convert")) return false;
    return is_ascii_text(picture.attr("mode"), mode);
}

bool native_hash_reader(py::handle reader) {
    if (!self().is_own("_hash_int", reader)) return false;
    py::object width = self().attr("_PHASH_HEX_LEN");
    if (!PyLong_Check(width.ptr())) return false;
    int overflow = 0;
    const long long digits = PyLong_AsLongLongAndOverflow(width.ptr(), &overflow);
    // One hex digit is four bits, so 16 digits are the most a 64-bit value can hold. A width of 0
    // or less, or one too large for a long long, sends callers to the Python path.
    return overflow == 0 && digits >= 1 && digits <= 16;
}

// Fast form of `_hash_int`, for use while `native_hash_reader` holds: false
// when the value is not a hash text, so that the caller can raise or skip as
// `_hash_int` would.
bool parse_hash_text(py::handle value, std::uint64_t &out) {
    if (!PyUnicode_Check(value.ptr())) return false;
    // Relies on `native_hash_reader` having found an int from 1 to 16 here. That bound is also why
    // the parsed value fits `out` without an overflow check.
    const Py_ssize_t width = py::cast<Py_ssize_t>(self().attr("_PHASH_HEX_LEN"));
    py::object parsed;
    if (!read_hex(value.ptr(), width, parsed)) return false;
    out = PyLong_AsUnsignedLongLong(parsed.ptr());
    return true;
}

// Runs `hash_int` on the refused value only for the exception it raises, so both paths report the
// same error. The logic_error is reached only if `hash_int` accepts the value after all.
void raise_bad_hash(py::handle value) {
    hash_int(py::reinterpret_borrow<py::object>(value));
    throw std::logic_error("unreachable: hash text was readable");
}

void def_dct_matrix(py::module_ &m) {
    def_own(m, "_dct_matrix", &dct_matrix, py::arg("size"),
            "Orthonormal DCT-II matrix of the given size.");
}

void def_hash_functions(py::module_ &m) {
    def_own(m, "phash_hex", &phash_hex, py::arg("image"),
            "Perceptual hash of a picture (Pillow image or array) as 16 hex digits.");
    def_own(m, "phash_from_path", &phash_from_path, py::arg("path"), py::kw_only(),
            py::arg("data") = py::none(), "Perceptual hash of a picture file, or None when it cannot be hashed.");
    def_own(m, "hamming_distance", &hamming_distance, py::arg("a_hex"), py::arg("b_hex"),
            "Number of differing bits of two hash texts.");
    def_own(m, "_hash_int", &hash_int, py::arg("value"), "Hash text to its 64-bit value.");
    def_own(m, "is_hashed", &is_hashed, py::arg("value"), "Whether a stored hash value is usable.");
}

void def_similarity_label(py::module_ &m) {
    def_own(m, "similarity_label", &similarity_label, py::arg("primary_hash"), py::arg("primary_phash"),
            py::arg("member_hash"), py::arg("member_phash"),
            "\"duplicate\" or \"similar\" for a group member against its primary.");
}

} // namespace vantor::duplicates
