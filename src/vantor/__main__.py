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


# --- Project archives ------------------------------------------------------


def _export_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("project", help="name of the project to export")
    parser.add_argument("output", help="archive file to write, or a folder to write <project>.vtpack into")
    parser.add_argument("--thumbnails", action="store_true", help="include the thumbnails")
    parser.add_argument("--photos", action="store_true", help="include the photos themselves")


@command("export", "write a project into one archive file", _export_arguments)
def _export(args: argparse.Namespace) -> int:
    from . import portability
    from .projects import ProjectError

    bar = ProgressBar("photos")
    try:
        result = portability.export_project(args.project, args.output, include_thumbnails=args.thumbnails,
                                            include_images=args.photos, progress=bar.update)
    except ProjectError as error:
        print(f"vantor: {error}", file=sys.stderr)
        return 1
    print(f"{result.path}: {result.thumbnails} thumbnails, {result.images} photos, "
          f"{result.images_skipped} photos skipped")
    for folder in result.stalled_folders:
        print(f"not responding, photos left out: {folder}")
    return 0


def _peek_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("archive", help="archive file to look into")
    parser.add_argument("--paths", action="store_true", help="also list the files of each media folder")


@command("peek", "show what a project archive holds, without importing it", _peek_arguments)
def _peek(args: argparse.Namespace) -> int:
    import json

    from . import portability
    from .projects import ProjectError

    try:
        manifest = portability.peek_manifest(args.archive)
        paths = portability.peek_relative_paths(args.archive) if args.paths else None
    except ProjectError as error:
        print(f"vantor: {error}", file=sys.stderr)
        return 1
    print(json.dumps(manifest, indent=2, ensure_ascii=False))
    for root_id, relative_paths in (paths or {}).items():
        print(f"folder {root_id}: {len(relative_paths)} files")
        for rel in relative_paths:
            print(f"  {rel}")
    return 0


def _import_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("archive", help="archive file to import")
    parser.add_argument("media", nargs="*", help="existing media folders, one per folder of the archive, in order")
    parser.add_argument("--name", help="project name to use instead of the archive's")
    parser.add_argument("--extract-to", metavar="FOLDER", help="extract the archive's photos into new folders here")


@command("import", "import a project archive as a new project", _import_arguments)
def _import(args: argparse.Namespace) -> int:
    from . import portability
    from .projects import ProjectError

    bar = ProgressBar("photos")
    try:
        project = portability.import_project(args.archive, args.media or None, name=args.name,
                                             extract_media_to=args.extract_to, progress=bar.update)
    except ProjectError as error:
        print(f"vantor: {error}", file=sys.stderr)
        return 1
    print(f"imported project '{project.name}' into {project.project_dir}")
    for root in project.media_roots:
        print(f"  folder {root.id}: {root.path}")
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
