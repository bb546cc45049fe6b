// Greedy similarity ordering of embedding rows.
#include "clustering/module.hpp"

#include "core/similarity_chain.hpp"

namespace vantor::clustering {
namespace {

py::list order_indices_by_similarity(py::object vectors) {
    py::module_ np = py::module_::import("numpy");
    const Py_ssize_t n = py::len(vectors);
    py::list order;
    // Row 0 comes first and at most one row is left, so there is nothing to choose: the result is
    // [], [0] or [0, 1], and the contents are not checked.
    if (n <= 2) {
        for (Py_ssize_t i = 0; i < n; ++i) order.append(i);
        return order;
    }
    py::object converted = np.attr("asarray")(vectors, py::arg("dtype") = np.attr("float32"));
    auto rows = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(converted);
    if (!rows) throw py::error_already_set();
    // The kernel reads n * width floats from one flat buffer, so the shape must hold before the
    // pointer is passed. Three plain numbers, for example, give one dimension and end here.
    if (rows.ndim() != 2 || rows.shape(0) != n) {
        throw py::value_error("vectors must be " + std::to_string(n) + " rows of equal length");
    }
    const auto width = static_cast<std::size_t>(rows.shape(1));
    // No Python object may be touched inside the lambda; `rows` outlives the call and keeps the
    // buffer alive.
    const std::vector<std::uint32_t> chain = without_gil([&](core::StopToken stop) {
        return core::similarity_chain(rows.data(), static_cast<std::size_t>(n), width, stop);
    });
    for (std::uint32_t i : chain) order.append(i);
    return order;
}

} // namespace

void def_order_indices_by_similarity(py::module_ &m) {
    m.def("order_indices_by_similarity", &order_indices_by_similarity, py::arg("vectors"),
          "Greedy nearest-neighbour order of the rows by dot product, starting at row 0.");
}

} // namespace vantor::clustering
