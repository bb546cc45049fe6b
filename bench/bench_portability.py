"""Project archives against the plain tools, on one generated folder of real JPEG photos.

    python bench/bench_portability.py [--megabytes 120] [--rounds 3] [--thumbnails 400000] [--dirty-megabytes 1024]

Prints, from one run in one process:
  export with photos / Python tarfile writing the same photos at gzip level 1  (want <= 1.0)
  import with extraction / `tar xzf` of the same archive                          (want <= 1.5)
  peak Python memory of export and import / the largest photo, and / the archive (bounded by the photo)
  peak memory of import staging an archive of many thumbnails / of a hundredth as many (want ~1: flat)
  longest stall of another thread of the process during an import made just after unrelated writes
  to the same file system (not yet on the disk), and / the longest while idle         (want < 50 ms)
"""
from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import tracemalloc
from pathlib import Path

import numpy as np
from PIL import Image


def make_photos(folder: Path, megabytes: int) -> list[Path]:
    """Noisy JPEGs of a few megabytes each: as incompressible as camera photos."""
    rng = np.random.default_rng(7)
    photos, total, i = [], 0, 0
    while total < megabytes * 1_000_000:
        width, height = int(rng.integers(1400, 2400)), int(rng.integers(1000, 1600))
        base = rng.integers(0, 256, (height // 8, width // 8, 3), dtype=np.uint8)
        pixels = np.kron(base, np.ones((8, 8, 1), dtype=np.uint8))
        pixels = np.clip(pixels.astype(np.int16) + rng.integers(-40, 40, pixels.shape), 0, 255).astype(np.uint8)
        path = folder / f"{i // 20:02d}" / f"IMG_{i:04d}.jpg"
        path.parent.mkdir(parents=True, exist_ok=True)
        Image.fromarray(pixels).save(path, "JPEG", quality=92)
        photos.append(path)
        total += path.stat().st_size
        i += 1
    return photos


def best(fn, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def peak(fn) -> int:
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


STAGING_CHILD = """
import sys, tempfile
from vantor import portability
portability._safe_extract(sys.argv[1], tempfile.mkdtemp(dir=sys.argv[2]))
status = open("/proc/self/status").read().splitlines()
print(next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")))
"""


def thumbnail_archive(path: Path, count: int) -> Path:
    """An archive of `count` small thumbnail members after its manifest and database."""
    import io
    import json
    import sqlite3

    db_path = path.with_suffix(".db")
    connection = sqlite3.connect(db_path)
    connection.execute("CREATE TABLE files (id INTEGER PRIMARY KEY, relative_path TEXT)")
    connection.commit()
    connection.close()
    manifest = json.dumps({"format": "vtpack", "name": "T", "roots": []}).encode()
    thumb = b"\xff\xd8" + bytes(62)
    with tarfile.open(path, "w:gz", compresslevel=1) as tar:
        for name, data in [("manifest.json", manifest), ("project.db", db_path.read_bytes())]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
        for i in range(count):
            info = tarfile.TarInfo(f"thumbs/{i:07d}.jpg")
            info.size = len(thumb)
            tar.addfile(info, io.BytesIO(thumb))
    return path


def staging_peak_kib(archive: Path, work: Path) -> int:
    """The peak resident memory of a fresh process that stages `archive` (VmHWM, Linux)."""
    run = subprocess.run([sys.executable, "-c", STAGING_CHILD, str(archive), str(work)], check=True,
                         capture_output=True, text=True)
    return int(run.stdout.split()[-1])
def longest_stall(fn) -> float:
    """The longest gap, in seconds, between the ticks of a thread that wakes every millisecond
    while `fn` runs: how long the call kept the other threads of its process waiting."""
    longest, stop = [0.0], threading.Event()

    def tick():
        last = time.perf_counter()
        while not stop.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            longest[0] = max(longest[0], now - last)
            last = now

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        fn()
    finally:
        stop.set()
        ticker.join()
    return longest[0]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--megabytes", type=int, default=120)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--thumbnails", type=int, default=400_000, help="thumbnails of the many-member archive")
    parser.add_argument("--dirty-megabytes", type=int, default=1024,
                        help="unrelated data written, not synced, just before the import whose stall is measured")
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="vantor-bench-"))
    os.environ["VANTOR_HOME"] = str(work / "home")
    from vantor import config, db, portability, projects

    try:
        media = work / "media"
        photos = make_photos(media, args.megabytes)
        size = sum(p.stat().st_size for p in photos)
        largest = max(p.stat().st_size for p in photos)
        project_dir = config.get_projects_dir() / "Bench"
        project_dir.mkdir(parents=True)
        session = db.open_session(project_dir / "project.db")
        session.add_all(db.File(root_id=1, relative_path=p.relative_to(media).as_posix(), absolute_path=str(p))
                        for p in photos)
        session.commit()
        session.close()
        session.get_bind().dispose()
        record = {"project_dir": str(project_dir), "created_at": config.utc_now_iso()}
        projects._write_roots(record, [projects.MediaRoot(id=1, path=str(media), display_name="media")], next_id=2)
        registry = config.load_registry()
        registry["projects"]["Bench"] = record
        config.save_registry(registry)
        print(f"{len(photos)} photos, {size / 1e6:.1f} MB, largest {largest / 1e6:.2f} MB")

        archive = work / "bench.vtpack"

        def export():
            portability.export_project("Bench", archive, include_images=True)

        def reference_export():
            with tarfile.open(work / "reference.tar.gz", "w:gz", compresslevel=1) as tar:
                for p in photos:
                    tar.add(p, arcname="media/1/" + p.relative_to(media).as_posix())

        counter = [0]

        def import_():
            counter[0] += 1
            imported = portability.import_project(archive, name=f"Copy{counter[0]}",
                                                  extract_media_to=work / f"copy{counter[0]}")
            assert Path(imported.media_roots[0].path, photos[-1].relative_to(media)).is_file()

        def reference_import():
            out = work / "tar-out"
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()
            subprocess.run(["tar", "xzf", str(archive), "-C", str(out)], check=True)

        t_ref_export = best(reference_export, args.rounds)
        t_export = best(export, args.rounds)
        t_tar = best(reference_import, args.rounds)
        t_import = best(import_, args.rounds)
        archive_size = archive.stat().st_size
        print(f"export with photos   {t_export:7.3f} s   tarfile level 1 {t_ref_export:7.3f} s   "
              f"ratio {t_export / t_ref_export:5.2f}  (want <= 1.00)")
        print(f"import, extracting   {t_import:7.3f} s   tar xzf         {t_tar:7.3f} s   "
              f"ratio {t_import / t_tar:5.2f}  (want <= 1.50)")
        export_peak = peak(export)
        import_peak = peak(import_)
        print(f"peak memory export   {export_peak / 1e6:7.2f} MB = {export_peak / largest:5.2f} x largest photo, "
              f"{export_peak / archive_size:5.3f} x archive")
        print(f"peak memory import   {import_peak / 1e6:7.2f} MB = {import_peak / largest:5.2f} x largest photo, "
              f"{import_peak / archive_size:5.3f} x archive")
        if Path("/proc/self/status").exists():
            few, many = max(args.thumbnails // 100, 1), args.thumbnails
            peaks = [staging_peak_kib(thumbnail_archive(work / f"thumbs-{n}.vtpack", n), work) for n in (few, many)]
            print(f"peak memory staging  {peaks[1] / 1024:7.1f} MB for {many:,} thumbnails, {peaks[0] / 1024:.1f} MB "
                  f"for {few:,}   ratio {peaks[1] / peaks[0]:5.2f}  (want ~1: flat)")

        block = os.urandom(1 << 20)
        with open(work / "unrelated.bin", "wb") as out:
            for _ in range(args.dirty_megabytes):
                out.write(block)
        began = time.perf_counter()
        stall = longest_stall(import_)
        idle = longest_stall(lambda: time.sleep(time.perf_counter() - began))
        print(f"longest stall        {stall * 1e3:7.1f} ms  idle {idle * 1e3:7.1f} ms   ratio {stall / idle:5.1f}  "
              f"after {args.dirty_megabytes} MB of unrelated writes  (want < 50 ms)")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
