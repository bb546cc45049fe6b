"""The geocoding module over small GeoNames tables written by the tests."""
from __future__ import annotations

import math
import os
import random
import subprocess
import sys
import threading
import unicodedata

import pytest

from vantor import config, geocode
from vantor.__main__ import main

from conftest import child_setup

# --- GeoNames files ------------------------------------------------------------


def city(name, lat, lon, cc="", admin1="", pop="", ascii="", alts="", fields=19):
    """One cities-table line in the GeoNames column layout."""
    cols = ["1", name, ascii, alts, str(lat), str(lon), "P", "PPL", cc, "", admin1, "", "", "", str(pop),
            "", "0", "Europe/Somewhere", "2013-01-01"]
    return "\t".join(cols[:fields])


COUNTRIES = (
    "# GeoNames country table\n"
    "#ISO\tISO3\tISO-Numeric\tfips\tCountry\tCapital\n"
    "DE\tDEU\t276\tGM\tGermany\tBerlin\n"
    "CH\tCHE\t756\tSZ\tSwitzerland\tBern\n"
    "FR\tFRA\t250\tFR\tFrance\tParis\n"
    "\n"
    "FR\tFRA\t250\tFR\tFrench Republic\tParis\n"  # a later line replaces the earlier name
    "   \n"
    "XX\tshort\n"
)
ADMIN1 = "DE.16\tBerlin State\tBerlin State\t2950157\nCH.BE\tBern\tBern\t2661551\n.07\tNo Country\n\tempty key\n"


@pytest.fixture
def geo(tmp_path, monkeypatch):
    """A fresh application folder whose GeoNames data folder the test fills;
    the bundled tables are out of reach. Returns a writer of table files."""
    monkeypatch.setenv("VANTOR_HOME", str(tmp_path / "home"))
    monkeypatch.setattr(config, "BUNDLED_GEONAMES_DIR", tmp_path / "no-bundle")
    folder = config.geonames_dir()
    folder.mkdir(parents=True)
    geocode._reset_cache()

    def write(filename, lines, newline="\n"):
        text = lines if isinstance(lines, (str, bytes)) else newline.join(lines) + newline
        data = text if isinstance(text, bytes) else text.encode("utf-8")
        (folder / filename).write_bytes(data)
        return folder / filename

    yield write
    geocode._reset_cache()


def names(places):
    return [p.name for p in places]


# --- Module body ------------------------------------------------------------------


def test_module_body_binds_its_names_in_order():
    public = [name for name in vars(geocode) if not name.startswith("__")]
    assert public == [
        "bisect", "heapq", "math", "threading", "unicodedata", "dataclass", "Path", "config",
        "COUNTRY_INFO_FILENAME", "ADMIN1_FILENAME", "SETTING_GEONAMES_DATASET",
        "GeoNamesSpec", "GEONAMES_DATASETS", "DEFAULT_GEONAMES_KEY", "CITIES_FILENAME",
        "get_geonames_spec", "selected_geonames_spec", "selected_cities_filename",
        "_EARTH_RADIUS_KM", "MAX_MATCH_KM", "SEARCH_LIMIT", "Place",
        "_unit_vector", "_fold", "_SEARCHABLE_CHARS", "_MIN_ALT_NAME", "_alt_name_keys",
        "_Geocoder", "_geocoder", "_lock",
        "_parse_country_names", "_parse_admin1_names", "_load", "_get", "is_loaded", "_reset_cache",
        "dataset_available", "reverse", "search", "resolve",
    ]
    assert geocode.config is config and geocode.unicodedata is unicodedata


@pytest.mark.parametrize("name, value", [
    ("COUNTRY_INFO_FILENAME", "countryInfo.txt"),
    ("ADMIN1_FILENAME", "admin1CodesASCII.txt"),
    ("SETTING_GEONAMES_DATASET", "geonames_dataset"),
    ("DEFAULT_GEONAMES_KEY", "cities15000"),
    ("CITIES_FILENAME", "cities15000.txt"),
    ("_EARTH_RADIUS_KM", 6371.0),
    ("MAX_MATCH_KM", 150.0),
    ("SEARCH_LIMIT", 25),
    ("_MIN_ALT_NAME", 4),
    ("_SEARCHABLE_CHARS", frozenset("abcdefghijklmnopqrstuvwxyz0123456789 -'.")),
])
def test_constants(name, value):
    assert getattr(geocode, name) == value
    assert type(getattr(geocode, name)) is type(value)


def test_lock_is_the_interpreters_lock_and_the_index_class_is_plain():
    assert type(geocode._lock) is type(threading.Lock())
    assert geocode._Geocoder.__bases__ == (object,)
    assert geocode._geocoder is None or isinstance(geocode._geocoder, geocode._Geocoder)


def test_numpy_and_scipy_wait_for_rows(tmp_path):
    # Loading the module, and loading an index without rows, import neither.
    script = (
        "import sys\n"
        "from vantor import config, geocode\n"
        f"config.BUNDLED_GEONAMES_DIR = config.Path({str(tmp_path / 'none')!r})\n"
        "print(geocode.dataset_available(), geocode.is_loaded(), 'numpy' in sys.modules, 'scipy' in sys.modules)\n"
    )
    env = {**os.environ, "VANTOR_HOME": str(tmp_path / "home")}
    out = subprocess.run([sys.executable, "-c", script], env=env, preexec_fn=child_setup(), capture_output=True,
                         text=True, check=True)
    assert out.stdout.split() == ["False", "True", "False", "False"]


# --- Dataset catalogue and selection -------------------------------------------------


@pytest.mark.parametrize("index, key, label, filename, size, floor", [
    (0, "cities15000", "Cities \u2014 towns and up (default, bundled)", "cities15000.txt", "~3 MB", 15000),
    (1, "cities5000", "Cities + small towns", "cities5000.txt", "~5 MB", 5000),
    (2, "cities1000", "Cities + towns + large villages", "cities1000.txt", "~10 MB", 1000),
    (3, "cities500", "Everything \u2014 villages included", "cities500.txt", "~13 MB", 500),
])
def test_catalogue(index, key, label, filename, size, floor):
    spec = geocode.GEONAMES_DATASETS[index]
    assert (spec.key, spec.label, spec.filename, spec.size_label, spec.population_floor) == (
        key, label, filename, size, floor)
    assert spec.zip_name() == filename.replace(".txt", ".zip")


def test_catalogue_blurbs():
    blurbs = [spec.blurb for spec in geocode.GEONAMES_DATASETS]
    assert blurbs[0].endswith("Smaller towns and villages are not in it \u2014 pick a bigger table below if your "
                              "photos are from one.")
    assert blurbs[1] == "Adds places down to 5,000 people (~50,000 total). A modest step up that costs little memory."
    assert blurbs[2] == ("Adds places down to 1,000 people and district seats (~130,000 total). "
                         "Good coverage of rural Europe and Asia.")
    assert "(~185,000 total) \u2014 the most complete settlement table GeoNames publishes." in blurbs[3]
    assert isinstance(geocode.GEONAMES_DATASETS, tuple)


def test_spec_records_are_frozen_values():
    fields = dict(key="k", label="l", filename="t.txt", size_label="s", blurb="b", population_floor=1)
    a, b = geocode.GeoNamesSpec(**fields), geocode.GeoNamesSpec(**fields)
    assert a == b and hash(a) == hash(b)
    with pytest.raises(AttributeError):
        a.key = "other"
    assert geocode.GeoNamesSpec(**{**fields, "filename": "plain"}).zip_name() == "plain.zip"


@pytest.mark.parametrize("key, expected", [
    ("cities1000", 2), ("cities500", 3), ("cities15000", 0), (None, 0), ("", 0), ("Cities1000", 0), (1000, 0),
])
def test_get_geonames_spec(key, expected):
    assert geocode.get_geonames_spec(key) is geocode.GEONAMES_DATASETS[expected]


@pytest.mark.parametrize("setting, present, expected", [
    ("nonsense", ["cities15000.txt"], 0),
    ("cities500", ["cities500.txt"], 3),
    ("cities500", ["cities15000.txt"], 0),
    ("cities15000", [], 0),
    ("cities5000", [], 0),
    (None, [], 0),
])
def test_selected_geonames_spec(geo, setting, present, expected):
    if setting is not None:
        config.set_setting("geonames_dataset", setting)
    for filename in present:
        geo(filename, [city("Somewhere", 1, 1)])
    assert geocode.selected_geonames_spec() is geocode.GEONAMES_DATASETS[expected]
    assert geocode.selected_cities_filename() == geocode.GEONAMES_DATASETS[expected].filename
    spec = geocode.GEONAMES_DATASETS[expected]
    assert spec.path() == config.geonames_dir() / spec.filename
    assert spec.is_installed() == (spec.filename in present)


# --- Folding ------------------------------------------------------------------------


def reference_fold(text):
    if text.isascii():
        return text.casefold().strip()
    kept = "".join(c for c in unicodedata.normalize("NFKD", text) if unicodedata.combining(c) == 0)
    return kept.casefold().strip()


def test_fold_agrees_with_the_character_database_on_every_code_point():
    wrong = [cp for cp in range(0x110000) if geocode._fold(chr(cp)) != reference_fold(chr(cp))]
    assert wrong == []
    # Whole texts: marks between starters, marks that case folding makes, spaces at the ends.
    for text in ["e\u0301\u0323x", "\u0130i\u0307", "\u00a0A\u0308\u3000", "\u1e9e\u0345", "x\u0e31y", "\u2003\u0301"]:
        assert geocode._fold(text) == reference_fold(text)


@pytest.mark.parametrize("text, folded", [
    ("", ""),
    ("   ", ""),
    ("  New York  ", "new york"),
    ("New  York", "new  york"),
    ("\tMixed Case\r\n", "mixed case"),
    ("São Paulo", "sao paulo"),
    ("Zürich", "zurich"),
    ("Straße", "strasse"),
    ("\ufb01nland", "finland"),
    ("\uff34\uff4f\uff4b\uff59\uff4f", "tokyo"),
    ("\u0130stanbul", "istanbul"),
    ("Łódź", "łodz"),
    ("Côte d\u2019Ivoire", "cote d\u2019ivoire"),
    ("Côte d'Ivoire", "cote d'ivoire"),
    ("Ålesund\u00a0Kommune", "alesund kommune"),
    ("\u00a0Ørsta\u00a0", "ørsta"),
    ("\u0e01\u0e31", "\u0e01\u0e31"),
])
def test_fold(text, folded):
    assert geocode._fold(text) == folded


@pytest.mark.parametrize("raw, primary, keys", [
    ("", {"rome"}, []),
    ("Rom,Roma,Rome", {"rome"}, ["roma"]),
    ("Wien, wien ,WIEN,Vienna", {"vienna"}, ["wien"]),
    ("NYC,N.Y.,Москва,Moskva,,Saint-Denis 2", set(), ["n.y.", "moskva", "saint-denis 2"]),
    ("Côte d\u2019Ivoire,Côte d'Ivoire", set(), ["cote d'ivoire"]),
    ("Straße,STRASSE,Ａｂｃｄ", set(), ["strasse", "abcd"]),
])
def test_alt_name_keys(raw, primary, keys):
    before = set(primary)
    assert geocode._alt_name_keys(raw, primary) == keys
    assert primary == before


# --- Place and index -----------------------------------------------------------------


@pytest.mark.parametrize("name, admin1, country, text", [
    ("Bern", None, "Switzerland", "Bern, Switzerland"),
    ("Bern", "", None, "Bern"),
    ("Bern", "Bern", "Switzerland", "Bern, Bern, Switzerland"),
    ("", "", "", ""),
])
def test_place_display(name, admin1, country, text):
    assert geocode.Place(name, admin1, country, "CH", 46.9, 7.4).display() == text


def test_place_is_a_frozen_value():
    a = geocode.Place("Bern", None, "Switzerland", "CH", 46.9, 7.4)
    assert a.population == 0
    assert a == geocode.Place(name="Bern", admin1=None, country="Switzerland", country_code="CH",
                              latitude=46.9, longitude=7.4, population=0)
    assert hash(a) == hash(geocode.Place("Bern", None, "Switzerland", "CH", 46.9, 7.4))
    with pytest.raises(AttributeError):
        a.name = "Berne"


@pytest.mark.parametrize("lat, lon, vector", [
    (0, 0, (1.0, 0.0, 0.0)),
    (90, 0, (math.cos(math.pi / 2), 0.0, 1.0)),
    (0, 90, (math.cos(math.pi / 2), 1.0, 0.0)),
])
def test_unit_vector(lat, lon, vector):
    assert geocode._unit_vector(lat, lon) == pytest.approx(vector, abs=0)
    assert geocode._unit_vector(90, 0)[0] > 0


def test_geocoder_constructor_keeps_the_containers():
    names_, coords = ["A", "B"], [(1.0, 2.0), (3.0, 4.0)]
    index = geocode._Geocoder(None, names_, [None, None], [None, None], ["X", "X"], coords)
    assert index._names is names_ and index._coords is coords
    assert (index._populations, index._keys, index._key_rows, index._blob, index._blob_offsets) == (
        [0, 0], [], [], "", [])
    assert not index.available and index.query(1.0, 2.0) is None and index.search("a", 5) == []
    assert index._place(1) == geocode.Place("B", None, None, "X", 3.0, 4.0, 0)
    with pytest.raises(TypeError):
        geocode._Geocoder(None, [], [], [], [])
    with pytest.raises(TypeError):
        geocode._Geocoder(*([None] * 12))


def test_empty_index():
    index = geocode._Geocoder(None, [], [], [], [], [])
    assert (index.available, index.query(0.0, 0.0), index.search("x", 25)) == (False, None, [])


def test_index_search_with_nothing_to_look_for_never_reads_the_limit():
    index = geocode._Geocoder(None, ["Bern"], [None], [None], ["CH"], [(46.9, 7.4)], [0], ["bern"], [0], "bern", [0])
    assert geocode._Geocoder(None, [], [], [], [], []).search("bern", "x") == []
    assert index.search("  ", "x") == []
    with pytest.raises(TypeError):
        index.search("bern", "x")


# --- Loading ---------------------------------------------------------------------------


def test_loader_reads_rows_as_the_tables_say(geo):
    geo("countryInfo.txt", COUNTRIES)
    geo("admin1CodesASCII.txt", ADMIN1)
    path = geo("cities15000.txt", "\n".join([
        city("Berlin", 52.52437, 13.41053, "DE", "16", 3426354, ascii="Berlin", alts="Berlino,BER,Berlin"),
        city("Elevenfields", 10, 10, "DE", "99", fields=11),
        city("Tenfields", 10, 10, "DE", fields=10),
        city("Nowhere", "north", 10, "DE"),
        city("Bern", 46.94809, 7.44744, "CH", "BE", " 42 "),
        city("Half", 1, 1, "FR", pop="12.5"),
        city("Huge", 1, 2, "FR", pop=str(2**70)),
        city("Plain", "4_2.5", " 7 ", "", "07", ""),
        city("NaN", "nan", 1, "FR"),
        city("Pole+", 90.5, 0, "FR"),
        city("Edge", "-inf", 0, "FR"),
        city("Unknown", 3, 3, "QQ", "1", 5),
    ]) + "\r\n")
    index = geocode._load()
    assert index._names == ["Berlin", "Elevenfields", "Bern", "Half", "Huge", "Plain", "Unknown"]
    assert index._countries == ["Germany", "Germany", "Switzerland", "French Republic", "French Republic", None,
                                None]
    assert index._admin1s == ["Berlin State", None, "Bern", None, None, "No Country", None]
    assert index._populations.tolist() == [3426354, 0, 42, 0, 0, 0, 5]
    assert index._coords.tolist()[5] == [42.5, 7.0]
    assert (index._coords.dtype, index._populations.dtype, index._key_rows.dtype, index._blob_offsets.dtype) == (
        "float64", "int64", "int32", "int64")
    assert index._country_codes[0] is index._country_codes[1]  # one shared copy per code
    assert index._tree.data.tolist()[2] == pytest.approx(geocode._unit_vector(46.94809, 7.44744))
    # Keys: "berlin" once for Berlin (name, ASCII name and alternate agree), "berlino" added, "ber" too short.
    assert [k for k, r in zip(index._keys, index._key_rows) if r == 0] == ["berlin", "berlino"]
    assert path.read_bytes().endswith(b"\r\n")


@pytest.mark.parametrize("newline", ["\n", "\r\n", "\r"])
def test_line_ends_and_key_layout(geo, newline):
    geo("cities15000.txt", [city("ab", 1, 1), city("c", 2, 2), city("AB", 3, 3, pop=7)], newline)
    index = geocode._load()
    assert index._names == ["ab", "c", "AB"]
    assert index._keys == ["ab", "ab", "c"] and index._key_rows.tolist() == [0, 2, 1]
    assert index._blob == "ab\0ab\0c" and index._blob_offsets.tolist() == [0, 3, 6]


def test_name_tables(geo):
    countries = geocode._parse_country_names(geo("countryInfo.txt", COUNTRIES))
    assert countries == {"DE": "Germany", "CH": "Switzerland", "FR": "French Republic"}
    admin1 = geocode._parse_admin1_names(geo("admin1CodesASCII.txt", ADMIN1))
    assert admin1 == {"DE.16": "Berlin State", "CH.BE": "Bern", ".07": "No Country"}
    assert geocode._parse_country_names(config.geonames_dir() / "absent.txt") == {}


@pytest.mark.parametrize("filename", ["cities15000.txt", "countryInfo.txt", "admin1CodesASCII.txt"])
def test_invalid_utf8_fails_the_load_and_nothing_is_cached(geo, filename):
    geo("cities15000.txt", [city("Bern", 46.9, 7.4)])
    geo(filename, city("Caf", 1, 1).encode() + b"\xe9\n")
    with pytest.raises(UnicodeDecodeError):
        geocode.dataset_available()
    assert not geocode.is_loaded()
    geo(filename, [city("Bern", 46.9, 7.4)])
    assert geocode.dataset_available()


def test_a_row_with_a_great_many_names_has_each_key_once(geo):
    # Names repeat, in other cases and accents, within the row; the next row
    # has the same names and keeps every key of its own.
    pick = random.Random(11)
    words = ["".join(pick.choices("abcdé", k=pick.randint(3, 7))) for _ in range(30_000)]
    alts = ",".join(w.upper() if i % 5 == 0 else w for i, w in enumerate(words))
    geo("cities15000.txt", [city("Abcd", 1, 1, ascii="abcde", alts=alts), city("Other", 2, 2, alts=alts)])
    index = geocode._load()
    for row, primary in enumerate([{"abcd", "abcde"}, {"other"}]):
        expected = sorted(primary | set(geocode._alt_name_keys(alts, primary)))
        assert [k for k, r in zip(index._keys, index._key_rows.tolist()) if r == row] == expected


def test_missing_or_empty_table_gives_an_index_without_places(geo):
    index = geocode._load()
    assert (index._tree, index._names, index._coords, index._keys, index._key_rows, index._blob) == (
        None, [], [], [], [], "")
    geo("cities15000.txt", ["short\tline", city("Nowhere", "x", 0)])
    assert geocode._load()._names == []


def test_a_row_without_searchable_keys_is_found_only_by_position(geo):
    geo("cities15000.txt", [city(" ", 10.0, 10.0, alts="X,Москва")])
    assert geocode.reverse(10.0, 10.0).name == " "
    assert geocode.search(" ") == [] and geocode.search("x") == []


# --- Nearest place ----------------------------------------------------------------------


def test_reverse_answers_the_nearest_place_within_reach(geo, monkeypatch):
    geo("countryInfo.txt", COUNTRIES)
    geo("cities15000.txt", [city("Bern", 46.94809, 7.44744, "CH"), city("Zurich", 47.36667, 8.55, "CH"),
                            city("North", 90.0, 180.0), city("South", -90.0, -180.0)])
    assert geocode.reverse(47.3, 8.5).name == "Zurich"
    assert geocode.resolve(46.9, 7.4) == "Bern, Switzerland"
    assert geocode.reverse(90.0, 180.0).name == "North" and geocode.reverse(-90.0, -180.0).name == "South"
    for lat, lon in [(90.0001, 0.0), (0.0, -180.5), (math.nan, 0.0), (0.0, math.nan)]:
        assert geocode.reverse(lat, lon) is None and geocode.resolve(lat, lon) == ""
    assert geocode.reverse(0.0, 0.0) is None and geocode.resolve(0.0, 0.0) == ""

    # The reach is read at each call, and a place exactly at it is accepted.
    point = geocode._unit_vector(48.0, 9.5)
    chord, name = min((math.dist(geocode._unit_vector(46.94809, 7.44744), point), "Bern"),
                      (math.dist(geocode._unit_vector(47.36667, 8.55), point), "Zurich"))
    km = geocode._EARTH_RADIUS_KM * 2.0 * math.asin(chord / 2.0)
    monkeypatch.setattr(geocode, "MAX_MATCH_KM", km)
    assert geocode.reverse(48.0, 9.5).name == name
    monkeypatch.setattr(geocode, "MAX_MATCH_KM", math.nextafter(km, 0.0))
    assert geocode.reverse(48.0, 9.5) is None


def test_reverse_through_any_nearest_neighbour_structure(geo):
    class Tree:
        def query(self, vector):
            assert vector == geocode._unit_vector(1.0, 2.0)
            return 0.0, 1

    index = geocode._Geocoder(Tree(), ["A", "B"], [None, None], [None, None], ["X", "Y"], [(0.0, 0.0), (1.0, 2.0)])
    assert index.query(1.0, 2.0) == geocode.Place("B", None, None, "Y", 1.0, 2.0, 0)


# --- Name search -----------------------------------------------------------------------------

SEARCH_ROWS = [
    city("Berlin", 52.5, 13.4, "DE", pop=3_000_000),          # 0
    city("Bern", 46.9, 7.4, "CH", pop=130_000),               # 1
    city("Berlingen", 47.6, 9.0, "CH", pop=900),              # 2
    city("Auberlin", 48.0, 2.0, "FR", pop=9_000_000),         # 3
    city("Neuberg", 48.1, 2.1, "FR", pop=50, alts="Bernau"),  # 4
    city("apple", 1, 1, pop=10),                              # 5
    city("Apple", 1, 1, pop=10),                              # 6
    city("Äpple", 1, 1, pop=10),                              # 7
    city("Apple", 1, 1, pop=10),                              # 8
    city("A", 5, 5), city("A", 5, 6), city("A", 5, 7),        # 9, 10, 11
    city("Łódź", 51.8, 19.5, "PL", pop=700_000),              # 12
    city("\U00020000\u0142x", 30, 30),                        # 13
]


@pytest.mark.parametrize("query, limit, expected", [
    ("bern", 25, ["Bern", "Neuberg"]),  # Neuberg by its alternate name Bernau
    ("ber", 25, ["Berlin", "Bern", "Berlingen", "Neuberg", "Auberlin"]),
    ("ber", 3, ["Berlin", "Bern", "Berlingen"]),
    ("BERLIN", 25, ["Berlin", "Berlingen", "Auberlin"]),
    ("erli", 25, ["Auberlin", "Berlin", "Berlingen"]),
    ("apple", 25, ["Apple", "Apple", "apple", "Äpple"]),
    ("APPLE", 2, ["Apple", "Apple"]),
    # A NUL in the query never stands for the separator between two keys.
    ("a\x00a", 25, []),
    ("\x00", 25, []),
    ("n\x00", 25, []),
    ("odz", 25, ["Łódź"]),
    ("łx", 25, ["\U00020000\u0142x"]),
    ("\U00020000", 25, ["\U00020000\u0142x"]),
    ("  ", 25, []),
    ("", 25, []),
    ("zzz", 25, []),
    ("bern", 0, []),
])
def test_search_ranking(geo, query, limit, expected):
    geo("cities15000.txt", SEARCH_ROWS)
    index = geocode._get()
    assert names(index.search(query, limit)) == expected


def test_search_ties_break_by_row_and_alternates_rank_exact(geo):
    geo("cities15000.txt", SEARCH_ROWS)
    index = geocode._get()
    lo, hi = index._prefix_span("apple")
    assert index._key_rows[lo:hi].tolist() == [5, 6, 7, 8]
    assert [p.name for p in geocode.search("apple")] == ["Apple", "Apple", "apple", "Äpple"]
    assert index._prefix_span("bern") == (index._keys.index("bern"), index._keys.index("bern") + 2)
    # An alternate name equal to the query ranks 0, ahead of a more populous prefix match.
    assert names(geocode.search("bernau")) == ["Neuberg"]
    assert names(geocode.search("berli")) == ["Berlin", "Berlingen", "Auberlin"]


@pytest.mark.parametrize("limit, most", [(0, 1), (-3, 1), (2.9, 2), ("2", 2), (7, 7)])
def test_search_limit_is_converted(geo, limit, most):
    geo("cities15000.txt", SEARCH_ROWS)
    assert len(geocode.search("e", limit=limit)) == most


@pytest.mark.parametrize("limit", ["two", None, object()])
def test_search_with_an_unconvertible_limit_loads_and_answers_nothing(geo, limit):
    geo("cities15000.txt", SEARCH_ROWS)
    assert geocode.search("bern", limit=limit) == []
    assert geocode.is_loaded()


def test_search_limit_is_keyword_only():
    with pytest.raises(TypeError):
        geocode.search("bern", 5)


# --- Cache and service ------------------------------------------------------------------------


@pytest.mark.parametrize("call", [
    lambda: geocode.dataset_available(), lambda: geocode.reverse(1.0, 1.0), lambda: geocode.search("x"),
    lambda: geocode.resolve(1.0, 1.0),
])
def test_first_lookup_caches_an_index_even_without_a_table(geo, call):
    assert not geocode.is_loaded()
    call()
    assert geocode.is_loaded()
    assert (geocode.dataset_available(), geocode.resolve(1.0, 1.0), geocode.reverse(1.0, 1.0),
            geocode.search("x")) == (False, None, None, [])
    geocode._reset_cache()
    assert not geocode.is_loaded()


def test_reset_follows_the_setting(geo):
    geo("cities15000.txt", [city("Small", 10, 10)])
    geo("cities500.txt", [city("Village", 10, 10)])
    assert geocode.reverse(10, 10).name == "Small"
    config.set_setting("geonames_dataset", "cities500")
    assert geocode.reverse(10, 10).name == "Small"  # the cache stays until reset
    geocode._reset_cache()
    assert geocode.reverse(10, 10).name == "Village"


def test_load_errors_reach_dataset_available_and_resolve_but_not_lookups(geo, monkeypatch):
    def broken():
        raise OSError("disk gone")

    monkeypatch.setattr(geocode, "_load", broken)
    for call in (geocode.dataset_available, lambda: geocode.resolve(1.0, 1.0)):
        with pytest.raises(OSError, match="disk gone"):
            call()
    assert (geocode.reverse(1.0, 1.0), geocode.search("x"), geocode.is_loaded()) == (None, [], False)
    monkeypatch.undo()
    monkeypatch.setattr(config, "BUNDLED_GEONAMES_DIR", config.geonames_dir() / "none")
    assert geocode.dataset_available() is False and geocode.is_loaded()


@pytest.mark.parametrize("error, absorbed", [(ValueError, True), (KeyError, True), (KeyboardInterrupt, False),
                                             (SystemExit, False)])
def test_lookups_absorb_ordinary_errors_only(geo, monkeypatch, error, absorbed):
    def failing():
        raise error("boom")

    monkeypatch.setattr(geocode, "_get", failing)
    for call, empty in ((lambda: geocode.reverse(1.0, 1.0), None), (lambda: geocode.search("x"), [])):
        if absorbed:
            assert call() == empty
        else:
            with pytest.raises(error):
                call()


def test_get_answers_the_index_it_loaded_even_when_the_cache_is_emptied_at_once(geo, monkeypatch):
    geo("cities15000.txt", [city("Bern", 46.9, 7.4)])
    real = geocode._lock

    class ResetOnRelease:
        """A lock after whose release a reset empties the cache at once."""

        def acquire(self):
            return real.acquire()

        def release(self):
            real.release()
            geocode._geocoder = None  # what a reset waiting on the lock does next

    monkeypatch.setattr(geocode, "_lock", ResetOnRelease())
    index = geocode._get()
    assert isinstance(index, geocode._Geocoder) and index._names == ["Bern"]
    assert not geocode.is_loaded()


def test_concurrent_first_lookups_load_once(geo, monkeypatch):
    geo("cities15000.txt", [city("Bern", 46.9, 7.4)])
    real_load, calls = geocode._load, []
    loading, finish = threading.Event(), threading.Event()

    def slow_load():
        calls.append(1)
        loading.set()
        finish.wait(10)
        return real_load()

    monkeypatch.setattr(geocode, "_load", slow_load)
    results = []
    threads = [threading.Thread(target=lambda: results.append(geocode.reverse(46.9, 7.4))) for _ in range(2)]
    threads[0].start()
    loading.wait(10)
    threads[1].start()
    threading.Event().wait(0.1)  # let the second caller reach the lock
    finish.set()
    for t in threads:
        t.join(10)
    assert len(calls) == 1 and names(results) == ["Bern", "Bern"]


# --- Host configuration and command line -------------------------------------------------------


def test_bundled_default_answers_on_a_fresh_machine(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("VANTOR_HOME", str(tmp_path / "home"))
    geocode._reset_cache()
    try:
        assert config.resolve_geonames("cities15000.txt") == config.BUNDLED_GEONAMES_DIR / "cities15000.txt"
        assert config.resolve_geonames("admin1CodesASCII.txt") == tmp_path / "home" / "geonames" / "admin1CodesASCII.txt"
        assert main(["where", "48.8566", "2.3522"]) == 0
        assert main(["where", "--", "-33.92", "18.42"]) == 0
        assert main(["places", "zurich", "--limit", "1"]) == 0
        assert main(["where", "0", "-30"]) == 1
        out = capsys.readouterr()
        assert out.out.splitlines()[:2] == ["Paris, France", "Cape Town, South Africa"]
        assert out.out.splitlines()[2].startswith("Zürich, Switzerland\tCH\t")
        assert "No known place within 150 km" in out.err
    finally:
        geocode._reset_cache()


def cli(args, capsys):
    """(status, stdout lines, stderr lines) of one command run in this process."""
    status = main(args)
    out = capsys.readouterr()
    return status, out.out.splitlines(), out.err.splitlines()


BERN = city("Bern", 46.9, 7.4, "CH")
BROKEN_TABLES = [
    ("countryInfo.txt", b"CH\tCHE\t756\tSZ\tSwitz\xe9rland\n",
     "cannot be read: not UTF-8 text (invalid continuation byte at byte 19)"),
    ("cities15000.txt", BERN.encode() + b"\n\xff\n",
     f"cannot be read: not UTF-8 text (invalid start byte at byte {len(BERN) + 1})"),
    ("admin1CodesASCII.txt", b"CH.BE\tB\xc3", "cannot be read: not UTF-8 text (unexpected end of data at byte 7)"),
    ("cities15000.txt", None, "cannot be read: Is a directory"),
    ("countryInfo.txt", None, "cannot be read: Is a directory"),
    ("cities15000.txt", b"", "holds no places"),
    ("cities15000.txt", b"<html>not a table</html>\n\tshort\tline\n", "holds no places"),
    ("countryInfo.txt", b"", "holds no countries"),
    ("countryInfo.txt", b"# comments only\nCH\tCHE\n", "holds no countries"),
    ("admin1CodesASCII.txt", b"\n", "holds no divisions"),
]


@pytest.mark.parametrize("args", [["where", "46.9", "7.4"], ["places", "bern"]])
@pytest.mark.parametrize("filename, content, reason", BROKEN_TABLES)
def test_a_table_that_cannot_name_places_is_one_line_naming_it(geo, capsys, args, filename, content, reason):
    geo("countryInfo.txt", COUNTRIES)
    geo("admin1CodesASCII.txt", ADMIN1)
    geo("cities15000.txt", [BERN])
    path = config.geonames_dir() / filename
    if content is None:
        path.unlink()
        path.mkdir()
    else:
        geo(filename, content)
    assert cli(args, capsys) == (1, [], [f"vantor: GeoNames table {path} {reason}"])
    if reason.startswith("cannot be read"):
        # Mended, the table answers at once: a failed load is not kept (an
        # index without places is, until the cache is reset).
        if content is None:
            path.rmdir()
        geo(filename, {"countryInfo.txt": COUNTRIES, "admin1CodesASCII.txt": ADMIN1}.get(filename) or [BERN])
        assert cli(args, capsys)[:2] == (0, ["Bern, Switzerland" + ("\tCH\t46.90000\t7.40000\tpopulation 0"
                                                                 if args[0] == "places" else "")])


def test_a_fifo_in_place_of_a_table_is_refused_at_once(geo):
    geo("cities15000.txt", [BERN])
    fifo = config.geonames_dir() / "countryInfo.txt"
    os.mkfifo(fifo)
    env = {**os.environ, "VANTOR_HOME": str(config.app_home())}
    for args in (["where", "46.9", "7.4"], ["places", "bern"]):
        run = subprocess.run([sys.executable, "-m", "vantor", *args], env=env, capture_output=True, text=True,
                             timeout=60, preexec_fn=child_setup())
        assert (run.returncode, run.stdout, run.stderr) == (
            1, "", f"vantor: GeoNames table {fifo} cannot be read: not a regular file\n")


@pytest.mark.parametrize("args, line", [
    (["where", "0", "-30"], "vantor: No known place within 150 km of 0.0, -30.0."),
    (["places", "zzz"], "vantor: No place matches 'zzz'."),
    (["places", "zz\x1b[2J"], "vantor: No place matches 'zz\\x1b[2J'."),
])
def test_nothing_found_is_one_vantor_line(geo, capsys, args, line):
    geo("cities15000.txt", [BERN])
    assert cli(args, capsys) == (1, [], [line])


@pytest.mark.parametrize("args", [["where", "46.9", "7.4"], ["places", "bern"]])
def test_no_table_at_all_is_one_vantor_line(geo, capsys, args):
    assert cli(args, capsys) == (1, [], ["vantor: No GeoNames table is available."])


def test_place_names_are_printed_with_control_characters_escaped(geo, capsys):
    geo("countryInfo.txt", "EV\x7f\tEVL\t0\tEV\tLand\x1b]0;owned\x07\n")
    geo("cities15000.txt", [city("Evil\x1b[2J\x9b", 10, 10, "EV\x7f")])
    assert cli(["where", "10", "10"], capsys) == (0, ["Evil\\x1b[2J\\x9b, Land\\x1b]0;owned\\x07"], [])
    assert cli(["places", "evil"], capsys) == (
        0, ["Evil\\x1b[2J\\x9b, Land\\x1b]0;owned\\x07\tEV\\x7f\t10.00000\t10.00000\tpopulation 0"], [])


def test_a_larger_table_in_the_data_folder_is_used_when_selected(geo, monkeypatch, capsys):
    geo("countryInfo.txt", COUNTRIES)
    geo("cities1000.txt", [city("Tiny Village", 48.8566, 2.3522, "FR", pop=1200)])
    config.set_setting("geonames_dataset", "cities1000")
    assert main(["where", "48.8566", "2.3522"]) == 0
    assert main(["places", "tiny"]) == 0
    assert capsys.readouterr().out.splitlines()[0] == "Tiny Village, French Republic"
    custom = config.app_home() / "elsewhere"
    config.set_setting("geonames_dir", str(custom))
    assert config.resolve_geonames("cities1000.txt") == custom / "cities1000.txt"
