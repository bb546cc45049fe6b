"""Thumbnails: one JPEG per media file in the project's thumbnail folder."""
from __future__ import annotations

from pathlib import Path

# Name of the thumbnail folder inside a project folder.
THUMB_DIR_NAME = "thumbs"


def thumb_dir(project) -> Path:
    return Path(project.project_dir) / THUMB_DIR_NAME
