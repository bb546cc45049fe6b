"""Phase timings of one duplicate run on synthetic projects of 10,000 and 40,000 files.

    python bench/bench_duplicate_run.py [N ...]

Each project is a real SQLite file with a real vector store: files in
near-duplicate groups (hashes already present, sizes and quality measured),
faces with boxes and 512-d embeddings, GPS positions and named clusters. The
run's phases are timed by rebinding the module's steps with timing wrappers
(the claim rules are left alone, so the passes keep their native path); the
gaps between steps are the run's own statements and commits. As timeit does,
the cyclic garbage collector is paused while a run is timed, so that a full
collection does not land on whichever phase happens to be running; each size
is built and run three times and the fastest figure of each phase is kept.
Grouping is quadratic by design; every other phase should grow about
linearly (4x).
"""
from __future__ import annotations

import gc
import importlib
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from sqlalchemy import event, insert

import vantor.duplicates as dup
from vantor import config, db
from vantor.ml_engine.faiss_store import FaissStore
from vantor.projects import new_project

DIM = 512
STEPS = [
    "backfill_phashes", "group_files", "backfill_group_stats", "_propagate_location", "propagate_nested_faces",
    "_propagation_context", "_active_faces_by_file", "_prefetch_vectors", "_propagate_faces",
    "_propagate_faces_by_position",
]
# (label, step that ends the gap, step that starts it)
GAPS = [
    ("hash read", "backfill_phashes", "group_files"),
    ("group rewrite + commit", "group_files", "backfill_group_stats"),
    ("open clusters + sizes", "_propagation_context", "_active_faces_by_file"),
]


def build(folder: Path, n_files: int, seed: int = 11):
    rng = np.random.default_rng(seed)
    project = new_project("bench", folder)
    session = db.open_session(project.db_path)
    # A page cache that holds the whole project database, as a desktop host
    # would configure it: both sizes then read from memory, not one of them
    # from the operating system's file cache.
    engine = session.get_bind()
    event.listen(engine, "connect", lambda connection, _record: connection.execute("PRAGMA cache_size = -262144"))
    engine.dispose()  # connections made from now on get it
    store = FaissStore(dim=DIM)

    n_people = max(n_files // 20, 1)
    people = rng.standard_normal((n_people, DIM)).astype(np.float32)
    people /= np.linalg.norm(people, axis=1, keepdims=True)
    session.execute(insert(db.Cluster), [
        {"id": i + 1, "person_name": f"Person {i}" if i % 4 else None} for i in range(n_people)])

    files, faces, keys, vectors = [], [], [], []
    file_id = face_id = 0
    while file_id < n_files:
        size = int(rng.choice([1, 2, 2, 3, 4]))  # one in five files stands alone
        base = int(rng.integers(0, 2**63)) * 2 + 1
        lat, lon = float(rng.uniform(-60, 60)), float(rng.uniform(-180, 180))
        people_here = rng.choice(n_people, size=int(rng.integers(1, 4)), replace=False)
        boxes = [(int(rng.integers(0, 700)), int(rng.integers(0, 700)), int(rng.integers(60, 200))) for _ in people_here]
        for member in range(min(size, n_files - file_id)):
            file_id += 1
            noise = 0
            for bit in rng.choice(64, size=int(rng.integers(0, 4)), replace=False):
                noise |= 1 << int(bit)
            scale = 1.0 if member % 2 == 0 else 1.5  # members stored at another resolution
            has_gps = member == 0 or rng.random() < 0.3
            files.append({
                "id": file_id, "status": db.FileStatus.PROCESSED, "phash": format(base ^ noise, "016x"),
                "width": int(1000 * scale), "height": int(1000 * scale), "quality_metrics": 1,
                "gps_lat": lat + (0.0 if member == 0 else float(rng.normal(0, 0.01))) if has_gps else None,
                "gps_lon": lon if has_gps else None, "location_manual": False,
            })
            for k, person in enumerate(people_here):
                face_id += 1
                x, y, side = boxes[k]
                jitter = rng.integers(-4, 5, size=2)
                box = f"{int((x + jitter[0]) * scale)},{int((y + jitter[1]) * scale)},{int(side * scale)},{int(side * scale)}"
                named = rng.random() < 0.4 and member == 0
                faces.append({
                    "id": face_id, "file_id": file_id, "bounding_box": box, "sharpness": 1.0,
                    "cluster_id": int(person) + 1 if named or rng.random() < 0.2 else None,
                    "confirmed": bool(named and rng.random() < 0.5), "vector_index_id": face_id,
                })
                v = people[person] + rng.standard_normal(DIM).astype(np.float32) * 0.02
                keys.append(face_id)
                vectors.append(v / np.linalg.norm(v))
            if rng.random() < 0.05:  # a face box nested in the first one
                face_id += 1
                x, y, side = boxes[0]
                faces.append({"id": face_id, "file_id": file_id, "sharpness": 1.0, "confirmed": False,
                              "bounding_box": f"{int((x + 5) * scale)},{int((y + 5) * scale)},"
                                              f"{int(side * 0.6 * scale)},{int(side * 0.6 * scale)}"})
    session.execute(insert(db.File), files)
    session.execute(insert(db.Face), faces)
    session.commit()
    store.add(keys, np.vstack(vectors))
    return project, session, store, len(faces)


def timed_run(n_files: int):
    with tempfile.TemporaryDirectory() as folder:
        t0 = time.perf_counter()
        project, session, store, n_faces = build(Path(folder), n_files)
        built = time.perf_counter() - t0
        spans: dict[str, list[tuple[float, float]]] = {name: [] for name in STEPS + ["prune_empty_clusters"]}
        originals = {name: getattr(dup, name) for name in STEPS}

        def wrap(name, fn):
            def timed(*args, **kwargs):
                start = time.perf_counter()
                try:
                    return fn(*args, **kwargs)
                finally:
                    spans[name].append((start, time.perf_counter()))
            return timed

        clustering = importlib.import_module("vantor.ml_engine.clustering")
        prune = clustering.prune_empty_clusters
        for name in STEPS:
            setattr(dup, name, wrap(name, originals[name]))
        clustering.prune_empty_clusters = wrap("prune_empty_clusters", prune)
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            result = dup.find_duplicates(session, project, store, match_faces_by_position=True, assign_nested=True,
                                         inherit_location=True,
                                         location_conflict=config.LOCATION_CONFLICT_OVERWRITE)
            end = time.perf_counter()
        finally:
            gc.enable()
            for name in STEPS:
                setattr(dup, name, originals[name])
            clustering.prune_empty_clusters = prune
        session.close()
        session.get_bind().dispose()

    phases = {name: sum(b - a for a, b in spans[name]) for name in STEPS}
    for label, before, after in GAPS:
        phases[label] = spans[after][0][0] - spans[before][-1][1]
    phases["location commit"] = spans["propagate_nested_faces"][0][0] - spans["_propagate_location"][-1][1]
    phases["pruning"] = sum(b - a for a, b in spans["prune_empty_clusters"])
    last = max(b for name in ("_propagate_faces", "_propagate_faces_by_position") for _, b in spans[name])
    phases["flush + final commit"] = end - last - phases["pruning"]
    phases["total"] = end - start
    return result, phases, built, n_faces


def main(sizes, repeats=3):
    runs = {}
    for n in sizes:
        for _ in range(repeats):
            result, phases, built, n_faces = timed_run(n)
            runs[n] = {k: min(v, runs[n][k]) for k, v in phases.items()} if n in runs else phases
        print(f"N = {n}: {n_faces} faces, built in {built:.1f} s; groups {result.groups}, members {result.members}, "
              f"assigned {result.faces_assigned}, positioned {result.faces_positioned}, nested {result.faces_nested}, "
              f"corrected {result.faces_corrected}, confirmed {result.faces_confirmed}, "
              f"locations {result.locations_filled}/{result.locations_overwritten}, "
              f"clusters emptied {result.clusters_emptied}")
    small, large = sizes[0], sizes[-1]
    print(f"\n{'phase':32} {small:>10} {large:>10}   ratio")
    for name in runs[small]:
        a, b = runs[small][name], runs[large][name]
        ratio = b / a if a > 0 else float("nan")
        flag = "" if name in ("group_files", "total") or ratio <= 4.6 or b < 0.01 else "  <-- above 4.6x"
        print(f"{name:32} {a * 1000:8.1f}ms {b * 1000:8.1f}ms  {ratio:6.2f}x{flag}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [10_000, 40_000])
