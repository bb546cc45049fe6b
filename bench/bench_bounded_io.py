"""Cost of the media time bound: bounded reads against plain reads of the same files.

Prints both times and their ratio; run with `python bench/bench_bounded_io.py`.
"""
import os
import tempfile
import time
from pathlib import Path

from vantor import bounded_io

FILES = 2000
SIZE = 200_000


def plain(path):
    with open(path, "rb") as fh:
        return fh.read() or None


def timed(read, paths):
    start = time.perf_counter()
    for path in paths:
        read(path)
    return time.perf_counter() - start


def main():
    with tempfile.TemporaryDirectory() as folder:
        paths = [Path(folder) / f"{i}.jpg" for i in range(FILES)]
        for path in paths:
            path.write_bytes(os.urandom(SIZE))
        timed(plain, paths)  # warm the page cache
        reference = min(timed(plain, paths) for _ in range(3))
        bounded = min(timed(bounded_io.read_for_decode, paths) for _ in range(3))
    print(f"{FILES} files of {SIZE} bytes: plain {reference * 1e3:.1f} ms, bounded {bounded * 1e3:.1f} ms, "
          f"ratio {bounded / reference:.2f}, per file +{(bounded - reference) / FILES * 1e6:.0f} us")


if __name__ == "__main__":
    main()
