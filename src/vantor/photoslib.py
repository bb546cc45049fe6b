"""Bridge to the system Photos library.

Photos-library items live in a library package (a "*.photoslibrary"
folder). The library keeps an entry for every item, but an item whose
original is kept in the cloud only has no file on local disk until the
platform's photo service downloads it; every other file is local.
"""
from __future__ import annotations

import os
from pathlib import Path, PurePath

from . import bounded_io

# `MediaRoot.kind` of a root that is a Photos library.
ROOT_KIND = "photos_library"


class PhotosItemUnavailable(Exception):
    """A Photos-library item is not on local disk (yet)."""


# Folder suffix of a Photos library package.
_LIBRARY_SUFFIX = ".photoslibrary"


def require_local(path) -> None:
    """Raises `PhotosItemUnavailable` when `path` is a Photos-library item
    whose original is not on local disk."""
    # Most paths hold no such folder at all, which the text alone tells.
    if path is None or _LIBRARY_SUFFIX not in os.fspath(path) or not any(
            part.endswith(_LIBRARY_SUFFIX) for part in PurePath(path).parts[:-1]):
        return
    if not bounded_io.call(os.path.exists, path, path=path):
        raise PhotosItemUnavailable(f"Photos item is not on local disk: {path}")


def cache_dir(project_dir) -> Path:
    """Folder of a project's local copies of Photos-library items."""
    return Path(project_dir) / "photos_cache"
