"""Projects: a named project folder with its database and media roots."""
from __future__ import annotations

import base64
import contextlib
import os
import re
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from . import bounded_io, config, photoslib


class ProjectError(Exception):
    """A project operation was refused; the message says why."""


@dataclass
class MediaRoot:
    id: int
    path: str
    kind: str = "folder"
    bookmark: bytes | None = None
    display_name: str | None = None

    @property
    def is_photos(self) -> bool:
        """Whether this root is a Photos library."""
        return self.kind == photoslib.ROOT_KIND


@dataclass
class Project:
    name: str
    created_at: str
    db_path: Path
    project_dir: Path
    media_roots: list[MediaRoot] = field(default_factory=list)

    def root_by_id(self, root_id: int) -> MediaRoot | None:
        return next((root for root in self.media_roots if root.id == root_id), None)


def new_project(name: str, project_dir: str | Path, media_folders: list[str | Path] = ()) -> Project:
    """A project in `project_dir` (created when absent) over the given media folders."""
    from datetime import datetime, timezone

    project_dir = Path(project_dir)
    project_dir.mkdir(parents=True, exist_ok=True)
    roots = [MediaRoot(id=i + 1, path=str(Path(p).resolve())) for i, p in enumerate(media_folders)]
    for root in roots:
        bounded_io.note_media_folder(root.path)
    return Project(
        name=name,
        created_at=datetime.now(timezone.utc).isoformat(timespec="seconds"),
        db_path=project_dir / "project.db",
        project_dir=project_dir,
        media_roots=roots,
    )


# --- Registry records ------------------------------------------------------
#
# A registered project is one entry of `config.load_registry()["projects"]`:
# {"project_dir": text, "created_at": text, "roots": [root...], "next_root_id": int},
# a root being {"id", "path", "kind", "bookmark" (base64 or null), "display_name"}.

_DRIVE = re.compile(r"^[A-Za-z]:")


def get_project(name: str) -> Project:
    record = config.load_registry()["projects"].get(name)
    if record is None:
        raise ProjectError(f"Project '{name}' not found.")
    return _from_record(name, record)


def _validate_name(name: Any) -> str:
    """The project name, stripped; it becomes a folder name, so it must be one plain name."""
    if not isinstance(name, str) or not name.strip():
        raise ProjectError("A project needs a name.")
    name = name.strip()
    if (name in (".", "..") or "/" in name or "\\" in name or "\0" in name
            or os.path.isabs(name) or _DRIVE.match(name)):
        raise ProjectError(f"Invalid project name: {name!r}")
    return name


def _inside(path: Path, folder: Path) -> bool:
    return path == folder or folder in path.parents


def check_outside_app_home(path: str | os.PathLike[str]) -> None:
    """Refuses a media folder inside the application folder, whose project
    folders are created and deleted by the application."""
    resolved = Path(path).expanduser().resolve()
    if _inside(resolved, config.app_home().expanduser().resolve()):
        raise ProjectError(f"Media folders cannot lie inside the application folder: {resolved}")


def is_reachable_dir(path: str | os.PathLike[str]) -> bool:
    try:
        return bounded_io.call(os.path.isdir, path, path=path)
    except (OSError, bounded_io.MediaStalledError):
        return False


def _check_no_overlap(path: str | os.PathLike[str], others: Iterable[str | os.PathLike[str]]) -> None:
    path = Path(path)
    for other in others:
        other = Path(other)
        if _inside(path, other) or _inside(other, path):
            raise ProjectError(f"Media folders overlap: {path} and {other}")


def bookmark_for(path: str | os.PathLike[str]) -> bytes | None:
    """A folder's bookmark. This platform has no security-scoped bookmarks:
    a folder is found again by its path alone."""
    return None


def _write_roots(record: dict[str, Any], roots: Iterable[MediaRoot], *, next_id: int) -> None:
    record["roots"] = [
        {
            "id": root.id,
            "path": str(root.path),
            "kind": root.kind,
            "bookmark": None if root.bookmark is None else base64.b64encode(root.bookmark).decode("ascii"),
            "display_name": root.display_name or Path(root.path).name or str(root.path),
        }
        for root in roots
    ]
    record["next_root_id"] = next_id


def _from_record(name: str, record: dict[str, Any]) -> Project:
    project_dir = Path(record["project_dir"])
    roots = [
        MediaRoot(
            id=int(root["id"]),
            path=root["path"],
            kind=root.get("kind") or "folder",
            bookmark=None if root.get("bookmark") is None else base64.b64decode(root["bookmark"]),
            display_name=root.get("display_name"),
        )
        for root in record.get("roots", ())
    ]
    for root in roots:
        bounded_io.note_media_folder(root.path)
    return Project(
        name=name,
        created_at=record.get("created_at"),
        db_path=project_dir / "project.db",
        project_dir=project_dir,
        media_roots=roots,
    )


def create_project(name: str, media_folders: Iterable[str | os.PathLike[str]]) -> Project:
    """Registers a new project over the given media folders, with its own
    folder in the projects folder."""
    name = _validate_name(name)
    folders = [Path(p).expanduser().resolve() for p in media_folders]
    roots: list[MediaRoot] = []
    for root_id, folder in enumerate(folders, 1):
        check_outside_app_home(folder)
        _check_no_overlap(folder, (root.path for root in roots))
        roots.append(MediaRoot(id=root_id, path=str(folder), bookmark=bookmark_for(folder)))
    with config.registry_lock():
        registry = config.load_registry()
        if name in registry["projects"]:
            raise ProjectError(f"Project '{name}' already exists.")
        project_dir = config.get_projects_dir() / name
        project_dir.mkdir(parents=True, exist_ok=True)
        record: dict[str, Any] = {"project_dir": str(project_dir), "created_at": config.utc_now_iso()}
        _write_roots(record, roots, next_id=len(roots) + 1)
        registry["projects"][name] = record
        config.save_registry(registry)
    return _from_record(name, record)


@contextlib.contextmanager
def scan_lock(project: Project) -> Iterator[None]:
    """Held while a scan writes the project's database: a second scan of the
    same project is refused while one runs, rather than indexing every file
    a second time beside it."""
    try:
        import fcntl
    except ImportError:  # no advisory locks: the database's unique rows still hold
        yield
        return
    with open(project.project_dir / "scan.lock", "a+b") as lock_file:
        try:
            fcntl.flock(lock_file.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise ProjectError(f"A scan of project '{project.name}' is already running.") from None
        try:
            yield
        finally:
            fcntl.flock(lock_file.fileno(), fcntl.LOCK_UN)
