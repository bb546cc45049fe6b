"""The duplicates module as the host sees it after import."""
import math

import numpy as np
import pytest

import vantor.duplicates as dup


CONSTANTS = [
    ("PHASH_INPUT_SIZE", 32, int),
    ("PHASH_GRID", 8, int),
    ("DUP_HAMMING_THRESHOLD", 8, int),
    ("DUP_EXACT_HAMMING", 0, int),
    ("DUP_FACE_SIMILARITY", 0.8, float),
    ("DUP_FACE_IOU", 0.5, float),
    ("DUP_FACE_SIZE_RATIO", 2.0, float),
    ("NESTED_FACE_CONTAINMENT", 0.8, float),
    ("DUP_FACE_VETO_SIMILARITY", 0.45, float),
    ("DUP_FACE_CONFIRM_SIMILARITY", 0.7, float),
    ("DUP_LOCATION_MATCH_KM", 0.1, float),
    ("UNHASHABLE", "", str),
    ("_HAMMING_BLOCK", 128, int),
    ("_PHASH_HEX_LEN", 16, int),
    ("SIMILARITY_DUPLICATE", "duplicate", str),
    ("SIMILARITY_SIMILAR", "similar", str),
    ("_PREFETCH_CHUNK", 500, int),
]


@pytest.mark.parametrize("name,value,kind", CONSTANTS)
def test_constants_have_exact_values_and_types(name, value, kind):
    bound = getattr(dup, name)
    assert type(bound) is kind
    assert bound == value


def test_body_binds_names_in_load_order():
    order = [
        "dataclass", "Path", "Callable", "Iterable", "Sequence", "np", "or_", "select", "update",
        "config", "photoslib", "Cluster", "Face", "File", "FileStatus", "LocationInheritance", "Project",
        "PHASH_INPUT_SIZE", "_PHASH_HEX_LEN", "_dct_matrix", "_DCT", "phash_hex", "phash_from_path",
        "hamming_distance", "_hash_int", "is_hashed", "SIMILARITY_DUPLICATE", "SIMILARITY_SIMILAR",
        "similarity_label", "_POPCOUNT", "group_files", "representative_scores", "elect_primary",
        "DuplicateResult", "NestedResult", "_PREFETCH_CHUNK", "GroupPropagation",
    ]
    names = list(vars(dup))
    positions = [names.index(name) for name in order]
    assert positions == sorted(positions)
    from vantor import config, db, photoslib

    assert dup.np is np and dup.config is config and dup.photoslib is photoslib and dup.File is db.File


def test_fixed_tables():
    assert dup._DCT.shape == (32, 32) and dup._DCT.dtype == np.float64
    assert np.allclose(dup._DCT[0], math.sqrt(1 / 32), rtol=0, atol=1e-16)
    assert np.allclose(dup._DCT @ dup._DCT.T, np.eye(32), atol=1e-12)
    assert dup._POPCOUNT.dtype == np.uint8 and dup._POPCOUNT.shape == (256,)
    assert [int(dup._POPCOUNT[i]) for i in (0, 255, 128, 170)] == [0, 8, 1, 4]


def test_dct_matrix_matches_the_formula():
    size = 5
    n = np.arange(size)
    k = n.reshape(-1, 1)
    expected = np.cos(np.pi * (2 * n + 1) * k / (2 * size)) * math.sqrt(2.0 / size)
    expected[0] /= math.sqrt(2.0)
    assert np.allclose(dup._dct_matrix(size), expected, rtol=0, atol=1e-15)
    assert np.allclose(dup._dct_matrix(size=32), dup._DCT, rtol=0, atol=1e-15)
    with pytest.raises(ZeroDivisionError):
        dup._dct_matrix(0)


RECORDS = [
    (dup.DuplicateResult, ["groups", "members", "faces_assigned", "faces_positioned", "faces_corrected",
                           "faces_confirmed", "faces_nested", "clusters_emptied", "hashed", "measured",
                           "sized", "locations_filled", "locations_overwritten", "locations_conflicted"]),
    (dup.NestedResult, ["filled", "corrected", "confirmed"]),
    (dup.GroupPropagation, ["labelled", "corrected", "confirmed", "clusters_emptied"]),
]


@pytest.mark.parametrize("record,fields", RECORDS)
def test_records_are_mutable_int_counters(record, fields):
    import dataclasses

    assert [f.name for f in dataclasses.fields(record)] == fields
    fresh = record()
    assert all(getattr(fresh, name) == 0 for name in fields)
    first = record(3)
    assert getattr(first, fields[0]) == 3 and all(getattr(first, n) == 0 for n in fields[1:])
    assert record(**{fields[-1]: 2}) == record(*([0] * (len(fields) - 1) + [2]))
    first.__setattr__(fields[1], 5)
    assert getattr(first, fields[1]) == 5
    with pytest.raises(TypeError):
        hash(fresh)
    with pytest.raises(TypeError):
        fresh < fresh  # noqa: B015 - records define no ordering
    assert record.__module__ == "vantor.duplicates"


def test_record_equality_and_printable_form():
    assert repr(dup.NestedResult()) == "NestedResult(filled=0, corrected=0, confirmed=0)"
    assert dup.NestedResult(1, 2, 3) == dup.NestedResult(filled=1, corrected=2, confirmed=3)
    assert dup.NestedResult(0, 0, 0) != dup.GroupPropagation(0, 0, 0, 0)
    assert dup.NestedResult(0, 0, 0) != dup.GroupPropagation(0, 0, 0)


def test_defaults_are_bound_at_load_but_names_are_read_at_call_time(monkeypatch):
    near = [(1, "0" * 16), (2, "0" * 14 + "ff")]  # 8 bits apart
    monkeypatch.setattr(dup, "DUP_HAMMING_THRESHOLD", 0)
    assert dup.group_files(near) == [[1, 2]]
    monkeypatch.setattr(dup, "is_hashed", lambda value: False)
    assert dup.group_files(near) == []


@pytest.mark.parametrize(
    "call",
    [
        lambda: dup.group_files([], 8),
        lambda: dup.group_files(),
        lambda: dup.phash_from_path("x", None),
        lambda: dup.hamming_distance("0" * 16),
        lambda: dup.elect_primary([1], {}, None),
        lambda: dup.group_files([], thresh=3),
    ],
)
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()
