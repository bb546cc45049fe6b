"""Duplicate-group propagation: geometry, claim rules, nested faces, both passes, locations, group driver."""
import math

import numpy as np
import pytest

import vantor.duplicates as dup
from vantor import config
from vantor.db import Cluster, Face, File, FileStatus, LocationInheritance
from vantor.ml_engine.faiss_store import FaissStore

DIM = 4
A, B, OPEN, LOCKED = 1, 2, 3, 4  # named, named, open, restricted named


# --- fixtures and builders ------------------------------------------------


@pytest.fixture
def db(session):
    session.add_all([
        Cluster(id=A, person_name="Ann"),
        Cluster(id=B, person_name="Bob", restricted=False),
        Cluster(id=OPEN),
        Cluster(id=LOCKED, person_name="Cy", restricted=True),
    ])
    session.commit()
    return session


@pytest.fixture
def store():
    return FaissStore(dim=DIM)


@pytest.fixture(params=["own", "rebound"])
def rules(request, monkeypatch):
    """Runs a test with the module's own claim rules and again with rebound copies."""
    if request.param == "rebound":
        for name in ("_correctable", "_confirms_twin", "_may_claim"):
            original = getattr(dup, name)
            monkeypatch.setattr(dup, name, lambda *args, _f=original: _f(*args))
    return request.param


def unit(*values):
    v = np.zeros(DIM, dtype=np.float32)
    v[: len(values)] = values
    return v


def add_files(session, *ids, group=None, size=(100, 100), **fields):
    for file_id in ids:
        session.add(File(id=file_id, status=FileStatus.PROCESSED, width=size[0], height=size[1],
                         dup_group_id=group, **fields))
    session.flush()


def add_face(session, store, face_id, file_id, cluster=None, confirmed=False, vector=None, box="10,10,20,20",
             exclusion=None):
    face = Face(id=face_id, file_id=file_id, cluster_id=cluster, confirmed=confirmed, bounding_box=box,
                exclusion=exclusion)
    if vector is not None:
        face.vector_index_id = 1000 + face_id
        store.add([face.vector_index_id], np.asarray(vector, dtype=np.float32)[None, :])
    session.add(face)
    session.flush()
    return face


def state(face):
    return (face.cluster_id, bool(face.confirmed))


def test_functions_are_created_in_load_order():
    order = [
        "DuplicateResult", "find_duplicates", "_parse_box", "_normalized_box", "_iou", "_containment",
        "nested_box_pairs", "NestedResult", "propagate_nested_faces", "_propagate_faces_by_position",
        "_haversine_km", "_propagate_location", "_same_position", "_correctable", "_confirms_twin", "_may_claim",
        "_propagation_context", "_PREFETCH_CHUNK", "_active_faces_by_file", "_prefetch_vectors",
        "GroupPropagation", "propagate_within_duplicate_groups", "propagate_faces_in_group", "_propagate_faces",
    ]
    names = [n for n in vars(dup) if not n.startswith("__")]
    assert names[names.index("DuplicateResult"):] == order


# --- geometry -------------------------------------------------------------


@pytest.mark.parametrize("raw,expected", [
    ("10,20,30,40", (10, 20, 30, 40)),
    (" 10 ,20, 30 ,40 ", (10, 20, 30, 40)),
    ("+1,007,3,4", (1, 7, 3, 4)),
    ("-5,-6,3,4", (-5, -6, 3, 4)),
    ("1_0,2,3,4", (10, 2, 3, 4)),
    ("1,2,99999999999999999999,4", (1, 2, 99999999999999999999, 4)),
    ("1,2,3", None), ("1,2,3,4,5", None), ("1.0,2,3,4", None), ("a,2,3,4", None),
    ("1,,3,4", None), ("", None), (None, None), ("1,2,0,4", None), ("1,2,3,-4", None), (1234, None),
])
def test_parse_box(raw, expected):
    assert dup._parse_box(raw) == expected


@pytest.mark.parametrize("raw,dims,expected", [
    ("10,20,30,40", (100, 200), (0.1, 0.1, 0.3, 0.2)),
    ("10,20,30,40", None, None), ("10,20,30,40", (0, 200), None), ("10,20,30,40", (100, None), None),
    ("bad", (100, 200), None),
    ("10,20,30,40", (-100, 200), (-0.1, 0.1, -0.3, 0.2)),
])
def test_normalized_box(raw, dims, expected):
    assert dup._normalized_box(raw, dims) == expected


@pytest.mark.parametrize("fn,a,b,expected", [
    (dup._iou, (0, 0, 2, 2), (1, 1, 2, 2), 1 / 7),
    (dup._iou, (0, 0, 10, 10), (10, 0, 10, 10), 0.0),
    (dup._iou, (0, 0, 10, 10), (10, 10, 10, 10), 0.0),
    (dup._iou, (3, 4, 5, 6), (3, 4, 5, 6), 1.0),
    (dup._iou, (0.25, 0.25, 0.5, 0.5), (0.5, 0.25, 0.5, 0.5), 1 / 3),
    (dup._containment, (1, 1, 2, 2), (0, 0, 4, 4), 1.0),
    (dup._containment, (0, 0, 4, 4), (1, 1, 2, 2), 0.25),
    (dup._containment, (0, 0, 10, 10), (2, 0, 100, 100), 0.8),
    (dup._containment, (0, 0, 0, 10), (0, 0, 10, 10), 0.0),
])
def test_overlap_measures(fn, a, b, expected):
    result = fn(a, b)
    assert type(result) is float and result == expected


def test_measures_refuse_boxes_of_other_lengths():
    with pytest.raises(ValueError):
        dup._iou((0, 0, 1), (0, 0, 1, 1))


@pytest.mark.parametrize("boxes,kwargs,expected", [
    ([(0, 0, 100, 100), (10, 10, 20, 20), None, (200, 200, 10, 10)], {}, [(1.0, 1, 0)]),
    ([(5, 5, 10, 10), (5, 5, 10, 10)], {}, [(1.0, 0, 1)]),
    ([(0, 0, 10, 10), (2, 0, 100, 100)], {}, []),
    ([(0, 0, 10, 10), (2, 0, 100, 100)], {"containment": 0.79}, [(0.8, 0, 1)]),
    ([(0, 0, 50, 50), (0, 0, 10, 10), (100, 100, 50, 50), (100, 100, 10, 10)], {},
     [(1.0, 1, 0), (1.0, 3, 2)]),
    ([(0, 0, 100, 100), (0, 0, 50, 50), (0, 0, 10, 10)], {},
     [(1.0, 1, 0), (1.0, 2, 0), (1.0, 2, 1)]),
    ([], {}, []), ([(0, 0, 5, 5)], {}, []), ([None, (0, 0, 0, 5), (0, 0, 5, 0)], {}, []),
    ([(0.0, 0.0, 1.0, 1.0), (0.25, 0.25, 0.5, 0.5)], {}, [(1.0, 1, 0)]),
])
def test_nested_box_pairs(boxes, kwargs, expected):
    assert dup.nested_box_pairs(boxes, **kwargs) == expected


def test_nested_box_pairs_asks_a_rebound_measure(monkeypatch):
    monkeypatch.setattr(dup, "_containment", lambda smaller, larger: 0.9)
    assert dup.nested_box_pairs([(0, 0, 10, 10), (500, 500, 20, 20)]) == [(0.9, 0, 1)]


# --- claim rules and preparation -----------------------------------------

NAMED = {A, B}


def face(cluster=None, confirmed=False):
    return Face(cluster_id=cluster, confirmed=confirmed)


@pytest.mark.parametrize("target,expected", [
    (face(None), False), (face(A, None), True), (face(A, False), True), (face(A, True), False),
    (face(OPEN), False), (face(LOCKED), False),
])
def test_correctable(target, expected):
    assert dup._correctable(target, NAMED) is expected


@pytest.mark.parametrize("target,source,twin,claim", [
    (face(A), face(A, True), True, False),
    (face(A, True), face(A, True), False, True),
    (face(OPEN), face(OPEN, True), False, True),
    (face(A), face(B, True), False, True),
    (face(A), face(B), False, False),
    (face(A), face(A), False, False),
    (face(None), face(None), False, True),
    (face(None), face(A), False, True),
])
def test_twin_and_claim_rules(target, source, twin, claim):
    assert dup._confirms_twin(target, source, NAMED) is twin
    assert dup._may_claim(target, source, NAMED) is claim


def test_may_claim_asks_the_bound_correctable(monkeypatch):
    monkeypatch.setattr(dup, "_correctable", lambda f, named: True)
    assert dup._may_claim(face(None), face(None), NAMED) is False


def test_propagation_context(db, store):
    store.add([5, 9], np.ones((2, DIM), dtype=np.float32))
    stored, named = dup._propagation_context(db, None)
    assert stored == set() and named == {A, B}
    stored, named = dup._propagation_context(db, store)
    assert stored == {5, 9} and named == {A, B}


def test_active_faces_by_file_reads_in_chunks(db, store, statements):
    add_files(db, 1, 2, 3)
    add_face(db, store, 1, 1)
    add_face(db, store, 2, 1, exclusion="ignored")
    add_face(db, store, 3, 3)
    statements.clear()
    result = dup._active_faces_by_file(db, ["3", 1, 2, 1] + list(range(100, 1296)))
    assert len(statements) == 3
    assert list(result)[:3] == [3, 1, 2] and len(result) == 1199
    assert [f.id for f in result[1]] == [1] and [f.id for f in result[3]] == [3] and result[2] == []
    statements.clear()
    assert dup._active_faces_by_file(db, []) == {} and statements == []


class CountingStore(FaissStore):
    def __init__(self):
        super().__init__(dim=DIM)
        self.calls = []

    def reconstruct(self, ids):
        self.calls.append(list(ids))
        return super().reconstruct(ids)


def test_prefetch_vectors(db):
    store = CountingStore()
    add_files(db, 1)
    faces = [add_face(db, store, i, 1, vector=unit(i)) for i in (1, 2, 3)]
    faces.append(add_face(db, store, 4, 1))
    faces[1].vector_index_id = 777  # not held
    assert dup._prefetch_vectors(None, faces, store.stored_ids()) == {}
    assert dup._prefetch_vectors(store, faces, set()) == {}
    assert dup._prefetch_vectors(store, [faces[1], faces[3]], store.stored_ids()) == {}
    assert store.calls == []
    vectors = dup._prefetch_vectors(store, faces, store.stored_ids())
    assert store.calls == [[1001, 1003]]
    assert sorted(vectors) == [1, 3] and vectors[3][0] == 3.0


# --- nested faces -----------------------------------------------------------

OUTER, INNER = "0,0,100,100", "10,10,20,20"


@pytest.mark.parametrize("outer,inner,outer_after,inner_after,counts", [
    ((A, True), (None, False), (A, True), (A, False), (1, 0, 0)),
    ((None, False), (A, True), (A, False), (A, True), (1, 0, 0)),
    ((A, True), (A, False), (A, True), (A, True), (0, 0, 1)),
    ((A, True), (A, True), (A, True), (A, True), (0, 0, 0)),
    ((A, True), (B, True), (A, True), (B, True), (0, 0, 0)),
    ((A, True), (B, False), (A, True), (A, False), (1, 1, 0)),
    ((A, True), (OPEN, True), (A, True), (A, False), (1, 0, 0)),
    ((A, True), (LOCKED, False), (A, True), (LOCKED, False), (0, 0, 0)),
    ((LOCKED, True), (None, False), (LOCKED, True), (None, False), (0, 0, 0)),
    ((OPEN, True), (None, False), (OPEN, True), (None, False), (0, 0, 0)),
    ((A, False), (None, False), (A, False), (None, False), (0, 0, 0)),
])
def test_nested_pair(db, store, rules, outer, inner, outer_after, inner_after, counts):
    add_files(db, 1)
    o = add_face(db, store, 1, 1, *outer, box=OUTER)
    i = add_face(db, store, 2, 1, *inner, box=INNER)
    result = dup.propagate_nested_faces(db)
    assert (result.filled, result.corrected, result.confirmed) == counts
    assert state(o) == outer_after and state(i) == inner_after


def test_nested_faces_each_give_and_receive_once_per_photo(db, store):
    add_files(db, 1, 2)
    big = add_face(db, store, 1, 1, A, True, box="0,0,100,100")
    mid = add_face(db, store, 2, 1, box="0,0,50,50")
    small = add_face(db, store, 3, 1, box="0,0,10,10")
    add_face(db, store, 4, 1, box="bad")
    lone = add_face(db, store, 5, 2, box="0,0,10,10")
    excluded = add_face(db, store, 6, 1, box="1,1,5,5", exclusion="ignored")
    result = dup.propagate_nested_faces(db)
    # (mid in big) gives big's cluster to mid; big has given, so small only gets it from mid next time.
    assert state(mid) == (A, False) and state(small) == (None, False)
    assert result.filled == 1 and state(lone) == (None, False) and state(excluded) == (None, False)


def test_nested_faces_narrowed_to_files(db, store, statements):
    add_files(db, 1, 2)
    add_face(db, store, 1, 1, A, True, box=OUTER)
    a = add_face(db, store, 2, 1, box=INNER)
    add_face(db, store, 3, 2, A, True, box=OUTER)
    b = add_face(db, store, 4, 2, box=INNER)
    statements.clear()
    assert dup.propagate_nested_faces(db, []) == dup.NestedResult() and statements == []
    result = dup.propagate_nested_faces(db, ["2"] + list(range(10, 1010)))
    assert result.filled == 1 and state(b) == (A, False) and state(a) == (None, False)


def test_nested_faces_read_a_file_given_twice_once(db, store, monkeypatch):
    monkeypatch.setattr(dup, "_PREFETCH_CHUNK", 2)  # the repeat falls into a second chunk
    add_files(db, 1)
    stranger = add_face(db, store, 1, 1, OPEN, True, box="5,5,20,20")
    add_face(db, store, 2, 1, A, True, box="0,0,10,10")
    guess = add_face(db, store, 3, 1, A, False, box="0,0,90,90")
    result = dup.propagate_nested_faces(db, [1, 1, 1])
    # Read twice, the faces would meet again once the guess is confirmed, and the stranger would take A.
    assert (result.filled, result.corrected, result.confirmed) == (0, 0, 1)
    assert state(guess) == (A, True) and state(stranger) == (OPEN, True)


# --- embedding pass ---------------------------------------------------------


def run_embedding(db, store, faces, threshold=0.8, given=True):
    stored, named = dup._propagation_context(db, store)
    if given:
        vectors = dup._prefetch_vectors(store, faces, stored)
        return dup._propagate_faces(db, store, sorted({f.file_id for f in faces}), stored=stored,
                                    named_clusters=named, threshold=threshold, faces=faces, vectors=vectors)
    return dup._propagate_faces(db, store, sorted({f.file_id for f in faces}), stored=stored,
                                named_clusters=named, threshold=threshold)


@pytest.mark.parametrize("given", [True, False])
def test_embedding_labels_the_most_similar_face_once_per_photo(db, store, rules, given):
    add_files(db, 1, 2, 3)
    src = add_face(db, store, 1, 1, A, False, unit(1))
    near = add_face(db, store, 2, 2, None, False, unit(0.9, 0.1))
    far = add_face(db, store, 3, 2, None, False, unit(0.85, 0.2))
    other = add_face(db, store, 4, 3, None, False, unit(0.85))
    result = run_embedding(db, store, [src, near, far, other], given=given)
    assert result == (2, 0, 0)
    assert state(near) == (A, False) and state(other) == (A, False) and state(far) == (None, False)


def test_embedding_threshold_is_inclusive_and_ties_go_in_row_order(db, store, rules):
    add_files(db, 1, 2)
    s1 = add_face(db, store, 1, 1, A, True, unit(0.5, 0.5))
    s2 = add_face(db, store, 2, 1, B, False, unit(0.5, 0.5))
    t = add_face(db, store, 3, 2, None, False, unit(1.5, 0))
    assert run_embedding(db, store, [s1, s2, t], threshold=0.75) == (1, 0, 0)
    assert state(t) == (A, True)


@pytest.mark.parametrize("threshold", [-1.0, -5.0])
@pytest.mark.parametrize("case", ["same_photo", "forbidden_claim"])
def test_embedding_never_pairs_excluded_cells_whatever_the_threshold(db, store, rules, case, threshold):
    add_files(db, 1, 2)
    if case == "same_photo":
        faces = [add_face(db, store, 1, 1, A, True, unit(1)), add_face(db, store, 2, 1, None, False, unit(-1))]
    else:  # two guesses: neither may replace the other
        faces = [add_face(db, store, 1, 1, A, False, unit(1)), add_face(db, store, 2, 2, B, False, unit(-1))]
    before = [state(f) for f in faces]
    assert run_embedding(db, store, faces, threshold=threshold) == (0, 0, 0)
    assert [state(f) for f in faces] == before


def test_embedding_corrects_only_with_a_confirmed_source_of_another_cluster(db, store, rules):
    add_files(db, 1, 2, 3)
    confirmed_b = add_face(db, store, 1, 1, B, True, unit(0.9))
    guess_a = add_face(db, store, 2, 2, A, False, unit(1))
    unconfirmed_b = add_face(db, store, 3, 3, B, False, unit(1))
    guess_a2 = add_face(db, store, 4, 3, A, False, unit(0.95))
    result = run_embedding(db, store, [confirmed_b, guess_a, unconfirmed_b, guess_a2])
    # guess_a: taken by confirmed_b (0.9) -> B confirmed. guess_a2: confirmed_b again (other photo).
    assert state(guess_a) == (B, True) and state(guess_a2) == (B, True)
    assert result[:2] == (2, 2)


def test_twin_confirmation(db, store, rules):
    add_files(db, 1, 2, 3)
    sure = add_face(db, store, 1, 1, A, True, unit(1))
    twin = add_face(db, store, 2, 2, A, False, unit(0.8))
    twin2 = add_face(db, store, 3, 3, A, False, unit(0.9))
    # A second confirmed source of the same cluster changes nothing: each twin counts once.
    also_sure = add_face(db, store, 4, 3, A, True, unit(0.9))
    assert run_embedding(db, store, [sure, twin, twin2, also_sure]) == (0, 0, 2)
    assert state(twin) == (A, True) and state(twin2) == (A, True)


def test_a_face_labelled_in_the_call_is_not_twin_confirmed(db, store, rules):
    add_files(db, 1, 2)
    sure_b = add_face(db, store, 1, 1, B, True, unit(1))
    sure_a = add_face(db, store, 2, 1, A, True, unit(0.9))
    guess = add_face(db, store, 3, 2, A, False, unit(1))
    assert run_embedding(db, store, [sure_b, sure_a, guess]) == (1, 1, 0)
    assert state(guess) == (B, True)


def test_relabelled_source_passes_on_its_new_cluster(db, store, rules):
    add_files(db, 1, 2, 3)
    root = add_face(db, store, 1, 1, A, True, unit(1, 0))
    relay = add_face(db, store, 2, 2, B, False, unit(1, 1))   # corrected first: A, confirmed
    leaf = add_face(db, store, 3, 3, None, False, unit(0, 1))  # like relay only
    assert run_embedding(db, store, [root, relay, leaf], threshold=0.5) == (2, 1, 0)
    assert state(relay) == (A, True) and state(leaf) == (A, True)


@pytest.mark.parametrize("case", ["one_photo", "one_vector", "too_few"])
def test_embedding_without_pairs(db, store, rules, case):
    add_files(db, 1, 2)
    faces = [add_face(db, store, 1, 1, A, True, unit(1))]
    if case == "one_photo":
        faces.append(add_face(db, store, 2, 1, None, False, unit(1)))
    elif case == "one_vector":
        faces.append(add_face(db, store, 2, 2, None, False))
        faces[1].vector_index_id = 4242
    assert run_embedding(db, store, faces) == (0, 0, 0)
    assert all(state(f) == ((A, True) if f.id == 1 else (None, False)) for f in faces)


def test_embedding_calls_rebound_rules(db, store, monkeypatch):
    add_files(db, 1, 2)
    faces = [add_face(db, store, 1, 1, A, True, unit(1)), add_face(db, store, 2, 2, None, False, unit(1))]
    calls = []
    monkeypatch.setattr(dup, "_may_claim", lambda t, s, n: calls.append((t.id, s.id)) or False)
    assert run_embedding(db, store, faces) == (0, 0, 0)
    assert calls == [(2, 1)]


def test_propagate_faces_in_group(db, store):
    add_files(db, 1, 2)
    add_face(db, store, 1, 1, A, True, unit(1))
    t = add_face(db, store, 2, 2, None, False, unit(1))
    assert dup.propagate_faces_in_group(db, None, [1, 2]) == 0
    assert dup.propagate_faces_in_group(db, FaissStore(dim=DIM), [1, 2]) == 0
    assert dup.propagate_faces_in_group(db, store, [1, 2], threshold=1.5) == 0
    assert dup.propagate_faces_in_group(db, store, [1, 2]) == 1 and state(t) == (A, True)


def test_passes_read_a_file_given_twice_once(db, monkeypatch):
    monkeypatch.setattr(dup, "_PREFETCH_CHUNK", 2)  # the repeat falls into a second chunk
    store = CountingStore()
    add_files(db, 1, 2)
    add_face(db, store, 1, 1, A, True, unit(1))
    add_face(db, store, 2, 2, None, False, unit(1))
    stored, named = dup._propagation_context(db, store)
    assert dup._propagate_faces_by_position(db, [1, 2, 2], named_clusters=named, open_clusters=set(),
                                            dimensions={}, faiss_store=store, stored=stored) == (0, 0)
    assert dup._propagate_faces(db, store, [1, 2, 2], stored=stored, named_clusters=named, threshold=0.8) == (1, 0, 0)
    assert store.calls == [[1001, 1002], [1001], [1002]]


# --- position pass ----------------------------------------------------------


def run_position(db, faces, vectors=None, dims=None, **kwargs):
    named = {A, B}
    dims = dims if dims is not None else {f.file_id: (100, 100) for f in faces}
    return dup._propagate_faces_by_position(db, sorted({f.file_id for f in faces}), named_clusters=named,
                                            open_clusters={OPEN}, dimensions=dims, faces=faces,
                                            vectors=vectors if vectors is not None else {}, **kwargs)


@pytest.mark.parametrize("target_box,dims2,expected", [
    ("10,10,20,20", (100, 100), 1),
    ("20,20,40,40", (200, 200), 1),      # same place at another resolution
    ("10,10,20,10", (100, 100), 1),      # IoU exactly 0.5, area ratio exactly 2.0
    ("10,10,20,9", (100, 100), 0),       # IoU below 0.5
    ("10,10,30,30", (100, 100), 0),      # IoU 4/9
    ("bad", (100, 100), 0), ("10,10,20,20", None, 0), ("10,10,20,20", (0, 100), 0),
])
def test_position_geometry(db, store, rules, target_box, dims2, expected):
    add_files(db, 1, 2)
    src = add_face(db, store, 1, 1, A, True, box="10,10,20,20")
    tgt = add_face(db, store, 2, 2, None, False, box=target_box)
    dims = {1: (100, 100)}
    if dims2 is not None:
        dims[2] = dims2
    assert run_position(db, [src, tgt], dims=dims) == (expected, 0)
    assert state(tgt) == ((A, False) if expected else (None, False))


@pytest.mark.parametrize("target,dot,after,counts", [
    ((None, False), 0.99, (A, False), (1, 0)),
    ((OPEN, True), 0.99, (A, False), (1, 0)),
    ((B, False), 0.7, (A, True), (1, 1)),
    ((B, False), 0.69, (A, False), (1, 1)),
    ((B, False), None, (A, False), (1, 1)),
    ((None, False), 0.45, (A, False), (1, 0)),
    ((None, False), 0.44, (None, False), (0, 0)),
    ((B, True), 0.99, (B, True), (0, 0)),
    ((LOCKED, False), 0.99, (LOCKED, False), (0, 0)),
])
def test_position_claims_veto_and_confirmation(db, store, rules, target, dot, after, counts):
    add_files(db, 1, 2)
    src = add_face(db, store, 1, 1, A, True)
    tgt = add_face(db, store, 2, 2, *target)
    vectors = {} if dot is None else {1: np.array([1.0, 0.0]), 2: np.array([dot, 0.0])}
    assert run_position(db, [src, tgt], vectors) == counts
    assert state(tgt) == after


def test_position_pass_claim_keys(db, store, rules):
    add_files(db, 1, 2, 3)
    src = add_face(db, store, 1, 1, A, True, box="10,10,20,20")
    good = add_face(db, store, 2, 2, box="11,11,20,20")
    worse = add_face(db, store, 3, 2, box="13,13,20,20")
    third = add_face(db, store, 4, 3, box="13,13,20,20")
    same_photo = add_face(db, store, 5, 1, box="10,10,20,20")
    assert run_position(db, [src, good, worse, third, same_photo]) == (2, 0)
    assert state(good) == (A, False) and state(third) == (A, False)
    assert state(worse) == (None, False) and state(same_photo) == (None, False)


def test_position_equal_iou_goes_to_the_earlier_source(db, store, rules):
    add_files(db, 1, 2, 3)
    first = add_face(db, store, 1, 1, B, True)
    second = add_face(db, store, 2, 3, A, True)
    tgt = add_face(db, store, 3, 2)
    assert run_position(db, [first, second, tgt]) == (1, 0)
    assert state(tgt) == (B, False)


def test_position_pass_queries_and_prefetches_when_not_given(db, store, rules):
    add_files(db, 1, 2)
    add_face(db, store, 1, 1, B, True, unit(1))
    tgt = add_face(db, store, 2, 2, A, False, unit(0.8))
    add_face(db, store, 3, 2, None, False, unit(1), exclusion="ignored")
    counts = dup._propagate_faces_by_position(db, ["1", 2], named_clusters={A, B}, open_clusters={OPEN},
                                              dimensions={1: (100, 100), 2: (100, 100)}, faiss_store=store,
                                              stored=store.stored_ids())
    assert counts == (1, 1) and state(tgt) == (B, True)


@pytest.mark.parametrize("name,rebound,expected", [
    ("_may_claim", lambda t, s, n: False, (0, 0)),
    ("_iou", lambda a, b: 0.5, (1, 0)),
    ("_normalized_box", lambda raw, size: (0.0, 0.0, 0.5, 0.5), (1, 0)),
])
def test_position_pass_calls_rebound_rules(db, store, monkeypatch, name, rebound, expected):
    add_files(db, 1, 2)
    src = add_face(db, store, 1, 1, A, True, box="0,0,10,10")
    tgt = add_face(db, store, 2, 2, box="50,50,10,10")
    calls = []
    monkeypatch.setattr(dup, name, lambda *a: calls.append(a) or rebound(*a))
    assert run_position(db, [src, tgt]) == expected and calls


def test_position_thresholds_are_taken_at_load(db, store, monkeypatch):
    add_files(db, 1, 2)
    src = add_face(db, store, 1, 1, A, True, box="10,10,20,20")
    tgt = add_face(db, store, 2, 2, box="12,12,20,20")
    monkeypatch.setattr(dup, "DUP_FACE_IOU", 0.99)
    assert run_position(db, [src, tgt]) == (1, 0)


def test_position_pass_rejects_extra_positional_arguments(db):
    with pytest.raises(TypeError):
        dup._propagate_faces_by_position(db, [1], {A}, set(), {})


# --- location inheritance ---------------------------------------------------


@pytest.mark.parametrize("a,b,km", [
    ((0.0, 0.0), (1.0, 0.0), 111.195080), ((0.0, 0.0), (0.0, 1.0), 111.195080),
    ((0.0, 0.0), (0.0, 180.0), 20015.114442), ((10.0, 20.0), (10.0, 20.0), 0.0),
])
def test_haversine(a, b, km):
    assert dup._haversine_km(a, b) == pytest.approx(km, abs=1e-6)


@pytest.mark.parametrize("lon,same", [(0.0008, True), (0.0009, False)])
def test_same_position(lon, same):
    assert dup._same_position(File(gps_lat=0.0, gps_lon=lon), (0.0, 0.0), 0.1) is same
    assert dup._same_position(File(gps_lat=0.0, gps_lon=None), (0.0, 0.0), 0.1) is False


def test_same_position_is_inclusive(monkeypatch):
    monkeypatch.setattr(dup, "_haversine_km", lambda a, b: 0.1)
    assert dup._same_position(File(gps_lat=5.0, gps_lon=5.0), (0.0, 0.0), 0.1) is True


def group_of(session, *members):
    """Files 1.. of one group (primary 1); each member a dict of File fields."""
    for file_id, fields in enumerate(members, start=1):
        session.add(File(id=file_id, status=FileStatus.PROCESSED, dup_group_id=1, **fields))
    session.flush()
    return [session.get(File, i) for i in range(1, len(members) + 1)]


def place(f):
    return (f.gps_lat, f.gps_lon, f.place_name, f.location_inherited)


OVER, KEEP = config.LOCATION_CONFLICT_OVERWRITE, config.LOCATION_CONFLICT_KEEP
HOME = dict(gps_lat=1.0, gps_lon=2.0, place_name="Home")


@pytest.mark.parametrize("members,conflict,counts,expected", [
    # a member without a position, or with half of one, is filled
    ([HOME, {}, dict(gps_lat=7.0)], KEEP, (2, 0, 0),
     [(1.0, 2.0, "Home", None), (1.0, 2.0, "Home", LocationInheritance.FILLED)] * 1
     + [(1.0, 2.0, "Home", LocationInheritance.FILLED)]),
    # an own differing position: conflict or overwrite
    ([HOME, dict(gps_lat=5.0, gps_lon=5.0, place_name="Away")], KEEP, (0, 0, 1),
     [(1.0, 2.0, "Home", None), (5.0, 5.0, "Away", None)]),
    ([HOME, dict(gps_lat=5.0, gps_lon=5.0, place_name="Away")], OVER, (0, 1, 0),
     [(1.0, 2.0, "Home", None), (1.0, 2.0, "Home", LocationInheritance.OVERWRITTEN)]),
    # an inherited position follows the donor whatever the policy, keeping its state
    ([HOME, dict(gps_lat=5.0, gps_lon=5.0, location_inherited=LocationInheritance.OVERWRITTEN)], KEEP,
     (0, 1, 0), [(1.0, 2.0, "Home", None), (1.0, 2.0, "Home", LocationInheritance.OVERWRITTEN)]),
    ([HOME, dict(gps_lat=5.0, gps_lon=5.0, location_inherited=LocationInheritance.FILLED)], KEEP,
     (1, 0, 0), [(1.0, 2.0, "Home", None), (1.0, 2.0, "Home", LocationInheritance.FILLED)]),
    # manual members are never changed, and a manual one is the donor
    ([dict(gps_lat=5.0, gps_lon=5.0), dict(gps_lat=1.0, gps_lon=2.0, location_manual=True), {}], OVER,
     (1, 1, 0), [(1.0, 2.0, None, LocationInheritance.OVERWRITTEN), (1.0, 2.0, None, None),
                 (1.0, 2.0, None, LocationInheritance.FILLED)]),
    ([HOME, dict(gps_lat=9.0, gps_lon=9.0, location_manual=True)], OVER, (0, 1, 0),
     [(9.0, 9.0, None, LocationInheritance.OVERWRITTEN), (9.0, 9.0, None, None)]),
    ([HOME, dict(gps_lat=9.0, gps_lon=9.0, location_manual=True), dict(gps_lat=8.0, gps_lon=8.0,
      location_manual=True)], KEEP, (0, 0, 1),
     [(1.0, 2.0, "Home", None), (9.0, 9.0, None, None), (8.0, 8.0, None, None)]),
    # already at the donor's place: nothing written, nothing counted
    ([HOME, dict(gps_lat=1.0, gps_lon=2.0008, place_name="Near")], OVER, (0, 0, 0),
     [(1.0, 2.0, "Home", None), (1.0, 2.0008, "Near", None)]),
    # only inherited positions: the primary gives
    ([dict(gps_lat=3.0, gps_lon=3.0, location_inherited=LocationInheritance.FILLED),
      dict(gps_lat=4.0, gps_lon=4.0, location_inherited=LocationInheritance.FILLED)], KEEP, (1, 0, 0),
     [(3.0, 3.0, None, LocationInheritance.FILLED), (3.0, 3.0, None, LocationInheritance.FILLED)]),
    # an own position beats an inherited primary
    ([dict(gps_lat=3.0, gps_lon=3.0, location_inherited=LocationInheritance.FILLED), HOME], KEEP, (1, 0, 0),
     [(1.0, 2.0, "Home", LocationInheritance.FILLED), (1.0, 2.0, "Home", None)]),
    ([{}, {}], OVER, (0, 0, 0), [(None, None, None, None)] * 2),
])
def test_propagate_location(db, members, conflict, counts, expected):
    files = group_of(db, *members)
    assert dup._propagate_location(db, [f.id for f in files], conflict=conflict) == counts
    assert [place(f) for f in files] == expected


def test_propagate_location_finds_pending_members(db):
    files = group_of(db, HOME, {})
    db.add(File(id=3, status=FileStatus.PROCESSED, dup_group_id=1))  # not flushed yet
    assert dup._propagate_location(db, [1, 2, 3], conflict=KEEP) == (2, 0, 0)
    assert db.autoflush and place(db.get(File, 3)) == (1.0, 2.0, "Home", LocationInheritance.FILLED)


def test_propagate_location_reads_a_member_given_twice_once(db, monkeypatch):
    monkeypatch.setattr(dup, "_PREFETCH_CHUNK", 2)  # the repeat falls into a second chunk
    group_of(db, HOME, dict(gps_lat=5.0, gps_lon=5.0))
    assert dup._propagate_location(db, [1, 2, 2], conflict=KEEP) == (0, 0, 1)


def test_propagate_location_single_member_runs_no_query(db, statements):
    assert dup._propagate_location(db, [1], conflict=OVER) == (0, 0, 0) and statements == []


def test_location_policy_is_read_at_each_comparison(db, monkeypatch):
    files = group_of(db, HOME, dict(gps_lat=5.0, gps_lon=5.0))
    monkeypatch.setattr(config, "LOCATION_CONFLICT_OVERWRITE", "mine")
    assert dup._propagate_location(db, [1, 2], conflict="mine") == (0, 1, 0)
    assert place(files[1])[:2] == (1.0, 2.0)


# --- group driver -----------------------------------------------------------


@pytest.fixture
def grouped(db, store):
    """Two groups: files 1-2 (primary 1) and 3-4 (primary 3), file 5 alone."""
    add_files(db, 1, 2, group=1)
    add_files(db, 3, 4, group=3)
    add_files(db, 5)
    faces = {
        "src": add_face(db, store, 1, 1, A, True, unit(1)),
        "emb": add_face(db, store, 2, 2, None, False, unit(0.9), box="60,60,20,20"),
        "pos": add_face(db, store, 3, 2, None, False, box="10,10,20,20"),
        "src2": add_face(db, store, 4, 3, B, True, unit(1)),
        "t2": add_face(db, store, 5, 4, None, False, unit(1)),
    }
    db.commit()
    return faces


def test_driver_runs_both_passes_for_the_groups_of_given_files(db, store, grouped, pruning):
    result = dup.propagate_within_duplicate_groups(db, store, ["2", 2, 5], match_by_position=True)
    assert result == dup.GroupPropagation(labelled=2, corrected=0, confirmed=0, clusters_emptied=7)
    assert state(grouped["emb"]) == (A, True) and state(grouped["pos"]) == (A, False)
    assert state(grouped["t2"]) == (None, False) and pruning == [db]
    db.rollback()
    assert state(grouped["emb"]) == (None, False)


@pytest.mark.parametrize("file_ids,queries", [([], 0), ([5], 1), ([5, 77], 1)])
def test_driver_without_groups(db, store, grouped, pruning, statements, monkeypatch, file_ids, queries):
    monkeypatch.setattr(config, "match_duplicate_faces_by_position", lambda: pytest.fail("asked"))
    statements.clear()
    assert dup.propagate_within_duplicate_groups(db, store, file_ids) == dup.GroupPropagation()
    assert len(statements) == queries and pruning == []


def test_driver_drops_groups_left_with_one_member(db, store, grouped, pruning, monkeypatch):
    db.get(File, 4).dup_group_id = None
    monkeypatch.setattr(config, "match_duplicate_faces_by_position", lambda: pytest.fail("asked"))
    assert dup.propagate_within_duplicate_groups(db, store, [3]) == dup.GroupPropagation()


def test_driver_with_neither_pass(db, grouped, pruning, monkeypatch):
    asked = []
    monkeypatch.setattr(config, "match_duplicate_faces_by_position", lambda: asked.append(1) or False)
    assert dup.propagate_within_duplicate_groups(db, FaissStore(dim=DIM), [1, 3]) == dup.GroupPropagation()
    assert asked == [1] and pruning == []


def test_driver_reads_the_similarity_at_call_time(db, store, grouped, pruning, monkeypatch):
    monkeypatch.setattr(dup, "DUP_FACE_SIMILARITY", 0.95)
    result = dup.propagate_within_duplicate_groups(db, store, [1, 3], match_by_position=False)
    assert result.labelled == 1 and state(grouped["emb"]) == (None, False) and state(grouped["t2"]) == (B, True)
    assert pruning == [db]


def test_driver_reads_the_similarity_only_for_the_embedding_pass(db, grouped, pruning, monkeypatch):
    monkeypatch.delattr(dup, "DUP_FACE_SIMILARITY")
    result = dup.propagate_within_duplicate_groups(db, None, [1], match_by_position=True)
    assert result.labelled == 1 and state(grouped["pos"]) == (A, False)


def test_driver_chunks_long_id_lists(db, store, grouped, pruning, statements):
    dup.propagate_within_duplicate_groups(db, None, list(range(1, 1200)), match_by_position=False)
    assert all(s.count("?") <= 500 for s in statements)
