import dataclasses
import os
import subprocess
import sys

import numpy as np
import pytest
from sklearn.cluster import HDBSCAN

from vantor import config, db
from vantor.db import Cluster, Face, File
from vantor.ml_engine import cluster_tuning, clustering
from vantor.ml_engine.faiss_store import FaissStore

from conftest import child_setup

DIM = 8


class Recorder:
    """The real session, with the order of the calls the module makes on it."""

    TRACKED = {"scalars", "execute", "scalar", "get", "add", "delete", "flush", "commit"}

    def __init__(self, session):
        self._session = session
        self.calls = []

    def __getattr__(self, name):
        attr = getattr(self._session, name)
        if name not in self.TRACKED:
            return attr

        def call(*args, **kwargs):
            self.calls.append(name)
            return attr(*args, **kwargs)

        return call


class CountingStore(FaissStore):
    def __init__(self):
        super().__init__(DIM)
        self.calls = []

    def present_ids(self, ids):
        self.calls.append("present_ids")
        return super().present_ids(ids)

    def reconstruct(self, ids):
        self.calls.append("reconstruct")
        return super().reconstruct(ids)


@pytest.fixture
def rec(session):
    return Recorder(session)


@pytest.fixture
def store():
    return CountingStore()


@pytest.fixture
def photo(session):
    f = File(relative_path="a.jpg")
    session.add(f)
    session.commit()
    return f


def add_face(session, photo, **fields):
    face = Face(file_id=photo.id, **fields)
    session.add(face)
    session.flush()
    return face


def add_cluster(session, name=None, restricted=None):
    cluster = Cluster(person_name=name, restricted=restricted)
    session.add(cluster)
    session.flush()
    return cluster


def faces_with_vectors(session, photo, store, vectors, **fields):
    faces = []
    for i, vector in enumerate(vectors):
        key = 100 + len(store) + i
        faces.append(add_face(session, photo, vector_index_id=key, **fields))
    store.add([f.vector_index_id for f in faces], np.asarray(vectors, dtype=np.float32))
    session.commit()
    return faces


def blobs(counts, seed=0, spread=0.02):
    """Tight groups around distinct axes, one group per count, in that order."""
    rng = np.random.default_rng(seed)
    rows = []
    for axis, count in enumerate(counts):
        centre = np.zeros(DIM, dtype=np.float32)
        centre[axis] = 1.0
        rows.extend(centre + spread * rng.standard_normal(DIM).astype(np.float32) for _ in range(count))
    return np.asarray(rows, dtype=np.float32)


# --- module frame and records -------------------------------------------------


def test_module_attributes_in_load_order():
    names = [n for n in vars(clustering) if not n.startswith("__")]
    assert names == [
        "dataclass", "case", "func", "select", "Session", "Cluster", "Face", "FaissStore",
        "ClusterResult", "ClusterInfo", "cluster_unassigned", "ReleaseResult", "release_for_regrouping",
        "order_indices_by_similarity", "list_clusters", "prune_empty_clusters", "find_cluster_by_name",
        "name_cluster",
    ]
    assert clustering.Cluster is db.Cluster and clustering.FaissStore is FaissStore


def test_clustering_library_is_imported_only_when_clustering():
    probe = ("import sys, vantor.ml_engine.clustering as c; "
             "print('sklearn' in sys.modules, 'vantor.ml_engine.cluster_tuning' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", probe], preexec_fn=child_setup(), capture_output=True, text=True,
                         check=True).stdout
    assert out.split() == ["False", "False"]


def test_records():
    assert repr(clustering.ClusterResult()) == "ClusterResult(clusters_created=0, faces_clustered=0, noise=0)"
    assert clustering.ReleaseResult() == clustering.ReleaseResult(0, 0, 0)
    fields = [(f.name, f.type) for f in dataclasses.fields(clustering.ClusterInfo)]
    assert fields == [("cluster_id", "int"), ("person_name", "str | None"), ("face_count", "int"),
                      ("confirmed_count", "int"), ("restricted", "bool")]
    with pytest.raises(TypeError):
        clustering.ClusterInfo(1, "Ann")
    info = clustering.ClusterInfo(1, "Ann", 3)
    assert (info.confirmed_count, info.restricted) == (0, False)
    assert repr(info) == "ClusterInfo(cluster_id=1, person_name='Ann', face_count=3, confirmed_count=0, restricted=False)"
    other = clustering.ClusterInfo(1, "Ann", 3)
    assert info == other
    other.confirmed_count = 1
    assert info != other
    with pytest.raises(TypeError):
        hash(info)


@pytest.mark.parametrize(
    "name, faces, confirmed, expected",
    [(None, 3, 3, False), ("Ann", 0, 0, False), ("Ann", 3, 3, True), ("Ann", 3, 4, True),
     ("Ann", 3, 2, False), ("", 1, 1, True)],
)
def test_all_confirmed(name, faces, confirmed, expected):
    info = clustering.ClusterInfo(1, name, faces, confirmed)
    assert info.all_confirmed is expected


def test_all_confirmed_follows_fields():
    info = clustering.ClusterInfo(1, "Ann", 2, 1)
    assert not info.all_confirmed
    info.confirmed_count = 2
    assert info.all_confirmed
    with pytest.raises(AttributeError):
        info.all_confirmed = False


@pytest.mark.parametrize(
    "call",
    [lambda s: clustering.cluster_unassigned(s, None, 3),
     lambda s: clustering.release_for_regrouping(s, True),
     lambda s: clustering.list_clusters(s, True),
     lambda s: clustering.prune_empty_clusters(s, s),
     lambda s: clustering.find_cluster_by_name(s, "Ann", 1),
     lambda s: clustering.name_cluster(s, 1, "Ann", True),
     lambda s: clustering.order_indices_by_similarity([[1.0]], [[1.0]])],
)
def test_extra_positional_arguments_are_refused(rec, call):
    with pytest.raises(TypeError):
        call(rec)
    assert rec.calls == []


# --- clustering of unassigned faces --------------------------------------------


def test_clusters_groups_in_order_of_first_face(session, rec, store, photo):
    vectors = blobs([5, 4, 6])
    order = [0, 5, 1, 9, 6, 2, 10, 3, 7, 4, 8, 11, 12, 13, 14]  # groups interleaved
    far = np.full((1, DIM), 5.0, dtype=np.float32)              # an outlier: noise
    faces = faces_with_vectors(session, photo, store, np.vstack([vectors[order], far]))
    expected = HDBSCAN(min_cluster_size=3, min_samples=2, metric="euclidean", copy=True).fit_predict(
        np.vstack([vectors[order], far]))
    assert expected[-1] == -1 and len(set(expected) - {-1}) == 3

    result = clustering.cluster_unassigned(rec, store, min_cluster_size=3, min_samples=2, min_det_score=0)

    assert result == clustering.ClusterResult(clusters_created=3, faces_clustered=15, noise=1)
    assert rec.calls == ["scalars"] + ["add", "flush"] * 3 + ["commit"]
    assert store.calls == ["present_ids", "reconstruct"]
    session.expire_all()
    ids = [f.cluster_id for f in faces]
    assert ids[-1] is None
    first_seen = list(dict.fromkeys(ids[:-1]))
    assert first_seen == sorted(first_seen)
    by_label = {}
    for label, cid in zip(expected, ids):
        by_label.setdefault(int(label), set()).add(cid)
    assert all(len(v) == 1 for v in by_label.values())
    assert all(c.person_name is None for c in session.query(Cluster))
    assert not any(f.confirmed for f in faces)


@pytest.mark.parametrize("count, clustered", [(4, False), (5, True)])
def test_small_set_becomes_one_cluster(session, rec, store, photo, count, clustered):
    faces = faces_with_vectors(session, photo, store, blobs([count]))
    result = clustering.cluster_unassigned(rec, store, min_cluster_size=5, min_det_score=0)
    assert ("reconstruct" in store.calls) == clustered
    if not clustered:
        assert result == clustering.ClusterResult(1, 4, 0)
        assert rec.calls == ["scalars", "add", "flush", "commit"]
        session.expire_all()
        assert len({f.cluster_id for f in faces}) == 1 and faces[0].cluster_id is not None


def test_single_face_gets_its_own_cluster(session, rec, store, photo):
    (face,) = faces_with_vectors(session, photo, store, blobs([1]))
    assert clustering.cluster_unassigned(rec, store, min_cluster_size=2, min_det_score=0) == \
        clustering.ClusterResult(1, 1, 0)
    assert face.cluster_id == session.query(Cluster).one().id


def test_nothing_selectable_changes_nothing(session, rec, store, photo):
    held = add_cluster(session)
    faces_with_vectors(session, photo, store, blobs([2]), cluster_id=held.id)  # already in a cluster
    faces_with_vectors(session, photo, store, blobs([2]), exclusion="ignored")
    add_face(session, photo, vector_index_id=None)
    add_face(session, photo, vector_index_id=999)                              # not in the store
    session.commit()
    result = clustering.cluster_unassigned(rec, store, min_cluster_size=1, min_det_score=0)
    assert result == clustering.ClusterResult()
    assert rec.calls == ["scalars"]
    assert store.calls == ["present_ids"]
    assert session.query(Cluster).count() == 1


@pytest.mark.parametrize(
    "given, setting, calls, selected",
    [(0, 0.6, 0, 4),          # an explicit 0 means no floor
     (None, 0.6, 1, 3),       # the host's floor: 0.6 passes, 0.59 does not, no score passes
     (None, 0.0, 1, 4),
     (None, None, 1, 4),
     (0.6, 0.9, 0, 3)],
)
def test_detection_floor(session, rec, store, photo, monkeypatch, given, setting, calls, selected):
    asked = []
    monkeypatch.setattr(config, "detection_floor", lambda: asked.append(1) or setting)
    faces = faces_with_vectors(session, photo, store, blobs([4]))
    for face, score in zip(faces, [0.6, 0.59, None, 0.95]):
        face.det_score = score
    session.commit()
    result = clustering.cluster_unassigned(rec, store, min_cluster_size=10, min_det_score=given)
    assert len(asked) == calls
    assert result.faces_clustered == selected


def test_tuning_defaults_are_read_at_call_time(session, rec, store, photo, monkeypatch):
    faces_with_vectors(session, photo, store, blobs([3, 3]))
    monkeypatch.setattr(cluster_tuning, "MIN_SAMPLES", "not a number")
    with pytest.raises(ValueError):
        clustering.cluster_unassigned(rec, store, min_det_score=0)
    assert "commit" not in rec.calls
    session.rollback()
    result = clustering.cluster_unassigned(session, store, min_samples=2, min_det_score=0)
    assert result.clusters_created == 2
    monkeypatch.setattr(cluster_tuning, "MIN_CLUSTER_SIZE", 100)
    assert clustering.cluster_unassigned(session, store, min_det_score=0) == clustering.ClusterResult()


def test_all_noise_still_commits(session, rec, store, photo):
    far_apart = np.eye(DIM, dtype=np.float32)[:4] * 10
    faces_with_vectors(session, photo, store, far_apart)
    result = clustering.cluster_unassigned(rec, store, min_cluster_size=3, min_samples=3, min_det_score=0)
    assert result == clustering.ClusterResult(0, 0, 4)
    assert rec.calls == ["scalars", "commit"]


def test_faces_with_broken_vectors_are_noise_not_a_person(session, rec, store, photo):
    # The density clustering labels rows with missing or infinite values apart
    # from the noise label; such faces must not end up sharing a cluster.
    broken = np.full((4, DIM), np.nan, dtype=np.float32)
    broken[1::2] = np.inf
    rows = np.vstack([blobs([5, 5]), broken])
    faces = faces_with_vectors(session, photo, store, rows)
    result = clustering.cluster_unassigned(rec, store, min_cluster_size=3, min_samples=2, min_det_score=0)
    assert result == clustering.ClusterResult(2, 10, 4)
    assert all(f.cluster_id is None for f in faces[10:])


def test_default_tuning_is_accepted_by_hdbscan(session, store, photo, tmp_path, monkeypatch):
    monkeypatch.setenv("VANTOR_HOME", str(tmp_path / "home"))
    faces_with_vectors(session, photo, store, blobs([6, 6]), det_score=0.99)
    result = clustering.cluster_unassigned(session, store)
    assert result == clustering.ClusterResult(2, 12, 0)


# --- release for regrouping ----------------------------------------------------


@pytest.fixture
def regroup(session, photo):
    """Open, named, restricted and mixed clusters with faces of every kind."""
    c = {
        "open": add_cluster(session),
        "open_keeps_excluded": add_cluster(session, restricted=None),
        "open_restricted": add_cluster(session, restricted=True),
        "ann": add_cluster(session, "Ann"),
        "secret": add_cluster(session, "Zed", restricted=True),
    }
    f = {
        "open_confirmed": add_face(session, photo, cluster_id=c["open"].id, confirmed=True),
        "open_plain": add_face(session, photo, cluster_id=c["open"].id),
        "keeps_active": add_face(session, photo, cluster_id=c["open_keeps_excluded"].id),
        "keeps_excluded": add_face(session, photo, cluster_id=c["open_keeps_excluded"].id, exclusion="ignored"),
        "restricted": add_face(session, photo, cluster_id=c["open_restricted"].id),
        "ann_confirmed": add_face(session, photo, cluster_id=c["ann"].id, confirmed=True),
        "ann_guess": add_face(session, photo, cluster_id=c["ann"].id, confirmed=False),
        "ann_none": add_face(session, photo, cluster_id=c["ann"].id, vector_index_id=7),
        "secret_guess": add_face(session, photo, cluster_id=c["secret"].id),
    }
    session.commit()
    f["ann_none"].confirmed = None
    session.commit()
    return c, f


@pytest.mark.parametrize(
    "named, released, result, selections",
    [(False, {"open_confirmed", "open_plain", "keeps_active"}, (3, 1, 0), 1),
     (True, {"open_confirmed", "open_plain", "keeps_active", "ann_guess", "ann_none"}, (5, 1, 2), 2)],
)
def test_release_for_regrouping(session, rec, regroup, named, released, result, selections):
    clusters, faces = regroup
    out = clustering.release_for_regrouping(rec, include_named_guesses=named)
    assert out == clustering.ReleaseResult(*result)
    # Two open candidates, in either order: the emptied one is deleted, the
    # one still holding an excluded face is kept.
    assert rec.calls[:selections + 1] == ["scalars"] * selections + ["flush"]
    assert sorted(rec.calls[selections + 1:]) == ["delete", "get", "get", "scalar", "scalar"]
    session.commit()
    session.expire_all()
    for name, face in faces.items():
        if name in released:
            assert (face.cluster_id, face.confirmed) == (None, False), name
            assert face.exclusion is None
        else:
            assert face.cluster_id is not None, name
    assert faces["ann_none"].vector_index_id == 7
    remaining = {c.id for c in session.query(Cluster)}
    assert clusters["open"].id not in remaining
    assert {clusters[k].id for k in ("open_keeps_excluded", "open_restricted", "ann", "secret")} <= remaining


def test_release_with_nothing_to_release(session, rec, photo):
    ann = add_cluster(session, "Ann")
    add_face(session, photo, cluster_id=ann.id)
    session.commit()
    assert clustering.release_for_regrouping(rec, include_named_guesses=True) == clustering.ReleaseResult(1, 0, 1)
    assert rec.calls == ["scalars", "scalars", "flush"]
    assert session.get(Cluster, ann.id) is not None  # a named cluster emptied by the release stays


# --- listing and pruning -------------------------------------------------------


@pytest.fixture
def listed(session, photo):
    sizes = {"big": 7, "five_a": 5, "five_b": 5}
    c = {name: add_cluster(session, name) for name in sizes}
    for name, size in sizes.items():
        for _ in range(size):
            add_face(session, photo, cluster_id=c[name].id)
    c["mixed"] = add_cluster(session, "Mixed", restricted=None)
    for confirmed in (True, True, None):
        face = add_face(session, photo, cluster_id=c["mixed"].id)
        face.confirmed = confirmed
    c["excluded_only"] = add_cluster(session)
    add_face(session, photo, cluster_id=c["excluded_only"].id, exclusion="not_a_face")
    c["open_restricted"] = add_cluster(session, restricted=True)
    add_face(session, photo, cluster_id=c["open_restricted"].id)
    c["empty_open"] = add_cluster(session)
    c["empty_named"] = add_cluster(session, "Nobody")
    c["empty_restricted"] = add_cluster(session, "Hidden", restricted=True)
    session.commit()
    return c


def test_list_clusters(rec, listed):
    infos = clustering.list_clusters(rec)
    assert rec.calls == ["execute"]
    assert infos[0] == clustering.ClusterInfo(listed["big"].id, "big", 7, 0, False)
    assert {i.cluster_id for i in infos[1:3]} == {listed["five_a"].id, listed["five_b"].id}
    by_id = {i.cluster_id: i for i in infos}
    assert by_id[listed["mixed"].id] == clustering.ClusterInfo(listed["mixed"].id, "Mixed", 3, 2, False)
    assert by_id[listed["excluded_only"].id].face_count == 1
    assert not {listed[k].id for k in ("empty_open", "empty_named", "empty_restricted")} & set(by_id)
    assert all(type(i.restricted) is bool and type(i.confirmed_count) is int for i in infos)


def test_list_unnamed_only(rec, listed):
    infos = clustering.list_clusters(rec, unnamed_only=True)
    assert [(i.cluster_id, i.restricted) for i in infos] == [
        (listed["excluded_only"].id, False), (listed["open_restricted"].id, True)]


def test_prune_empty_clusters(session, rec, listed):
    assert clustering.prune_empty_clusters(rec) == 3
    assert rec.calls == ["scalars", "get", "delete"] * 1 + ["get", "delete"] * 2
    session.commit()
    gone = {listed[k].id for k in ("empty_open", "empty_named", "empty_restricted")}
    assert {c.id for c in session.query(Cluster)} == {c.id for c in listed.values()} - gone


def test_prune_leaves_deletions_to_the_caller(session, listed):
    clustering.prune_empty_clusters(session)
    session.rollback()
    assert session.query(Cluster).count() == len(listed)


def test_no_clusters(rec):
    assert clustering.list_clusters(rec) == []
    assert clustering.prune_empty_clusters(rec) == 0
    assert rec.calls == ["execute", "scalars"]


# --- lookup and naming ----------------------------------------------------------


@pytest.mark.parametrize("name", [None, "", "   "])
def test_find_without_a_name_does_not_query(rec, name):
    assert clustering.find_cluster_by_name(rec, name) is None
    assert rec.calls == []


def test_find_cluster_by_name(session, rec):
    ann = add_cluster(session, "ann")
    add_cluster(session, " Bob")
    session.commit()
    assert clustering.find_cluster_by_name(rec, "  Ann \t") is ann
    assert clustering.find_cluster_by_name(rec, "Bob") is None
    assert clustering.find_cluster_by_name(rec, "ann", exclude_id=ann.id) is None
    assert rec.calls == ["scalars"] * 3


def test_find_with_exclude_id_zero_still_filters(session):
    zero = Cluster(id=0, person_name="Ann")
    session.add(zero)
    session.commit()
    assert clustering.find_cluster_by_name(session, "ann", exclude_id=0) is None
    assert clustering.find_cluster_by_name(session, "ann") is zero


def members_confirmed(session, cluster_id):
    session.expire_all()
    return sorted(bool(f.confirmed) for f in session.query(Face).filter(Face.cluster_id == cluster_id))


@pytest.fixture
def naming(session, photo):
    c = {"open": add_cluster(session), "ann": add_cluster(session, "Ann"), "bob": add_cluster(session, "Bob")}
    for key, flags in {"open": (False, False), "ann": (True,), "bob": (True, False)}.items():
        for flag in flags:
            add_face(session, photo, cluster_id=c[key].id, confirmed=flag)
    add_face(session, photo, cluster_id=c["bob"].id, exclusion="ignored", confirmed=True)
    session.commit()
    return c


@pytest.mark.parametrize(
    "cluster, name, confirm, survivor, stored, confirmed, calls",
    [
        ("open", "  Cara ", False, "open", "Cara", [True, True], ["get", "scalars", "scalars", "commit"]),
        ("open", "ann", False, "ann", "Ann", [True, True, True], ["get", "scalars", "scalars", "flush", "delete", "commit"]),
        ("bob", "ANN", False, "ann", "Ann", [False, True, True, True], ["get", "scalars", "scalars", "flush", "delete", "commit"]),
        ("bob", " bob ", False, "bob", "bob", [False, True, True], ["get", "scalars", "scalars", "commit"]),
        ("bob", "BOB", True, "bob", "BOB", [True, True, True], ["get", "scalars", "scalars", "commit"]),
        ("bob", "Dan", True, "bob", "Dan", [False, True, True], ["get", "scalars", "scalars", "commit"]),
        ("bob", " \t", False, "bob", None, [False, False, False], ["get", "scalars", "commit"]),
    ],
    ids=["naming", "merge-unnamed", "merge-named", "same-name", "same-name-confirm", "new-name", "un-naming"],
)
def test_name_cluster_paths(session, rec, naming, cluster, name, confirm, survivor, stored, confirmed, calls):
    source_id, survivor_id = naming[cluster].id, naming[survivor].id
    assert clustering.name_cluster(rec, source_id, name, confirm_unchanged=confirm) is None
    assert rec.calls == calls
    session.expire_all()
    assert session.get(Cluster, survivor_id).person_name == stored
    assert (session.get(Cluster, source_id) is None) == (survivor_id != source_id)
    assert members_confirmed(session, survivor_id) == confirmed


@pytest.mark.parametrize(
    "setup, name, message",
    [("missing", "Ann", "No such cluster: 42"),
     ("restricted", "Cara", "'Ann' is restricted \u2014 un-restrict them to rename."),
     ("restricted", "", "'Ann' is restricted \u2014 un-restrict them to rename."),
     ("restricted_open", "Cara", "'None' is restricted \u2014 un-restrict them to rename."),
     ("into_restricted", "ann", "'Ann' is restricted \u2014 no faces may be added to them.")],
)
def test_name_cluster_refusals(session, rec, photo, setup, name, message):
    ann = add_cluster(session, "Ann", restricted=setup in ("restricted", "into_restricted"))
    target = {"missing": 42, "restricted": ann.id}.get(setup)
    if target is None:
        other = add_cluster(session, restricted=setup == "restricted_open")
        target = other.id
    add_face(session, photo, cluster_id=target, confirmed=True)
    session.commit()
    with pytest.raises(ValueError) as raised:
        clustering.name_cluster(rec, target, name)
    assert raised.value.args == (message,)
    assert "commit" not in rec.calls and not session.dirty and not session.deleted
    assert session.get(Cluster, ann.id).person_name == "Ann"


def test_name_cluster_looks_the_name_up_through_the_module(session, naming, monkeypatch):
    seen = []
    monkeypatch.setattr(clustering, "find_cluster_by_name",
                        lambda *args, **kwargs: seen.append((args[1:], kwargs)) or naming["ann"])
    clustering.name_cluster(session, naming["bob"].id, "  Someone ")
    assert seen == [(("Someone",), {"exclude_id": naming["bob"].id})]
    assert session.get(Cluster, naming["bob"].id) is None  # merged into what the lookup gave


def test_name_must_be_text(session, rec, naming):
    with pytest.raises(AttributeError):
        clustering.name_cluster(rec, naming["open"].id, None)
    assert rec.calls == ["get"]


@pytest.mark.parametrize("second", ["Éva", "ÉVA", " éva"])
def test_naming_a_non_ascii_name_twice_merges(session, photo, second):
    first, other = add_cluster(session), add_cluster(session)
    for cluster in (first, other):
        add_face(session, photo, cluster_id=cluster.id)
    session.commit()
    clustering.name_cluster(session, first.id, "Éva")
    clustering.name_cluster(session, other.id, second)
    assert [(c.id, c.person_name) for c in session.query(Cluster)] == [(first.id, "Éva")]
    assert members_confirmed(session, first.id) == [True, True]


# --- similarity ordering --------------------------------------------------------


def chain_by_steps(rows):
    """The greedy chain, one matrix-vector product per step."""
    a = np.asarray(rows, dtype=np.float32)
    order, left = [0], np.ones(len(a), dtype=bool)
    left[0] = False
    while left.any():
        order.append(int(np.argmax(np.where(left, a @ a[order[-1]], -np.inf))))
        left[order[-1]] = False
    return order


@pytest.mark.parametrize(
    "vectors, expected",
    [([], []),
     ([[5.0]], [0]),
     ([[1.0, 0.0], [9.0, 9.0]], [0, 1]),
     ("ab", [0, 1]),                                           # not even numbers: nothing is converted
     ([[1.0, 0.0], [0.0, 1.0], [0.9, 0.1]], [0, 2, 1]),
     ([[1.0, 0.0], [0.5, 0.5], [0.5, 0.5]], [0, 1, 2]),        # a tie goes to the lower position
     ([[1.0, 0.0], [0.6, 0.8], [3.0, 0.0]], [0, 2, 1]),        # rows are not normalised
     (np.zeros((4, 0), dtype=np.float32), [0, 1, 2, 3])],
)
def test_order_small_cases(vectors, expected):
    order = clustering.order_indices_by_similarity(vectors)
    assert order == expected
    assert all(type(i) is int for i in order)


@pytest.mark.parametrize(
    "rows",
    [np.random.default_rng(1).standard_normal((300, 40)),               # float64, converted
     np.random.default_rng(2).integers(-1, 2, (500, 4)).astype(np.float32),  # many exact ties
     np.repeat(np.random.default_rng(3).standard_normal((9, 16)), 25, axis=0).astype(np.float32),  # duplicates
     np.asfortranarray(np.random.default_rng(4).standard_normal((257, 33)).astype(np.float32))],
    ids=["float64", "ties", "duplicates", "fortran"],
)
def test_order_matches_a_step_by_step_chain(rows):
    assert clustering.order_indices_by_similarity(rows) == chain_by_steps(rows)


def test_order_rejects_ragged_rows():
    with pytest.raises(ValueError):
        clustering.order_indices_by_similarity([[1.0, 2.0], [3.0], [4.0, 5.0]])


def scattered_copies(seed, n, distinct, d):
    """`n` rows, each an exact copy of one of `distinct` unit rows, spread at random."""
    rng = np.random.default_rng(seed)
    originals = rng.standard_normal((distinct, d)).astype(np.float32)
    originals /= np.linalg.norm(originals, axis=1, keepdims=True)
    return originals[rng.integers(0, distinct, n)]


def ties_taken_by_a_higher_copy(rows, order):
    """Steps at which a row was placed while an exact copy of it at a lower
    position was still unplaced: copies score alike, so the lower must win."""
    keys = [row.tobytes() for row in rows]
    unplaced = {}
    for position, key in enumerate(keys):
        unplaced.setdefault(key, []).append(position)
    wrong = []
    for step, position in enumerate(order):
        copies = unplaced[keys[position]]
        if copies[0] != position:
            wrong.append(step)
        copies.remove(position)
    return wrong


# Sizes past several panels and blocks, with lists used up so that rows are
# ranked afresh; d = 300 also splits the sums into stretches.
@pytest.mark.parametrize("n, distinct, d", [(200, 25, 16), (203, 3, 16), (515, 40, 300), (1200, 7, 24)])
def test_order_gives_ties_between_exact_copies_to_the_lower_position(n, distinct, d):
    for seed in range(12):
        rows = scattered_copies(seed, n, distinct, d)
        order = clustering.order_indices_by_similarity(rows)
        assert sorted(order) == list(range(n))
        assert ties_taken_by_a_higher_copy(rows, order) == [], f"seed {seed}"


@pytest.mark.skipif(os.environ.get("VANTOR_SIMD") == "off", reason="already on the portable kernels")
def test_order_ties_on_the_portable_kernels():
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         f"{__file__}::test_order_gives_ties_between_exact_copies_to_the_lower_position"],
        env=dict(os.environ, VANTOR_SIMD="off"), preexec_fn=child_setup(), capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def test_order_of_rows_of_width_zero_never_reads_them():
    # A zero-width view at the very end of a buffer: any read of a row is out of bounds.
    rows = np.zeros((7, 0), dtype=np.float32)
    assert clustering.order_indices_by_similarity(rows) == list(range(7))
    assert clustering.order_indices_by_similarity([[]] * 5) == list(range(5))


def test_order_refuses_more_rows_than_its_positions_hold():
    # Positions are 32-bit; one row more is refused before anything is
    # allocated (rows of width 0 take no memory, however many).
    with pytest.raises(ValueError, match="too many rows to order: 4294967296, at most 4294967295"):
        clustering.order_indices_by_similarity(np.zeros((2**32, 0), dtype=np.float32))
