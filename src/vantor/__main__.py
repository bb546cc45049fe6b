"""Command line of the host: `python -m vantor COMMAND ...`."""
from __future__ import annotations

import argparse
import math
import os
import signal
import sys
import time
import unicodedata
from collections.abc import Callable
from typing import NoReturn


class ProgressBar:
    """A one-line text progress bar on stderr, for (done, total) reports.

    Drawn only on a terminal, so that redirected output stays clean. Between
    reports, `redraw` shows the scan alive: the phase, the count reached and
    the time the phase has taken so far."""

    def __init__(self, label: str, stream=None) -> None:
        self.label = label
        self.stream = stream or sys.stderr
        self._last = -1
        self._done = self._total = 0
        self._started = time.monotonic()
        self._open = False

    def _draw(self) -> None:
        percent = int(100 * self._done / self._total)
        filled = percent * 30 // 100
        elapsed = int(time.monotonic() - self._started)
        line = (f"\r{self.label:<12} [{'#' * filled}{'.' * (30 - filled)}] {self._done}/{self._total}"
                f"  {elapsed // 60}:{elapsed % 60:02d}")
        finished = self._done >= self._total
        # One write per redraw: a heartbeat may come between any two statements.
        self.stream.write(line + ("\n" if finished else ""))
        self.stream.flush()
        self._open = not finished

    def update(self, done: int, total: int) -> None:
        if total <= 0 or not self.stream.isatty():
            return
        percent = int(100 * done / total)
        if (done, total) == (self._done, self._total) or (percent == self._last and done != total):
            return
        self._done, self._total = done, total
        self._last = percent
        self._draw()

    def redraw(self) -> None:
        if self._open:
            self._draw()

    def close_line(self) -> None:
        """Ends an unfinished bar's line, so that a message after it starts on its own."""
        if self._open:
            self.stream.write("\n")
            self.stream.flush()
            self._open = False

    def pair(self, done_total: tuple[int, int]) -> None:
        """For callbacks that report ONE argument, the pair (done, total)."""
        self.update(*done_total)


class Heartbeat:
    """Redraws the current bar once a second while a phase runs between its
    reports (hashing reports only at its commits). Driven by a timer signal,
    so the redraw happens on the main thread and no thread is started; only
    on a terminal, and only where the platform has interval timers."""

    INTERVAL = 1.0

    def __init__(self, stream=None) -> None:
        self.stream = stream or sys.stderr
        self.bar: ProgressBar | None = None
        self._previous: Callable[..., object] | int | None = None

    def __enter__(self) -> Heartbeat:
        if hasattr(signal, "setitimer") and self.stream.isatty():
            self._previous = signal.signal(signal.SIGALRM, self._beat)
            # System calls under way restart rather than fail with EINTR.
            signal.siginterrupt(signal.SIGALRM, False)
            signal.setitimer(signal.ITIMER_REAL, self.INTERVAL, self.INTERVAL)
        return self

    def __exit__(self, *exc_info) -> None:
        if self._previous is not None:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, self._previous)
            self._previous = None
        if self.bar is not None:
            self.bar.close_line()

    def _beat(self, _signum, _frame) -> None:
        if self.bar is not None:
            self.bar.redraw()

    def show(self, bar: ProgressBar) -> ProgressBar:
        if self.bar is not None and self.bar is not bar:
            self.bar.close_line()
        self.bar = bar
        return bar


# name -> (help, add_arguments, run)
COMMANDS: dict[str, tuple[str, Callable[[argparse.ArgumentParser], object], Callable[[argparse.Namespace], int]]] = {}


def command(name: str, help: str, add_arguments: Callable[[argparse.ArgumentParser], object]):
    def register(run: Callable[[argparse.Namespace], int]):
        COMMANDS[name] = (help, add_arguments, run)
        return run

    return register


def _add_scan_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("folder", help="folder of pictures to index and search for near-duplicates")
    parser.add_argument("--project", help="name of the project over that folder (default: the folder's name); "
                        "created on the first scan")


def fail(message: str) -> NoReturn:
    """Ends the command with one `vantor: ...` line on stderr and status 1."""
    raise SystemExit(f"vantor: {_printable(message)}")


def _scan_project(folder, name):
    """The registered project over `folder`, created on its first scan."""
    from pathlib import Path

    from . import projects

    if not folder:
        fail("no folder given")
    folder = Path(folder).expanduser().resolve()
    if not folder.is_dir():
        fail(f"not a folder: {folder}")
    name = name or folder.name
    try:
        project = projects.get_project(name)
    except projects.ProjectError:
        try:
            return projects.create_project(name, [folder])
        except projects.ProjectError as error:
            # A scan started at the same moment may have registered it first.
            try:
                project = projects.get_project(name)
            except projects.ProjectError:
                fail(str(error))
    if not project.media_roots or Path(project.media_roots[0].path) != folder:
        fail(f"project '{name}' is over another folder; choose another name with --project")
    return project


def _position_text(file) -> str:
    from .indexer import display_path

    if file.gps_lat is None or file.gps_lon is None:
        return ""
    place = f"{display_path(file.place_name)}, " if file.place_name else ""
    inherited = f", {file.location_inherited.value} from the group" if file.location_inherited else ""
    return f"  [{place}{file.gps_lat:.4f}, {file.gps_lon:.4f}{inherited}]"


def _pixel_size(file) -> str:
    return "?" if file.width is None or file.height is None else f"{file.width}x{file.height}"


def _sharpness(file) -> str:
    """The measured sharpness, whole: what tells a crisp copy from a blurred one."""
    return "?" if file.quality_sharpness is None else f"{file.quality_sharpness:.0f}"


def print_groups(session, out=None) -> None:
    """Each duplicate group with its primary first and every member's label,
    distance, pixel size and sharpness, the figures to choose a copy by; a
    member with the primary's very bytes is marked as an identical copy."""
    from sqlalchemy import select

    from . import duplicates
    from .db import File
    from .indexer import display_path

    out = out or sys.stdout
    members: dict[int, list] = {}
    for file in session.scalars(select(File).where(File.dup_group_id.is_not(None)).order_by(File.id)):
        members.setdefault(file.dup_group_id, []).append(file)
    total = sum(len(group) for group in members.values())
    print(f"{len(members)} duplicate groups, {total} files", file=out)
    for primary_id, group in members.items():
        primary = next(f for f in group if f.id == primary_id)
        print(f"\n{display_path(primary.relative_path)}  (primary of {len(group)}, {_pixel_size(primary)}, sharpness {_sharpness(primary)})"
              f"{_position_text(primary)}", file=out)
        for member in group:
            if member is primary:
                continue
            if member.hash and member.hash == primary.hash:
                label = "identical"
            else:
                label = duplicates.similarity_label(primary.hash, primary.phash, member.hash, member.phash)
            distance = duplicates.hamming_distance(primary.phash, member.phash)
            print(f"  {label:<9}  {distance:>2} bits  {_pixel_size(member):>11}  sharpness {_sharpness(member):>6}"
                  f"  {display_path(member.relative_path)}"
                  f"{_position_text(member)}", file=out)


class PhaseProgress:
    """Pair reports of several phases in turn, each restarting its total: one bar per phase.

    A phase ends with its report of done == total, and each phase given here
    makes that report exactly once, so the next report belongs to the next
    phase whatever the counts."""

    def __init__(self, labels: list[str], heartbeat: Heartbeat | None = None) -> None:
        self.labels = labels
        self.heartbeat = heartbeat
        self.phase = -1
        self.bar: ProgressBar | None = None
        self.finished = True

    def __call__(self, done_total: tuple[int, int]) -> None:
        done, total = done_total
        if self.finished or self.bar is None:
            self.phase += 1
            label = self.labels[self.phase] if self.phase < len(self.labels) else "working"
            self.bar = ProgressBar(label)
            if self.heartbeat is not None:
                self.heartbeat.show(self.bar)
        self.bar.update(done, total)
        self.finished = done >= total


def _counts_text(counts: dict[str, int]) -> str:
    """ "a 1, b 2" of the counters that are not zero."""
    return ", ".join(f"{name} {value}" for name, value in counts.items() if value)


def _report_index(root_path, report) -> None:
    from .indexer import display_path

    counts = {"new": report.added, "changed": report.changed, "missing": report.missing,
              "unchanged": report.unchanged, "skipped": len(report.skipped), "links not followed": report.links}
    print(f"indexed {display_path(str(root_path))}: "
          + (", ".join(f"{value} {name}" for name, value in counts.items() if value) or "no pictures"),
          file=sys.stderr)
    for relative, reason in report.skipped:
        print(f"  skipped {display_path(relative)}: {display_path(reason)}", file=sys.stderr)
    if report.places_unavailable is not None:
        print(f"vantor: {display_path(report.places_unavailable)}; pictures are indexed without place names",
              file=sys.stderr)


def _report_unreadable(session, root_id) -> None:
    from sqlalchemy import select

    from . import _imgio, duplicates
    from .db import File, FileStatus
    from .indexer import display_path

    unreadable = session.execute(select(File.relative_path, File.absolute_path).where(
        File.root_id == root_id, File.status == FileStatus.PROCESSED, File.phash == duplicates.UNHASHABLE)
        .order_by(File.relative_path)).all()
    for relative, absolute in unreadable:
        # The reason is known for the pictures this scan tried; one refused
        # by an earlier scan is not tried again.
        reason = _imgio.refusal(absolute) if absolute else None
        print(f"  not a readable picture: {display_path(relative)}" + (f": {display_path(reason)}" if reason else ""),
              file=sys.stderr)


def _unhashed_paths(session) -> list[str]:
    """The files the hashing step will take, in the order it takes them:
    processed and without a perceptual hash, in the database's order."""
    from sqlalchemy import select

    from .db import File, FileStatus

    return list(session.scalars(select(File.absolute_path).where(
        File.phash.is_(None), File.status == FileStatus.PROCESSED)))


@command("scan", "index a folder of pictures and group its near-duplicates", _add_scan_arguments)
def _scan(args: argparse.Namespace) -> int:
    import sqlite3

    import sqlalchemy.exc

    project = _scan_project(args.folder, args.project)
    try:
        return _scan_project_folder(project)
    except (sqlite3.Error, sqlalchemy.exc.DBAPIError) as error:
        # A damaged database, one that is not a file, a full disk, a writer
        # that held it past the busy timeout.
        fail(f"project database {project.db_path}: {getattr(error, 'orig', None) or error}")


def _scan_project_folder(project) -> int:
    from . import bounded_io, db, duplicates, indexer, projects

    root = project.media_roots[0]
    with projects.scan_lock(project):
        session = db.open_session(project.db_path)
        try:
            with Heartbeat() as heartbeat:
                report = indexer.index_folder(session, root.path, root.id,
                                              heartbeat.show(ProgressBar("indexing")).update)
                _report_index(root.path, report)
                # Hashing first, on its own bar: its reports can repeat the
                # last pair (at a commit and at the end), which would make the
                # next phase's bar carry the wrong name.
                hashing = heartbeat.show(ProgressBar("hashing"))
                # Up before the first report, which comes only at the first
                # commit: until then the heartbeat redraws this bar.
                unhashed = _unhashed_paths(session)
                hashing.update(0, len(unhashed))
                # Each file is read on a media worker, under the time bound:
                # read ahead of the hashing, so that it finds them read.
                with bounded_io.reading_ahead(path for path in unhashed if path):
                    hashed = duplicates.backfill_phashes(session, project, progress=hashing.pair)
                index_path = project.project_dir / "face_vectors.index"
                store = None
                if index_path.exists():  # faiss is loaded only for a project with face vectors
                    from .ml_engine.faiss_store import FaissStore

                    store = FaissStore.load(index_path)
                result = duplicates.find_duplicates(session, project, store,
                                                    progress=PhaseProgress(["grouping", "measuring"], heartbeat))
            _report_unreadable(session, root.id)
            counts = dict(vars(result))
            counts["hashed"] += hashed
            print("duplicate run: " + (_counts_text(counts) or "nothing to do"))
            print_groups(session)
        finally:
            session.close()
    return 0


@command("sample", "write a small folder of pictures with near-duplicates", lambda p: p.add_argument("folder"))
def _sample(args: argparse.Namespace) -> int:
    from .sample import make_sample

    if not args.folder:
        fail("no folder given")
    written = make_sample(args.folder)
    print(f"wrote {len(written)} pictures to {args.folder}")
    return 0


# --- Project archives ------------------------------------------------------


def _printable(text) -> str:
    """`text` with its control characters (and undecodable bytes) escaped, so
    that names from an archive cannot retitle or clear the terminal."""
    from .display import printable

    return printable(str(text))


def _json_printable(text: str) -> str:
    """A JSON text with the control characters that json leaves raw (DEL, C1,
    lone surrogates) written as JSON escapes; the line breaks between items stay."""
    return "".join(f"\\u{ord(c):04x}" if c != "\n" and unicodedata.category(c) in ("Cc", "Cs") else c
                   for c in text)


def _archive_errors() -> tuple[type[BaseException], ...]:
    """The expected failures of the archive commands: refusals, damaged
    archives and databases, and the file system (a full disk, a name too long)."""
    import sqlite3
    import tarfile
    import zlib

    from .projects import ProjectError

    return (ProjectError, OSError, tarfile.TarError, EOFError, zlib.error, sqlite3.Error)


def _archive_failure(error: BaseException, database: str = "Invalid archive: corrupt project database") -> int:
    """Prints one of `_archive_errors()` as one line; the exit status."""
    import gzip
    import sqlite3
    import tarfile
    import zlib

    from .projects import ProjectError

    if isinstance(error, ProjectError):
        text = str(error)
    elif isinstance(error, (tarfile.TarError, EOFError, zlib.error, gzip.BadGzipFile)):
        text = f"Invalid archive: {error}"
    elif isinstance(error, sqlite3.Error):
        text = f"{database} ({error})"
    elif isinstance(error, OSError) and error.strerror:
        text = error.strerror if error.filename is None else f"{error.strerror}: {error.filename}"
    else:
        text = str(error) or type(error).__name__
    print(f"vantor: {_printable(text)}", file=sys.stderr)
    return 1


def _export_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("project", help="name of the project to export")
    parser.add_argument("output", help="archive file to write, or a folder to write <project>.vtpack into "
                        "(made when missing and given with a trailing /)")
    parser.add_argument("--thumbnails", action="store_true", help="include the thumbnails")
    parser.add_argument("--photos", action="store_true", help="include the photos themselves")
    parser.add_argument("--list-skipped", action="store_true", help="list each photo left out, and why")


def _project_db_path(name: str) -> str:
    """Where the database of the project `name` is, for a message."""
    from .projects import ProjectError, get_project

    try:
        return str(get_project(name).db_path)
    except (ProjectError, OSError, ValueError):
        return f"of project {name}"


@command("export", "write a project into one archive file", _export_arguments)
def _export(args: argparse.Namespace) -> int:
    from . import config, portability

    bar = ProgressBar("photos")
    try:
        config.guard_export(args.output)
    except ValueError as error:
        print(f"vantor: {_printable(str(error))}", file=sys.stderr)
        return 1
    try:
        result = portability.export_project(args.project, args.output, include_thumbnails=args.thumbnails,
                                            include_images=args.photos, progress=bar.update)
    except _archive_errors() as error:
        # A database error here is the project's own database, not an archive's.
        return _archive_failure(error, database=f"Cannot read the project database {_project_db_path(args.project)}")
    reasons: dict[str, int] = {}
    for _path, reason in result.skipped_photos:
        reasons[reason] = reasons.get(reason, 0) + 1
    why = f" ({', '.join(f'{count} {reason}' for reason, count in reasons.items())})" if reasons else ""
    print(f"{_printable(result.path)}: {result.thumbnails} thumbnails, {result.images} photos, "
          f"{result.images_skipped} photos skipped{why}")
    if args.thumbnails and not result.thumbnails:
        print("no thumbnails to pack: the project has none (the application makes them; no command here does)")
    for folder in result.stalled_folders:
        print(f"not responding, photos left out: {_printable(folder)}")
    if args.list_skipped:
        for path, reason in result.skipped_photos:
            print(f"  skipped {_printable(path)}: {reason}")
    return 0


def _peek_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("archive", help="archive file to look into")
    parser.add_argument("--paths", action="store_true", help="also list the files of each media folder")


@command("peek", "show what a project archive holds, without importing it", _peek_arguments)
def _peek(args: argparse.Namespace) -> int:
    import json

    from . import portability

    try:
        manifest = portability.peek_manifest(args.archive)
        # The database is read even when its paths are not listed: an archive
        # that import would refuse is not shown as sound.
        paths = portability.peek_relative_paths(args.archive)
        carried = _carried_photos(args.archive, manifest, paths) if args.paths else {}
    except _archive_errors() as error:
        return _archive_failure(error)
    print(_json_printable(json.dumps(manifest, indent=2, ensure_ascii=False)))
    if args.paths:
        _print_paths(manifest, paths, carried)
    return 0


def _member_form(rel) -> str | None:
    """A stored relative path as export names its photo member."""
    return rel.replace("\\", "/") if isinstance(rel, str) else None


def _carried_photos(archive, manifest, paths) -> dict[int, set[str]]:
    """For each folder of the archive, the listed files whose photos it
    carries; no key for a folder whose photos it was never to carry
    (Photos-library folders, or an archive without photos)."""
    from . import portability

    if not manifest["contents"]["images"]:
        return {}
    folders = {root["id"] for root in manifest["roots"]} & set(paths)
    listed = {root_id: {form for form in map(_member_form, paths[root_id]) if form is not None} for root_id in folders}
    return {root_id: set() for root_id in folders} | portability._archive_photo_paths(archive, listed)


def _print_paths(manifest, paths, carried) -> None:
    """The files of each media folder that the archive's database lists. When
    the archive carries photos, those it does not carry (missing or
    unreadable at export) are marked; when it carries none, the list is what
    import expects to find in the folders it is given, and it says so once."""
    if not manifest["contents"]["images"] and paths:
        print("the archive carries no photos: these are the files import expects in the folders it is given")
    for root_id, relative_paths in paths.items():
        held = carried.get(root_id)
        absent = set() if held is None else {i for i, rel in enumerate(relative_paths) if _member_form(rel) not in held}
        note = f", {len(absent)} not in the archive" if absent else ""
        print(f"folder {root_id}: {len(relative_paths)} files{note}")
        for i, rel in enumerate(relative_paths):
            print(f"  {_printable(rel)}" + ("  (not in the archive)" if i in absent else ""))


class _IntermixedParser(argparse.ArgumentParser):
    """Takes options between positionals (`import A --name N FOLDER`), which a
    plain parser refuses once its list of folders has been matched empty."""

    _intermixing = False

    def parse_known_args(self, args=None, namespace=None):
        if self._intermixing:
            return super().parse_known_args(args, namespace)
        self._intermixing = True
        try:
            return self.parse_known_intermixed_args(args, namespace)
        finally:
            self._intermixing = False


def _import_arguments(parser: argparse.ArgumentParser) -> None:
    parser.__class__ = _IntermixedParser
    parser.add_argument("archive", help="archive file to import")
    parser.add_argument("media", nargs="*", default=[], help="existing media folders, one per folder of the archive, in order")
    parser.add_argument("--name", help="project name to use instead of the archive's")
    parser.add_argument("--extract-to", metavar="FOLDER", help="extract the archive's photos into new folders here")


# Files of an archive's folder looked for on disk, at most, before a given
# folder is taken to be the right one: enough to find one of them in the right
# folder, few enough to stay quick on a slow share.
_FOLDER_PROBES = 1000


def _holds_any(folder: str, relatives: list[str]) -> bool:
    """Whether `folder` holds one of the files listed for it; true where
    unsure, so a folder holding even a few of them is never warned about.

    One listing of the folder first: a file can be there only below a top
    entry of its own name (compared folded, for file systems that ignore
    case). That settles an empty folder or one of other pictures at once."""
    with os.scandir(folder) as entries:
        present = {entry.name.casefold() for entry in entries}
    probes = 0
    for relative in relatives:
        parts = relative.replace("\\", "/").split("/")
        if parts[0].casefold() not in present or any(part in ("", ".", "..") for part in parts):
            continue
        if os.path.lexists(os.path.join(folder, *parts)):
            return True
        probes += 1
        if probes >= _FOLDER_PROBES:
            return True
    return False


def _folders_without_their_files(project) -> list:
    """The given media folders of an imported project that hold none of the
    files its database lists for them."""
    import sqlite3

    from . import bounded_io
    from .db import LEGACY_ROOT_ID

    listed: dict[int, list[str]] = {}
    try:
        connection = sqlite3.connect(f"{project.db_path.as_uri()}?mode=ro", uri=True)
        try:
            columns = {row[1] for row in connection.execute("PRAGMA table_info(files)")}
            rooted = "root_id" in columns
            for root_id, relative in connection.execute(
                    "SELECT root_id, relative_path FROM files" if rooted else "SELECT NULL, relative_path FROM files"):
                if isinstance(relative, str) and relative:
                    listed.setdefault(LEGACY_ROOT_ID if root_id is None else root_id, []).append(relative)
        finally:
            connection.close()
    except sqlite3.Error:
        return []  # cannot tell: no warning
    empty = []
    for root in project.media_roots:
        relatives = listed.get(root.id)
        if root.is_photos or not relatives:
            continue
        try:
            if not bounded_io.call(_holds_any, root.path, relatives, path=root.path):
                empty.append(root)
        except (OSError, bounded_io.MediaStalledError):
            continue  # cannot tell: no warning
    return empty


@command("import", "import a project archive as a new project", _import_arguments)
def _import(args: argparse.Namespace) -> int:
    from . import portability

    bar = ProgressBar("photos")
    try:
        if not args.media and args.extract_to is None:
            # Whether the file is an archive at all comes before how to use it.
            portability.peek_manifest(args.archive)
        project = portability.import_project(args.archive, args.media or None, name=args.name,
                                             extract_media_to=args.extract_to, progress=bar.update)
    except _archive_errors() as error:
        return _archive_failure(error)
    print(f"imported project '{_printable(project.name)}' into {_printable(project.project_dir)}")
    for root in project.media_roots:
        print(f"  folder {root.id}: {_printable(root.path)}")
    if args.media:
        for root in _folders_without_their_files(project):
            print(f"vantor: warning: {_printable(root.path)} holds none of the files the archive lists for its "
                  f"folder {root.id}; a scan would mark them all missing", file=sys.stderr)
    return 0


# --- Offline geocoding -------------------------------------------------------


def _degrees(limit: float) -> Callable[[str], float]:
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if not math.isfinite(value) or not -limit <= value <= limit:
            raise argparse.ArgumentTypeError(f"must lie between -{limit:g} and {limit:g}: {text}")
        return value

    return parse


def _at_least_one(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def _add_where_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("lat", type=_degrees(90), help="latitude in decimal degrees (south is negative)")
    parser.add_argument("lon", type=_degrees(180), help="longitude in decimal degrees (west is negative)")


def _place_tables_failure() -> int | None:
    """Exit status 1 with one line when the GeoNames tables cannot answer:
    a table that cannot be read or holds nothing, or none installed."""
    from .places import PlacesUnavailable, place_tables_ready

    try:
        if place_tables_ready():
            return None
        text = "No GeoNames table is available."
    except PlacesUnavailable as error:
        text = str(error)
    print(f"vantor: {_printable(text)}", file=sys.stderr)
    return 1


@command("where", "name the known place nearest to a GPS position (offline)", _add_where_arguments)
def _where(args: argparse.Namespace) -> int:
    from vantor import geocode

    failure = _place_tables_failure()
    if failure is not None:
        return failure
    text = geocode.resolve(args.lat, args.lon)
    if not text:
        print(f"vantor: No known place within {geocode.MAX_MATCH_KM:g} km of {args.lat}, {args.lon}.",
              file=sys.stderr)
        return 1
    print(_printable(text))
    return 0


def _add_places_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("query", help="a place name or part of one; case and accents do not matter")
    parser.add_argument("--limit", type=_at_least_one, default=None, help="most places to list (default 25)")


@command("places", "search known places by name (offline)", _add_places_arguments)
def _places(args: argparse.Namespace) -> int:
    from vantor import geocode

    failure = _place_tables_failure()
    if failure is not None:
        return failure
    limit = geocode.SEARCH_LIMIT if args.limit is None else args.limit
    places = geocode.search(args.query, limit=limit)
    if not places:
        print(f"vantor: No place matches '{_printable(args.query)}'.", file=sys.stderr)
        return 1
    for place in places:
        print(f"{_printable(place.display())}\t{_printable(place.country_code)}\t{place.latitude:.5f}"
              f"\t{place.longitude:.5f}\tpopulation {place.population}")
    return 0


def _error_text(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror and error.filename is not None:
        return f"{error.strerror}: {os.fsdecode(error.filename)}"
    return str(error) or type(error).__name__


def main(argv: list[str] | None = None) -> int:
    """Runs one command. An expected failure (a refused project operation, a
    file-system error, a stalled media volume, or `fail`) ends it with one
    `vantor: ...` line on stderr and status 1; Ctrl-C with one line and 130;
    usage errors with argparse's message and status 2."""
    from .bounded_io import MediaStalledError
    from .projects import ProjectError

    parser = argparse.ArgumentParser(prog="vantor", description="vantor photo organiser core")
    sub = parser.add_subparsers(dest="command", required=True)
    for name, (help_text, add_arguments, _run) in COMMANDS.items():
        add_arguments(sub.add_parser(name, help=help_text))
    args = parser.parse_args(argv)
    try:
        status = COMMANDS[args.command][2](args) or 0
        # Output still buffered can meet a closed pipe too.
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # The reader has gone (`vantor scan X | head -1`): nothing more to say
        # to it, and nothing left for the interpreter to flush at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 1
    except KeyboardInterrupt:
        # One is enough: more Ctrl-Cs while the command winds up must not
        # kill it by the signal, so that it still ends with its own line and 130.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        print("vantor: interrupted", file=sys.stderr)
        return 130
    except (ProjectError, MediaStalledError, OSError) as error:
        print(f"vantor: {_printable(_error_text(error))}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
