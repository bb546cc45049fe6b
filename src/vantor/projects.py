"""Projects: a named project folder with its database and media roots."""
from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

from . import photoslib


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
    def is_photos_library(self) -> bool:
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
    return Project(
        name=name,
        created_at=datetime.now(timezone.utc).isoformat(timespec="seconds"),
        db_path=project_dir / "project.db",
        project_dir=project_dir,
        media_roots=roots,
    )
