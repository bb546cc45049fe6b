"""Derive the bundled default GeoNames tables from a full cities table.

    python scripts/make_geonames_default.py [CITIES1000_TXT_GZ] [OUT_DIR]

Writes, into OUT_DIR (default: src/vantor/data/geonames):

- cities15000.txt: the lines of the cities table that GeoNames itself puts in
  its cities15000 table, places of more than 15,000 people and the capitals
  (feature code PPLC), byte for byte and in file order;
- countryInfo.txt: the GeoNames country table layout, filled from the ISO 3166
  codes and English short names that the pycountry package carries (Debian's
  iso-codes data); columns that source has no value for stay empty.

Needs pycountry, for this script only (pip install pycountry).
"""
from __future__ import annotations

import gzip
import sys
from pathlib import Path

import pycountry

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_SOURCE = ROOT.parent / "shared" / "data" / "cities1000.txt.gz"
DEFAULT_OUT = ROOT / "src" / "vantor" / "data" / "geonames"

POPULATION_FLOOR = 15000
CAPITAL = "PPLC"

# GeoNames uses the user-assigned code XK for Kosovo, which ISO 3166 does not list.
NOT_IN_ISO = {"XK": ("XKX", "0", "Kosovo")}

COLUMNS = [
    "ISO", "ISO3", "ISO-Numeric", "fips", "Country", "Capital", "Area(in sq km)", "Population",
    "Continent", "tld", "CurrencyCode", "CurrencyName", "Phone", "Postal Code Format",
    "Postal Code Regex", "Languages", "geonameid", "neighbours", "EquivalentFipsCode",
]


def keep(fields: list[str]) -> bool:
    if len(fields) > 7 and fields[7] == CAPITAL:
        return True
    try:
        return int(fields[14]) > POPULATION_FLOOR
    except (IndexError, ValueError):
        return False


def write_cities(source: Path, out: Path) -> set[str]:
    codes: set[str] = set()
    kept = 0
    with gzip.open(source, "rb") as src, open(out, "wb") as dst:
        for line in src:
            fields = line.rstrip(b"\r\n").decode("utf-8").split("\t")
            if keep(fields):
                dst.write(line)
                codes.add(fields[8])
                kept += 1
    print(f"{out.name}: {kept} places")
    return codes


def write_countries(out: Path, used: set[str]) -> None:
    rows = {}
    for country in pycountry.countries:
        name = getattr(country, "common_name", None) or country.name
        rows[country.alpha_2] = (country.alpha_3, country.numeric, name)
    for code, row in NOT_IN_ISO.items():
        rows.setdefault(code, row)
    missing = sorted(code for code in used - rows.keys() if code)
    if missing:
        sys.exit(f"country codes without a name: {', '.join(missing)}")
    with open(out, "w", encoding="utf-8", newline="\n") as fh:
        fh.write("# GeoNames country table layout; codes and English short names from ISO 3166\n")
        fh.write(f"# (Debian iso-codes data as shipped by pycountry {pycountry.__version__}); other columns empty.\n")
        fh.write("#" + "\t".join(COLUMNS) + "\n")
        for code in sorted(rows):
            alpha3, numeric, name = rows[code]
            fields = [code, alpha3, numeric, "", name] + [""] * (len(COLUMNS) - 5)
            fh.write("\t".join(fields) + "\n")
    print(f"{out.name}: {len(rows)} countries")


def main(argv: list[str]) -> None:
    source = Path(argv[1]) if len(argv) > 1 else DEFAULT_SOURCE
    out_dir = Path(argv[2]) if len(argv) > 2 else DEFAULT_OUT
    out_dir.mkdir(parents=True, exist_ok=True)
    used = write_cities(source, out_dir / "cities15000.txt")
    write_countries(out_dir / "countryInfo.txt", used)


if __name__ == "__main__":
    main(sys.argv)
