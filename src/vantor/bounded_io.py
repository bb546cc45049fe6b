"""Time-bounded file access on media volumes.

A network share or a disk that has gone to sleep can block a file-system call
for minutes. Calls made here run on a helper thread and the caller waits at
most `MEDIA_TIMEOUT` seconds without an answer; then it gets a
`MediaStalledError` and carries on, while the blocked helper is left to
finish (or not) on its own. Errors of the call itself (`OSError` and the
rest) reach the caller as raised.
"""
from __future__ import annotations

import os
import queue
import threading
from collections.abc import Callable
from typing import Any, TypeVar

T = TypeVar("T")

# Seconds a media volume may stay silent before it counts as stalled.
MEDIA_TIMEOUT = 20.0

_READ_CHUNK = 4 * 1024 * 1024


class MediaStalledError(Exception):
    """A media volume did not answer in time.

    Deliberately not an `OSError`: a stalled volume is not a missing file,
    and callers handle the two apart.
    """

    def __init__(self, path: Any, done: int = 0) -> None:
        super().__init__(f"Media volume not responding: {os.fspath(path)}")
        self.path = path
        self.done = done


class _Job:
    __slots__ = ("fn", "args", "finished", "progress", "result", "error")

    def __init__(self, fn: Callable[..., Any], args: tuple[Any, ...]) -> None:
        self.fn = fn
        self.args = args
        self.finished = threading.Event()
        self.progress = 0  # bumped by jobs that report headway
        self.result: Any = None
        self.error: BaseException | None = None


_jobs: queue.SimpleQueue[_Job] = queue.SimpleQueue()
_pool_lock = threading.Lock()
_idle_workers = 0


def _worker() -> None:
    global _idle_workers
    while True:
        job = _jobs.get()
        try:
            job.result = job.fn(job, *job.args)
        except BaseException as error:  # handed to the waiting caller
            job.error = error
        finally:
            job.finished.set()
            job = None  # drop the reference while idle
            with _pool_lock:
                _idle_workers += 1


def _run(fn: Callable[..., T], args: tuple[Any, ...], path: Any, timeout: float | None) -> T:
    global _idle_workers
    job = _Job(fn, args)
    with _pool_lock:
        # A helper stuck on a stalled volume stays busy; start another one.
        if _idle_workers == 0:
            threading.Thread(target=_worker, name="vantor-bounded-io", daemon=True).start()
        else:
            _idle_workers -= 1
    _jobs.put(job)
    limit = MEDIA_TIMEOUT if timeout is None else timeout
    seen = 0
    while not job.finished.wait(limit):
        if job.progress == seen:
            raise MediaStalledError(path)
        seen = job.progress
    if job.error is not None:
        error, job.error = job.error, None
        raise error
    return job.result


def call(fn: Callable[..., T], *args: Any, path: Any, timeout: float | None = None) -> T:
    """`fn(*args)`, or `MediaStalledError` when `path`'s volume does not answer."""
    return _run(lambda _job, *a: fn(*a), args, path, timeout)


def _read_all(job: _Job, path: Any) -> bytes:
    chunks = []
    with open(path, "rb", buffering=0) as fh:
        # Each read asks for no more than is left (plus one byte to see the
        # end), so a file that fits one chunk is held once, in one piece.
        left = os.fstat(fh.fileno()).st_size
        while chunk := fh.read(min(max(left, 0) + 1, _READ_CHUNK)):
            chunks.append(chunk)
            left -= len(chunk)
            job.progress += 1
    return b"".join(chunks)


def read_bytes(path: Any, *, timeout: float | None = None) -> bytes:
    """The whole content of the file at `path`. A slow but moving read is not
    a stall: the limit applies to each stretch without headway."""
    return _run(_read_all, (path,), path, timeout)
