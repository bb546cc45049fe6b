"""The duplicate run on a real project database and vector store."""
import numpy as np
import pytest
from sqlalchemy import event

import vantor.duplicates as dup
from vantor import config, db as host_db
from vantor.db import Cluster, Face, File, FileStatus, LocationInheritance
from vantor.ml_engine.faiss_store import FaissStore
from vantor.projects import new_project

DIM = 4
A, B, OPEN = 1, 2, 3
H = 0x0F0F_3C3C_A5A5_0FF0
K = 0x7777_0000_FFFF_1234
FAR = 0x1248_8421_0F0F_F0F0


def hx(value):
    return format(value, "016x")


@pytest.fixture
def project(tmp_path):
    return new_project("trip", tmp_path)


@pytest.fixture
def store():
    return FaissStore(dim=DIM)


def add_file(session, file_id, phash, status=FileStatus.PROCESSED, group=None, **fields):
    session.add(File(id=file_id, phash=phash, status=status, dup_group_id=group, width=1000, height=1000,
                     quality_metrics=1, **fields))


def add_face(session, store, face_id, file_id, cluster=None, confirmed=False, vector=None, box="100,100,200,200"):
    face = Face(id=face_id, file_id=file_id, cluster_id=cluster, confirmed=confirmed, bounding_box=box,
                sharpness=1.0)
    if vector is not None:
        face.vector_index_id = 100 + face_id
        v = np.zeros((1, DIM), dtype=np.float32)
        v[0, : len(vector)] = vector
        store.add([face.vector_index_id], v)
    session.add(face)


@pytest.fixture
def library(session, store):
    """Files 1-3 and 4-5 are near-duplicates; 6 is missing, 7 unhashable, 8 unhashed, 9 alone."""
    session.add_all([Cluster(id=A, person_name="Ann"), Cluster(id=B, person_name="Bob"), Cluster(id=OPEN)])
    add_file(session, 1, hx(H), gps_lat=48.0, gps_lon=2.0, place_name="Paris")
    add_file(session, 2, hx(H ^ 0b1))
    add_file(session, 3, hx(H ^ 0b11))
    add_file(session, 4, hx(K))
    add_file(session, 5, hx(K).upper())
    add_file(session, 6, hx(H), status=FileStatus.MISSING, group=99)
    add_file(session, 7, dup.UNHASHABLE, group=99)
    add_file(session, 8, None, status=FileStatus.PENDING, group=99)
    add_file(session, 9, hx(FAR), group=99)
    add_face(session, store, 1, 1, A, True, vector=[1.0])
    add_face(session, store, 2, 2, None, False, vector=[0.9, 0.1], box="500,500,100,100")  # by embedding
    add_face(session, store, 3, 3, None, False)                                         # by position
    add_face(session, store, 4, 4, B, True, box="0,0,800,800")
    add_face(session, store, 5, 4, None, False, box="10,10,100,100")                    # nested
    add_face(session, store, 6, 5, None, False, vector=[0.0, 1.0], box="900,900,50,50")
    session.commit()
    return session


@pytest.fixture
def policies(monkeypatch):
    """The host's four policy answers, each call recorded in `asked`."""
    answers = {"inherit_duplicate_location": True, "duplicate_location_conflict": config.LOCATION_CONFLICT_KEEP,
               "match_duplicate_faces_by_position": True, "assign_nested_faces": True}
    asked = []
    for name in answers:
        monkeypatch.setattr(config, name, lambda _n=name: asked.append(_n) or answers[_n])
    return answers, asked


@pytest.fixture
def timeline(session, monkeypatch, policies, pruning):
    """Commits, backfills, the nested step and pruning, in the order they happen."""
    import vantor.ml_engine.clustering as clustering

    events = []
    event.listen(session, "after_commit", lambda s: events.append("commit"))
    for name in ("backfill_phashes", "backfill_group_stats", "propagate_nested_faces"):
        real = getattr(dup, name)
        monkeypatch.setattr(dup, name, lambda *a, _r=real, _n=name, **k: events.append(_n) or _r(*a, **k))
    fake = clustering.prune_empty_clusters

    def prune(s):
        # Flushed right before: the face assignments are in the database, nothing is pending.
        events.append("prune" if not (s.dirty or s.new or s.deleted) else "prune before a flush")
        return fake(s)

    monkeypatch.setattr(clustering, "prune_empty_clusters", prune)
    return events, policies[1]


def committed(tmp_path, query):
    """What another connection sees in the project database."""
    other = host_db.open_session(tmp_path / "project.db", create=False)
    try:
        return query(other)
    finally:
        other.close()
        other.get_bind().dispose()


def test_full_run(library, store, project, tmp_path, policies, pruning):
    result = dup.find_duplicates(library, project, store)
    assert result == dup.DuplicateResult(
        groups=2, members=5, faces_assigned=1, faces_positioned=1, faces_corrected=0, faces_confirmed=0,
        faces_nested=1, clusters_emptied=7, hashed=0, measured=0, sized=0, locations_filled=2)
    assert pruning == [library]

    def read(s):
        groups = {f.id: f.dup_group_id for f in s.query(File)}
        faces = {f.id: (f.cluster_id, f.confirmed) for f in s.query(Face)}
        places = {f.id: (f.gps_lat, f.place_name, f.location_inherited) for f in s.query(File) if f.id <= 3}
        return groups, faces, places

    groups, faces, places = committed(tmp_path, read)
    # The primary of 1-3 is 2: it lies one bit from each of the others.
    assert groups == {1: 2, 2: 2, 3: 2, 4: 4, 5: 4, 6: None, 7: None, 8: None, 9: None}
    assert faces == {1: (A, True), 2: (A, True), 3: (A, False), 4: (B, True), 5: (B, False), 6: (None, False)}
    assert places == {1: (48.0, "Paris", None), 2: (48.0, "Paris", LocationInheritance.FILLED),
                      3: (48.0, "Paris", LocationInheritance.FILLED)}


def test_commit_and_flush_points_of_a_full_run(library, store, project, timeline):
    events, asked = timeline
    dup.find_duplicates(library, project, store)
    assert events == ["backfill_phashes", "commit", "backfill_group_stats", "commit", "commit",
                      "propagate_nested_faces", "prune", "commit"]
    assert asked == ["inherit_duplicate_location", "duplicate_location_conflict",
                     "match_duplicate_faces_by_position", "assign_nested_faces"]


def test_early_return_leaves_the_nested_step_pending(library, project, tmp_path, timeline, pruning):
    events, asked = timeline
    result = dup.find_duplicates(library, project, FaissStore(dim=DIM), match_faces_by_position=False,
                                 inherit_location=False)
    assert events == ["backfill_phashes", "commit", "backfill_group_stats", "commit", "propagate_nested_faces"]
    assert asked == ["assign_nested_faces"] and pruning == []
    assert (result.groups, result.faces_nested, result.faces_assigned, result.clusters_emptied) == (2, 1, 0, 0)
    assert library.get(Face, 5).cluster_id == B
    assert committed(tmp_path, lambda s: s.get(Face, 5).cluster_id) is None


def test_no_groups(session, project, store, timeline, pruning):
    events, asked = timeline
    session.add(Cluster(id=A, person_name="Ann"))
    add_file(session, 1, hx(H), group=1)
    add_file(session, 2, hx(FAR), group=1)
    add_face(session, store, 1, 1, A, True, box="0,0,500,500")
    add_face(session, store, 2, 1, box="10,10,20,20")
    session.commit()
    events.clear()
    result = dup.find_duplicates(session, project, store)
    assert (result.groups, result.members, result.faces_nested) == (0, 0, 1)
    assert asked == ["inherit_duplicate_location", "match_duplicate_faces_by_position", "assign_nested_faces"]
    assert events.count("commit") == 2 and pruning == []
    assert [f.dup_group_id for f in session.query(File)] == [None, None]


def test_only_embedding_labels_commit_without_pruning(library, store, project, timeline, pruning):
    events, _ = timeline
    result = dup.find_duplicates(library, project, store, match_faces_by_position=False, assign_nested=False)
    assert (result.faces_assigned, result.faces_positioned, result.faces_nested) == (1, 0, 0)
    assert pruning == [] and events[-2:] == ["commit", "commit"]


def test_nested_labels_lead_to_pruning(library, project, pruning):
    result = dup.find_duplicates(library, project, None, face_threshold=2.0)
    assert (result.faces_positioned, result.faces_nested, result.clusters_emptied) == (1, 1, 7)
    result = dup.find_duplicates(library, project, None)
    assert (result.faces_positioned, result.faces_nested, result.clusters_emptied) == (0, 0, 0)


def test_an_empty_store_counts_as_none(library, project, monkeypatch, policies, pruning):
    seen = []
    for name in ("_propagation_context", "_prefetch_vectors", "_propagate_faces_by_position"):
        real = getattr(dup, name)
        monkeypatch.setattr(dup, name, lambda *a, _r=real, **k: seen.append((a, k)) or _r(*a, **k))
    monkeypatch.setattr(dup, "_propagate_faces", lambda *a, **k: pytest.fail("embedding pass ran"))
    result = dup.find_duplicates(library, project, FaissStore(dim=DIM))
    assert result.faces_assigned == 0 and result.faces_positioned == 1
    _nested, context, prefetch, *passes = seen
    assert context[0][1] is None and prefetch[0][0] is None and prefetch[0][2] == set()
    assert all(k["faiss_store"] is None and k["vectors"] == {} for _, k in passes)


MATCH, NESTED = "match_duplicate_faces_by_position", "assign_nested_faces"


@pytest.mark.parametrize("given,expected", [
    ({}, ["inherit_duplicate_location", "duplicate_location_conflict", MATCH, NESTED]),
    (dict(inherit_location=False), [MATCH, NESTED]),
    (dict(inherit_location=1, location_conflict=""), ["duplicate_location_conflict", MATCH, NESTED]),
    (dict(inherit_location=True, location_conflict=config.LOCATION_CONFLICT_OVERWRITE), [MATCH, NESTED]),
    (dict(match_faces_by_position=0, assign_nested=1), ["inherit_duplicate_location", "duplicate_location_conflict"]),
])
def test_configuration_is_asked_only_for_unset_options(library, store, project, policies, pruning, given, expected):
    dup.find_duplicates(library, project, store, **given)
    assert policies[1] == expected


@pytest.mark.parametrize("given,counts,state", [
    (None, (1, 0, 1), None),  # the configuration's policy: keep
    (config.LOCATION_CONFLICT_OVERWRITE, (1, 1, 0), LocationInheritance.OVERWRITTEN),
])
def test_location_conflict_policy(library, store, project, policies, pruning, given, counts, state):
    library.get(File, 3).gps_lat, library.get(File, 3).gps_lon = 10.0, 10.0
    library.commit()
    result = dup.find_duplicates(library, project, store, location_conflict=given)
    assert (result.locations_filled, result.locations_overwritten, result.locations_conflicted) == counts
    assert library.get(File, 3).location_inherited is state


def test_groups_are_passed_group_by_group(library, store, project, monkeypatch, policies, pruning):
    calls = []
    for name in ("_propagate_faces", "_propagate_faces_by_position"):
        real = getattr(dup, name)
        monkeypatch.setattr(dup, name, lambda s, *a, _r=real, _n=name, **k: calls.append(
            (_n, a[-1], [f.id for f in k["faces"]])) or _r(s, *a, **k))
    dup.find_duplicates(library, project, store)
    assert calls == [("_propagate_faces", [1, 2, 3], [1, 2, 3]), ("_propagate_faces_by_position", [1, 2, 3], [1, 2, 3]),
                     ("_propagate_faces", [4, 5], [4, 5, 6]), ("_propagate_faces_by_position", [4, 5], [4, 5, 6])]


def test_progress_and_hashing(library, store, project, tmp_path, pruning):
    from PIL import Image

    picture = tmp_path / "new.png"
    Image.fromarray((np.arange(64 * 64 * 3) % 251).astype(np.uint8).reshape(64, 64, 3)).save(picture)
    add_file(library, 10, None, absolute_path=str(picture))
    library.commit()
    seen = []
    result = dup.find_duplicates(library, project, store, progress=seen.append)
    # The hash backfill's pair, then grouping's over the seven usable hashes; nothing to measure.
    assert seen == [(1, 1), (7, 7)] and result.hashed == 1
    assert dup.is_hashed(library.get(File, 10).phash)


def test_hamming_threshold_zero_groups_identical_hashes_only(library, project, pruning):
    result = dup.find_duplicates(library, project, None, hamming_threshold=0)
    assert (result.groups, result.members) == (1, 2)
    assert [f.id for f in library.query(File).filter(File.dup_group_id.is_not(None))] == [4, 5]


def test_long_groups_are_written_in_chunks(library, store, project, monkeypatch, statements, pruning):
    monkeypatch.setattr(dup, "_PREFETCH_CHUNK", 2)
    result = dup.find_duplicates(library, project, store)
    assert (result.groups, result.faces_assigned, result.faces_positioned) == (2, 1, 1)
    updates = [s for s in statements if s.startswith("UPDATE files SET dup_group_id") and "IN" in s]
    assert len(updates) == 3 and all(s.count("?") <= 3 for s in updates)
    assert [f.dup_group_id for f in library.query(File).order_by(File.id)][:5] == [2, 2, 2, 4, 4]


def test_argument_errors_come_before_any_work(library, project, store, monkeypatch):
    monkeypatch.setattr(dup, "backfill_phashes", lambda *a, **k: pytest.fail("ran"))
    with pytest.raises(TypeError):
        dup.find_duplicates(library, project, store, 8)
    with pytest.raises(TypeError):
        dup.find_duplicates(library)


def test_a_failing_pruning_import_ends_the_run_before_the_flush(library, store, project, tmp_path, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "vantor.ml_engine.clustering", None)
    with pytest.raises(ImportError):
        dup.find_duplicates(library, project, store)
    assert library.dirty and library.get(Face, 5).cluster_id == B
    assert committed(tmp_path, lambda s: (s.get(Face, 5).cluster_id, s.get(File, 1).dup_group_id)) == (None, 2)


def test_a_clustering_module_without_pruning_fails_the_run_like_a_from_import(library, store, project, monkeypatch):
    import vantor.ml_engine.clustering as clustering

    monkeypatch.delattr(clustering, "prune_empty_clusters")
    with pytest.raises(ImportError) as caught:
        dup.find_duplicates(library, project, store)
    assert str(caught.value) == (f"cannot import name 'prune_empty_clusters' from 'vantor.ml_engine.clustering' "
                                 f"({clustering.__file__})")
    assert (caught.value.name, caught.value.path) == ("vantor.ml_engine.clustering", clustering.__file__)


def test_the_clusters_a_run_empties_are_pruned(library, store, project, tmp_path, policies):
    library.get(Face, 3).cluster_id = OPEN  # an open cluster's only face, matched by position
    library.commit()
    result = dup.find_duplicates(library, project, store)
    assert (result.faces_positioned, result.clusters_emptied) == (1, 1)
    assert committed(tmp_path, lambda s: sorted(c.id for c in s.query(Cluster))) == [A, B]
    assert committed(tmp_path, lambda s: s.get(Face, 3).cluster_id) == A
