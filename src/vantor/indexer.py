"""Indexing of a media folder into a project database."""
from __future__ import annotations

import hashlib
import os
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from sqlalchemy import select
from sqlalchemy.orm import Session

from .db import File, FileStatus

PICTURE_SUFFIXES = frozenset({".jpg", ".jpeg", ".png", ".webp", ".tif", ".tiff", ".bmp", ".gif"})


@dataclass
class IndexReport:
    added: int = 0
    changed: int = 0
    missing: int = 0
    unchanged: int = 0


def picture_paths(folder: Path) -> list[Path]:
    found = []
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for name in sorted(filenames):
            if not name.startswith(".") and Path(name).suffix.lower() in PICTURE_SUFFIXES:
                found.append(Path(dirpath) / name)
    return found


def gps_position(path: Path) -> tuple[float, float] | None:
    """The EXIF GPS position of a picture in degrees, or none."""
    from PIL import Image

    try:
        with Image.open(path) as image:
            gps = image.getexif().get_ifd(0x8825)
        lat, lon = gps.get(2), gps.get(4)
        if not lat or not lon:
            return None
        value_lat = sum(float(v) / 60**i for i, v in enumerate(lat)) * (-1 if gps.get(1) == "S" else 1)
        value_lon = sum(float(v) / 60**i for i, v in enumerate(lon)) * (-1 if gps.get(3) == "W" else 1)
    except Exception:  # no readable EXIF: simply no position
        return None
    if not (-90 <= value_lat <= 90 and -180 <= value_lon <= 180):
        return None
    return value_lat, value_lon


def _set_position(record: File, path: Path) -> None:
    """The picture's own GPS position and the name of the nearest known place."""
    from . import geocode

    record.gps_lat, record.gps_lon = gps_position(path) or (None, None)
    record.place_name = None if record.gps_lat is None else geocode.resolve(record.gps_lat, record.gps_lon)
    record.location_inherited = None


def content_hash(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as fh:
        for chunk in iter(lambda: fh.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def index_folder(session: Session, folder: str | Path, root_id: int,
                 progress: Callable[[int, int], None] | None = None) -> IndexReport:
    """Brings the `files` rows of one media root in line with the folder on disk.

    New pictures get a row; a picture whose content changed loses its derived
    values (hashes, size, group, quality) so that they are computed again;
    rows whose file is gone are marked missing.
    """
    folder = Path(folder).resolve()
    report = IndexReport()
    known = {f.relative_path: f for f in session.scalars(select(File).where(File.root_id == root_id))}
    paths = picture_paths(folder)
    seen = set()
    for done, path in enumerate(paths, 1):
        relative = path.relative_to(folder).as_posix()
        seen.add(relative)
        digest = content_hash(path)
        record = known.get(relative)
        if record is None:
            record = File(root_id=root_id, relative_path=relative, absolute_path=str(path), hash=digest,
                          status=FileStatus.PROCESSED)
            _set_position(record, path)
            session.add(record)
            report.added += 1
        elif record.hash != digest or record.status is not FileStatus.PROCESSED:
            record.hash = digest
            record.absolute_path = str(path)
            record.status = FileStatus.PROCESSED
            record.phash = record.width = record.height = record.quality_metrics = None
            if not record.location_manual:
                _set_position(record, path)
            report.changed += 1
        else:
            report.unchanged += 1
        if progress is not None:
            progress(done, len(paths))
    for relative, record in known.items():
        if relative not in seen and record.status is not FileStatus.MISSING:
            record.status = FileStatus.MISSING
            record.dup_group_id = None
            report.missing += 1
    session.commit()
    return report
