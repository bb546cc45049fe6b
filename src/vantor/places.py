"""The host's naming of places: whether the GeoNames tables in use can name any.

The geocoding module passes the error of a table it cannot read on to its
caller and tries the load again at its next call, and it takes a table that
holds nothing as an index without places. The scan and the `where` and
`places` commands ask `place_tables_ready` instead, once, and get one error
that names the table and says why.
"""
from __future__ import annotations

import os


class PlacesUnavailable(Exception):
    """A GeoNames table in use is there but cannot name places: it cannot be
    read, or holds no entry. The text names the table and why."""


def _table_failure(path: str | os.PathLike[str], error: Exception) -> PlacesUnavailable:
    if isinstance(error, UnicodeDecodeError):
        reason = f"not UTF-8 text ({error.reason} at byte {error.start})"
    elif isinstance(error, OSError):
        reason = error.strerror or type(error).__name__
    else:
        reason = str(error) or type(error).__name__
    return PlacesUnavailable(f"GeoNames table {os.fsdecode(path)} cannot be read: {reason}")


def place_tables_ready() -> bool:
    """Whether places can be named: loads the place index when it is not
    loaded yet; false when no cities table is installed at all. Raises
    PlacesUnavailable naming a GeoNames table that is there but cannot be
    read, or holds no entry: an empty or foreign file in the GeoNames data
    folder would otherwise stand in for the bundled table without a word."""
    from . import config, geocode

    for filename, parse, entries in ((geocode.COUNTRY_INFO_FILENAME, geocode._parse_country_names, "countries"),
                                     (geocode.ADMIN1_FILENAME, geocode._parse_admin1_names, "divisions")):
        path = config.resolve_geonames(filename)
        try:
            names = parse(path)
        except (OSError, ValueError) as error:
            raise _table_failure(path, error) from error
        if not names and path.exists():
            raise PlacesUnavailable(f"GeoNames table {path} holds no {entries}")
    cities = geocode.selected_geonames_spec().path()
    try:
        available = bool(geocode.dataset_available())
    except (OSError, ValueError) as error:
        # The name tables read well just now, so the cities table failed.
        raise _table_failure(getattr(error, "filename", None) or cities, error) from error
    if not available and cities.exists():
        raise PlacesUnavailable(f"GeoNames table {cities} holds no places")
    return available
