// The geocoding module: offline reverse geocoding and place search over
// GeoNames tables.
#pragma once

#include "common/pyhost.hpp"

#include "core/fold.hpp"
#include "core/geocode_index.hpp"

#include <memory>
#include <string>

namespace vantor::geocode {

// Each defines its part of the module, in the module's creation order.
void def_catalogue(py::module_ &m);  // GeoNamesSpec .. CITIES_FILENAME
void def_selection(py::module_ &m);  // get_geonames_spec, selected_*
void def_place(py::module_ &m);      // Place
void def_unit_vector(py::module_ &m);
void def_fold(py::module_ &m);
void def_alt_name_keys(py::module_ &m);
void def_geocoder(py::module_ &m);   // _Geocoder
void def_loader(py::module_ &m);     // _parse_country_names, _parse_admin1_names, _load
void def_service(py::module_ &m);    // _get .. resolve

// The fold table, built from the interpreter's character database on first
// use of a text that is not all ASCII.
const core::FoldTable &fold_table();

// `_fold` of a str, natively.
py::str fold_text(py::handle text);

// UTF-8 of a str (kept by the str itself).
std::string_view utf8_of(py::handle text);

// Remembers the native mirror of a k-d tree, so that nearest-place lookups
// on that tree skip the library's per-call overhead.
void register_tree(py::handle tree, std::shared_ptr<const core::PointTree> native);
// Drops the mirror with the cache, so the dropped index's memory can go;
// a lookup still running on it keeps its own reference.
void forget_trees();

// A whole text file as `path.open("r", encoding="utf-8")` reads it (strict
// decoding, universal newlines), as UTF-8: the file's own bytes when they
// need no change, else a converted copy. A path with a file-system name is
// opened without blocking and read only when it names a regular file, so
// that a FIFO or a device in a table's place fails at once (OSError) rather
// than hanging or never ending the load.
class TextFile {
public:
    std::string_view view() const;
    py::object bytes;   // the file's bytes, used as they are
    std::string owned;  // or the converted text
};
TextFile read_text(py::handle path);

} // namespace vantor::geocode
