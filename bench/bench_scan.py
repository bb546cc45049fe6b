"""Re-scan cost: bytes read and time of an unchanged re-scan and of one after a
single file changed, against the first scan of the same folder (which reads
every byte, as every re-scan did before stats were kept).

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
            start = time.perf_counter()
            report = indexer.index_folder(session, folder, 1)
            return time.perf_counter() - start, sum(read), report

        first, first_bytes, _ = scan()
        unchanged, unchanged_bytes, report = scan()
        assert report.unchanged == FILES
        changed_path = folder / "00" / "00007.jpg"
        changed_path.write_bytes(os.urandom(SIZE))
        os.utime(changed_path, (then + 60, then + 60))
        one, one_bytes, report = scan()
        assert (report.changed, len(read)) == (1, 1)
        session.close()
    print(f"{FILES} files of {SIZE} bytes ({total / 1e6:.0f} MB)")
    print(f"first scan:      {first * 1e3:8.1f} ms, read {first_bytes / total:7.2%} of the bytes")
    print(f"unchanged again: {unchanged * 1e3:8.1f} ms, read {unchanged_bytes / total:7.2%}, "
          f"time ratio {unchanged / first:.3f}")
    print(f"one file changed:{one * 1e3:8.1f} ms, read {one_bytes / total:7.2%} (that file), "
          f"time ratio {one / first:.3f}")


if __name__ == "__main__":
    main()
