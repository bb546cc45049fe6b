"""Hashing and grouping speed, as ratios against references measured in the same run.

    python bench/bench_duplicates.py
"""
from __future__ import annotations

import time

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
    rng = np.random.default_rng(seed)
    values = rng.integers(0, 2**63, size=count, dtype=np.int64).astype(np.uint64) * np.uint64(2) + np.uint64(1)
    values = [int(v) for v in values]
    for i in range(0, count, 10):  # every tenth file is a near copy of an earlier one
        j = int(rng.integers(0, max(i, 1)))
        noise = 0
        for bit in rng.choice(64, size=int(rng.integers(0, 8)), replace=False):
            noise |= 1 << int(bit)
        values[i] = values[j] ^ noise
    return [(i + 1, format(v, "016x")) for i, v in enumerate(values)]


def best_of(runs, fn):
    times = []
    result = None
    for _ in range(runs):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


def bench_grouping():
    entries = planted_hashes(20_000)
    t_ref, ref = best_of(1, lambda: numpy_group_files(entries))
    t_native, native = best_of(5, lambda: dup.group_files(entries))
    assert native == ref, "native grouping differs from the numpy reference"
    print(f"group_files, 20,000 hashes: numpy {t_ref:.3f} s, native {t_native * 1000:.1f} ms, "
          f"ratio {t_ref / t_native:.0f}x ({len(native)} groups, identical)")
    big = planted_hashes(100_000, seed=11)
    t_big, _ = best_of(2, lambda: dup.group_files(big))
    pairs = len(big) * (len(big) - 1) / 2
    print(f"group_files, 100,000 hashes: {t_big:.3f} s, {t_big / pairs * 1e9:.3f} ns per pair")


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
