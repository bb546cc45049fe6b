"""Thumbnails of a project: one JPEG per content hash in the project folder."""
from __future__ import annotations

from pathlib import Path

# Name of the thumbnail folder inside a project folder.
THUMB_DIR_NAME = "thumbs"


def thumb_dir(project) -> Path:
    return Path(project.project_dir) / THUMB_DIR_NAME


def thumb_path(project, file_hash: str) -> Path:
    """Where the thumbnail of the file with content hash `file_hash` is kept."""
    # The key becomes a file name; a separator in it would lead outside the
    # thumbnail folder.
    if not isinstance(file_hash, str) or not file_hash or any(c in file_hash for c in "/\\\0"):
        raise ValueError(f"Not a thumbnail key: {file_hash!r}")
    return thumb_dir(project) / f"{file_hash}.jpg"
