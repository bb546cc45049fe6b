"""Scanning real folders: odd files, re-scans, runs at once, and the command line's output."""
import os
import pty
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import time

import numpy as np
import pytest
from PIL import Image
from sqlalchemy import select
from sqlalchemy.exc import IntegrityError

from vantor import db, indexer, projects
from vantor.db import Face, File, FileStatus
from vantor.sample import make_sample


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("VANTOR_HOME", str(tmp_path / "home"))
    return tmp_path / "home"


def run_cli(home, *args, **options):
    env = dict(os.environ, VANTOR_HOME=str(home))
    # Run from a folder of its own: a command that took "" for "here" must not write into the checkout.
    return subprocess.run([sys.executable, "-m", "vantor", *args], env=env, capture_output=True, text=True,
                          timeout=options.pop("timeout", 120), cwd=home.parent, **options)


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
    unreadable = os.geteuid() != 0
    if unreadable:  # the superuser reads everything
        write_picture(folder / "locked.jpg", 3)
        (folder / "locked.jpg").chmod(0)

    for _ in range(2):  # and the same again on the next scan
        result = run_cli(home, "scan", str(folder), timeout=60)
        assert result.returncode == 0, result.stderr
        assert "Traceback" not in result.stderr
        assert "skipped pipe.jpg: not a regular file" in result.stderr
        assert "skipped caf\\xe9.jpg: name is not valid UTF-8" in result.stderr
        assert "4 links not followed" in result.stderr
        assert ("skipped locked.jpg: Permission denied" in result.stderr) == unreadable
    rows, count = project_rows(home, "odd")
    assert rows == {"a.jpg": FileStatus.PROCESSED, "sub/b.png": FileStatus.PROCESSED} and count == 2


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
        for column in ("size", "mtime_ns", "inode", "device", "stat_taken_ns"):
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


# --- Two runs at once -----------------------------------------------------


def test_two_scans_at_once_store_each_file_once(tmp_path, home):
    folder = tmp_path / "pictures"
    make_sample(folder)
    env = dict(os.environ, VANTOR_HOME=str(home))
    runs = [subprocess.Popen([sys.executable, "-m", "vantor", "scan", str(folder)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    outcomes = [(run.wait(timeout=120), run.stderr.read()) for run in runs]
    for run in runs:
        run.stdout.close(), run.stderr.close()
    for status, stderr in outcomes:
        assert "Traceback" not in stderr
        assert status == 0 or (status == 1 and stderr.strip() == "vantor: A scan of project 'pictures' is already running.")
    assert project_rows(home, "pictures")[1] == 14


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
    run = subprocess.Popen([sys.executable, "-m", "vantor", *args], env=env, stdout=subprocess.DEVNULL,
                           stderr=terminal)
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
    assert re.search(r"^scene0\.jpg  \(primary of 3, 960x720\)", out, re.M)
    assert re.search(r"^  duplicate   0 bits +480x360  copies/scene0-small\.jpg  \[Paris", out, re.M)
    assert re.search(r"^  identical   0 bits +960x720  copies/scene4-same-bytes\.jpg$", out, re.M)
    summary = next(line for line in out.splitlines() if line.startswith("duplicate run: "))
    assert "hashed 14" in summary and not re.search(r" 0(,|$)", summary)
    assert "  not a readable picture: broken.jpg" in result.stderr.splitlines()
    # Not on a terminal: no bars, only the report lines.
    assert "[" not in result.stderr and "\r" not in result.stderr


# --- One-line errors --------------------------------------------------------


def test_closed_output_ends_quietly(home):
    env = dict(os.environ, VANTOR_HOME=str(home))
    run = subprocess.Popen([sys.executable, "-m", "vantor", "places", "a", "--limit", "100000"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert run.stdout.readline()
    run.stdout.close()
    assert run.wait(timeout=60) == 1
    assert run.stderr.read() == b""
    run.stderr.close()


def test_ctrl_c_prints_one_line_and_exits_130(tmp_path, home):
    folder = tmp_path / "big"
    folder.mkdir()
    with open(folder / "huge.jpg", "wb") as fh:  # sparse: many seconds to hash
        fh.truncate(64 << 30)
    env = dict(os.environ, VANTOR_HOME=str(home))
    started = time.monotonic()
    run = subprocess.Popen([sys.executable, "-m", "vantor", "scan", str(folder)], env=env,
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
