"""Project archives: export of a project into one archive, inspection, and import as a new project."""
import io as io
import json as json
import os as os
import shutil as shutil
import sqlite3 as sqlite3
import stat as stat
import tarfile as tarfile
import tempfile as tempfile
from contextlib import closing as closing
from dataclasses import dataclass as dataclass, field as field
from pathlib import Path as Path
from _typeshed import StrPath
from typing import Any, Callable as Callable, Mapping as Mapping, Sequence as Sequence

from . import bounded_io as bounded_io, config as config, photoslib as photoslib, projects as projects, thumbs as thumbs
from .db import LEGACY_ROOT_ID as LEGACY_ROOT_ID
from .projects import MediaRoot as MediaRoot, Project as Project, ProjectError as ProjectError

MANIFEST_NAME: str
ARCHIVE_FORMAT: str
ARCHIVE_VERSION: int
_DB_NAME: str
_BUNDLED: tuple[str, str]
_THUMBS_PREFIX: str
_MEDIA_PREFIX: str
ProgressFn = Callable[[int, int], None]
_MAX_MEMBERS: int


@dataclass(frozen=True)
class ExportResult:
    path: Path
    thumbnails: int = 0
    images: int = 0
    images_skipped: int = 0
    stalled_folders: list[str] = field(default_factory=list)
    skipped_photos: list[tuple[str, str]] = field(default_factory=list)


def _manifest_roots(manifest: Mapping[str, Any]) -> list[dict[str, Any]]: ...
def _manifest_photos_roots(manifest: Mapping[str, Any]) -> list[int]: ...
def _manifest_contents(manifest: Mapping[str, Any]) -> dict[str, Any]: ...
def peek_manifest(archive_path: StrPath) -> dict[str, Any]: ...
def _exportable_media(db_copy: StrPath, stalled: set[int], *,
                      skip_roots: frozenset[int] | set[int] = ...,
                      skipped_photos: list[tuple[str, str]] | None = None,
                      ) -> tuple[list[tuple[int, str, Path]], int]: ...
def _is_file(source: Path, root_id: int, stalled: set[int]) -> bool: ...
def _blank_absolute_paths(db_path: StrPath) -> None: ...
def export_project(name: str, output_path: StrPath, *, include_thumbnails: bool = False,
                   include_images: bool = False, progress: ProgressFn | None = None) -> ExportResult: ...
def _add_photo(tar: tarfile.TarFile, source: Path, arcname: str) -> None: ...
def _is_wanted_member(name: str) -> bool: ...
def _safe_extract(archive_path: StrPath, dest: StrPath) -> None: ...
def _read_manifest(staging: StrPath) -> dict[str, Any]: ...
def peek_relative_paths(archive_path: StrPath) -> dict[int, list[str | None]]: ...
def _media_folder_names(roots: Sequence[Mapping[str, Any]]) -> dict[int, str]: ...
def _extract_media(archive_path: Path, destination: StrPath, roots: Sequence[Mapping[str, Any]], *,
                   progress: ProgressFn | None = None, total: int = 0) -> tuple[list[MediaRoot], list[Path]]: ...
def _archive_photo_paths(archive_path: StrPath, listed: Mapping[int, set[str]]) -> dict[int, set[str]]: ...
def _resolve_root_paths(
    roots: Sequence[Mapping[str, Any]],
    new_media_root: StrPath
    | Sequence[StrPath]
    | Mapping[int | str, StrPath | None],
) -> list[MediaRoot]: ...
def import_project(
    archive_path: StrPath,
    new_media_root: StrPath
    | Sequence[StrPath]
    | Mapping[int | str, StrPath | None]
    | None = None,
    *,
    name: str | None = None,
    extract_media_to: StrPath | None = None,
    progress: ProgressFn | None = None,
) -> Project: ...
def _remap_absolute_paths(db_path: StrPath, roots: Sequence[MediaRoot]) -> None: ...
def _join_media(root_path: StrPath, rel: str) -> str: ...
