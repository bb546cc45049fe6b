from dataclasses import dataclass as dataclass

from sqlalchemy import case as case, func as func, select as select
from sqlalchemy.orm import Session as Session

from ..db import Cluster as Cluster, Face as Face
from .faiss_store import FaissStore as FaissStore

@dataclass
class ClusterResult:
    clusters_created: int = 0
    faces_clustered: int = 0
    noise: int = 0

@dataclass
class ClusterInfo:
    cluster_id: int
    person_name: str | None
    face_count: int
    confirmed_count: int = 0
    restricted: bool = False
    @property
    def all_confirmed(self) -> bool: ...

def cluster_unassigned(
    session: Session,
    faiss_store: FaissStore,
    *,
    min_cluster_size: int | None = None,
    min_samples: int | None = None,
    cluster_selection_method: str | None = None,
    cluster_selection_epsilon: float | None = None,
    max_cluster_size: int | None = None,
    min_det_score: float | None = None,
) -> ClusterResult: ...

@dataclass
class ReleaseResult:
    faces_released: int = 0
    clusters_removed: int = 0
    from_named: int = 0

def release_for_regrouping(session: Session, *, include_named_guesses: bool = False) -> ReleaseResult: ...
def order_indices_by_similarity(vectors) -> list[int]: ...
def list_clusters(session: Session, *, unnamed_only: bool = False) -> list[ClusterInfo]: ...
def prune_empty_clusters(session: Session) -> int: ...
def find_cluster_by_name(session: Session, person_name: str, *, exclude_id: int | None = None) -> Cluster | None: ...
def name_cluster(session: Session, cluster_id: int, person_name: str, *, confirm_unchanged: bool = False) -> None: ...
