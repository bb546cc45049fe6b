from dataclasses import dataclass as dataclass
from pathlib import Path as Path
from typing import Callable as Callable, Final, Iterable as Iterable, Sequence as Sequence

import numpy
from PIL import Image
from sqlalchemy import or_ as or_, select as select, update as update

from vantor import config as config, photoslib as photoslib
from vantor.db import (
    Cluster as Cluster,
    Face as Face,
    File as File,
    FileStatus as FileStatus,
    LocationInheritance as LocationInheritance,
)
from vantor.projects import Project as Project

# Bound at load under this name and looked up on every call, like the constants.
np = numpy

# The functions look most constants up in the module when called, so a caller
# may rebind those. The ones marked final are read only once, as parameter
# defaults while the module loads: rebinding them would change nothing.
PHASH_INPUT_SIZE: int
PHASH_GRID: int
DUP_HAMMING_THRESHOLD: Final = 8
DUP_EXACT_HAMMING: int
DUP_FACE_SIMILARITY: float
DUP_FACE_IOU: Final = 0.5
DUP_FACE_SIZE_RATIO: Final = 2.0
NESTED_FACE_CONTAINMENT: Final = 0.8
DUP_FACE_VETO_SIMILARITY: Final = 0.45
DUP_FACE_CONFIRM_SIMILARITY: Final = 0.7
DUP_LOCATION_MATCH_KM: Final = 0.1
UNHASHABLE: str
_HAMMING_BLOCK: int
_PHASH_HEX_LEN: int
_DCT: numpy.ndarray
SIMILARITY_DUPLICATE: str
SIMILARITY_SIMILAR: str
_POPCOUNT: numpy.ndarray
_PREFETCH_CHUNK: int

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

def _dct_matrix(size: int) -> numpy.ndarray: ...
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
    threshold: int = 8,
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
    hamming_threshold: int = 8,
    face_threshold: float = 0.8,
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
    boxes: Sequence[tuple[float, float, float, float] | None], *, containment: float = 0.8
) -> list[tuple[float, int, int]]: ...
def propagate_nested_faces(
    session, file_ids: Iterable[int] | None = None, *, containment: float = 0.8
) -> NestedResult: ...
def _propagate_faces_by_position(
    session,
    member_ids: Iterable[int],
    *,
    named_clusters: set[int],
    open_clusters: set[int],
    dimensions: dict[int, tuple[int | None, int | None]],
    faiss_store=None,
    stored: set[int] | frozenset[int] = ...,
    iou_threshold: float = 0.5,
    size_ratio: float = 2.0,
    veto: float = 0.45,
    confirm: float = 0.7,
    faces: list | None = None,
    vectors: dict[int, numpy.ndarray] | None = None,
) -> tuple[int, int]: ...
def _haversine_km(a: tuple[float, float], b: tuple[float, float]) -> float: ...
def _propagate_location(
    session, member_ids: Sequence[int], *, conflict: str, match_km: float = 0.1
) -> tuple[int, int, int]: ...
def _same_position(file: File, position: tuple[float, float], match_km: float) -> bool: ...
def _correctable(face: Face, named_clusters: set[int]) -> bool: ...
def _confirms_twin(target: Face, source: Face, named_clusters: set[int]) -> bool: ...
def _may_claim(target: Face, source: Face, named_clusters: set[int]) -> bool: ...
def _propagation_context(session, faiss_store) -> tuple[set[int], set[int]]: ...
def _active_faces_by_file(session, file_ids: Iterable[int]) -> dict[int, list]: ...
def _prefetch_vectors(faiss_store, faces: Iterable[Face], stored: set[int]) -> dict[int, numpy.ndarray]: ...
def propagate_within_duplicate_groups(
    session, faiss_store, file_ids: Iterable[int], *, match_by_position: bool | None = None
) -> GroupPropagation: ...
def propagate_faces_in_group(session, faiss_store, member_ids: Iterable[int], *, threshold: float = 0.8) -> int: ...
def _propagate_faces(
    session,
    faiss_store,
    member_ids: Iterable[int],
    *,
    stored: set[int],
    named_clusters: set[int],
    threshold: float,
    faces: list | None = None,
    vectors: dict[int, numpy.ndarray] | None = None,
) -> tuple[int, int, int]: ...
