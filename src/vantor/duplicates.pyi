from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Final, Sequence

import numpy as np
from PIL import Image

from vantor.db import Face, File
from vantor.projects import Project

PHASH_INPUT_SIZE: Final[int]
PHASH_GRID: Final[int]
DUP_HAMMING_THRESHOLD: Final[int]
DUP_EXACT_HAMMING: Final[int]
DUP_FACE_SIMILARITY: Final[float]
DUP_FACE_IOU: Final[float]
DUP_FACE_SIZE_RATIO: Final[float]
NESTED_FACE_CONTAINMENT: Final[float]
DUP_FACE_VETO_SIMILARITY: Final[float]
DUP_FACE_CONFIRM_SIMILARITY: Final[float]
DUP_LOCATION_MATCH_KM: Final[float]
UNHASHABLE: Final[str]
_HAMMING_BLOCK: Final[int]
_PHASH_HEX_LEN: Final[int]
_DCT: np.ndarray
SIMILARITY_DUPLICATE: Final[str]
SIMILARITY_SIMILAR: Final[str]
_POPCOUNT: np.ndarray
_PREFETCH_CHUNK: Final[int]

PairProgressFn = Callable[[tuple[int, int]], None]

@dataclass
class DuplicateResult:
    groups: int = 0
    members: int = 0
    faces_assigned: int = 0
    faces_positioned: int = 0
    faces_corrected: int = 0
    faces_confirmed: int = 0
    faces_nested: int = 0
    clusters_emptied: int = 0
    hashed: int = 0
    measured: int = 0
    sized: int = 0
    locations_filled: int = 0
    locations_overwritten: int = 0
    locations_conflicted: int = 0

@dataclass
class NestedResult:
    filled: int = 0
    corrected: int = 0
    confirmed: int = 0

@dataclass
class GroupPropagation:
    labelled: int = 0
    corrected: int = 0
    confirmed: int = 0
    clusters_emptied: int = 0

def _dct_matrix(size: int) -> np.ndarray: ...
def phash_hex(image) -> str: ...
def phash_from_path(path: str | Path, *, data: bytes | None = None) -> str | None: ...
def hamming_distance(a_hex: str, b_hex: str) -> int: ...
def _hash_int(value: str) -> int: ...
def is_hashed(value: str | None) -> bool: ...
def similarity_label(
    primary_hash: str | None, primary_phash: str | None, member_hash: str | None, member_phash: str | None
) -> str: ...
def group_files(
    entries: Sequence[tuple[int, str]],
    *,
    threshold: int = ...,
    progress: Callable[[tuple[int, int]], None] | None = None,
) -> list[list[int]]: ...
def representative_scores(member_ids: Sequence[int], hashes_by_id: dict[int, str]) -> dict[int, int]: ...
def elect_primary(member_ids: Sequence[int], hashes_by_id: dict[int, str]) -> int: ...
def backfill_phashes(
    session, project: Project, *, batch_size: int = 200, progress: Callable[[tuple[int, int]], None] | None = None
) -> int: ...
def backfill_group_stats(
    session, project: Project, *, batch_size: int = 50, progress: Callable[[tuple[int, int]], None] | None = None
) -> tuple[int, int]: ...
def _unmeasured_faces(file: File) -> list[Face]: ...
def _decode_upright(path: str) -> Image.Image | None: ...
def _analyze_quality(image, quality): ...
def _measure_face_sharpness(faces: list[Face], upright, quality) -> None: ...
