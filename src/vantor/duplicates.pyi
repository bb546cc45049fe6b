from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Final, Iterable, Sequence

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
def find_duplicates(
    session,
    project: Project,
    faiss_store=None,
    *,
    hamming_threshold: int = ...,
    face_threshold: float = ...,
    match_faces_by_position: bool | None = None,
    assign_nested: bool | None = None,
    inherit_location: bool | None = None,
    location_conflict: str | None = None,
    progress: Callable[[tuple[int, int]], None] | None = None,
) -> DuplicateResult: ...
def _parse_box(raw: str | None) -> tuple[int, int, int, int] | None: ...
def _normalized_box(
    raw: str | None, dimensions: tuple[int | None, int | None] | None
) -> tuple[float, float, float, float] | None: ...
def _iou(a: tuple[float, float, float, float], b: tuple[float, float, float, float]) -> float: ...
def _containment(smaller, larger) -> float: ...
def nested_box_pairs(
    boxes: Sequence[tuple[float, float, float, float] | None], *, containment: float = ...
) -> list[tuple[float, int, int]]: ...
def propagate_nested_faces(
    session, file_ids: Iterable[int] | None = None, *, containment: float = ...
) -> NestedResult: ...
def _propagate_faces_by_position(
    session,
    member_ids: Iterable[int],
    *,
    named_clusters: set[int],
    open_clusters: set[int],
    dimensions: dict[int, tuple[int | None, int | None]],
    faiss_store=None,
    stored: set[int] = ...,
    iou_threshold: float = ...,
    size_ratio: float = ...,
    veto: float = ...,
    confirm: float = ...,
    faces: list | None = None,
    vectors: dict[int, np.ndarray] | None = None,
) -> tuple[int, int]: ...
def _haversine_km(a: tuple[float, float], b: tuple[float, float]) -> float: ...
def _propagate_location(
    session, member_ids: Sequence[int], *, conflict: str, match_km: float = ...
) -> tuple[int, int, int]: ...
def _same_position(file: File, position: tuple[float, float], match_km: float) -> bool: ...
def _correctable(face: Face, named_clusters: set[int]) -> bool: ...
def _confirms_twin(target: Face, source: Face, named_clusters: set[int]) -> bool: ...
def _may_claim(target: Face, source: Face, named_clusters: set[int]) -> bool: ...
def _propagation_context(session, faiss_store) -> tuple[set[int], set[int]]: ...
def _active_faces_by_file(session, file_ids: Iterable[int]) -> dict[int, list]: ...
def _prefetch_vectors(faiss_store, faces: Iterable[Face], stored: set[int]) -> dict[int, np.ndarray]: ...
def propagate_within_duplicate_groups(
    session, faiss_store, file_ids: Iterable[int], *, match_by_position: bool | None = None
) -> GroupPropagation: ...
def propagate_faces_in_group(session, faiss_store, member_ids: Iterable[int], *, threshold: float = ...) -> int: ...
def _propagate_faces(
    session,
    faiss_store,
    member_ids: Iterable[int],
    *,
    stored: set[int],
    named_clusters: set[int],
    threshold: float,
    faces: list | None = None,
    vectors: dict[int, np.ndarray] | None = None,
) -> tuple[int, int, int]: ...
