"""Bridge to the system Photos library.

Photos-library items live in a library the host reaches through the
platform's photo service; on this platform there is none, so every root is
an ordinary folder and every file is local.
"""
from __future__ import annotations

from pathlib import Path

# `MediaRoot.kind` of a root that is a Photos library.
ROOT_KIND = "photos_library"


class PhotosItemUnavailable(Exception):
    """A Photos-library item is not on local disk (yet)."""


def cache_dir(project_dir) -> Path:
    """Folder of a project's local copies of Photos-library items."""
    return Path(project_dir) / "photos_cache"
