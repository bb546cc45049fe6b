"""Re-scan cost: bytes read and time of an unchanged re-scan and of one after a
single file changed, against the first scan of the same folder (which reads
every byte, as every re-scan did before stats were kept).

Bytes read are counted twice: at the indexer's content hashing, and (where
the system keeps the figure, as Linux does in /proc/self/io) as every byte
the process read through system calls, the database included.

Prints the ratios; run with `python bench/bench_scan.py [FILES [SIZE]]`.
"""
import os
import sys
import tempfile
import time
from pathlib import Path

from vantor import db, indexer

FILES = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
SIZE = int(sys.argv[2]) if len(sys.argv) > 2 else 500_000


def process_bytes_read():
    """Bytes this process has read through system calls so far, or None."""
    try:
        with open("/proc/self/io") as fh:
            return next(int(line.split()[1]) for line in fh if line.startswith("rchar:"))
    except (OSError, StopIteration, ValueError):
        return None


def share(part, total):
    return "n/a" if part is None else f"{part / total:7.2%}"


def main():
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
        for i in range(FILES):
            path = folder / f"{i // 100:02}" / f"{i:05}.jpg"
            path.parent.mkdir(exist_ok=True)
            path.write_bytes(os.urandom(SIZE))
            os.utime(path, (then, then))
        total = FILES * SIZE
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
        assert report.unchanged == FILES
        changed_path = folder / "00" / "00007.jpg"
        changed_path.write_bytes(os.urandom(SIZE))
        os.utime(changed_path, (then + 60, then + 60))
        one, one_bytes, one_all, report = scan()
        assert (report.changed, len(read)) == (1, 1)
        session.close()
    print(f"{FILES} files of {SIZE} bytes ({total / 1e6:.0f} MB); bytes read as a share of the folder's: "
          f"hashed / all reads of the process")
    print(f"first scan:       {first * 1e3:8.1f} ms, read {share(first_bytes, total)} / {share(first_all, total)}")
    print(f"unchanged again:  {unchanged * 1e3:8.1f} ms, read {share(unchanged_bytes, total)} / "
          f"{share(unchanged_all, total)}, time ratio {unchanged / first:.3f}")
    print(f"one file changed: {one * 1e3:8.1f} ms, read {share(one_bytes, total)} / {share(one_all, total)}"
          f" (that file: {SIZE / total:.2%}), time ratio {one / first:.3f}")


if __name__ == "__main__":
    main()
