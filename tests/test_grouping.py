"""Near-duplicate grouping and primary election."""
import functools
import json
import os
import pathlib
import random
import subprocess
import sys

import numpy as np
import pytest

import vantor.duplicates as dup

from conftest import child_setup


def h(value: int) -> str:
    return format(value, "016x")


def flip(value: int, bits: int, offset: int = 0) -> int:
    return value ^ (((1 << bits) - 1) << offset)


def components(entries, threshold):
    """Connected components of the within-threshold relation, by brute force."""
    usable = [(int(i), int(v, 16)) for i, v in entries]
    parent = {i: i for i, _ in usable}

    def find(x):
        while parent[x] != x:
            x = parent[x]
        return x

    for a, (ia, va) in enumerate(usable):
        for ib, vb in usable[a + 1:]:
            if bin(va ^ vb).count("1") <= threshold:
                ra, rb = find(ia), find(ib)
                parent[max(ra, rb)] = min(ra, rb)
    groups = {}
    for i, _ in usable:
        groups.setdefault(find(i), []).append(i)
    return sorted(sorted(g) for g in groups.values() if len(g) > 1)


BASE = 0x0F0F_3C3C_A5A5_0FF0


@pytest.mark.parametrize(
    "entries,expected",
    [
        ([], []),
        ([(1, h(BASE))], []),
        ([(1, h(BASE)), (2, None), (3, ""), (4, "abc"), (5, "g" * 16)], []),
        ([(1, h(BASE)), (2, h(BASE))], [[1, 2]]),
        ([(1, h(BASE)), (2, h(flip(BASE, 8)))], [[1, 2]]),
        ([(1, h(BASE)), (2, h(flip(BASE, 9)))], []),
        ([(1, h(BASE)), (2, h(flip(BASE, 8))), (3, h(flip(flip(BASE, 8), 8, 8)))], [[1, 2, 3]]),
        ([(9, h(BASE)), (3, h(BASE)), (7, h(BASE))], [[3, 7, 9]]),
        ([(12, h(BASE)), (5, h(BASE)), (4, h(~BASE & (2**64 - 1))), (30, h(~BASE & (2**64 - 1)))],
         [[4, 30], [5, 12]]),
        ([("8", h(BASE)), ("2", h(BASE).upper())], [[2, 8]]),
        ([(1, h(BASE)), (2, None), (3, h(BASE)), (4, "zz")], [[1, 3]]),
    ],
)
def test_groups(entries, expected):
    assert dup.group_files(entries) == expected
    assert dup.group_files(iter(entries)) == expected


@pytest.mark.parametrize("threshold,expected", [(-1, []), (-0.5, []), (64, [[1, 2, 3]]), (10**30, [[1, 2, 3]]),
                                                 (8.9, [[1, 2]]), (float("nan"), [])])
def test_threshold_bounds(threshold, expected):
    entries = [(1, h(0)), (2, h(flip(0, 8))), (3, h(2**64 - 1))]
    assert dup.group_files(entries, threshold=threshold) == expected


@pytest.mark.parametrize("count,reports", [(300, [(128, 300), (256, 300), (300, 300)]), (128, [(128, 128)]),
                                           (129, [(128, 129), (129, 129)]), (1, [])])
def test_progress_is_one_pair_per_block(count, reports):
    seen = []
    entries = [(i, h(i * 0x9E3779B97F4A7C15 % 2**64)) for i in range(count)] + [(-1, None)]
    dup.group_files(entries, progress=seen.append)
    assert seen == reports


def test_progress_errors_end_the_call():
    def stop(pair):
        raise RuntimeError("stop")

    with pytest.raises(RuntimeError, match="stop"):
        dup.group_files([(i, h(i)) for i in range(10)], progress=stop)


@pytest.mark.parametrize("seed", range(6))
def test_matches_connected_components_in_any_order(seed):
    rng = random.Random(seed)
    entries = []
    for i in range(700):
        if entries and rng.random() < 0.4:
            _, near = rng.choice(entries)
            value = int(near, 16)
            for _ in range(rng.randint(0, 10)):
                value ^= 1 << rng.randrange(64)
        else:
            value = rng.getrandbits(64)
        entries.append((rng.randrange(10**6) * 1000 + i, h(value)))
    expected = components(entries, 8)
    assert dup.group_files(entries) == expected
    rng.shuffle(entries)
    assert dup.group_files(entries) == expected
    assert dup.group_files(entries, threshold=3) == components(entries, 3)


def test_pairs_across_blocks_join():
    entries = [(i, h((i + 1) * 0x9E3779B97F4A7C15 % 2**64)) for i in range(300)]
    entries[200] = (200, entries[5][1])
    assert [5, 200] in dup.group_files(entries, threshold=2)


@pytest.mark.parametrize(
    "entry,error",
    [((1, h(0), 3), ValueError), ((1,), ValueError), (5, TypeError), (("x", h(0)), ValueError)],
)
def test_malformed_entries_raise(entry, error):
    with pytest.raises(error):
        dup.group_files([(0, h(0)), entry])


def test_unusable_hash_skips_the_entry_before_its_id_is_read():
    assert dup.group_files([("not an id", None), (1, h(0)), (2, h(0))]) == [[1, 2]]


def test_call_time_names_take_effect(monkeypatch):
    entries = [(1, h(0)), (2, h(2**64 - 1)), (3, "custom")]
    monkeypatch.setattr(dup, "_POPCOUNT", np.zeros(256, np.uint8))
    assert dup.group_files(entries[:2]) == [[1, 2]]
    monkeypatch.undo()
    monkeypatch.setattr(dup, "_hash_int", lambda v: 0 if v == "custom" else int(v, 16))
    assert dup.group_files(entries) == [[1, 3]]
    monkeypatch.setattr(dup, "_HAMMING_BLOCK", 1)
    seen = []
    dup.group_files(entries, progress=seen.append)
    assert seen == [(1, 3), (2, 3), (3, 3)]


X, Y, Z = 0, flip(0, 2), flip(0, 4, 2)  # X-Y 2, X-Z 4, Y-Z 6 bits


@pytest.mark.parametrize(
    "members,hashes,scores,primary",
    [
        ([1, 2], {1: h(X), 2: h(Y)}, {1: 2, 2: 2}, 1),
        ([3, 1, 2], {1: h(X), 2: h(Y), 3: h(Z)}, {3: 10, 1: 6, 2: 8}, 1),
        ([7, 3, 5], {3: h(X), 5: h(X), 7: h(X)}, {7: 0, 3: 0, 5: 0}, 3),
        ([9, 4], {9: h(X), 4: h(Y)}, {9: 2, 4: 2}, 4),
        ([6], {6: h(X)}, {6: 0}, 6),
        ([1, 2, 3, 4], {1: h(X), 2: h(Y), 3: None, 4: ""}, {1: 2, 2: 2, 3: 0, 4: 0}, 3),
        ([5, 2, 8], {5: h(X), 8: h(Y)}, {5: 2, 2: 0, 8: 2}, 2),
    ],
)
def test_scores_and_election(members, hashes, scores, primary):
    result = dup.representative_scores(members, hashes)
    assert result == scores and list(result) == list(scores)
    assert dup.elect_primary(members, hashes) == primary
    assert dup.elect_primary(tuple(members), hashes_by_id=hashes) == primary


def test_election_of_nothing_raises_type_error():
    with pytest.raises(TypeError):
        dup.elect_primary([], {})


def test_election_looks_up_scores_at_call_time(monkeypatch):
    monkeypatch.setattr(dup, "representative_scores", lambda ids, hashes: {1: 5, 2: 1})
    assert dup.elect_primary([1, 2], {}) == 2


def test_long_hash_texts_are_not_cut_to_64_bits(monkeypatch):
    monkeypatch.setattr(dup, "_PHASH_HEX_LEN", 20)
    far, near = "f" * 4 + "0" * 16, "0" * 20
    assert dup.representative_scores([1, 2], {1: far, 2: near}) == {1: 16, 2: 16}
    # 64-bit grouping cannot hold them: numpy's own refusal, not a wrong group.
    with pytest.raises(OverflowError):
        dup.group_files([(1, far), (2, near)], threshold=0)


class BrokenIteration:
    def __iter__(self):
        raise KeyError("broken")


def test_an_entry_that_fails_to_iterate_passes_its_own_error():
    with pytest.raises(KeyError, match="broken"):
        dup.group_files([(0, h(0)), BrokenIteration()])


@functools.lru_cache(maxsize=None)
def planted_entries(count, seed, copies_every=10, most_flips=6):
    """Random hashes, every `copies_every`-th a near copy of an earlier one."""
    rng = random.Random(seed)
    values = [rng.getrandbits(64) for _ in range(count)]
    for i in range(copies_every, count, copies_every):
        value = values[rng.randrange(i)]
        for bit in rng.sample(range(64), rng.randint(0, most_flips)):
            value ^= 1 << bit
        values[i] = value
    return [(i * 7 % count + 1, h(v)) for i, v in enumerate(values)]


@functools.lru_cache(maxsize=None)
def crowded_entries(count, seed, centres=50, spread=12):
    """Hashes within `spread` bits of a few centres, as dark or flat pictures give."""
    rng = random.Random(seed)
    middles = [rng.getrandbits(64) for _ in range(centres)]
    entries = []
    for i in range(count):
        value = rng.choice(middles)
        for bit in rng.sample(range(64), rng.randint(0, spread)):
            value ^= 1 << bit
        entries.append((i, h(value)))
    return entries


@functools.lru_cache(maxsize=None)
def evenly_sampled_entries(count, seed):
    """One hash shared by nearly every entry, random hashes on the evenly
    spaced entries (one in eight, at most 1,024) a sample of the rows could
    take: an order made to pass the crowd off as spread out."""
    rng = random.Random(seed)
    sampled = max(1, min(1024, count // 8))
    spread = {sample * count // sampled for sample in range(sampled)}
    shared = rng.getrandbits(64)
    return [(i, h(rng.getrandbits(64) if i in spread else shared)) for i in range(count)]


ENTRY_SETS = {"planted": planted_entries, "crowded": crowded_entries, "evenly-sampled": evenly_sampled_entries}

GROUPING_CASES = [
    ("planted", 20_000, 8), ("planted", 20_000, 0), ("planted", 20_000, 3), ("planted", 20_000, 11),
    ("planted", 20_000, 8.9), ("planted", 20_000, -1), ("planted", 6_000, 8), ("crowded", 6_000, 8),
    ("crowded", 12_000, 2), ("evenly-sampled", 5_000, 8),
]

GROUPING_CHILD = """
import json, sys
sys.path.insert(0, {tests!r})
from test_grouping import GROUPING_CASES, ENTRY_SETS
import vantor.duplicates as dup
results = []
for kind, count, threshold in GROUPING_CASES:
    seen = []
    groups = dup.group_files(ENTRY_SETS[kind](count, count), threshold=threshold, progress=seen.append)
    results.append([groups, seen])
json.dump(results, sys.stdout)
"""


def run_child(code, index_setting):
    """What a child Python prints (as JSON) running `code` with the chunk index switched as told."""
    child = subprocess.run([sys.executable, "-c", code.format(tests=str(pathlib.Path(__file__).parent))],
                           env=dict(os.environ, VANTOR_HASH_INDEX=index_setting), capture_output=True, text=True,
                           check=True, preexec_fn=child_setup())
    return json.loads(child.stdout)


def grouping_results(index_setting):
    return [(groups, [tuple(pair) for pair in seen]) for groups, seen in run_child(GROUPING_CHILD, index_setting)]


def test_the_chunk_index_gives_the_all_pairs_groups_and_progress():
    # The same inputs grouped with the chunk index allowed (it is taken for
    # the large planted sets) and with the all-pairs scan forced; an order
    # made to mislead an evenly spaced sample changes no group.
    indexed, scanned = grouping_results("on"), grouping_results("off")
    for case, with_index, all_pairs in zip(GROUPING_CASES, indexed, scanned):
        assert with_index == all_pairs, case
        kind, count, threshold = case
        assert dup.group_files(ENTRY_SETS[kind](count, count), threshold=threshold) == with_index[0], case
    assert any(len(groups) > 100 for groups, _ in indexed)  # the sets do hold near copies


OPPOSITE_CHILD = """
import json, sys
import vantor.duplicates as dup
# One hash among copies of its complement, far above the index's smallest
# size, and a lone pair of complements.
crowd = [(i, "a5a50ff0c3c35a5a") for i in range(5000)]
crowd[2500] = (2500, "5a5af00f3c3ca5a5")
pair = [(1, "0000000000000000"), (2, "ffffffffffffffff")]
json.dump([[dup.group_files(entries, threshold=t) for t in (63, 64)] for entries in (crowd, pair)], sys.stdout)
"""


@pytest.mark.parametrize("index_setting", ["on", "off"])
def test_hashes_apart_in_every_bit_join_at_threshold_64(index_setting):
    (crowd_63, crowd_64), (pair_63, pair_64) = run_child(OPPOSITE_CHILD, index_setting)
    assert crowd_64 == [list(range(5000))] and pair_64 == [[1, 2]]
    assert crowd_63 == [[i for i in range(5000) if i != 2500]] and pair_63 == []


def test_large_groups_score_as_pair_by_pair():
    # Plain int ids take the per-bit count; a list subclass the pairwise sum.
    rng = random.Random(3)
    members = [rng.randrange(500) for _ in range(400)]  # repeated ids among them
    hashes = {m: h(rng.getrandbits(64)) for m in members[::2]}
    hashes.update({members[1]: None, members[3]: "zz"})

    class Members(list):
        pass

    fast = dup.representative_scores(members, hashes)
    assert fast == dup.representative_scores(Members(members), hashes)
    assert list(fast) == list(dup.representative_scores(Members(members), hashes))
    assert dup.representative_scores(tuple(members), hashes) == fast
    assert dup.elect_primary(members, hashes) == dup.elect_primary(Members(members), hashes)
    values = {m: int(hashes[m], 16) for m in members if isinstance(hashes.get(m), str) and len(hashes[m]) == 16}
    for m in members[:40]:
        expected = sum(bin(values[m] ^ values[o]).count("1") for o in members if o != m and o in values) \
            if m in values else 0
        assert fast[m] == expected
