/*
 * Builds the Python module at import, attribute by attribute. Imports go first because later steps
 * read them (the lock comes from the imported threading module), and SEARCH_LIMIT must be set
 * before def_service takes it as a default.
 */
#include "geocode/module.hpp"

namespace vantor::geocode {
namespace {

void import_at_load(py::module_ &m) {
    import_modules(m, {"bisect", "heapq", "math", "threading", "unicodedata"});
    import_names(m, "dataclasses", {"dataclass"});
    import_names(m, "pathlib", {"Path"});
    import_submodules(m, "vantor", {"config"});
}

} // namespace
} // namespace vantor::geocode

VANTOR_MODULE(geocode, m) {
    using namespace vantor::geocode;

    import_at_load(m);
    m.attr("COUNTRY_INFO_FILENAME") = "countryInfo.txt";
    m.attr("ADMIN1_FILENAME") = "admin1CodesASCII.txt";
    m.attr("SETTING_GEONAMES_DATASET") = "geonames_dataset";
    def_catalogue(m);
    def_selection(m);

    m.attr("_EARTH_RADIUS_KM") = 6371.0;
    m.attr("MAX_MATCH_KM") = 150.0;
    m.attr("SEARCH_LIMIT") = 25;
    def_place(m);

    def_unit_vector(m);
    def_fold(m);
    m.attr("_SEARCHABLE_CHARS") = py::frozenset(py::str("abcdefghijklmnopqrstuvwxyz0123456789 -'."));
    m.attr("_MIN_ALT_NAME") = 4;
    def_alt_name_keys(m);

    def_geocoder(m);

    // None stands for no loaded index: the service fills it, and empties it again, only under
    // `_lock`.
    m.attr("_geocoder") = py::none();
    m.attr("_lock") = m.attr("threading").attr("Lock")();

    def_loader(m);
    def_service(m);
}
