"""Damaged, hostile and interrupted archives: refused before anything is registered, on small hand-made archives."""
import collections
import contextlib
import gzip
import io
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tarfile
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import vantor.portability as port
from vantor import config, projects
from vantor.ml_engine.faiss_store import FaissStore
from vantor.projects import ProjectError

from conftest import child_setup
from test_interrupts import PROMPT
from test_portability import add_files


def database(rows=((1, "p0.jpg"),)) -> bytes:
    path = Path(os.environ["VANTOR_HOME"]).parent / "source.db"
    path.unlink(missing_ok=True)
    add_files(path, [(root_id, rel, "") for root_id, rel in rows])
    return path.read_bytes()


def manifest(name="Trip", roots=({"id": 1, "name": "Photos"},), image_count=0, **extra):
    return dict({"format": "vtpack", "version": 3, "name": name, "created_at": "2024-01-02T03:04:05+00:00",
                 "roots": list(roots), "contents": {"thumbnails": False, "images": image_count > 0,
                                                    "image_count": image_count}}, **extra)


def tar_of(members) -> bytes:
    """An uncompressed pax tar of (name, data) members."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def tar_bytes(members, head=None) -> bytes:
    """`head` (manifest) and a database, then (name, data) members."""
    listed = [("manifest.json", json.dumps(head or manifest()).encode()), ("project.db", database())]
    return tar_of(listed + list(members))


def photos(count):
    rng = np.random.default_rng(7)
    return [(f"media/1/p{i}.jpg", rng.integers(0, 256, 3000, dtype=np.uint8).tobytes()) for i in range(count)]


def write_gz(path, raw: bytes, level=1) -> Path:
    path.write_bytes(gzip.compress(raw, compresslevel=level, mtime=0))
    return path


def nothing_imported(dest):
    assert config.load_registry()["projects"] == {}
    assert not config.get_projects_dir().exists() or list(config.get_projects_dir().iterdir()) == []
    assert not dest.exists() or list(dest.rglob("*")) == []


# --- Damaged archives --------------------------------------------------------------

def flipped_middle(raw):
    data = bytearray(gzip.compress(raw, compresslevel=1, mtime=0))
    middle = len(data) // 2
    data[middle:middle + 64] = bytes(b ^ 0xFF for b in data[middle:middle + 64])
    return bytes(data)


def bad_header(raw):
    # The checksum field of the fourth header (after manifest, database and one photo)
    with tarfile.open(fileobj=io.BytesIO(raw)) as tar:
        offset = tar.getmembers()[3].offset
    data = bytearray(raw)
    data[offset + 148:offset + 156] = b"0000000\0"
    return gzip.compress(bytes(data), mtime=0)


def broken_trailer(position):
    def damage(raw):
        data = bytearray(gzip.compress(raw, mtime=0))
        data[position] ^= 0x01
        return bytes(data)
    return damage


@pytest.mark.parametrize("damage,reason", [
    (flipped_middle, ""),
    (bad_header, "damaged member header at byte "),
    (broken_trailer(-8), "CRC check failed"),
    (broken_trailer(-4), "Incorrect length of data produced"),
    (lambda raw: gzip.compress(raw, mtime=0)[:-8], "Compressed file ended before the end-of-stream marker"),
    (lambda raw: gzip.compress(raw, mtime=0)[:len(gzip.compress(raw, mtime=0)) * 3 // 4], ""),
    (lambda raw: gzip.compress(raw[:-1024] + b"\x01" + bytes(1023), mtime=0), "data after its end marker"),
])
def test_a_damaged_archive_is_refused_before_anything_is_registered(home, tmp_path, damage, reason):
    raw = tar_bytes(photos(14), head=manifest(image_count=14))
    archive = tmp_path / "damaged.vtpack"
    archive.write_bytes(damage(raw))
    dest = tmp_path / "dest"
    with pytest.raises(ProjectError, match="^Invalid archive: " + reason):
        port.peek_manifest(archive)
    with pytest.raises(ProjectError, match="^Invalid archive: " + reason):
        port.import_project(archive, extract_media_to=dest)
    nothing_imported(dest)


def test_more_photos_than_the_manifest_lists_are_refused(home, tmp_path):
    archive = write_gz(tmp_path / "a.vtpack", tar_bytes(photos(3), head=manifest(image_count=2)))
    dest = tmp_path / "dest"
    with pytest.raises(ProjectError, match="^Invalid archive: it holds 3 photos but its manifest lists 2$"):
        port.import_project(archive, extract_media_to=dest)
    nothing_imported(dest)


# --- Concurrent and interrupted imports ------------------------------------------------

def test_a_failing_import_removes_only_what_it_made(home, tmp_path, monkeypatch):
    projects.create_project("Taken", [])
    first = write_gz(tmp_path / "first.vtpack", tar_bytes(photos(2), head=manifest("First", image_count=2)))
    second = write_gz(tmp_path / "second.vtpack",
                      tar_bytes([("media/1/z.jpg", b"Z")], head=manifest("Taken", image_count=1)))
    dest = tmp_path / "dest"
    second_ready, first_wrote = threading.Event(), threading.Event()
    outcome = {}

    def import_second():
        try:
            port.import_project(second, extract_media_to=dest)
        except ProjectError as error:
            outcome["second"] = str(error)

    worker = threading.Thread(target=import_second)
    opened, real_open = collections.Counter(), tarfile.open

    def open_in_turn(*args, **kwargs):
        me = threading.current_thread()
        opened[me] += 1
        if opened[me] == 2:  # the photo walk, once the photo folders are prepared
            if me is threading.main_thread():
                worker.start()
                second_ready.wait(30)
            else:
                second_ready.set()
                first_wrote.wait(30)
        return real_open(*args, **kwargs)

    def progress(done, total):
        if done == 1:
            first_wrote.set()
            worker.join(30)

    monkeypatch.setattr(tarfile, "open", open_in_turn)
    imported = port.import_project(first, extract_media_to=dest, progress=progress)
    assert outcome == {"second": "Project 'Taken' already exists."}
    assert sorted(p.name for p in (dest / "Photos").iterdir()) == ["p0.jpg", "p1.jpg"]
    assert sorted(p.name for p in dest.iterdir()) == ["Photos"]
    assert imported.name == "First"


def test_a_cpp_error_under_the_registry_lock_takes_back_the_whole_import(home, tmp_path, monkeypatch):
    # The next path the module turns into bytes, once the registry has been read, is no bytes: the
    # module's own conversion fails with a C++ exception (pybind11's cast error), not a Python one.
    real_fsencode, real_load = os.fsencode, config.load_registry
    armed = []

    def fsencode(path):
        if armed:
            armed.clear()
            return 42
        return real_fsencode(path)

    def load_registry():
        armed.append(True)
        return real_load()

    monkeypatch.setattr(os, "fsencode", fsencode)
    monkeypatch.setattr(config, "load_registry", load_registry)
    archive = write_gz(tmp_path / "a.vtpack", tar_bytes(photos(3), head=manifest(image_count=3)))
    dest = tmp_path / "dest"
    with pytest.raises(RuntimeError):
        port.import_project(archive, extract_media_to=dest)
    monkeypatch.setattr(config, "load_registry", real_load)
    nothing_imported(dest)
    # The registry lock was let go: the same import goes through now.
    assert port.import_project(archive, extract_media_to=dest).name == "Trip"
    assert sorted(p.name for p in (dest / "Photos").iterdir()) == ["p0.jpg", "p1.jpg", "p2.jpg"]


KILLED_IMPORT = textwrap.dedent("""
    import os, signal, sys
    from vantor import config, portability
    archive, dest, when = sys.argv[1:]
    def die(*args, **kwargs):
        os.kill(os.getpid(), signal.SIGKILL)
    if when == "registering":
        config.save_registry = die
    portability.import_project(archive, extract_media_to=dest,
                               progress=(lambda done, total: done == 2 and die()) if when == "extracting" else None)
""")


@pytest.mark.parametrize("when", ["extracting", "registering"])
def test_an_import_killed_part_way_leaves_nothing_in_the_way_of_a_retry(home, tmp_path, when):
    archive = write_gz(tmp_path / "a.vtpack", tar_bytes(photos(4), head=manifest(image_count=4)))
    dest = tmp_path / "dest"
    run = subprocess.run([sys.executable, "-c", KILLED_IMPORT, str(archive), str(dest), when],
                         env=dict(os.environ), preexec_fn=child_setup(), capture_output=True)
    assert run.returncode == -signal.SIGKILL, run.stderr
    assert config.load_registry()["projects"] == {}
    if when == "extracting":
        assert not (config.get_projects_dir() / "Trip").exists() and not (dest / "Photos").exists()
    imported = port.import_project(archive, extract_media_to=dest)
    assert sorted(p.name for p in (dest / "Photos").iterdir()) == [f"p{i}.jpg" for i in range(4)]
    assert sorted(p.name for p in dest.iterdir()) == ["Photos"]
    assert sorted(p.name for p in config.get_projects_dir().iterdir()) == ["Trip"]
    assert imported.project_dir == config.get_projects_dir() / "Trip"


def test_archive_and_imported_files_reach_the_disk_before_they_count(home, tmp_path, monkeypatch):
    events = []
    real_fsync, real_replace, real_save = os.fsync, os.replace, config.save_registry

    def fsync(fd):
        events.append(("fsync", os.readlink(f"/proc/self/fd/{fd}")))
        real_fsync(fd)

    def replace(source, target, **kwargs):
        events.append(("replace", str(target)))
        real_replace(source, target, **kwargs)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    photo_dir = tmp_path / "photos"
    photo_dir.mkdir()
    (photo_dir / "a.jpg").write_bytes(b"A")
    project = projects.create_project("Trip", [photo_dir])
    add_files(project.db_path, [(1, "a.jpg", str(photo_dir / "a.jpg"))])
    FaissStore(dim=4).save(project.project_dir / "face_vectors.index")

    archive = tmp_path / "out" / "trip.vtpack"
    port.export_project("Trip", archive, include_images=True)
    placed = events.index(("replace", str(archive)))
    assert any(kind == "fsync" and ".part" in path for kind, path in events[:placed])
    assert ("fsync", str(archive.parent)) in events[placed:]

    events.clear()
    monkeypatch.setattr(config, "save_registry", lambda registry: (events.append(("save", "")), real_save(registry)))
    port.import_project(archive, name="Copy", extract_media_to=tmp_path / "new")
    saved = events.index(("save", ""))
    synced = {Path(path).name for kind, path in events[:saved] if kind == "fsync"}
    assert {"project.db", "face_vectors.index", "projects", "new"} <= synced


def test_import_syncs_each_file_it_wrote_outside_the_registry_lock(home, tmp_path, monkeypatch):
    members = photos(2) + [("media/1/sub/deep.jpg", b"D"), ("thumbs/t.jpg", b"T")]
    archive = write_gz(tmp_path / "a.vtpack", tar_bytes(members, head=manifest(image_count=3)))
    synced, locked = [], []
    real_fsync, real_lock = os.fsync, config.registry_lock

    def fsync(fd):
        synced.append((bool(locked), os.fstat(fd).st_ino))
        real_fsync(fd)

    @contextlib.contextmanager
    def registry_lock():
        with real_lock():
            locked.append(True)
            try:
                yield
            finally:
                locked.pop()

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(config, "registry_lock", registry_lock)
    dest = tmp_path / "new" / "photos"
    project = port.import_project(archive, extract_media_to=dest)
    # Inodes, which stay what they were when the work folders move into place.
    written = {path.stat().st_ino for tree in (project.project_dir, dest / "Photos")
               for path in [tree, *tree.rglob("*")]}
    outside = {inode for held, inode in synced if not held}
    inside = {inode for held, inode in synced if held}
    assert written | {(tmp_path / "new").stat().st_ino, tmp_path.stat().st_ino} <= outside
    # Under the lock only the two renames are flushed, one entry each, and the registry itself.
    assert inside == {config.get_projects_dir().stat().st_ino, dest.stat().st_ino,
                      config.registry_path().stat().st_ino}


# --- Hostile archives: memory ------------------------------------------------------------

def gz_stream(path, header: bytes, fill: bytes, size: int, tail=b""):
    """A gzip stream: `header`, then `size` bytes of `fill`, then `tail`, written in pieces."""
    with gzip.open(path, "wb", compresslevel=1) as out:
        out.write(header)
        piece = fill * (1 << 20)
        for _ in range(size >> 20):
            out.write(piece)
        out.write(tail)
    return path


def header(name, kind, size):
    info = tarfile.TarInfo(name)
    info.type, info.size = kind, size
    return info.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape")


MEASURED = textwrap.dedent("""
    import resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    from vantor import portability
    from vantor.projects import ProjectError
    call, archive, dest = sys.argv[1:]
    try:
        if call == "import":
            portability.import_project(archive, extract_media_to=dest)
        else:
            getattr(portability, call)(archive)
        outcome = "accepted"
    except ProjectError as error:
        outcome = "refused: " + str(error)
    except BaseException as error:
        outcome = "failed: " + type(error).__name__
    # The peak of this process's own memory: ru_maxrss would also count the
    # parent's, which an exec carries over.
    with open("/proc/self/status") as status:
        peak_kib = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    print(peak_kib // 1024, outcome)
""")


def measured(call, archive, dest):
    run = subprocess.run([sys.executable, "-c", MEASURED, call, str(archive), str(dest)], env=dict(os.environ),
                         preexec_fn=child_setup(), capture_output=True, text=True, timeout=240)
    megabytes, outcome = run.stdout.split(" ", 1)
    return int(megabytes), outcome.strip()


MiB = 1 << 20


def recursive_view_archive(path):
    db_path = path.with_suffix(".db")
    with sqlite3.connect(db_path) as conn:
        conn.execute("CREATE VIEW files AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                     "SELECT x AS root_id, printf('%0200d', x) AS relative_path FROM c")
    return write_gz(path, tar_of([("manifest.json", json.dumps(manifest()).encode()),
                                  ("project.db", db_path.read_bytes())]))


HOSTILE = {
    # name: (header of the stream, its filling, bytes of filling, what follows, the refusal)
    "long name": (header("././@LongLink", tarfile.GNUTYPE_LONGNAME, 512 * MiB), b"a", 512 * MiB, b"",
                  "extended member header of 536870912 bytes at byte 0"),
    "pax header": (header("pax", tarfile.XHDTYPE, 256 * MiB), b" ", 256 * MiB, b"",
                   "extended member header of 268435456 bytes at byte 0"),
    "manifest": (header("manifest.json", tarfile.REGTYPE, 1024 * MiB + 2), b" ", 1024 * MiB,
                 b"{}" + bytes(510) + bytes(1024), "manifest.json is too large (1073741826 bytes)"),
}


@pytest.fixture(scope="module")
def hostile_archive(tmp_path_factory):
    """The archive of a HOSTILE case, made once for the module (a second or so of compression each)."""
    made = {}

    def make(hostile):
        if hostile not in made:
            head, fill, size, tail, _ = HOSTILE[hostile]
            made[hostile] = gz_stream(tmp_path_factory.mktemp("hostile") / "hostile.vtpack", head, fill, size, tail)
        return made[hostile]
    return make


@pytest.mark.parametrize("call", ["peek_manifest", "import"])
@pytest.mark.parametrize("hostile", HOSTILE)
def test_hostile_headers_and_manifests_are_refused_in_little_memory(home, tmp_path, hostile_archive, hostile, call):
    archive = hostile_archive(hostile)
    assert archive.stat().st_size < 5 * MiB
    megabytes, outcome = measured(call, archive, tmp_path / "dest")
    assert outcome == "refused: Invalid archive: " + HOSTILE[hostile][-1]
    assert megabytes < 200


def test_relative_paths_of_a_view_are_refused_in_little_memory(home, tmp_path):
    archive = recursive_view_archive(tmp_path / "view.vtpack")
    megabytes, outcome = measured("peek_relative_paths", archive, tmp_path / "dest")
    assert outcome == "refused: Invalid archive: corrupt project database (files is not a table)"
    assert megabytes < 200


# --- Hostile archives: disk ----------------------------------------------------------------

def test_a_thumbnail_larger_than_any_thumbnail_is_refused(home, tmp_path):
    big = (16 << 20) + 1
    archive = write_gz(tmp_path / "a.vtpack", tar_bytes([("thumbs/big.jpg", bytes(big))]))
    with pytest.raises(ProjectError, match=f"^Invalid archive: thumbnail thumbs/big.jpg is larger than any "
                                           f"thumbnail \\({big} bytes\\)$"):
        port.import_project(archive, [tmp_path])
    nothing_imported(tmp_path / "dest")


@pytest.mark.parametrize("member", ["project.db", "media/1/p0.jpg"])
def test_what_cannot_fit_on_the_disk_is_refused_before_it_is_written(home, tmp_path, monkeypatch, member):
    archive = write_gz(tmp_path / "a.vtpack", tar_bytes(photos(1), head=manifest(image_count=1)))
    real_usage = port.shutil.disk_usage

    def usage(path):
        found = real_usage(path)
        return found._replace(free=2999)  # the database and each photo take 3000 bytes or more

    monkeypatch.setattr(port.shutil, "disk_usage", usage)
    dest = tmp_path / "dest"
    if member == "media/1/p0.jpg":
        monkeypatch.setattr(port, "_safe_extract", lambda archive, staging: tarfile.open(archive).extractall(
            staging, members=[m for m in tarfile.open(archive) if not m.name.startswith("media/")], filter="data"))
    with pytest.raises(ProjectError, match=f"^Not enough free space in .* for {member} \\(\\d+ bytes, 2999 free\\)$"):
        port.import_project(archive, extract_media_to=dest)
    nothing_imported(dest)


def test_peek_copies_no_vector_index_that_cannot_fit(home, tmp_path, monkeypatch):
    archive = write_gz(tmp_path / "a.vtpack", tar_bytes([("face_vectors.index", bytes(3000))]))
    real_usage = port.shutil.disk_usage
    monkeypatch.setattr(port.shutil, "disk_usage", lambda path: real_usage(path)._replace(free=2999))
    with pytest.raises(ProjectError, match=r"^Not enough free space in .* for face_vectors.index \(3000 bytes, "
                                           r"2999 free\)$"):
        port.peek_manifest(archive)


# --- Broken invariants -----------------------------------------------------------------------

@pytest.mark.parametrize("roots,reason", [
    ([{"id": 1, "name": "."}, {"id": 2, "name": "copies"}], "media folder name '.' names no folder of its own"),
    ([{"id": 1, "name": " .. "}], "media folder name ' .. ' names no folder of its own"),
    ([{"id": 1, "name": "   "}], "media folder name '   ' names no folder of its own"),
    ([{"id": 1, "name": "A"}, {"id": 1, "name": "B"}], "root id 1 is listed twice"),
    ([{"id": 1, "name": "A"}, {"id": "1", "kind": "photos_library"}], "root id 1 is listed twice"),
    ([{"id": 10 ** 30, "name": "A"}], f"root id {10 ** 30} does not fit in 64 bits"),
    ([{"id": -2 ** 63 - 1, "name": "A"}], f"root id {-2 ** 63 - 1} does not fit in 64 bits"),
])
def test_roots_that_break_import_are_refused_at_peek_and_import(home, tmp_path, roots, reason):
    archive = write_gz(tmp_path / "a.vtpack", tar_bytes([], head=manifest(roots=roots)))
    message = "^" + "Invalid archive: " + reason.replace(".", r"\.").replace("(", r"\(") + "$"
    with pytest.raises(ProjectError, match=message):
        port.peek_manifest(archive)
    folders = [tmp_path / f"m{i}" for i in range(len(roots))]
    for folder in folders:
        folder.mkdir()
    with pytest.raises(ProjectError, match=message):
        port.import_project(archive, folders)
    nothing_imported(tmp_path / "dest")


@pytest.mark.parametrize("text,reason", [
    (b"[]", "is not a JSON object"),
    (b'"vtpack"', "is not a JSON object"),
    (b"null", "is not a JSON object"),
    (b'{"format": "vtpack", "name": "caf\xe9"}', "is not UTF-8 text"),
    (b'{"format": "vtpack"}', "has no project name"),
    (b'{"format": "vtpack", "name": 5}', "project name is not text"),
    (b'{"format": "vtpack", "name": "T", "roots": {"id": 1}}', "roots are not a list"),
    (b'{"format": "vtpack", "name": "T", "roots": ["Photos"]}', "root is not an object"),
    (b'{"format": "vtpack", "name": "T", "roots": [{"name": "Photos"}]}', "root has no id"),
    (b'{"format": "vtpack", "name": "T", "roots": [{"id": [1], "name": "P"}]}', "root id is not a whole number"),
    (b'{"format": "vtpack", "name": "T", "contents": [1]}', "contents are not an object"),
    (b'{"format": "vtpack", "name": "T", "contents": {"image_count": "x"}}', "image_count is not a whole number"),
])
def test_a_manifest_of_the_wrong_shape_is_an_invalid_archive(home, tmp_path, text, reason):
    archive = write_gz(tmp_path / "a.vtpack", tar_of([("manifest.json", text), ("project.db", database())]))
    for call in (port.peek_manifest, lambda path: port.import_project(path, [tmp_path])):
        with pytest.raises(ProjectError, match=f"^Invalid archive: manifest.json {reason}$"):
            call(archive)
    nothing_imported(tmp_path / "dest")


def test_roots_at_the_edges_of_64_bits_are_taken(home, tmp_path):
    roots = [{"id": 2 ** 63 - 1, "name": "A"}, {"id": 0, "name": "B"}]
    archive = write_gz(tmp_path / "a.vtpack", tar_bytes([], head=manifest(roots=roots)))
    assert [r["id"] for r in port.peek_manifest(archive)["roots"]] == [2 ** 63 - 1, 0]


def test_a_vector_index_the_store_cannot_open_is_refused(home, tmp_path):
    archive = write_gz(tmp_path / "a.vtpack", tar_bytes([("face_vectors.index", b"\x00faiss\x01 garbage")]))
    refusal = r"^Invalid archive: face_vectors.index cannot be opened \("
    with pytest.raises(ProjectError, match=refusal):
        port.peek_manifest(archive)
    with pytest.raises(ProjectError, match=refusal):
        port.import_project(archive, [tmp_path])
    nothing_imported(tmp_path / "dest")
    good = tmp_path / "good.index"
    FaissStore(dim=4).save(good)
    # Peek reads the index that import stages: the first member of its name.
    archive = write_gz(tmp_path / "b.vtpack", tar_bytes([("face_vectors.index", good.read_bytes()),
                                                        ("face_vectors.index", b"garbage")]))
    assert port.peek_manifest(archive)["name"] == "Trip"
    assert port.import_project(archive, [tmp_path]).name == "Trip"



# --- Many members ------------------------------------------------------------------------------

def member_bytes(name, data=b""):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    return info.tobuf(tarfile.PAX_FORMAT, "utf-8", "surrogateescape") + data + bytes(-len(data) % 512)


def numbered_archive(path, pattern, count, data=b"", head=None):
    """A gzip tar archive of a manifest and a database, then `count` members named `pattern % i` (seven
    digits) holding `data`, streamed from one patched header: a second per million members."""
    block = bytearray(member_bytes(pattern % 0, data))
    digits_at = block.index(b"0000000")
    block[148:156] = b" " * 8
    blank_sum = sum(block[:512]) - 7 * ord("0")
    with gzip.open(path, "wb", compresslevel=1) as out:
        out.write(member_bytes("manifest.json", json.dumps(head or manifest()).encode()) +
                  member_bytes("project.db", database()))
        pieces = []
        for i in range(count):
            digits = b"%07d" % i
            block[digits_at:digits_at + 7] = digits
            block[148:156] = b"%06o\0 " % (blank_sum + sum(digits))
            pieces.append(bytes(block))
            if len(pieces) == 4096:
                out.write(b"".join(pieces))
                pieces.clear()
        out.write(b"".join(pieces) + bytes(1024))
    return path


HEAP_PEAK = textwrap.dedent("""
    import os, sys, tracemalloc
    from vantor import portability
    archive, folder = sys.argv[1:]
    os.mkdir(folder)
    tracemalloc.start()
    portability.import_project(archive, [folder])
    print(tracemalloc.get_traced_memory()[1])
""")


def test_memory_stays_flat_however_many_thumbnails_an_archive_holds(tmp_path, monkeypatch):
    # The peak of the interpreter's heap during the import, exact where a peak RSS would hide a slow
    # growth below the import's other peaks: anything kept per member (a path, a member header) adds
    # some 500 bytes a member, 2 MiB over the 4,000 more.
    peaks = {}
    for count in (1_000, 5_000):
        monkeypatch.setenv("VANTOR_HOME", str(tmp_path / f"home-{count}"))
        archive = numbered_archive(tmp_path / f"{count}.vtpack", "thumbs/%07d.jpg", count)
        run = subprocess.run([sys.executable, "-c", HEAP_PEAK, str(archive), str(tmp_path / f"photos-{count}")],
                             env=dict(os.environ), preexec_fn=child_setup(), capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        peaks[count] = int(run.stdout)
        assert len(os.listdir(config.get_projects_dir() / "Trip" / "thumbs")) == count
    assert peaks[5_000] - peaks[1_000] < 512 << 10


# --- Ctrl-C in the archive loops ------------------------------------------------------------

INTERRUPTED = textwrap.dedent("""
    import sys
    from vantor import portability
    call, archive, target = sys.argv[1:]
    def progress(done, total):
        if done == 1:
            print("started", flush=True)
    try:
        if call == "import":
            portability.import_project(archive, extract_media_to=target, progress=progress)
        else:
            portability.export_project("Many", target, include_images=True, progress=progress)
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")


def interrupted(call, archive, target):
    """Runs an import or export in a child, sends it SIGINT once it has written a photo; answers how
    the call ended and the seconds from the signal to its end."""
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, call, str(archive), str(target)],
                             env=dict(os.environ), preexec_fn=child_setup(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n", child.stderr.read()
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        ending = child.stdout.readline().strip()
        late = time.monotonic() - sent
        child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0
    return ending, late


def test_ctrl_c_stops_an_import_at_once_and_leaves_nothing(home, tmp_path):
    # 20,000 photos: seconds of extraction.
    archive = numbered_archive(tmp_path / "many.vtpack", "media/1/%07d.jpg", 20_000, b"x",
                               head=manifest(image_count=20_000))
    dest = tmp_path / "dest"
    ending, late = interrupted("import", archive, dest)
    assert ending == "interrupted"
    assert late < PROMPT
    nothing_imported(dest)


def many_photos_project(tmp_path):
    """Project "Many" over 400 incompressible photos of 256 KiB: seconds of compression."""
    photo_dir = tmp_path / "photos"
    photo_dir.mkdir()
    names = [f"{i:03d}.jpg" for i in range(400)]
    noise = os.urandom(256 << 10)
    for name in names:
        (photo_dir / name).write_bytes(noise)
    project = projects.create_project("Many", [photo_dir])
    add_files(project.db_path, [(1, name, str(photo_dir / name)) for name in names])


def test_ctrl_c_stops_an_export_at_once_and_leaves_nothing(home, tmp_path):
    many_photos_project(tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    ending, late = interrupted("export", None, out / "many.vtpack")
    assert ending == "interrupted"
    assert late < PROMPT
    assert os.listdir(out) == []


# Ctrl-C pressed again and again once the call is under way: every one that comes while the call
# runs, its clean-up too, is raised or gives way to the first; none is dropped, and nothing is left.
HAILED = textwrap.dedent("""
    import os, signal, sys, threading, time
    from pathlib import Path
    from vantor import portability
    call, archive, target, *watched = sys.argv[1:]
    temporary = Path(os.environ["TMPDIR"])

    def leftovers():
        hidden = [name for folder in map(Path, watched) if folder.is_dir()
                  for name in os.listdir(folder) if name.startswith(".")]
        return sorted(hidden + os.listdir(temporary))

    hail, ended = threading.Event(), threading.Event()
    raised = False

    def interrupt(signum, frame):
        # The first one, then again while there is something left to clean up: the test's own
        # lines below are never hit, unless the call left something behind.
        global raised
        if not ended.is_set() and (not raised or leftovers()):
            raised = True
            raise KeyboardInterrupt

    def pester():
        hail.wait()
        time.sleep(0.2)  # a few thousand photos in: the clean-up has work to do
        while not ended.is_set():
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.0005)

    signal.signal(signal.SIGINT, interrupt)
    threading.Thread(target=pester, daemon=True).start()
    try:
        if call == "import":
            portability.import_project(archive, extract_media_to=target, progress=lambda *_: hail.set())
        else:
            portability.export_project("Many", target, include_images=True, progress=lambda *_: hail.set())
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "interrupted"
    ended.set()
    print(outcome, *leftovers())
""")


def hailed(call, archive, target, *watched):
    temporary = Path(os.environ["VANTOR_HOME"]).parent / "tmp"
    temporary.mkdir(exist_ok=True)
    run = subprocess.run([sys.executable, "-c", HAILED, call, str(archive), str(target), *map(str, watched)],
                         env=dict(os.environ, TMPDIR=str(temporary)), capture_output=True, text=True, timeout=120,
                         preexec_fn=child_setup())
    assert run.returncode == 0, run.stderr
    return run.stdout.split()


def test_ctrl_c_again_and_again_reaches_the_caller_and_leaves_nothing(home, tmp_path):
    archive = numbered_archive(tmp_path / "many.vtpack", "media/1/%07d.jpg", 20_000, b"x",
                               head=manifest(image_count=20_000))
    dest = tmp_path / "dest"
    assert hailed("import", archive, dest, dest, config.get_projects_dir()) == ["interrupted"]
    nothing_imported(dest)

    many_photos_project(tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    assert hailed("export", None, out / "many.vtpack", out) == ["interrupted"]
    assert os.listdir(out) == []
