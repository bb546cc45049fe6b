"""Scanning real folders: odd files, re-scans, runs at once, and the command line's output."""
import errno
import math
import os
import pty
import re
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

import numpy as np
import pytest
from PIL import Image, PngImagePlugin
from sqlalchemy import select, update
from sqlalchemy.exc import IntegrityError

from vantor import db, indexer, projects, quality
from vantor.db import Face, File, FileStatus
from vantor.sample import make_sample

from conftest import child_setup


def run_cli(home, *args, **options):
    env = dict(os.environ, VANTOR_HOME=str(home))
    # Run from a folder of its own: a command that took "" for "here" must not write into the checkout.
    options = {"capture_output": "stdout" not in options, "text": True, "timeout": 120, **options,
               "preexec_fn": child_setup(options.get("preexec_fn"))}
    return subprocess.run([sys.executable, "-m", "vantor", *args], env=env, cwd=home.parent, **options)


def write_picture(path, seed, size=24):
    rng = np.random.default_rng(seed)
    Image.fromarray(rng.integers(0, 256, (size, size, 3), dtype=np.uint8)).save(path)


def age(folder, seconds=3600):
    """Moves every file's modification time into the past, as for pictures that sat on disk."""
    then = time.time() - seconds
    for dirpath, _dirs, names in os.walk(folder):
        for name in names:
            os.utime(os.path.join(dirpath, name), (then, then), follow_symlinks=False)


def project_rows(home, name):
    session = db.open_session(home / "projects" / name / "project.db", create=False)
    rows = {f.relative_path: f.status for f in session.scalars(select(File))}
    count = len(session.scalars(select(File)).all())
    session.close()
    return rows, count


# --- One odd file must not stop the scan -----------------------------------


def test_odd_files_are_skipped_and_named(tmp_path, home):
    folder = tmp_path / "odd"
    (folder / "sub").mkdir(parents=True)
    write_picture(folder / "a.jpg", 1)
    write_picture(folder / "sub" / "b.png", 2)
    (folder / "dangling.jpg").symlink_to(folder / "nowhere.jpg")
    (folder / "loop.jpg").symlink_to(folder / "loop.jpg")
    (folder / "sub" / "up").symlink_to(folder)
    (folder / "zero.jpg").symlink_to("/dev/zero")
    (folder / "link-to-a.jpg").symlink_to(folder / "a.jpg")
    os.mkfifo(folder / "pipe.jpg")
    with open(os.fsencode(folder) + b"/caf\xe9.jpg", "wb") as fh:
        fh.write((folder / "a.jpg").read_bytes())

    for _ in range(2):  # and the same again on the next scan
        result = run_cli(home, "scan", str(folder), timeout=60)
        assert result.returncode == 0, result.stderr
        assert "Traceback" not in result.stderr
        assert result.stderr.splitlines()[0] == f"indexed {folder}: " + (
            "2 new" if _ == 0 else "2 unchanged") + ", 2 skipped, 4 links not followed"
        assert "skipped pipe.jpg: not a regular file" in result.stderr
        assert "skipped caf\\xe9.jpg: name is not valid UTF-8" in result.stderr
    rows, count = project_rows(home, "odd")
    assert rows == {"a.jpg": FileStatus.PROCESSED, "sub/b.png": FileStatus.PROCESSED} and count == 2


def _bound_by_file_permissions():
    """`run_cli` options under which a file without read permission cannot be
    read, or None where that cannot be arranged. The superuser reads every
    file, so its child drops the two capabilities that allow that (Linux:
    taken out of the bounding set before exec)."""
    if os.geteuid() != 0:
        return {}
    if not sys.platform.startswith("linux"):
        return None
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    pr_capbset_drop, cap_dac_override, cap_dac_read_search = 24, 1, 2

    def drop():
        for capability in (cap_dac_override, cap_dac_read_search):
            if libc.prctl(pr_capbset_drop, capability, 0, 0, 0) != 0:
                raise OSError(ctypes.get_errno(), "cannot drop a capability")

    try:
        subprocess.run([sys.executable, "-c", ""], preexec_fn=child_setup(drop), check=True)
    except (subprocess.SubprocessError, OSError):
        return None
    return {"preexec_fn": drop}


def test_unreadable_files_and_folders_are_skipped_and_named(tmp_path, home):
    options = _bound_by_file_permissions()
    if options is None:
        pytest.skip("no way here to run a scan that file permissions bind")
    folder = tmp_path / "locked"
    (folder / "private").mkdir(parents=True)
    write_picture(folder / "a.jpg", 1)
    write_picture(folder / "locked.jpg", 2)
    write_picture(folder / "private" / "c.png", 3)
    (folder / "locked.jpg").chmod(0)
    (folder / "private").chmod(0)
    try:
        for first in (True, False):
            result = run_cli(home, "scan", str(folder), **options)
            assert result.returncode == 0, result.stderr
            assert result.stderr.splitlines() == [
                f"indexed {folder}: {'1 new' if first else '1 unchanged'}, 2 skipped",
                "  skipped private/: Permission denied",
                "  skipped locked.jpg: Permission denied"]
        (folder / "locked.jpg").chmod(0o644)
        result = run_cli(home, "scan", str(folder), **options)
        assert result.stderr.splitlines()[0] == f"indexed {folder}: 1 new, 1 unchanged, 1 skipped"
    finally:
        (folder / "private").chmod(0o755)
    rows, _count = project_rows(home, "locked")
    assert rows == {"a.jpg": FileStatus.PROCESSED, "locked.jpg": FileStatus.PROCESSED}


def test_a_file_deleted_while_scanning_is_missing(tmp_path, session, monkeypatch):
    folder = tmp_path / "pictures"
    folder.mkdir()
    for seed in range(3):
        write_picture(folder / f"p{seed}.png", seed)
    assert indexer.index_folder(session, folder, 1).added == 3
    age(folder)
    (folder / "p1.png").write_bytes((folder / "p0.png").read_bytes() + b"!")
    real_hash = indexer.content_hash

    def vanish_first(path):
        if path.name == "p1.png":
            path.unlink()
        return real_hash(path)

    monkeypatch.setattr(indexer, "content_hash", vanish_first)
    report = indexer.index_folder(session, folder, 1)
    assert (report.missing, report.unchanged, report.skipped) == (1, 2, [])
    assert session.scalar(select(File.status).where(File.relative_path == "p1.png")) is FileStatus.MISSING


def _replace_with_fifo(path):
    path.unlink()
    os.mkfifo(path)


def _replace_with_link_to_zero(path):
    path.unlink()
    path.symlink_to("/dev/zero")


@pytest.mark.parametrize("replace,outcome", [
    (Path.unlink, None),
    (_replace_with_fifo, "not a regular file"),
    (_replace_with_link_to_zero, os.strerror(errno.ELOOP)),
], ids=["deleted", "fifo", "link-to-dev-zero"])
def test_a_new_file_replaced_after_the_listing_neither_blocks_nor_stops_the_scan(tmp_path, session, monkeypatch,
                                                                                  replace, outcome):
    folder = tmp_path / "pictures"
    folder.mkdir()
    for seed in range(3):
        write_picture(folder / f"p{seed}.png", seed)
    real_hash = indexer.content_hash

    def replace_first(path):
        if path.name == "p1.png" and not path.is_symlink() and path.is_file():
            replace(path)
        return real_hash(path)

    monkeypatch.setattr(indexer, "content_hash", replace_first)
    # A blocking open would hang here for good: end the test instead.
    previous = signal.signal(signal.SIGALRM, lambda *_: pytest.fail("the scan blocked on a special file"))
    signal.alarm(20)
    try:
        report = indexer.index_folder(session, folder, 1)
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)
    assert report.added == 2
    assert report.skipped == ([] if outcome is None else [("p1.png", outcome)])
    assert sorted(session.scalars(select(File.relative_path))) == ["p0.png", "p2.png"]


def test_indexing_commits_as_it_goes(tmp_path, monkeypatch):
    folder = tmp_path / "pictures"
    folder.mkdir()
    for seed in range(7):
        write_picture(folder / f"p{seed}.png", seed)
    monkeypatch.setattr(indexer, "COMMIT_EVERY", 3)

    def fail_late(done, total):
        if done == 7:
            raise RuntimeError("disk gone")

    session = db.open_session(tmp_path / "p.db")
    with pytest.raises(RuntimeError):
        indexer.index_folder(session, folder, 1, fail_late)
    session.close()
    other = db.open_session(tmp_path / "p.db")
    assert len(other.scalars(select(File)).all()) == 6
    other.close()


# --- Re-scans read what changed ---------------------------------------------


@pytest.fixture
def hashed_bytes(monkeypatch):
    """The bytes the indexer reads, counted at its hashing function."""
    read = []
    real_hash = indexer.content_hash

    def counting(path):
        read.append(path.name)
        digest, info = real_hash(path)
        read_bytes.append(info.st_size)
        return digest, info

    read_bytes = []
    monkeypatch.setattr(indexer, "content_hash", counting)
    return read, read_bytes


def test_rescan_reads_only_what_changed(tmp_path, session, hashed_bytes):
    names, sizes = hashed_bytes
    folder = tmp_path / "pictures"
    folder.mkdir()
    for seed in range(6):
        write_picture(folder / f"p{seed}.png", seed, size=64)
    age(folder)
    total = sum(p.stat().st_size for p in folder.iterdir())

    assert indexer.index_folder(session, folder, 1).added == 6 and sum(sizes) == total
    names.clear(), sizes.clear()
    report = indexer.index_folder(session, folder, 1)
    assert (report.unchanged, sum(sizes)) == (6, 0)

    # Same size, new content and time; one file gone; one just written (too recent to trust).
    write_picture(folder / "p2.png", 99, size=64)
    os.utime(folder / "p2.png", (time.time() - 600, time.time() - 600))
    (folder / "p3.png").unlink()
    write_picture(folder / "p6.png", 6, size=64)
    report = indexer.index_folder(session, folder, 1)
    assert (report.added, report.changed, report.missing, report.unchanged) == (1, 1, 1, 4)
    assert sorted(names) == ["p2.png", "p6.png"]
    names.clear()
    report = indexer.index_folder(session, folder, 1)
    assert names == ["p6.png"] and report.unchanged == 6


def _rewritten(path, other):
    before = path.stat()
    path.write_bytes(other.read_bytes())
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns + 60 * 10**9))
    return True


def _same_size_rewrite(path, other):
    before = path.stat()
    path.write_bytes(other.read_bytes())  # in place: the inode stays
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))  # touch -r of the old file
    return True


def _recreated_on_its_inode(path, other):
    before = path.stat()
    path.unlink()
    # The file system hands out the lowest free inode, if it reuses any: each
    # miss is kept aside, holding the inode it took, until the freed one comes.
    for attempt in range(50):
        shutil.copyfile(other, path)
        if path.stat().st_ino == before.st_ino:
            os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
            return True
        path.rename(other.parent / f"held{attempt}")
    return False


def _copied_with_its_times(path, other):
    os.utime(other, ns=(path.stat().st_atime_ns, path.stat().st_mtime_ns))
    shutil.copy2(other, path)  # cp -p: the same inode, the other file's bytes and times
    return True


@pytest.mark.parametrize("change", [_rewritten, _same_size_rewrite, _recreated_on_its_inode, _copied_with_its_times])
def test_rescan_reads_a_changed_file_again_and_drops_what_came_from_its_old_content(
        tmp_path, session, hashed_bytes, change):
    names, _sizes = hashed_bytes
    folder = tmp_path / "pictures"
    folder.mkdir()
    write_picture(folder / "p.png", 1, size=64)
    write_picture(tmp_path / "other.png", 2, size=64)
    assert (folder / "p.png").stat().st_size == (tmp_path / "other.png").stat().st_size
    age(folder)
    indexer.index_folder(session, folder, 1)
    record = session.scalars(select(File)).one()
    stored = record.hash, (folder / "p.png").stat()
    record.phash, record.width, record.height = "abcd", 64, 64
    for column, value in quality.report_columns(quality.QualityReport(120.0, 0.5, 0.25)).items():
        setattr(record, column, value)

    if not change(folder / "p.png", tmp_path / "other.png"):
        pytest.skip("the file system made the new file on another inode")
    now = (folder / "p.png").stat()
    assert (now.st_size, now.st_ino, now.st_dev) == (stored[1].st_size, stored[1].st_ino, stored[1].st_dev)
    assert (now.st_mtime_ns == stored[1].st_mtime_ns) is (change is not _rewritten)
    while now.st_ctime_ns == stored[1].st_ctime_ns:  # a clock coarser than the test: tick once more
        time.sleep(0.01)
        os.utime(folder / "p.png", ns=(now.st_atime_ns, now.st_mtime_ns))
        now = (folder / "p.png").stat()

    names.clear()
    report = indexer.index_folder(session, folder, 1)
    assert (report.changed, names) == (1, ["p.png"])
    assert record.hash == indexer.content_hash(tmp_path / "other.png")[0] != stored[0]
    # Nothing measured on the old content stays, so the duplicate run measures it anew.
    assert (record.phash, record.width, record.height) == (None, None, None)
    assert {column: getattr(record, column) for column in quality.report_columns(None)} == quality.report_columns(None)
    names.clear()
    assert (indexer.index_folder(session, folder, 1).unchanged, names) == (1, [])


def test_rows_without_a_change_time_are_read_again_once(tmp_path, session, hashed_bytes):
    names, _sizes = hashed_bytes
    folder = tmp_path / "pictures"
    folder.mkdir()
    for seed in range(3):
        write_picture(folder / f"p{seed}.png", seed)
    age(folder)
    indexer.index_folder(session, folder, 1)
    # As the previous layout stored them: every stat field but the change time.
    session.execute(update(File).values(ctime_ns=None))
    session.commit()
    names.clear()
    assert indexer.index_folder(session, folder, 1).unchanged == 3 and sorted(names) == ["p0.png", "p1.png", "p2.png"]
    names.clear()
    assert (indexer.index_folder(session, folder, 1).unchanged, names) == (3, [])


def test_older_database_gains_the_stat_columns_and_unique_rows(tmp_path, hashed_bytes):
    names, _sizes = hashed_bytes
    folder = tmp_path / "pictures"
    folder.mkdir()
    for seed in range(2):
        write_picture(folder / f"p{seed}.png", seed)
    age(folder)
    path = tmp_path / "old.db"
    session = db.open_session(path)
    indexer.index_folder(session, folder, 1)
    session.close()
    session.get_bind().dispose()
    # Back to the layout of before: no stat columns, no unique index, and the
    # twin rows two scans at once used to leave.
    with sqlite3.connect(path) as connection:
        connection.execute("DROP INDEX ux_files_root_path")
        for column in ("size", "mtime_ns", "inode", "device", "stat_taken_ns", "ctime_ns"):
            connection.execute(f"ALTER TABLE files DROP COLUMN {column}")
        connection.execute("INSERT INTO files (root_id, relative_path, absolute_path, hash, status, location_manual)"
                           " SELECT root_id, relative_path, absolute_path, hash, status, 0 FROM files")
        twin = connection.execute("SELECT MAX(id) FROM files WHERE relative_path = 'p0.png'").fetchone()[0]
        connection.execute("INSERT INTO faces (file_id, confirmed) VALUES (?, 0)", (twin,))
    connection.close()

    names.clear()
    session = db.open_session(path, create=False)
    files = session.scalars(select(File).order_by(File.id)).all()
    assert [f.relative_path for f in files] == ["p0.png", "p1.png"]
    assert session.scalars(select(Face)).one().file_id == files[0].id
    report = indexer.index_folder(session, folder, 1)
    assert report.unchanged == 2 and sorted(names) == ["p0.png", "p1.png"]  # the first re-scan hashes as before
    session.add(File(root_id=1, relative_path="p0.png", status=FileStatus.PROCESSED))
    with pytest.raises(IntegrityError):
        session.commit()
    session.close()


def test_an_imported_archive_of_the_older_layout_gains_the_stat_columns(tmp_path, home, hashed_bytes):
    from vantor import portability

    names, _sizes = hashed_bytes
    folder = tmp_path / "pictures"
    make_sample(folder)
    age(folder)
    project = projects.create_project("trip", [folder])
    session = db.open_session(project.db_path)
    indexer.index_folder(session, folder, 1)
    session.close()
    session.get_bind().dispose()
    with sqlite3.connect(project.db_path) as connection:  # as a project of before wrote it
        connection.execute("DROP INDEX ux_files_root_path")
        for column in ("size", "mtime_ns", "inode", "device", "stat_taken_ns", "ctime_ns"):
            connection.execute(f"ALTER TABLE files DROP COLUMN {column}")
    connection.close()
    archive = portability.export_project("trip", tmp_path / "trip.vtpack").path
    copy = portability.import_project(archive, [folder], name="copy")

    names.clear()
    session = db.open_session(copy.db_path, create=False)
    columns = {row[1] for row in session.connection().exec_driver_sql("PRAGMA table_info(files)")}
    assert {"size", "mtime_ns", "inode", "device", "stat_taken_ns", "ctime_ns"} <= columns
    report = indexer.index_folder(session, folder, 1)
    assert (report.unchanged, len(names)) == (14, 14)  # the first re-scan hashes every file, as before
    names.clear()
    report = indexer.index_folder(session, folder, 1)
    assert (report.unchanged, names) == (14, [])
    session.close()
    session.get_bind().dispose()


# --- Two runs at once -----------------------------------------------------


def test_two_scans_at_once_store_each_file_once(tmp_path, home):
    folder = tmp_path / "pictures"
    make_sample(folder)
    env = dict(os.environ, VANTOR_HOME=str(home))
    runs = [subprocess.Popen([sys.executable, "-m", "vantor", "scan", str(folder)], env=env, preexec_fn=child_setup(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    outcomes = [(run.wait(timeout=120), run.stderr.read()) for run in runs]
    for run in runs:
        run.stdout.close(), run.stderr.close()
    for status, stderr in outcomes:
        assert "Traceback" not in stderr
        assert status == 0 or (status == 1 and stderr.strip() == "vantor: A scan of project 'pictures' is already running.")
    assert project_rows(home, "pictures")[1] == 14


def _file_rows(db_path):
    """(integrity check, row count, distinct root and path count) of a project database."""
    with sqlite3.connect(db_path) as connection:
        check = connection.execute("PRAGMA integrity_check").fetchone()[0]
        rows, distinct = connection.execute(
            "SELECT COUNT(*), COUNT(DISTINCT root_id || '/' || relative_path) FROM files").fetchone()
    connection.close()
    return check, rows, distinct


def test_a_scan_racing_an_export_and_an_import_corrupts_nothing(tmp_path, home):
    folder = tmp_path / "pictures"
    make_sample(folder)
    assert run_cli(home, "scan", str(folder)).returncode == 0
    assert run_cli(home, "export", "pictures", str(tmp_path / "before.vtpack"), "--photos").returncode == 0
    for seed in range(300):  # a second scan with many batches to commit
        write_picture(folder / f"added{seed:03}.png", seed, size=16)

    env = dict(os.environ, VANTOR_HOME=str(home))
    commands = [["scan", str(folder)],
                ["export", "pictures", str(tmp_path / "during.vtpack")],
                ["import", str(tmp_path / "before.vtpack"), "--name", "copy", "--extract-to",
                 str(tmp_path / "restored")]]
    runs = []
    for command in commands:
        runs.append(subprocess.Popen([sys.executable, "-m", "vantor", *command], env=env, cwd=tmp_path,
                                     preexec_fn=child_setup(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True))
        # The others start once the scan has committed its first batch of new rows.
        deadline = time.monotonic() + 60
        while len(runs) == 1 and _file_rows(home / "projects" / "pictures" / "project.db")[1] == 14:
            assert runs[0].poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
    for command, run in zip(commands, runs):
        assert (run.wait(timeout=180), run.stderr.read().count("vantor:")) == (0, 0), command
        run.stderr.close()

    assert _file_rows(home / "projects" / "pictures" / "project.db") == ("ok", 314, 314)
    assert _file_rows(home / "projects" / "copy" / "project.db") == ("ok", 14, 14)
    # The archive written during the scan holds one consistent state of it.
    result = run_cli(home, "import", str(tmp_path / "during.vtpack"), "--name", "during", str(folder))
    assert result.returncode == 0, result.stderr
    check, rows, distinct = _file_rows(home / "projects" / "during" / "project.db")
    assert check == "ok" and 214 <= rows <= 314 and rows == distinct


def test_sessions_wait_for_another_writer(tmp_path):
    session = db.open_session(tmp_path / "p.db")
    waits_ms = session.connection().exec_driver_sql("PRAGMA busy_timeout").scalar()
    session.close()
    session.get_bind().dispose()
    assert waits_ms == db.BUSY_TIMEOUT * 1000 >= 30_000


def test_a_second_scan_is_refused_while_one_runs(tmp_path, home):
    folder = tmp_path / "pictures"
    folder.mkdir()
    write_picture(folder / "a.png", 1)
    assert run_cli(home, "scan", str(folder)).returncode == 0
    with projects.scan_lock(projects.get_project("pictures")):
        result = run_cli(home, "scan", str(folder))
    assert (result.returncode, result.stderr) == (1, "vantor: A scan of project 'pictures' is already running.\n")
    assert run_cli(home, "scan", str(folder)).returncode == 0


# --- Honest output ----------------------------------------------------------


def run_on_terminal(home, *args):
    """The command's stderr as a terminal shows it: the lines its bars drew, one per redraw."""
    controller, terminal = pty.openpty()
    env = dict(os.environ, VANTOR_HOME=str(home))
    run = subprocess.Popen([sys.executable, "-m", "vantor", *args], env=env, preexec_fn=child_setup(),
                           stdout=subprocess.DEVNULL, stderr=terminal)
    os.close(terminal)
    chunks = []
    while True:
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # the other end closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(controller)
    assert run.wait(timeout=120) == 0
    return [line for line in re.split(r"[\r\n]+", b"".join(chunks).decode()) if line]


def test_bars_name_their_phase_when_the_count_is_a_multiple_of_the_batch(tmp_path, home):
    folder = tmp_path / "many"
    folder.mkdir()
    for seed in range(190):
        write_picture(folder / f"p{seed:03}.png", seed, size=16)
    for seed in range(10):  # ten byte-identical copies: 20 files to measure
        shutil.copy(folder / f"p{seed:03}.png", folder / f"copy{seed}.png")
    lines = run_on_terminal(home, "scan", str(folder))
    bars = {}
    for line in lines:
        match = re.match(r"(\w+) +\[[#.]+\] (\d+)/(\d+)", line)
        if match:
            bars.setdefault(match[1], set()).add(int(match[3]))
    assert bars == {"indexing": {200}, "hashing": {200}, "grouping": {200}, "measuring": {20}}


def test_each_bar_is_up_before_its_first_report(tmp_path, home):
    # Hashing reports only at its commits: without its bar drawn at the start,
    # the heartbeat would have nothing to redraw until 200 files are hashed.
    folder = tmp_path / "few"
    folder.mkdir()
    for seed in range(5):
        write_picture(folder / f"p{seed}.png", seed, size=16)
    lines = run_on_terminal(home, "scan", str(folder))
    for phase in ("indexing", "hashing"):
        assert any(re.match(rf"{phase} +\[\.{{30}}\] 0/5  0:00$", line) for line in lines), lines


def test_heartbeat_redraws_the_bar_between_reports():
    from vantor.__main__ import Heartbeat, ProgressBar

    controller, terminal = pty.openpty()
    with open(terminal, "w", closefd=True) as stream:
        with Heartbeat(stream) as heartbeat:
            heartbeat.show(ProgressBar("hashing", stream)).update(0, 40)
            deadline = time.monotonic() + 2.5
            while time.monotonic() < deadline:
                time.sleep(0.1)
        assert signal.getitimer(signal.ITIMER_REAL) == (0.0, 0.0)
    shown = os.read(controller, 65536).decode()
    os.close(controller)
    assert "hashing" in shown and "0/40  0:01" in shown and "0/40  0:02" in shown


@pytest.fixture(scope="module")
def scanned_sample(tmp_path_factory):
    base = tmp_path_factory.mktemp("sample")
    home = base / "home"
    make_sample(base / "pictures")
    (base / "pictures" / "broken.jpg").write_bytes(b"not a picture at all")
    return home, run_cli(home, "scan", str(base / "pictures"))


def test_listing_shows_sizes_identical_copies_and_unreadable_pictures(scanned_sample):
    _home, result = scanned_sample
    assert result.returncode == 0, result.stderr
    out = result.stdout
    primary = re.search(r"^scene0\.jpg  \(primary of 3, 960x720, sharpness (\d+)\)", out, re.M)
    assert re.search(r"^  duplicate   0 bits +480x360  sharpness +\d+  copies/scene0-small\.jpg  \[Paris", out, re.M)
    assert re.search(r"^  identical   0 bits +960x720  sharpness +\d+  copies/scene4-same-bytes\.jpg$", out, re.M)
    # The figure to choose a copy by: the re-encoded copy is the blurred one.
    low_quality = re.search(r"^  duplicate   0 bits +960x720  sharpness +(\d+)  copies/scene0-low-quality\.jpg", out, re.M)
    assert primary and low_quality and int(low_quality[1]) < int(primary[1]) / 2
    summary = next(line for line in out.splitlines() if line.startswith("duplicate run: "))
    assert "hashed 14" in summary and not re.search(r" 0(,|$)", summary)
    assert "  not a readable picture: broken.jpg: not a picture format that can be decoded" in result.stderr.splitlines()
    # Not on a terminal: no bars, only the report lines.
    assert "[" not in result.stderr and "\r" not in result.stderr


def _blank_png(path, width, height):
    """A black bilevel PNG of any size, written row by row: a few kilobytes on disk."""
    row = bytes(1 + (width + 7) // 8)
    packer = zlib.compressobj(9)
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    with open(path, "wb") as fh:
        fh.write(b"\x89PNG\r\n\x1a\n")
        PngImagePlugin.putchunk(fh, b"IHDR", struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0))
        PngImagePlugin.putchunk(fh, b"IDAT", data)
        PngImagePlugin.putchunk(fh, b"IEND", b"")


def test_pillows_warnings_stay_off_the_terminal_and_a_refused_picture_says_why(tmp_path, home):
    folder = tmp_path / "pictures"
    folder.mkdir()
    limit = Image.MAX_IMAGE_PIXELS
    # Past the size at which Pillow warns, short of the one at which it refuses.
    side = math.isqrt(limit) + 1
    _blank_png(folder / "large.png", side, side)
    _blank_png(folder / "too-large.png", 14000, 13000)
    palette = Image.fromarray(np.arange(64, dtype=np.uint8).reshape(8, 8)).convert("P")
    palette.save(folder / "palette-alpha.png", transparency=bytes(range(0, 256, 4)))
    # A text whose place lies past the end of its EXIF block.
    past_its_end = b"Exif\0\0MM\0*" + struct.pack(">IHHHIII", 8, 1, 0x010E, 2, 40, 4000, 0)
    Image.new("RGB", (40, 30), "teal").save(folder / "exif-past-its-end.jpg", exif=past_its_end)
    bad_mark = b"Exif\0\0XX\0*" + bytes(12)  # neither "II" nor "MM"
    Image.new("RGB", (40, 30), "navy").save(folder / "exif-bad-mark.png", exif=bad_mark)
    Image.new("RGB", (40, 30), "olive").save(folder / "exif-bad-mark.webp", exif=bad_mark)
    (folder / "not-a-picture.jpg").write_bytes(b"not a picture at all")
    age(folder)
    result = run_cli(home, "scan", str(folder))
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == [
        f"indexed {folder}: 7 new",
        "  not a readable picture: not-a-picture.jpg: not a picture format that can be decoded",
        f"  not a readable picture: too-large.png: 182,000,000 pixels, over the limit of {2 * limit:,}",
    ]
    assert "hashed 5" in result.stdout
    with sqlite3.connect(home / "projects" / "pictures" / "project.db") as connection:
        hashes = dict(connection.execute("SELECT relative_path, phash FROM files"))
    connection.close()
    assert hashes.pop("large.png") == "0" * 16
    assert hashes.pop("too-large.png") == hashes.pop("not-a-picture.jpg") == ""
    assert all(hashes.values())


# --- Place names and what the scan prints ------------------------------------


def write_gps_pictures(folder, count):
    """Different pictures taken at (46 + i, 7) degrees."""
    folder.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        exif = Image.Exif()
        exif[0x8825] = {1: "N", 2: (46.0 + i, 0.0, 0.0), 3: "E", 4: (7.0, 0.0, 0.0)}
        pixels = np.random.default_rng(i).integers(0, 256, (24, 24, 3), dtype=np.uint8)
        Image.fromarray(pixels).save(folder / f"p{i}.jpg", exif=exif)


@pytest.mark.parametrize("table, content, reason", [
    ("countryInfo.txt", b"CH\tCHE\t756\tSZ\tSwitz\xe9rland\n",
     "cannot be read: not UTF-8 text (invalid continuation byte at byte 19)"),
    ("cities15000.txt", None, "cannot be read: not a regular file"),
    ("cities15000.txt", b"", "holds no places"),
], ids=["not-utf8", "fifo", "empty"])
def test_a_geonames_table_that_cannot_name_places_is_one_line_and_every_picture_is_indexed(
        tmp_path, home, table, content, reason):
    folder = tmp_path / "pictures"
    write_gps_pictures(folder, 3)
    path = home / "geonames" / table
    path.parent.mkdir(parents=True)
    if content is None:
        os.mkfifo(path)
    else:
        path.write_bytes(content)
    result = run_cli(home, "scan", str(folder), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == [
        f"indexed {folder}: 3 new",
        f"vantor: GeoNames table {path} {reason}; pictures are indexed without place names"]
    session = db.open_session(home / "projects" / "pictures" / "project.db", create=False)
    rows = session.scalars(select(File)).all()
    session.close()
    assert len(rows) == 3
    assert all(r.status is FileStatus.PROCESSED and r.gps_lat is not None and r.place_name is None for r in rows)


def test_a_scan_reads_a_broken_geonames_table_once(tmp_path, home, session, monkeypatch):
    from vantor import geocode

    folder = tmp_path / "pictures"
    write_gps_pictures(folder, 4)
    cities = home / "geonames" / "cities15000.txt"
    cities.parent.mkdir(parents=True)
    cities.write_bytes(b"1\tBern\xff\n")
    loads = []
    real_load = geocode._load

    def counted_load():
        loads.append(1)
        return real_load()

    monkeypatch.setattr(geocode, "_load", counted_load)
    geocode._reset_cache()
    try:
        report = indexer.index_folder(session, folder, 1)
    finally:
        geocode._reset_cache()
    assert report.added == 4 and len(loads) == 1
    assert report.places_unavailable == (
        f"GeoNames table {cities} cannot be read: not UTF-8 text (invalid start byte at byte 6)")
    rows = session.scalars(select(File)).all()
    assert [r.gps_lat for r in rows] == [46.0, 47.0, 48.0, 49.0] and {r.place_name for r in rows} == {None}


def test_names_with_control_characters_are_printed_escaped(tmp_path, home):
    folder = tmp_path / "pics\x1b[2J"
    write_gps_pictures(folder, 1)
    (folder / "p0.jpg").rename(folder / "a\x1b]0;owned\x07.jpg")
    shutil.copy(folder / "a\x1b]0;owned\x07.jpg", folder / "copy\x9b.jpg")
    os.mkfifo(folder / "pipe\x1bc.jpg")
    (home / "geonames").mkdir(parents=True)
    (home / "geonames" / "cities15000.txt").write_text(
        "\t".join(["1", "Evil\x1b[5m", "", "", "46", "7", "P", "PPL", "", "", ""]) + "\n", encoding="utf-8")
    result = run_cli(home, "scan", str(folder), "--project", "pics")
    assert result.returncode == 0, result.stderr
    assert not re.search("[\x00-\x08\x0b-\x1f\x7f-\x9f]", result.stdout + result.stderr)
    assert result.stderr.splitlines() == [f"indexed {tmp_path}/pics\\x1b[2J: 2 new, 1 skipped",
                                          "  skipped pipe\\x1bc.jpg: not a regular file"]
    with Image.open(folder / "copy\x9b.jpg") as picture:
        sharpness = f"{quality.sharpness(picture):.0f}"
    assert result.stdout.split("1 duplicate groups, 2 files\n\n")[1].splitlines() == [
        f"a\\x1b]0;owned\\x07.jpg  (primary of 2, 24x24, sharpness {sharpness})  [Evil\\x1b[5m, 46.0000, 7.0000]",
        f"  identical   0 bits        24x24  sharpness {sharpness:>6}  copy\\x9b.jpg  [Evil\\x1b[5m, 46.0000, 7.0000]",
    ]


# --- One-line errors --------------------------------------------------------


def test_closed_output_ends_quietly(home):
    env = dict(os.environ, VANTOR_HOME=str(home))
    run = subprocess.Popen([sys.executable, "-m", "vantor", "places", "a", "--limit", "100000"], env=env,
                           preexec_fn=child_setup(),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert run.stdout.readline()
    run.stdout.close()
    assert run.wait(timeout=60) == 1
    assert run.stderr.read() == b""
    run.stderr.close()


def test_scan_into_a_closed_pipe_ends_quietly(tmp_path, home):
    folder = tmp_path / "pictures"
    make_sample(folder)
    # The whole listing is written at the end, so the reader has gone by then
    # (`vantor scan X | head -1` once head has its line).
    reader, writer = os.pipe()
    os.close(reader)
    try:
        result = run_cli(home, "scan", str(folder), stdout=writer, stderr=subprocess.PIPE)
    finally:
        os.close(writer)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [f"indexed {folder}: 14 new"]
    assert project_rows(home, "pictures")[1] == 14


def test_ctrl_c_prints_one_line_and_exits_130(tmp_path, home):
    folder = tmp_path / "big"
    folder.mkdir()
    with open(folder / "huge.jpg", "wb") as fh:  # sparse: many seconds to hash
        fh.truncate(64 << 30)
    env = dict(os.environ, VANTOR_HOME=str(home))
    started = time.monotonic()
    run = subprocess.Popen([sys.executable, "-m", "vantor", "scan", str(folder)], env=env, preexec_fn=child_setup(),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Interrupted while it hashes, not while the interpreter is still starting.
    while not (home / "projects" / "big" / "scan.lock").exists() and time.monotonic() - started < 60:
        time.sleep(0.05)
    time.sleep(0.5)
    run.send_signal(signal.SIGINT)
    assert run.wait(timeout=30) == 130
    assert time.monotonic() - started < 20
    assert run.stderr.read() == "vantor: interrupted\n"
    run.stdout.close(), run.stderr.close()


@pytest.mark.parametrize("make_args", [
    lambda tmp: ["scan", ""],
    lambda tmp: ["scan", str(tmp / "nowhere")],
    lambda tmp: ["sample", ""],
    lambda tmp: ["sample", str(tmp / "a-file")],
    lambda tmp: ["sample", str(tmp / "a-file" / "below")],
    lambda tmp: ["peek", str(tmp)],
], ids=["scan-empty", "scan-missing", "sample-empty", "sample-onto-file", "sample-below-file", "peek-folder"])
def test_expected_failures_print_one_line(tmp_path, home, make_args):
    (tmp_path / "a-file").write_text("x")
    result = run_cli(home, *make_args(tmp_path))
    assert result.returncode == 1
    assert result.stderr.startswith("vantor: ") and result.stderr.count("\n") == 1, result.stderr
    assert not (home / "projects").exists() or not any((home / "projects").iterdir())


@pytest.mark.parametrize("damage", ["garbage", "a-folder"])
def test_a_damaged_project_database_is_one_line(tmp_path, home, damage):
    folder = tmp_path / "pictures"
    folder.mkdir()
    write_picture(folder / "a.png", 1)
    assert run_cli(home, "scan", str(folder)).returncode == 0
    database = home / "projects" / "pictures" / "project.db"
    database.unlink()
    if damage == "garbage":
        database.write_bytes(b"not a database, " * 64)
    else:
        database.mkdir()
    result = run_cli(home, "scan", str(folder))
    assert result.returncode == 1
    assert result.stderr.startswith(f"vantor: project database {database}: ") and result.stderr.count("\n") == 1


@pytest.mark.parametrize("args", [
    ["where", "90.5", "0"], ["where", "0", "-180.1"], ["where", "nan", "0"], ["where", "0", "inf"],
    ["places", "paris", "--limit", "0"],
], ids=["lat", "lon", "nan", "inf", "limit"])
def test_out_of_range_arguments_are_usage_errors(home, args):
    result = run_cli(home, *args)
    assert result.returncode == 2 and "usage: vantor" in result.stderr and "No known place" not in result.stderr


def test_a_deleted_subfolder_is_missing_files_not_a_stalled_volume(tmp_path, home):
    folder = tmp_path / "pictures"
    make_sample(folder)
    assert run_cli(home, "scan", str(folder)).returncode == 0
    shutil.rmtree(folder / "copies")
    result = run_cli(home, "export", "pictures", str(tmp_path / "out.vtpack"), "--photos")
    assert result.returncode == 0, result.stderr
    assert "8 photos, 6 photos skipped" in result.stdout and "not responding" not in result.stdout
    result = run_cli(home, "scan", str(folder))
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines()[0] == f"indexed {folder}: 6 missing, 8 unchanged"


@pytest.mark.parametrize("layout,outcome", [
    ("kept", FileNotFoundError),  # the media folder is there: the file was deleted with its subfolder
    ("emptied", "stall"),  # an empty mount point
    ("absent", "stall"),  # an unmounted volume
])
def test_missing_file_below_a_media_folder(tmp_path, layout, outcome):
    from vantor import bounded_io

    root = tmp_path / "media"
    root.mkdir()
    if layout == "kept":
        write_picture(root / "other.png", 1)
    elif layout == "absent":
        root.rmdir()
    projects.new_project("p", tmp_path / "project", [root])
    path = root / "trip" / "day1" / "a.jpg"
    with pytest.raises(bounded_io.MediaStalledError if outcome == "stall" else outcome):
        bounded_io.read_for_decode(path)
