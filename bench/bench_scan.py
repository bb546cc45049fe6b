"""Re-scan cost: bytes read and time of an unchanged re-scan and of one after a
single file changed, against the first scan of the same folder (which reads
every byte, as every re-scan did before stats were kept).

Bytes read are counted twice: at the indexer's content hashing, and (where
the system keeps the figure, as Linux does in /proc/self/io) as every byte
the process read through system calls, the database included.

Prints the ratios; run with `python bench/bench_scan.py [FILES [SIZE]]`.

First-scan cost: `python bench/bench_scan.py first [COUNT ...] [camera]` times
the `scan` command (a child process, as a user runs it) on a new folder of
COUNT small photos (default 10000 and 40000; one in ten has a resized copy,
so the duplicate run measures groups too) and, with `camera`, on 64 photos
of 3000x2000 (half of them in groups of two). Each is set against its floor
measured in the same run on the same files: per file its SHA-256, a
perceptual hash (imagehash's phash where it is installed, else the same
steps written out: grey, 32x32 Lanczos, 2-D DCT, 8x8 low band against its
median) and one SQLite insert, committed every 200 files, on one core. It
prints the cost per file, the ratio to the floor, and the growth exponent
between sizes (1.0 is a cost per file that stays flat).
"""
import hashlib
import io
import math
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from vantor import db, indexer



def process_bytes_read():
    """Bytes this process has read through system calls so far, or None."""
    try:
        with open("/proc/self/io") as fh:
            return next(int(line.split()[1]) for line in fh if line.startswith("rchar:"))
    except (OSError, StopIteration, ValueError):
        return None


def share(part, total):
    return "n/a" if part is None else f"{part / total:7.2%}"


def main(files=2000, size=500_000):
    read = []
    real_hash = indexer.content_hash

    def counting(path):
        digest, info = real_hash(path)
        read.append(info.st_size)
        return digest, info

    indexer.content_hash = counting
    with tempfile.TemporaryDirectory() as base:
        folder = Path(base) / "pictures"
        folder.mkdir()
        then = time.time() - 3600  # pictures that sat on disk, past the racy window
        for i in range(files):
            path = folder / f"{i // 100:02}" / f"{i:05}.jpg"
            path.parent.mkdir(exist_ok=True)
            path.write_bytes(os.urandom(size))
            os.utime(path, (then, then))
        total = files * size
        session = db.open_session(Path(base) / "project.db")

        def scan():
            read.clear()
            before = process_bytes_read()
            start = time.perf_counter()
            report = indexer.index_folder(session, folder, 1)
            seconds = time.perf_counter() - start
            after = process_bytes_read()
            return seconds, sum(read), None if before is None else after - before, report

        first, first_bytes, first_all, _ = scan()
        unchanged, unchanged_bytes, unchanged_all, report = scan()
        assert report.unchanged == files
        changed_path = folder / "00" / "00007.jpg"
        changed_path.write_bytes(os.urandom(size))
        os.utime(changed_path, (then + 60, then + 60))
        one, one_bytes, one_all, report = scan()
        assert (report.changed, len(read)) == (1, 1)
        session.close()
    print(f"{files} files of {size} bytes ({total / 1e6:.0f} MB); bytes read as a share of the folder's: "
          f"hashed / all reads of the process")
    print(f"first scan:       {first * 1e3:8.1f} ms, read {share(first_bytes, total)} / {share(first_all, total)}")
    print(f"unchanged again:  {unchanged * 1e3:8.1f} ms, read {share(unchanged_bytes, total)} / "
          f"{share(unchanged_all, total)}, time ratio {unchanged / first:.3f}")
    print(f"one file changed: {one * 1e3:8.1f} ms, read {share(one_bytes, total)} / {share(one_all, total)}"
          f" (that file: {size / total:.2%}), time ratio {one / first:.3f}")


def perceptual_hash():
    """The reference perceptual hash: imagehash's, or the same steps."""
    try:
        import imagehash
    except ImportError:
        import numpy as np
        from PIL import Image
        from scipy.fftpack import dct

        def phash(image):
            pixels = np.asarray(image.convert("L").resize((32, 32), Image.Resampling.LANCZOS), dtype=np.float64)
            low = dct(dct(pixels, axis=0), axis=1)[:8, :8]
            return "".join("1" if bit else "0" for bit in (low > np.median(low)).flatten())

        return "the same steps as imagehash's phash", phash
    return f"imagehash {imagehash.__version__} phash", lambda image: str(imagehash.phash(image))


def floor_seconds(paths, db_path, phash):
    from PIL import Image

    with Image.open(paths[0]) as image:
        phash(image)  # the decoder and the transform loaded before the clock starts
    start = time.perf_counter()
    connection = sqlite3.connect(db_path)
    connection.execute("CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT, hash TEXT, phash TEXT)")
    for done, path in enumerate(paths, 1):
        data = path.read_bytes()
        digest = hashlib.sha256(data).hexdigest()
        with Image.open(io.BytesIO(data)) as image:
            value = phash(image)
        connection.execute("INSERT INTO files (path, hash, phash) VALUES (?, ?, ?)", (str(path), digest, value))
        if done % 200 == 0:
            connection.commit()
    connection.commit()
    connection.close()
    return time.perf_counter() - start


def scan_seconds(folder, home):
    env = dict(os.environ, VANTOR_HOME=str(home))
    start = time.perf_counter()
    run = subprocess.run([sys.executable, "-m", "vantor", "scan", str(folder)], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - start
    if run.returncode:
        sys.exit(f"scan failed ({run.returncode}): {run.stderr}")
    return seconds


def small_photos(folder, count):
    """`count` small photos of smooth random scenes; every tenth a resized copy of the one before."""
    import numpy as np
    from PIL import Image

    rng = np.random.default_rng(count)
    paths = []
    for i in range(count):
        path = folder / f"{i // 1000:03}" / f"{i:06}.jpg"
        path.parent.mkdir(exist_ok=True)
        if i % 10 == 9:
            with Image.open(paths[-1]) as before:
                before.resize((77, 58)).save(path, quality=85)
        else:
            scene = Image.fromarray(rng.integers(0, 256, (6, 8, 3), dtype=np.uint8)).resize(
                (96, 72), Image.Resampling.BICUBIC)
            scene.save(path, quality=85)
        paths.append(path)
    return paths


def camera_photos(folder):
    """64 photos of 3000x2000: 16 scenes with a re-encoded, slightly smaller copy each, and 32 alone."""
    import numpy as np
    from PIL import Image

    rng = np.random.default_rng(3000)
    folder.mkdir(exist_ok=True)
    paths = []
    for scene in range(48):
        coarse = Image.fromarray(rng.integers(0, 256, (20, 30, 3), dtype=np.uint8)).resize(
            (3000, 2000), Image.Resampling.BICUBIC)
        grain = rng.integers(-8, 9, (2000, 3000, 1), dtype=np.int16)
        photo = Image.fromarray(np.clip(np.asarray(coarse, dtype=np.int16) + grain, 0, 255).astype(np.uint8))
        paths.append(folder / f"scene{scene:02}.jpg")
        photo.save(paths[-1], quality=90)
        if scene < 16:
            paths.append(folder / f"scene{scene:02}-copy.jpg")
            photo.resize((2880, 1920), Image.Resampling.LANCZOS).save(paths[-1], quality=75)
    return paths


def first_scans(arguments):
    counts = [int(a) for a in arguments if a != "camera"] or ([] if "camera" in arguments else [10000, 40000])
    name, phash = perceptual_hash()
    print(f"first scan against its floor (SHA-256 + {name} + one SQLite insert a file, committed every 200)")
    measured = []
    sets = [(f"{count} small photos", count) for count in counts]
    if "camera" in arguments:
        sets.append(("64 camera photos of 3000x2000, half grouped", None))
    for label, count in sets:
        with tempfile.TemporaryDirectory() as base:
            folder = Path(base) / "pictures"
            folder.mkdir()
            paths = small_photos(folder, count) if count else camera_photos(folder)
            # The short camera set is timed three times and the best taken of
            # each, so that a busy machine shows less in its ratio.
            floor = scan = math.inf
            for attempt in range(1 if count else 3):
                floor = min(floor, floor_seconds(paths, Path(base) / f"floor{attempt}.db", phash))
                scan = min(scan, scan_seconds(folder, Path(base) / f"home{attempt}"))
        print(f"{label:48s} scan {scan:8.1f} s ({scan / len(paths) * 1e3:6.2f} ms a file), "
              f"floor {floor:7.1f} s, ratio {scan / floor:5.2f}")
        if count:
            measured.append((count, scan))
    for (n1, t1), (n2, t2) in zip(measured, measured[1:]):
        print(f"growth exponent {n1} -> {n2}: {math.log(t2 / t1) / math.log(n2 / n1):.2f}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["first"]:
        first_scans(sys.argv[2:])
    else:
        main(*map(int, sys.argv[1:3]))
