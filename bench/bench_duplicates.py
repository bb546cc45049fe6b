"""Hashing and grouping speed, as ratios against references measured in the same run.

    python bench/bench_duplicates.py
"""
from __future__ import annotations

import os
import pickle
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from PIL import Image

import vantor.duplicates as dup


def numpy_group_files(entries, threshold=8, block=128):
    """The block algorithm on whole numpy arrays: XOR, byte-table popcount, union-find."""
    ids = [int(i) for i, _ in entries]
    hashes = np.array([int(v, 16) for _, v in entries], dtype=np.uint64)
    count = len(ids)
    parent = list(range(count))
    popcount = np.array([bin(i).count("1") for i in range(256)], dtype=np.uint8)

    def find(node):
        while parent[node] != node:
            parent[node] = parent[parent[node]]
            node = parent[node]
        return node

    for start in range(0, count, block):
        part = hashes[start:start + block]
        xor = part[:, None] ^ hashes[None, :]
        distances = popcount[xor.view(np.uint8).reshape(len(part), count, 8)].sum(axis=2)
        rows, cols = np.nonzero(distances <= threshold)
        for row, col in zip(rows.tolist(), cols.tolist()):
            if start + row < col:
                ra, rb = find(start + row), find(col)
                if ra != rb:
                    parent[max(ra, rb)] = min(ra, rb)
    groups: dict[int, list[int]] = {}
    for index in range(count):
        groups.setdefault(find(index), []).append(ids[index])
    return sorted((sorted(g) for g in groups.values() if len(g) > 1), key=lambda g: g[0])


def planted_hashes(count, seed=7):
    """Random hashes, every tenth a near copy (0 to 6 flipped bits) of an earlier one."""
    rng = np.random.default_rng(seed)
    values = [int(v) for v in rng.integers(0, 2**64, size=count, dtype=np.uint64)]
    for i in range(0, count, 10):
        j = int(rng.integers(0, max(i, 1)))
        noise = 0
        for bit in rng.choice(64, size=int(rng.integers(0, 7)), replace=False):
            noise |= 1 << int(bit)
        values[i] = values[j] ^ noise
    return [(i + 1, format(v, "016x")) for i, v in enumerate(values)]


def crowded_hashes(count, seed=13, centres=50, spread=12):
    """Hashes within `spread` bits of a few centres, as dark or flat pictures give."""
    rng = np.random.default_rng(seed)
    middles = [int(v) for v in rng.integers(0, 2**64, size=centres, dtype=np.uint64)]
    entries = []
    for i in range(count):
        value = middles[int(rng.integers(0, centres))]
        for bit in rng.choice(64, size=int(rng.integers(0, spread + 1)), replace=False):
            value ^= 1 << int(bit)
        entries.append((i + 1, format(value, "016x")))
    return entries


def evenly_sampled_hashes(count, seed=17):
    """One hash shared by nearly every row, random hashes on the evenly spaced
    rows a cost estimate would sample (one in eight, at most 1,024 of them):
    an order made to pass the sample off as spread out."""
    rng = np.random.default_rng(seed)
    sampled = max(1, min(1024, count // 8))
    spread = {sample * count // sampled for sample in range(sampled)}
    shared = format(int(rng.integers(0, 2**64, dtype=np.uint64)), "016x")
    values = [int(v) for v in rng.integers(0, 2**64, size=count, dtype=np.uint64)]
    return [(i + 1, format(values[i], "016x") if i in spread else shared) for i in range(count)]


SETS = {"planted": planted_hashes, "crowded": crowded_hashes, "evenly-sampled": evenly_sampled_hashes}


def best_of(runs, fn):
    times = []
    result = None
    for _ in range(runs):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


# Today's all-pairs kernel, timed in a child process in which the chunk
# index is switched off (the switch is read once per process).
ALL_PAIRS_CHILD = """
import pickle, sys, time
sys.path.insert(0, {bench!r})
import bench_duplicates as bench
import vantor.duplicates as dup
entries = bench.SETS[{kind!r}]({count})
seconds, groups = bench.best_of({runs}, lambda: dup.group_files(entries))
sys.stdout.buffer.write(pickle.dumps((seconds, groups)))
"""


def all_pairs_group_files(kind, count, runs):
    env = dict(os.environ, VANTOR_HASH_INDEX="off")
    child = subprocess.run(
        [sys.executable, "-c", ALL_PAIRS_CHILD.format(bench=str(Path(__file__).parent), kind=kind, count=count,
                                                      runs=runs)],
        env=env, capture_output=True, check=True)
    return pickle.loads(child.stdout)


def faiss_group_files(entries, threshold=8):
    """Range search of every hash on faiss's exhaustive binary index (all
    cores), then the components of the pairs found. Answers (seconds of the
    range search, groups)."""
    import faiss
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    faiss.omp_set_num_threads(os.cpu_count())
    ids = np.array([int(i) for i, _ in entries], dtype=np.int64)
    codes = np.array([int(v, 16) for _, v in entries], dtype=np.uint64).view(np.uint8).reshape(len(entries), 8)
    began = time.perf_counter()
    index = faiss.IndexBinaryFlat(64)
    index.add(codes)
    lims, _, found = index.range_search(codes, threshold + 1)  # distances below the radius
    seconds = time.perf_counter() - began
    rows = np.repeat(np.arange(len(entries)), np.diff(lims.astype(np.int64)))
    graph = coo_matrix((np.ones(len(found), dtype=np.int8), (rows, found)), shape=(len(entries), len(entries)))
    _, labels = connected_components(graph, directed=False)
    order = np.argsort(labels, kind="stable")
    groups = [sorted(ids[part].tolist()) for part in np.split(order, np.flatnonzero(np.diff(labels[order])) + 1)
              if len(part) > 1]
    return seconds, sorted(groups, key=lambda g: g[0])


def bench_grouping():
    entries = planted_hashes(20_000)
    t_ref, ref = best_of(1, lambda: numpy_group_files(entries))
    t_native, native = best_of(5, lambda: dup.group_files(entries))
    assert native == ref, "native grouping differs from the numpy reference"
    print(f"group_files, 20,000 hashes: numpy {t_ref:.3f} s, native {t_native * 1000:.1f} ms, "
          f"ratio {t_ref / t_native:.0f}x ({len(native)} groups, identical)")

    cores = os.cpu_count()
    for kind, count, runs in (("planted", 100_000, 3), ("crowded", 100_000, 3), ("evenly-sampled", 20_000, 3),
                              ("planted", 1_000_000, 1)):
        entries = SETS[kind](count)
        t_native, native = best_of(runs, lambda: dup.group_files(entries))
        line = f"group_files, {count:,} {kind} hashes: {t_native:.3f} s ({len(native)} groups)"
        if count <= 100_000:
            t_scan, scanned = all_pairs_group_files(kind, count, runs)
            assert scanned == native, f"{kind} {count}: the all-pairs kernel groups differently"
            line += f"; all-pairs kernel {t_scan:.3f} s, ratio {t_scan / t_native:.2f}x"
        else:
            line += "; all-pairs kernel not run (minutes)"
        if kind != "evenly-sampled":  # faiss would hold every one of its 10^8 pairs
            t_faiss, faiss_groups = faiss_group_files(entries)
            assert faiss_groups == native, f"{kind} {count}: faiss groups differently"
            line += f"; faiss range search on {cores} threads {t_faiss:.3f} s, ratio {t_faiss / t_native:.2f}x"
        print(line + "; groups identical", flush=True)
    print("goals: 1,000,000 planted >= 3x faiss; 100,000 planted >= 5x all-pairs; crowded and evenly-sampled "
          ">= 0.9x all-pairs")


def photo(seed, size=(1600, 1200)):
    rng = np.random.default_rng(seed)
    w, h = size
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    base = np.stack([np.sin(x / 70 + seed) * 80 + y * 0.05, np.cos(y / 90) * 70 + x * 0.04,
                     (x + y) * 0.03], axis=-1)
    return Image.fromarray(np.clip(base + rng.normal(0, 10, (h, w, 3)) + 80, 0, 255).astype(np.uint8))


def bench_phash():
    pictures = [photo(s) for s in range(8)]
    for p in pictures:
        p.load()

    def pillow_only():
        for p in pictures:
            p.convert("L").resize((32, 32), Image.LANCZOS)

    def hashing():
        for p in pictures:
            dup.phash_hex(p)

    pillow_only(), hashing()  # warm caches
    t_pillow = min(best_of(3, pillow_only)[0], best_of(3, pillow_only)[0])
    t_hash = min(best_of(3, hashing)[0], best_of(3, hashing)[0])
    print(f"phash_hex, 8 pictures of 1600x1200: Pillow grey+Lanczos {t_pillow * 1000:.1f} ms, "
          f"phash_hex {t_hash * 1000:.1f} ms, ratio {t_hash / t_pillow:.3f} (target <= 1.1)")


if __name__ == "__main__":
    bench_grouping()
    bench_phash()
