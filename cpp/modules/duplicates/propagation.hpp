// What the propagation steps and the duplicate run share inside the module.
#pragma once

#include "duplicates/module.hpp"

#include "core/geometry.hpp"

#include <array>
#include <optional>

namespace vantor::duplicates {

// Unpacks an iterable into exactly `n` values, with the interpreter's errors.
void unpack_into(py::handle value, py::object *items, std::size_t n);
template <std::size_t N>
std::array<py::object, N> unpack_exactly(py::handle value) {
    std::array<py::object, N> items;
    unpack_into(value, items.data(), N);
    return items;
}

// len(value) with the interpreter's errors.
Py_ssize_t length_of(py::handle value);

// record.field += amount, with the interpreter's arithmetic.
inline void add_to(py::handle record, const char *field, py::handle amount) {
    py::object current = record.attr(field);
    PyObject *sum = PyNumber_Add(current.ptr(), amount.ptr());
    if (sum == nullptr) throw py::error_already_set();
    record.attr(field) = py::reinterpret_steal<py::object>(sum);
}

// list(value), with the interpreter's errors.
inline py::list as_list(py::handle value) {
    PyObject *list = PySequence_List(value.ptr());
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

// float(value) with the interpreter's errors.
double to_double(py::handle value);

// --- geometry -------------------------------------------------------------

// The box of a face box text as the module's own reader gives it, in 64-bit
// ints; none also for a box whose numbers do not fit in 64 bits.
std::optional<core::PixelBox> parse_box_native(py::handle raw);
// `_parse_box` as bound in the module now.
py::object read_box(py::handle raw);
// The module's own normalizing, natively: none without box or usable size.
std::optional<core::Box> normalized_box_native(py::handle raw, py::handle dimensions);
// The four members of a box object as floats; none for none.
std::optional<core::Box> box_members(py::handle box);

// --- claim rules ----------------------------------------------------------

// The module's own rules, on the records as they are now.
bool correctable_native(py::handle face, py::handle named_clusters);
bool confirms_twin_native(py::handle target, py::handle source, py::handle named_clusters);
// The rules as bound in the module now (own ones run natively).
bool rule_correctable(py::handle face, py::handle named_clusters);
bool rule_confirms_twin(py::handle target, py::handle source, py::handle named_clusters);
bool rule_may_claim(py::handle target, py::handle source, py::handle named_clusters);
// True while the three claim rules are the module's own.
bool own_claim_rules();

// --- chunked statements ---------------------------------------------------

// Calls `run` with consecutive slices of `ids` of `_PREFETCH_CHUNK` ids each
// (read at call time), so that no statement binds more ids than SQLite takes.
template <typename Run>
void for_each_chunk(const py::list &ids, Run &&run) {
    const Py_ssize_t size = py::cast<Py_ssize_t>(self().attr("_PREFETCH_CHUNK"));
    if (size == 0) throw py::value_error("range() arg 3 must not be zero");
    const Py_ssize_t total = static_cast<Py_ssize_t>(ids.size());
    for (Py_ssize_t start = 0; size > 0 && start < total; start += size) {
        py::list chunk = py::reinterpret_steal<py::list>(PyList_GetSlice(ids.ptr(), start, std::min(total, start + size)));
        if (!chunk) throw py::error_already_set();
        run(chunk);
    }
}

// The ids without repeats, in the order of first appearance: one IN (...)
// finds each row once however often its id is named, and so must the chunks.
py::list distinct(const py::list &ids);

// Appends each face to the list kept under the int form of its file id,
// creating the list the first time the file is met.
void append_by_file(py::dict &by_file, py::handle faces);

// Every element of `values` made an int, in order.
py::list int_list(py::handle values);

// session.scalars(select(Face).where(Face.file_id.in_(chunk), extra...)) over
// all chunks of `file_ids`, the rows of each chunk in the database's order.
py::list faces_of_files(py::handle session, const py::list &file_ids, bool with_vector_only);

} // namespace vantor::duplicates
