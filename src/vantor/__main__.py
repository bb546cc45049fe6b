"""Command line of the host: `python -m vantor COMMAND ...`."""
from __future__ import annotations

import argparse
import sys
from collections.abc import Callable


class ProgressBar:
    """A one-line text progress bar on stderr, for (done, total) reports."""

    def __init__(self, label: str, stream=None) -> None:
        self.label = label
        self.stream = stream or sys.stderr
        self._last = -1

    def update(self, done: int, total: int) -> None:
        if total <= 0:
            return
        percent = int(100 * done / total)
        if percent == self._last and done != total:
            return
        self._last = percent
        filled = percent * 30 // 100
        self.stream.write(f"\r{self.label:<12} [{'#' * filled}{'.' * (30 - filled)}] {done}/{total}")
        if done >= total:
            self.stream.write("\n")
        self.stream.flush()

    def pair(self, done_total: tuple[int, int]) -> None:
        """For callbacks that report ONE argument, the pair (done, total)."""
        self.update(*done_total)


# name -> (help, add_arguments, run)
COMMANDS: dict[str, tuple[str, Callable[[argparse.ArgumentParser], None], Callable[[argparse.Namespace], int]]] = {}


def command(name: str, help: str, add_arguments: Callable[[argparse.ArgumentParser], None]):
    def register(run: Callable[[argparse.Namespace], int]):
        COMMANDS[name] = (help, add_arguments, run)
        return run

    return register


def _add_where_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("lat", type=float, help="latitude in decimal degrees (south is negative)")
    parser.add_argument("lon", type=float, help="longitude in decimal degrees (west is negative)")


@command("where", "name the known place nearest to a GPS position (offline)", _add_where_arguments)
def _where(args: argparse.Namespace) -> int:
    from vantor import geocode

    text = geocode.resolve(args.lat, args.lon)
    if text is None:
        print("No GeoNames table is available.", file=sys.stderr)
        return 1
    if not text:
        print(f"No known place within {geocode.MAX_MATCH_KM:g} km of {args.lat}, {args.lon}.", file=sys.stderr)
        return 1
    print(text)
    return 0


def _add_places_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("query", help="a place name or part of one; case and accents do not matter")
    parser.add_argument("--limit", type=int, default=None, help="most places to list (default 25)")


@command("places", "search known places by name (offline)", _add_places_arguments)
def _places(args: argparse.Namespace) -> int:
    from vantor import geocode

    limit = geocode.SEARCH_LIMIT if args.limit is None else args.limit
    places = geocode.search(args.query, limit=limit)
    if not places:
        print(f"No place matches {args.query!r}.", file=sys.stderr)
        return 1
    for place in places:
        print(f"{place.display()}\t{place.country_code}\t{place.latitude:.5f}\t{place.longitude:.5f}"
              f"\tpopulation {place.population}")
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="vantor", description="vantor photo organiser core")
    sub = parser.add_subparsers(dest="command", required=True)
    for name, (help_text, add_arguments, _run) in COMMANDS.items():
        add_arguments(sub.add_parser(name, help=help_text))
    args = parser.parse_args(argv)
    return COMMANDS[args.command][2](args) or 0


if __name__ == "__main__":
    sys.exit(main())
