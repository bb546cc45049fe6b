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


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="vantor", description="vantor photo organiser core")
    sub = parser.add_subparsers(dest="command", required=True)
    for name, (help_text, add_arguments, _run) in COMMANDS.items():
        add_arguments(sub.add_parser(name, help=help_text))
    args = parser.parse_args(argv)
    return COMMANDS[args.command][2](args) or 0


if __name__ == "__main__":
    sys.exit(main())
