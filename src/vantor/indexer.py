"""Indexing of a media folder into a project database."""
from __future__ import annotations

import errno
import hashlib
import math
import os
import stat
import time
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass, field
from pathlib import Path

from sqlalchemy import insert, select
from sqlalchemy.orm import Session, lazyload

from .db import File, FileStatus

PICTURE_SUFFIXES = frozenset({".jpg", ".jpeg", ".png", ".webp", ".tif", ".tiff", ".bmp", ".gif"})

# Files indexed between two commits: a failure late in a large folder keeps
# the work before it.
COMMIT_EVERY = 200

# A file modified this close to the moment its stat was taken may have been
# changed again within the same time stamp (coarse file systems count in
# seconds, FAT in two), so its stat proves nothing and it is read again.
RACY_WINDOW_NS = 2_000_000_000


@dataclass
class IndexReport:
    added: int = 0
    changed: int = 0
    missing: int = 0
    unchanged: int = 0
    # Symbolic links met and not followed: a link to a picture is not a
    # second picture of it.
    links: int = 0
    # Why the pictures of this scan got no place names (a GeoNames table that
    # cannot be read or holds nothing), or none; once set, no place is asked for.
    places_unavailable: str | None = None
    # (relative path, reason) of every picture file that could not be indexed.
    skipped: list[tuple[str, str]] = field(default_factory=list)


@dataclass
class _Candidate:
    path: Path
    relative: str
    stat: os.stat_result


def display_path(relative: str) -> str:
    """A stored or listed name as printable text: bytes that are not UTF-8
    and control characters show as escapes."""
    from .display import printable

    return printable(relative)


def _reason(error: OSError) -> str:
    return error.strerror or type(error).__name__


def _is_utf8(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _walk(folder: Path, report: IndexReport) -> Iterator[_Candidate]:
    """The regular picture files below `folder`, in name order, without
    following links or descending into hidden folders."""
    pending = [(folder, "")]  # a folder and its path below `folder`, "/"-ended
    while pending:
        directory, prefix = pending.pop()
        try:
            with os.scandir(directory) as listing:
                entries = sorted(listing, key=lambda entry: entry.name)
        except OSError as error:
            if not prefix:
                raise
            report.skipped.append((prefix, _reason(error)))
            continue
        subfolders = []
        for entry in entries:
            if entry.name.startswith("."):
                continue
            relative = prefix + entry.name
            picture = os.path.splitext(entry.name)[1].lower() in PICTURE_SUFFIXES
            try:
                if entry.is_symlink():
                    if picture:
                        report.links += 1
                    continue
                if entry.is_dir(follow_symlinks=False):
                    subfolders.append((directory / entry.name, relative + "/"))
                    continue
                if not picture:
                    continue
                info = entry.stat(follow_symlinks=False)
            except FileNotFoundError:
                continue  # gone since the listing: simply not there
            except OSError as error:
                report.skipped.append((relative, _reason(error)))
                continue
            if not stat.S_ISREG(info.st_mode):
                report.skipped.append((relative, "not a regular file"))
            elif not _is_utf8(relative):
                report.skipped.append((relative, "name is not valid UTF-8"))
            else:
                yield _Candidate(directory / entry.name, relative, info)
        # Depth first, in name order.
        pending.extend(reversed(subfolders))


def gps_position(path: Path) -> tuple[float, float] | None:
    """The EXIF GPS position of a picture in degrees, or none; read from the
    file's header, without decoding the picture.

    A fix the receiver marked void gives none, and so does a part out of its
    range (minutes or seconds of 60 or more, a latitude past 90 degrees, a
    reference that names no hemisphere). The hemisphere comes from the
    reference letter (either case) and the magnitude from the value, which
    some writers store signed as well."""
    from ._imgio import gps_tags

    try:
        gps = gps_tags(path)
    except Exception:  # not a picture that can be opened: simply no position
        return None
    return _position_from_gps(gps)


# GPS tags of EXIF: the status of the fix, and (reference, value) of each coordinate.
_GPS_STATUS = 9
_GPS_LATITUDE = (1, 2)
_GPS_LONGITUDE = (3, 4)


def _position_from_gps(gps: Mapping[int, object]) -> tuple[float, float] | None:
    if _gps_letter(gps.get(_GPS_STATUS)) == "V":  # "measurement void": no fix behind the numbers
        return None
    latitude = _coordinate(gps, _GPS_LATITUDE, "N", "S", 90)
    longitude = _coordinate(gps, _GPS_LONGITUDE, "E", "W", 180)
    if latitude is None or longitude is None:
        return None
    return latitude, longitude


def _gps_letter(value: object) -> str | None:
    """A one-letter GPS text in upper case, "" when absent, none when it is no text."""
    if value is None:
        return ""
    if isinstance(value, bytes):
        value = value.decode("latin-1")
    if not isinstance(value, str):
        return None
    return value.strip(" \0").upper()


def _coordinate(gps: Mapping[int, object], tags: tuple[int, int], positive: str, negative: str,
                limit: float) -> float | None:
    """Degrees from (degrees[, minutes[, seconds]]) and the hemisphere letter;
    without a letter the value's own sign stands."""
    reference, value = (gps.get(tag) for tag in tags)
    parts = value if isinstance(value, tuple) else (value,)
    if value is None or not 1 <= len(parts) <= 3:
        return None
    try:
        numbers = [float(part) for part in parts]
    except (TypeError, ValueError, ZeroDivisionError, OverflowError):
        return None
    if not all(math.isfinite(number) for number in numbers) or not all(0 <= n < 60 for n in numbers[1:]):
        return None
    magnitude = abs(numbers[0])
    for place, number in enumerate(numbers[1:], 1):  # summed in this order, as positions always were
        magnitude += number / 60**place
    if magnitude > limit:
        return None
    letter = _gps_letter(reference)
    if letter == positive:
        return magnitude
    if letter == negative:
        return -magnitude
    if letter == "":
        return -magnitude if numbers[0] < 0 else magnitude
    return None


def _position_columns(path: Path, report: IndexReport) -> dict[str, object]:
    """The picture's own GPS position and the name of the nearest known place,
    as `File` columns. When the GeoNames tables cannot name places, the
    report says why once and the rest of the scan keeps positions without names."""
    from . import geocode
    from .places import PlacesUnavailable, place_tables_ready

    latitude, longitude = gps_position(path) or (None, None)
    columns: dict[str, object] = {"gps_lat": latitude, "gps_lon": longitude, "place_name": None,
                                  "location_inherited": None}
    if latitude is None or longitude is None or report.places_unavailable is not None:
        return columns
    if not geocode.is_loaded():
        # A failed load is tried again at every lookup: asked once here, so
        # that a broken table is neither read again for each picture nor
        # the end of the scan.
        try:
            place_tables_ready()
        except PlacesUnavailable as error:
            report.places_unavailable = str(error)
            return columns
    columns["place_name"] = geocode.resolve(latitude, longitude)
    return columns


def content_hash(path: Path) -> tuple[str, os.stat_result]:
    """The SHA-256 of a regular file and the stat of what was read. Opened
    without blocking and without following a link, so that a FIFO or a link
    put in the file's place since it was listed cannot hang the scan."""
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)
    descriptor = os.open(path, flags)
    with open(descriptor, "rb", closefd=True) as fh:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode):
            raise OSError(errno.EINVAL, "not a regular file")
        digest = hashlib.sha256()
        for chunk in iter(lambda: fh.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest(), info


def _same_stat(record: File, info: os.stat_result) -> bool:
    """Whether the stored stat still describes the file, so that its content
    need not be read again. The change time counts too: a tool can set the
    modification time back (`touch -r`, `cp -p`, a file re-made on a reused
    inode), but any write or such setting moves the change time on."""
    return (record.stat_taken_ns is not None and record.ctime_ns is not None
            and (record.size, record.mtime_ns, record.ctime_ns, record.inode, record.device)
            == (info.st_size, info.st_mtime_ns, info.st_ctime_ns, info.st_ino, info.st_dev)
            and info.st_mtime_ns + RACY_WINDOW_NS <= record.stat_taken_ns)


def _stat_columns(info: os.stat_result, taken_ns: int) -> dict[str, object]:
    return {"size": info.st_size, "mtime_ns": info.st_mtime_ns, "ctime_ns": info.st_ctime_ns,
            "inode": info.st_ino, "device": info.st_dev, "stat_taken_ns": taken_ns}


def _set_columns(record: File, columns: dict[str, object]) -> None:
    for column, value in columns.items():
        setattr(record, column, value)


def _clear_quality(record: File) -> None:
    """Drops the quality measures of a file's old content, so that they are taken anew."""
    from . import quality  # here: the commands that only list names need no numpy

    _set_columns(record, quality.report_columns(None))


def index_folder(session: Session, folder: str | Path, root_id: int,
                 progress: Callable[[int, int], None] | None = None) -> IndexReport:
    """Brings the `files` rows of one media root in line with the folder on disk.

    New pictures get a row; a picture whose content changed loses its derived
    values (hashes, size, group, quality) so that they are computed again;
    rows whose file is gone are marked missing. Only files whose stat differs
    from the stored one are read. A file that cannot be read is skipped and
    named in the report; rows are committed every `COMMIT_EVERY` files.
    """
    folder = Path(folder).resolve()
    report = IndexReport()
    # Faces are no concern of the index: not loaded with every file of the root.
    known = {f.relative_path: f for f in session.scalars(
        select(File).where(File.root_id == root_id).options(lazyload(File.faces)))}
    candidates = list(_walk(folder, report))
    seen: set[str] = set()
    # The batch commits keep the rows loaded: only this scan writes them (it
    # holds the project's scan lock), and reloading each one after every
    # commit would cost a query per unchanged file.
    expire_on_commit, session.expire_on_commit = session.expire_on_commit, False
    try:
        _index_candidates(session, folder, root_id, candidates, known, seen, report, progress)
    finally:
        session.expire_on_commit = expire_on_commit
    for relative, record in known.items():
        if relative not in seen and record.status is not FileStatus.MISSING:
            record.status = FileStatus.MISSING
            record.dup_group_id = None
            report.missing += 1
    session.commit()
    return report


def _index_candidates(session: Session, folder: Path, root_id: int, candidates: list[_Candidate],
                      known: dict[str | None, File], seen: set[str], report: IndexReport,
                      progress: Callable[[int, int], None] | None) -> None:
    # New files go in as plain rows, a batch at each commit: records made for
    # them would cost the session a statement and bookkeeping per row, and
    # nothing in the scan reads them before they are committed.
    new_rows: list[dict[str, object]] = []

    def commit() -> None:
        if new_rows:
            session.execute(insert(File), new_rows)
            new_rows.clear()
        session.commit()

    if progress is not None:
        progress(0, len(candidates))  # up before the first file, which may take long to read
    for done, candidate in enumerate(candidates, 1):
        relative, path = candidate.relative, candidate.path
        record = known.get(relative)
        if record is not None and record.status is FileStatus.PROCESSED and _same_stat(record, candidate.stat):
            seen.add(relative)
            report.unchanged += 1
        else:
            taken_ns = time.time_ns()
            try:
                digest, info = content_hash(path)
            except FileNotFoundError:
                info = None  # deleted since the listing: a missing file
            except OSError as error:
                report.skipped.append((relative, _reason(error)))
                if record is not None:
                    seen.add(relative)  # still there; its row waits for a scan that can read it
                info = None
            if info is not None:
                seen.add(relative)
                if record is None:
                    new_rows.append({"root_id": root_id, "relative_path": relative, "absolute_path": str(path),
                                     "hash": digest, "status": FileStatus.PROCESSED, **_position_columns(path, report),
                                     **_stat_columns(info, taken_ns)})
                    report.added += 1
                elif record.hash != digest or record.status is not FileStatus.PROCESSED:
                    record.hash = digest
                    record.absolute_path = str(path)
                    record.status = FileStatus.PROCESSED
                    record.phash = record.width = record.height = None
                    _clear_quality(record)
                    if not record.location_manual:
                        _set_columns(record, _position_columns(path, report))
                    report.changed += 1
                else:
                    report.unchanged += 1
                if record is not None:
                    _set_columns(record, _stat_columns(info, taken_ns))
        if done % COMMIT_EVERY == 0:
            commit()
        if progress is not None:
            progress(done, len(candidates))
    if new_rows:  # committed with the rows of missing files
        session.execute(insert(File), new_rows)
