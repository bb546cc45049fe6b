"""Offline geocoding over GeoNames tables: nearest place and name search."""
import bisect as bisect
import heapq as heapq
import math as math
import threading as threading
import unicodedata as unicodedata
from dataclasses import dataclass as dataclass
from pathlib import Path as Path
from typing import Any, Final, Optional

from vantor import config as config

COUNTRY_INFO_FILENAME: str
ADMIN1_FILENAME: str
SETTING_GEONAMES_DATASET: str

@dataclass(frozen=True)
class GeoNamesSpec:
    key: str
    label: str
    filename: str
    size_label: str
    blurb: str
    population_floor: int
    def zip_name(self) -> str: ...
    def path(self) -> Path: ...
    def is_installed(self) -> bool: ...

GEONAMES_DATASETS: tuple[GeoNamesSpec, ...]
DEFAULT_GEONAMES_KEY: str
# Never read by the module itself: rebinding it changes nothing.
CITIES_FILENAME: Final = "cities15000.txt"

def get_geonames_spec(key: Optional[str]) -> GeoNamesSpec: ...
def selected_geonames_spec() -> GeoNamesSpec: ...
def selected_cities_filename() -> str: ...

_EARTH_RADIUS_KM: float
MAX_MATCH_KM: float
# Read once, as the default of `search` while the module loads.
SEARCH_LIMIT: Final = 25

@dataclass(frozen=True)
class Place:
    name: str
    admin1: Optional[str]
    country: Optional[str]
    country_code: str
    latitude: float
    longitude: float
    population: int = 0
    def display(self) -> str: ...

def _unit_vector(lat: float, lon: float) -> tuple[float, float, float]: ...
def _fold(text: str) -> str: ...

_SEARCHABLE_CHARS: frozenset[str]
_MIN_ALT_NAME: int

def _alt_name_keys(raw: str, primary: set[str]) -> list[str]: ...

class _Geocoder:
    _tree: Any
    _names: Any
    _admin1s: Any
    _countries: Any
    _country_codes: Any
    _coords: Any
    _populations: Any
    _keys: Any
    _key_rows: Any
    _blob: str
    _blob_offsets: Any
    def __init__(self, tree: Any, names: Any, admin1s: Any, countries: Any, country_codes: Any, coords: Any,
                 populations: Any = None, keys: Any = None, key_rows: Any = None, blob: str = "",
                 blob_offsets: Any = None) -> None: ...
    @property
    def available(self) -> bool: ...
    def _place(self, idx: int) -> Place: ...
    def _prefix_span(self, folded: str) -> tuple[int, int]: ...
    def search(self, query: str, limit: int) -> list[Place]: ...
    def query(self, lat: float, lon: float) -> Optional[Place]: ...

_geocoder: Optional[_Geocoder]
_lock: threading.Lock

def _parse_country_names(path: Path) -> dict[str, str]: ...
def _parse_admin1_names(path: Path) -> dict[str, str]: ...
def _load() -> _Geocoder: ...
def _get() -> _Geocoder: ...
def is_loaded() -> bool: ...
def _reset_cache() -> None: ...
def dataset_available() -> bool: ...
def reverse(lat: float, lon: float) -> Optional[Place]: ...
def search(query: str, *, limit: int = 25) -> list[Place]: ...
def resolve(lat: float, lon: float) -> Optional[str]: ...
