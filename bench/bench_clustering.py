"""Similarity ordering against the matrix version in numpy, measured in the same run.

    python bench/bench_clustering.py [rows] [dims]

Prints both times, their ratio, the peak memory of each (numpy's allocations
through tracemalloc; the native call's as the growth of the process's peak
resident set, which it alone can raise while it runs) and whether the main
thread kept running while the native call computed (the lock released).
"""
from __future__ import annotations

import os
import subprocess
import sys
import threading
import time
import tracemalloc

import numpy as np

from vantor.ml_engine.clustering import order_indices_by_similarity

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # the single-thread line is then left out
    threadpool_limits = None


def numpy_order(vectors):
    """The greedy chain over the full matrix of dot products."""
    n = len(vectors)
    if n <= 2:
        return list(range(n))
    a = np.asarray(vectors, dtype=np.float32)
    sims = a @ a.T
    visited = np.zeros(n, dtype=bool)
    order = [0]
    visited[0] = True
    for _ in range(n - 1):
        nxt = int(np.argmax(np.where(visited, -np.inf, sims[order[-1]])))
        order.append(nxt)
        visited[nxt] = True
    return order


def unit_rows(rng, n, d):
    rows = rng.standard_normal((n, d)).astype(np.float32)
    return rows / np.linalg.norm(rows, axis=1, keepdims=True)


def face_like_rows(rng, n, d, people=200):
    """Embeddings of `people` persons: a direction each, faces scattered around it."""
    centres = unit_rows(rng, people, d)
    rows = centres[rng.integers(0, people, n)] + 0.04 * rng.standard_normal((n, d)).astype(np.float32)
    return rows / np.linalg.norm(rows, axis=1, keepdims=True)


def best_of(runs, fn):
    best, result = float("inf"), None
    for _ in range(runs):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def _status_kib(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def native_peak_bytes(n, d):
    """Growth of the peak resident set during one call, in a fresh process
    whose allocator maps every large block anew (Linux), so that memory the
    input's making left free cannot hide the call's own."""
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536")
    out = subprocess.run([sys.executable, __file__, "--native-peak", str(n), str(d)], env=env,
                         capture_output=True, text=True, check=True).stdout
    return int(out) if out.strip() else None


def _measure_native_peak(n, d):
    rows = unit_rows(np.random.default_rng(2024), n, d)
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")  # resets the peak to the current resident set
    except OSError:
        return
    before = _status_kib("VmRSS")
    order_indices_by_similarity(rows)
    print((_status_kib("VmHWM") - before) * 1024)


def numpy_peak_bytes(rows):
    tracemalloc.start()
    numpy_order(rows)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def first_difference(rows, ref, native):
    """Where the two orders part, and whether the two choices there tie within rounding."""
    for step, (a, b) in enumerate(zip(ref, native)):
        if a != b:
            last = rows[ref[step - 1]].astype(np.float64)
            sa, sb = float(rows[a] @ last), float(rows[b] @ last)
            return step, abs(sa - sb) <= 1e-6 * max(1.0, abs(sa))
    return None, True


def lock_released(rows):
    """Counts main-thread steps while a second thread runs the native call."""
    done = threading.Event()
    worker = threading.Thread(target=lambda: (order_indices_by_similarity(rows), done.set()))
    steps = 0
    worker.start()
    while not done.is_set():
        steps += 1
        time.sleep(0)
    worker.join()
    return steps


def bench(name, rows):
    n, d = rows.shape
    t_ref, ref = best_of(3, lambda: numpy_order(rows))
    t_native, native = best_of(3, lambda: order_indices_by_similarity(rows))
    step, tie = first_difference(rows, ref, native)
    same = "same order" if step is None else (
        f"orders part at step {step} ({'a tie within rounding' if tie else 'NOT A TIE'})")
    print(f"{name}, n={n:,}, d={d}: numpy {t_ref:.3f} s, native {t_native:.3f} s, "
          f"native/numpy {t_native / t_ref:.2f}x; {same}")
    if threadpool_limits is not None:
        with threadpool_limits(limits=1):
            t_single, _ = best_of(2, lambda: numpy_order(rows))
        print(f"  numpy with one BLAS thread {t_single:.3f} s, native/numpy {t_native / t_single:.2f}x")
    return step is None or tie


def main():
    if sys.argv[1:2] == ["--native-peak"]:
        _measure_native_peak(int(sys.argv[2]), int(sys.argv[3]))
        return
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    d = int(sys.argv[2]) if len(sys.argv) > 2 else 512
    rng = np.random.default_rng(2024)
    random_rows = unit_rows(rng, n, d)
    ok = bench("random unit rows", random_rows)
    ok &= bench("face-like rows (200 people)", face_like_rows(rng, n, d))

    native_peak = native_peak_bytes(n, d)
    numpy_peak = numpy_peak_bytes(random_rows)
    input_bytes = random_rows.nbytes
    native_text = "n/a" if native_peak is None else f"{native_peak / 2**20:.1f} MiB"
    print(f"peak memory beyond the input ({input_bytes / 2**20:.1f} MiB): numpy {numpy_peak / 2**20:.1f} MiB, "
          f"native {native_text}")
    print(f"lock released: the main thread ran {lock_released(random_rows):,} steps during one native call")
    if not ok:
        raise SystemExit("the orders differ beyond a tie")


if __name__ == "__main__":
    main()
