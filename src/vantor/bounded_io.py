"""Time-bounded file access on media volumes.

A network share or an external disk can stop answering: a plain `open` or
`stat` then blocks the caller for minutes. Every access here runs on a
worker thread and is given up when the volume shows no sign of life for
`MEDIA_TIMEOUT` seconds; the caller then gets `MediaStalledError`.

A media folder that is not there at all (an unmounted volume, a disconnected
share) is reported the same way, never as an `OSError`: the files on it are
not broken, only out of reach, and callers must retry them later rather than
mark them unreadable.
"""
from __future__ import annotations

import contextlib
import errno
import os
import queue
import threading
import time
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from typing import Any, TypeVar

T = TypeVar("T")

# Seconds without progress after which a media volume counts as stalled.
MEDIA_TIMEOUT = 20.0

_CHUNK = 1 << 20

# Errors of a network volume or file system that has gone away.
_UNREACHABLE = frozenset({errno.ENOTCONN, errno.ESTALE, errno.EHOSTDOWN, errno.EHOSTUNREACH, errno.ETIMEDOUT})


class MediaStalledError(Exception):
    """A media volume did not answer in time, or its folder is not there.

    Deliberately not an `OSError`: callers handle operating-system errors of
    a file first and must not swallow a stall with them.
    """

    def __init__(self, path: str | os.PathLike, reason: str = "did not answer in time") -> None:
        super().__init__(f"Media volume {reason}: {os.fspath(path)}")
        self.path = path
        # Files a batch job had finished when the stall ended it.
        self.done = 0


# Media folders of the projects in use (absolute paths), noted by `projects`.
_media_folders: set[str] = set()


def note_media_folder(path: str | os.PathLike) -> None:
    """Makes a missing file below `path` count as deleted, not cut off, as
    long as `path` itself is there and not empty: its subfolder may simply
    have been deleted."""
    _media_folders.add(os.path.abspath(path))


def _media_folder_of(path: str | os.PathLike) -> str | None:
    folder = os.path.dirname(os.path.abspath(path))
    while folder not in _media_folders:
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent
    return folder


def _volume_gone(error: OSError, path: str | os.PathLike) -> bool:
    if error.errno in _UNREACHABLE:
        return True
    if not isinstance(error, FileNotFoundError):
        return False
    # A missing file whose folder is missing, or present but empty, is on a
    # volume that is not mounted (an empty mount point), not a deleted file.
    # Below a known media folder, that folder is the one that tells.
    folder = _media_folder_of(path) or Path(path).parent
    try:
        with os.scandir(folder) as entries:
            return next(entries, None) is None
    except (FileNotFoundError, NotADirectoryError):
        return True


class _Worker:
    """A daemon thread that runs one access at a time and then waits for the
    next. One stuck in the kernel on a dead volume is left behind (it must
    not keep the process from exiting) and rejoins the idle ones if the call
    ever returns."""

    def __init__(self) -> None:
        self.jobs: queue.SimpleQueue[Callable[[_Worker], None]] = queue.SimpleQueue()
        threading.Thread(target=self._serve, name="vantor-media-io", daemon=True).start()

    def _serve(self) -> None:
        while True:
            self.jobs.get()(self)


_idle: list[_Worker] = []
_idle_lock = threading.Lock()


def _after_fork_in_child() -> None:
    # A forked child has none of the parent's threads, and the lock may have
    # been held by one of them.
    global _idle_lock, _this_thread
    _idle_lock = threading.Lock()
    _idle.clear()
    _this_thread = threading.local()


os.register_at_fork(after_in_child=_after_fork_in_child)


def _take_worker() -> _Worker:
    with _idle_lock:
        worker = _idle.pop() if _idle else None
    return worker or _Worker()


def _give_back(worker: _Worker) -> None:
    with _idle_lock:
        _idle.append(worker)


def _attempt(work: Callable[[Callable[[], None]], T], path: str | os.PathLike,
             beat: Callable[[], None]) -> tuple[bool, Any]:
    """(True, what `work(beat)` returned) or (False, the error to raise on the
    caller's thread): an `OSError` that shows the volume is not there becomes
    a stall."""
    try:
        return True, work(beat)
    except OSError as exc:
        return False, MediaStalledError(path, "is not available") if _volume_gone(exc, path) else exc
    except BaseException as exc:  # handed to the caller's thread
        return False, exc


def _bounded(work: Callable[[Callable[[], None]], T], path: str | os.PathLike, timeout: float | None = None) -> T:
    """Runs `work(beat)` on a worker thread; `beat()` marks progress. The
    caller waits at most `timeout` (default `MEDIA_TIMEOUT`) seconds without
    progress."""
    limit = MEDIA_TIMEOUT if timeout is None else timeout
    last = [time.monotonic()]
    outcome: dict[str, Any] = {}
    finished = threading.Event()
    # Settles, once, whether the result goes to the caller or to nobody.
    handover = threading.Lock()
    abandoned = False

    def beat() -> None:
        last[0] = time.monotonic()

    def run(worker: _Worker) -> None:
        done, value = _attempt(work, path, beat)
        outcome["result" if done else "error"] = value
        with handover:
            late = abandoned
            if not late:
                # Idle again before the caller goes on, so that its next
                # access finds this worker rather than starting another.
                _give_back(worker)
                finished.set()
        if late:
            # Nobody will ever see what the access opened: close it here
            # rather than leave the file to the garbage collector.
            outcome.clear()
            if done:
                _close_quietly(value)
            _give_back(worker)

    _take_worker().jobs.put(run)
    while not finished.wait(max(0.0, limit - (time.monotonic() - last[0]))):
        if time.monotonic() - last[0] >= limit:
            with handover:
                abandoned = not finished.is_set()
            if abandoned:
                raise MediaStalledError(path)
    if "error" in outcome:
        raise outcome.pop("error")
    return outcome["result"]


def _close_quietly(result: Any) -> None:
    close = getattr(result, "close", None)
    if callable(close):
        try:
            close()
        except Exception:  # the volume may fail the close as well; nobody is left to tell
            pass


def call(fn: Callable[..., T], *args: Any, path: str | os.PathLike, timeout: float | None = None) -> T:
    """`fn(*args)` under the time bound of the volume that holds `path`.

    The function's own `OSError` passes through, except one that shows the
    volume is not there (a missing file whose folder is gone, a lost network
    connection), which is a stall.
    """
    return _bounded(lambda _beat: fn(*args), path, timeout)


def _read_all(path: str | os.PathLike, beat: Callable[[], None]) -> bytes:
    parts = []
    with open(path, "rb", buffering=0) as fh:
        beat()
        # Each read asks for no more than is left (plus one byte to see the
        # end), so a file that fits one chunk is held once, in one piece.
        left = os.fstat(fh.fileno()).st_size
        while chunk := fh.read(min(max(left, 0) + 1, _CHUNK)):
            parts.append(chunk)
            left -= len(chunk)
            beat()
    return parts[0] if len(parts) == 1 else b"".join(parts)


def read_bytes(path: str | os.PathLike, *, timeout: float | None = None) -> bytes:
    """The whole content of the file at `path`. A slow but moving read is not
    a stall: the limit applies to each stretch without headway."""
    return _bounded(lambda beat: _read_all(path, beat), path, timeout)


# Files a read-ahead holds read and not yet asked for, at most, and their bytes.
_AHEAD_FILES = 8
_AHEAD_BYTES = 64 << 20

# Per thread: its read-ahead while one runs, and the file read with its last header.
_this_thread = threading.local()
_NOT_PLANNED = object()


class _ReadAhead:
    """The files of a plan, read in its order on a worker, a few ahead of a
    caller that asks for them in the same order: the caller finds each one
    read rather than waiting for a worker to wake, read and hand it over.
    A file asked for before the worker reached it is waited for under the
    same time bound as any access; a stall ends the read-ahead."""

    def __init__(self, paths: Iterable[str | os.PathLike]) -> None:
        self.paths = [os.fspath(path) for path in paths]
        self.first_index: dict[str, int] = {}
        for index, path in enumerate(self.paths):
            self.first_index.setdefault(path, index)
        self.outcomes: dict[int, tuple[bool, Any]] = {}
        self.held = 0  # bytes in `outcomes`
        self.wanted = 0  # files before this index are no longer asked for
        self.closed = False
        self.last_beat = time.monotonic()
        self.changed = threading.Condition(threading.Lock())

    def _beat(self) -> None:
        self.last_beat = time.monotonic()

    def _drop_below(self, index: int) -> None:
        for passed in [i for i in self.outcomes if i < index]:
            self.held -= _size(self.outcomes.pop(passed))

    def read(self, worker: _Worker) -> None:
        index = 0
        try:
            while True:
                with self.changed:
                    while True:
                        if self.closed:
                            return
                        index = max(index, self.wanted)
                        if index >= len(self.paths):
                            return
                        if index - self.wanted < _AHEAD_FILES and self.held < _AHEAD_BYTES:
                            break
                        self.changed.wait()
                path = self.paths[index]
                self._beat()
                outcome = _attempt(lambda beat: _read_all(path, beat) or None, path, self._beat)
                with self.changed:
                    if not self.closed and index >= self.wanted:
                        self.outcomes[index] = outcome
                        self.held += _size(outcome)
                    self.changed.notify_all()
                index += 1
        finally:
            _give_back(worker)

    def take(self, path: str | os.PathLike) -> Any:
        """What `read_for_decode` gives for `path`, or `_NOT_PLANNED` when
        the plan has no such file still to come."""
        key = os.fspath(path)
        index = self.first_index.get(key)
        started = time.monotonic()
        limit = MEDIA_TIMEOUT
        with self.changed:
            if self.closed or index is None or index < self.wanted:
                return _NOT_PLANNED
            self._drop_below(index)
            self.wanted = index
            self.changed.notify_all()
            while index not in self.outcomes:
                left = limit - (time.monotonic() - max(started, self.last_beat))
                if left <= 0:
                    self.close_locked()
                    raise MediaStalledError(path)
                self.changed.wait(left)
            read, value = self.outcomes.pop(index)
            self.held -= _size((read, value))
            self.wanted = index + 1
            self.changed.notify_all()
        if not read:
            raise value
        return value

    def close_locked(self) -> None:
        self.closed = True
        self.outcomes.clear()
        self.held = 0
        self.changed.notify_all()


def _size(outcome: tuple[bool, Any]) -> int:
    read, value = outcome
    return len(value) if read and value is not None else 0


@contextlib.contextmanager
def reading_ahead(paths: Iterable[str | os.PathLike]) -> Iterator[None]:
    """While the block runs, `read_for_decode` on this thread finds the
    files of `paths` read ahead, when it asks for them in that order (it may
    pass some by). Other files, and files asked for out of order, are read
    as always. Nothing read ahead outlives the block."""
    plan = _ReadAhead(paths)
    previous = getattr(_this_thread, "plan", None)
    _this_thread.plan = plan
    if plan.paths:
        _take_worker().jobs.put(plan.read)
    try:
        yield
    finally:
        _this_thread.plan = previous
        with plan.changed:
            plan.close_locked()


def read_for_decode(path: str | os.PathLike) -> bytes | None:
    """The whole file, read once so that decoding never touches the volume
    again; none when nothing was read (an empty file)."""
    kept = getattr(_this_thread, "header_file", None)
    if kept is not None:
        _this_thread.header_file = None
        kept_path, data, read_at = kept
        if kept_path == os.fspath(path) and time.monotonic() - read_at < _HEADER_FILE_KEPT:
            return data
    plan = getattr(_this_thread, "plan", None)
    if plan is not None:
        found = plan.take(path)
        if found is not _NOT_PLANNED:
            return found
    return _bounded(lambda beat: _read_all(path, beat), path) or None


# Seconds the file read with a header stays there for the decoding that
# follows: a moment, so that what is decoded is what was just read.
_HEADER_FILE_KEPT = 1.0


def _read_unless_large(path: str | os.PathLike, beat: Callable[[], None]) -> tuple[bytes | None] | None:
    """(the file's bytes or none) when it is no larger than a read-ahead
    holds; none when it is larger or cannot be read."""
    try:
        if os.stat(path).st_size > _AHEAD_BYTES:
            return None
        return (_read_all(path, beat) or None,)
    except OSError:
        return None


def read_header(reader: Callable[[str | os.PathLike], T], path: str | os.PathLike) -> T | None:
    """`reader(path)` under the time bound; none when nothing could be read.

    A picture is decoded right after its header is read more often than
    not: the file comes with the header, on the same worker, and a
    `read_for_decode` of it next on this thread finds it read."""

    def read(beat: Callable[[], None]) -> tuple[T | None, tuple[bytes | None] | None]:
        try:
            header = reader(path)
        except (OSError, MediaStalledError):
            raise
        except Exception:  # not a picture the reader knows
            return None, None
        return header, None if header is None else _read_unless_large(path, beat)

    _this_thread.header_file = None
    try:
        header, content = _bounded(read, path)
    except OSError:  # unreadable, or no picture at all
        return None
    if content is not None:
        _this_thread.header_file = (os.fspath(path), content[0], time.monotonic())
    return header


def confirm_empty(path: str | os.PathLike) -> None:
    """Returns when `path` is really empty or unreadable; raises
    `MediaStalledError` when the volume gave nothing for a file that has
    content (or is not there at all)."""

    def size(_beat: Callable[[], None]) -> int:
        return os.stat(path).st_size

    try:
        if _bounded(size, path) == 0:
            return
    except OSError:
        return
    raise MediaStalledError(path, "gave no data")
