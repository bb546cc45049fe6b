"""Project archives: export, inspection and safe import, on real projects and real archives."""
import collections
import dataclasses
import io
import json
import os
import re
import sqlite3
import stat
import tarfile
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
from PIL import Image

import vantor.portability as port
from vantor import bounded_io, config, db, photoslib, projects, thumbs
from vantor.ml_engine.faiss_store import FaissStore
from vantor.projects import MediaRoot, ProjectError

CREATED = "2024-01-02T03:04:05+00:00"


# --- Fixtures and builders -------------------------------------------------

def jpeg(path: Path, seed: int) -> bytes:
    path.parent.mkdir(parents=True, exist_ok=True)
    pixels = np.random.default_rng(seed).integers(0, 256, (24, 32, 3), dtype=np.uint8)
    Image.fromarray(pixels).save(path, "JPEG")
    return path.read_bytes()


def register(name, project_dir, roots, created_at=CREATED):
    record = {"project_dir": str(project_dir), "created_at": created_at}
    projects._write_roots(record, roots, next_id=max((r.id for r in roots), default=0) + 1)
    registry = config.load_registry()
    registry["projects"][name] = record
    config.save_registry(registry)


def add_files(db_path, rows):
    """rows: (root_id, relative_path, absolute_path)."""
    Path(db_path).parent.mkdir(parents=True, exist_ok=True)
    session = db.open_session(db_path)
    for root_id, rel, absolute in rows:
        session.add(db.File(root_id=root_id, relative_path=rel, absolute_path=absolute))
    session.commit()
    session.close()
    session.get_bind().dispose()


@pytest.fixture
def project(home, tmp_path):
    """A registered project "Trip": two folder roots with photos, thumbnails
    and a face-vector index."""
    photos, scans = tmp_path / "Photos", tmp_path / "Scans"
    content = {
        (1, "a.jpg"): jpeg(photos / "a.jpg", 1),
        (1, "sub/b.jpg"): jpeg(photos / "sub" / "b.jpg", 2),
        (2, "c.jpg"): jpeg(scans / "c.jpg", 3),
    }
    project_dir = config.get_projects_dir() / "Trip"
    project_dir.mkdir(parents=True)
    add_files(project_dir / "project.db",
              [(rid, rel, str((photos if rid == 1 else scans) / rel)) for rid, rel in content])
    jpeg(project_dir / thumbs.THUMB_DIR_NAME / "2.jpg", 5)
    jpeg(project_dir / thumbs.THUMB_DIR_NAME / "1.jpg", 4)
    FaissStore(dim=4).save(project_dir / "face_vectors.index")
    register("Trip", project_dir, [MediaRoot(id=1, path=str(photos), display_name="Photos"),
                                   MediaRoot(id=2, path=str(scans), display_name="Scans")])
    return SimpleNamespace(dir=project_dir, photos=photos, scans=scans, content=content)


def member_names(archive):
    with tarfile.open(archive, "r:gz") as tar:
        return tar.getnames()


def read_member(archive, name):
    with tarfile.open(archive, "r:gz") as tar:
        return tar.extractfile(name).read()


MANIFEST = {"format": "vtpack", "version": 3, "name": "Trip", "created_at": CREATED,
            "roots": [{"id": 1, "name": "Photos"}], "contents": {"thumbnails": False, "images": True, "image_count": 1}}


def empty_db() -> bytes:
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        add_files(Path(folder) / "p.db", [(1, "x.jpg", "")])
        return (Path(folder) / "p.db").read_bytes()


def build(path, members, *, manifest=MANIFEST, database=True, fmt=tarfile.PAX_FORMAT):
    """A tar.gz whose first members are a manifest and a database, then `members`:
    ("file", name, data) | ("dir", name) | ("sym", name, target) | ("hard", name, target)
    | ("fifo", name) | ("chr", name)."""
    with tarfile.open(path, "w:gz", format=fmt) as tar:
        head = [] if manifest is None else [("file", "manifest.json", json.dumps(manifest).encode())]
        if database:
            head.append(("file", "project.db", empty_db()))
        for kind, name, *rest in head + list(members):
            info = tarfile.TarInfo(name)
            data = None
            if kind == "file":
                data = rest[0]
                info.size = len(data)
            else:
                info.type = {"dir": tarfile.DIRTYPE, "sym": tarfile.SYMTYPE, "hard": tarfile.LNKTYPE,
                             "fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE}[kind]
                if rest:
                    info.linkname = rest[0]
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return path


# --- Module frame ----------------------------------------------------------

def test_body_binds_names_in_load_order():
    order = ["io", "json", "os", "shutil", "sqlite3", "stat", "tarfile", "tempfile", "closing", "dataclass",
             "field", "Path", "Callable", "Mapping", "Sequence", "bounded_io", "config", "photoslib", "projects",
             "thumbs", "LEGACY_ROOT_ID", "MediaRoot", "Project", "ProjectError", "MANIFEST_NAME", "ARCHIVE_FORMAT",
             "ARCHIVE_VERSION", "_DB_NAME", "_BUNDLED", "_THUMBS_PREFIX", "_MEDIA_PREFIX", "ProgressFn",
             "ExportResult", "_manifest_roots", "peek_manifest", "export_project", "_safe_extract",
             "peek_relative_paths", "_extract_media", "_resolve_root_paths", "import_project", "_join_media"]
    names = list(vars(port))
    positions = [names.index(name) for name in order]
    assert positions == sorted(positions)
    assert port.tarfile is tarfile and port.thumbs is thumbs and port.ProjectError is ProjectError
    assert (port.MANIFEST_NAME, port.ARCHIVE_FORMAT, port.ARCHIVE_VERSION, port._DB_NAME) == \
        ("manifest.json", "vtpack", 3, "project.db")
    assert port._BUNDLED == ("project.db", "face_vectors.index") and type(port._BUNDLED) is tuple
    assert (port._THUMBS_PREFIX, port._MEDIA_PREFIX) == ("thumbs/", "media/")


def test_export_result_is_frozen_with_a_fresh_list_each():
    a, b = port.ExportResult(path=Path("x")), port.ExportResult(path=Path("x"))
    assert a == b and a.stalled_folders == [] and a.stalled_folders is not b.stalled_folders
    assert [f.name for f in dataclasses.fields(a)] == ["path", "thumbnails", "images", "images_skipped",
                                                      "stalled_folders", "skipped_photos"]
    assert a.skipped_photos == [] and a.skipped_photos is not b.skipped_photos
    with pytest.raises(Exception, match="cannot assign"):
        a.images = 3


@pytest.mark.parametrize("existing", ["photo", "fifo", "other tar.gz"])
def test_export_keeps_an_output_that_is_not_one_of_its_archives(project, tmp_path, existing):
    out = tmp_path / "given.vtpack"
    if existing == "photo":
        out.write_bytes(project.content[(1, "a.jpg")])
    elif existing == "fifo":
        os.mkfifo(out)  # refused from its status, never opened (which would block)
    else:
        build(out, [], manifest=None)  # a gzip tar, but its first member is no manifest
    before = out.read_bytes() if existing != "fifo" else None
    with pytest.raises(ProjectError, match=f"^Output file exists and is not a project archive: {re.escape(str(out))}$"):
        port.export_project("Trip", out, include_images=True)
    assert (out.read_bytes() == before) if before is not None else stat.S_ISFIFO(out.lstat().st_mode)
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []


# --- Manifest normalisation -------------------------------------------------

LEGACY = [{"id": 0, "name": "media folder"}]


@pytest.mark.parametrize("manifest,roots,photos", [
    ({}, LEGACY, []),
    ({"roots": None}, LEGACY, []),
    ({"roots": []}, LEGACY, []),
    ({"roots": [{"id": 5, "kind": "photos_library"}]}, [], [5]),
    ({"roots": [{"id": "3", "name": 7}, {"id": 2.9, "kind": None}, {"id": True, "name": ""}]},
     [{"id": 3, "name": "7"}, {"id": 2, "name": "media folder"}, {"id": 1, "name": "media folder"}], []),
    ({"roots": [{"id": 1, "name": "A"}, {"id": "9", "kind": "photos_library"}, {"id": 4, "kind": "other"}]},
     [{"id": 1, "name": "A"}, {"id": 4, "name": "media folder"}], [9]),
])
def test_manifest_roots(manifest, roots, photos):
    assert port._manifest_roots(manifest) == roots
    assert port._manifest_photos_roots(manifest) == photos


def test_manifest_root_without_id_raises_key_error():
    with pytest.raises(KeyError, match="id"):
        port._manifest_roots({"roots": [{"name": "x"}]})


@pytest.mark.parametrize("contents,expected", [
    (None, (False, False, 0)),
    ({"image_count": None}, (False, False, 0)),
    ({"image_count": ""}, (False, False, 0)),
    ({"thumbnails": "no", "images": 1, "image_count": "12"}, (True, True, 12)),
])
def test_manifest_contents(contents, expected):
    result = port._manifest_contents({"contents": contents})
    assert list(result) == ["thumbnails", "images", "image_count"]
    assert tuple(result.values()) == expected


# --- Manifest inspection ------------------------------------------------------

def test_peek_manifest_normalises_and_keeps_unknown_keys(tmp_path):
    manifest = dict(MANIFEST, version=99, extra="kept",
                    roots=[{"id": 1, "name": "Photos"}, {"id": 5, "name": "Lib", "kind": "photos_library"}])
    del manifest["contents"]
    result = port.peek_manifest(build(tmp_path / "a.vtpack", [], manifest=manifest))
    assert result["extra"] == "kept" and result["version"] == 99
    assert result["photos_library"] is True and result["roots"] == [{"id": 1, "name": "Photos"}]
    assert result["contents"] == {"thumbnails": False, "images": False, "image_count": 0}
    assert list(result)[-2:] == ["photos_library", "contents"]


def test_peek_manifest_expands_home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    build(tmp_path / "a.vtpack", [])
    assert port.peek_manifest("~/a.vtpack")["name"] == "Trip"
    with pytest.raises(ProjectError, match=f"^Archive not found: {tmp_path}/missing.vtpack$"):
        port.peek_manifest("~/missing.vtpack")


def test_peek_manifest_uses_the_first_manifest(tmp_path):
    second = json.dumps(dict(MANIFEST, name="Other")).encode()
    assert port.peek_manifest(build(tmp_path / "a.vtpack", [("file", "manifest.json", second)]))["name"] == "Trip"


@pytest.mark.parametrize("kind,message,cause", [
    ("text", "^Invalid archive: ", tarfile.TarError),
    ("no manifest", "^Invalid archive: manifest.json is missing$", None),
    ("null", "^Invalid archive: manifest.json is not a JSON object$", None),
    ("corrupt", r"^Invalid archive: corrupt manifest \(Expecting value: line 1 column 1 \(char 0\)\)$",
     json.JSONDecodeError),
    ("no format", "^Invalid archive: unrecognized format$", None),
    ("format case", "^Invalid archive: unrecognized format$", None),
    ("manifest dir", "^Invalid archive: manifest.json is unreadable$", None),
])
def test_peek_manifest_refusals(tmp_path, kind, message, cause):
    path = tmp_path / "a.vtpack"
    if kind == "text":
        path.write_text("not an archive")
    elif kind == "no manifest":
        build(path, [], manifest=None)
    elif kind == "manifest dir":
        build(path, [("dir", "manifest.json")], manifest=None)
    else:
        raw = {"null": b"null", "corrupt": b"oops", "no format": json.dumps({"name": "x"}).encode(),
               "format case": json.dumps({"format": "VTPACK"}).encode()}[kind]
        build(path, [("file", "manifest.json", raw)], manifest=None)
    with pytest.raises(ProjectError, match=message) as caught:
        port.peek_manifest(path)
    assert (cause is None and caught.value.__cause__ is None) or isinstance(caught.value.__cause__, cause)


def test_an_archive_without_database_is_shown_by_peek_manifest_but_not_imported(tmp_path, home):
    archive = build(tmp_path / "a.vtpack", [("file", "media/1/a.jpg", b"A")], database=False)
    assert port.peek_manifest(archive)["name"] == "Trip"
    folder = tmp_path / "pics"
    folder.mkdir()
    for kwargs in ({"extract_media_to": tmp_path / "new" / "dest"}, {"new_media_root": folder}):
        with pytest.raises(ProjectError, match=r"^Invalid archive: project\.db is missing$"):
            port.import_project(archive, **kwargs)
    assert not (tmp_path / "new").exists() and list(folder.iterdir()) == []
    assert config.load_registry()["projects"] == {} and not config.get_projects_dir().exists()


def test_peek_manifest_refuses_a_manifest_of_the_wrong_shape(tmp_path):
    with pytest.raises(ProjectError, match="^Invalid archive: manifest.json is not UTF-8 text$") as caught:
        port.peek_manifest(build(tmp_path / "a.vtpack", [("file", "manifest.json", b"\xff")], manifest=None))
    assert isinstance(caught.value.__cause__, UnicodeDecodeError)
    with pytest.raises(ProjectError, match="^Invalid archive: manifest.json is not a JSON object$"):
        port.peek_manifest(build(tmp_path / "b.vtpack", [("file", "manifest.json", b"[]")], manifest=None))


# --- Export -------------------------------------------------------------------

def test_export_writes_the_archive_layout(project, tmp_path):
    out = tmp_path / "out" / "trip.vtpack"
    calls = []
    result = port.export_project("Trip", out, include_thumbnails=True, include_images=True,
                                 progress=lambda d, t: calls.append((d, t)))
    assert result == port.ExportResult(path=out, thumbnails=2, images=3, images_skipped=0, stalled_folders=[])
    assert calls == [(1, 3), (2, 3), (3, 3)]
    # The project files first, then the thumbnails in order; the photos in the database's row order.
    names = member_names(out)
    assert names[:5] == ["manifest.json", "project.db", "face_vectors.index", "thumbs/1.jpg", "thumbs/2.jpg"]
    assert sorted(names[5:]) == ["media/1/a.jpg", "media/1/sub/b.jpg", "media/2/c.jpg"]
    with tarfile.open(out, "r:gz") as tar:
        assert tar.pax_headers == {} and all(m.isreg() for m in tar.getmembers())
        assert tar.extractfile("media/1/sub/b.jpg").read() == project.content[(1, "sub/b.jpg")]
    assert out.read_bytes()[8] == 4  # gzip header XFL: fastest level
    raw = read_member(out, "manifest.json")
    manifest = json.loads(raw)
    assert raw == json.dumps(manifest, indent=2).encode() and list(manifest) == \
        ["format", "version", "name", "created_at", "exported_at", "roots", "contents"]
    assert manifest["roots"] == [{"id": 1, "name": "Photos"}, {"id": 2, "name": "Scans"}]
    assert manifest["contents"] == {"thumbnails": True, "images": True, "image_count": 3}
    assert manifest["created_at"] == CREATED


def test_export_snapshot_blanks_paths_and_leaves_the_source(project, tmp_path):
    (tmp_path / "Trip.vtpack").touch(0o644)  # an empty file is replaced, and its mode goes with it
    out = port.export_project("Trip", tmp_path).path
    assert out == tmp_path / "Trip.vtpack"
    assert stat.S_IMODE(out.stat().st_mode) == 0o600  # the owner's only: it names the project's files
    assert member_names(out) == ["manifest.json", "project.db", "face_vectors.index"]
    assert out.read_bytes()[8] == 2  # best compression without photos
    copy = tmp_path / "copy.db"
    copy.write_bytes(read_member(out, "project.db"))
    with sqlite3.connect(copy) as conn:
        assert {r[0] for r in conn.execute("SELECT absolute_path FROM files")} == {""}
        assert conn.execute("SELECT count(*) FROM files").fetchone()[0] == 3
    with sqlite3.connect(project.dir / "project.db") as conn:
        assert "" not in {r[0] for r in conn.execute("SELECT absolute_path FROM files")}
    assert json.loads(read_member(out, "manifest.json"))["contents"] == \
        {"thumbnails": False, "images": False, "image_count": 0}


def test_export_of_non_ascii_name_writes_an_ascii_manifest(home, tmp_path):
    add_files(tmp_path / "plain" / "project.db", [])
    project_dir = (tmp_path / "plain").rename(tmp_path / "odd ?#% dir")  # the read-only URI must escape these
    register("Café ☕", project_dir, [MediaRoot(id=1, path=str(tmp_path), display_name="Été")])
    out = port.export_project("Café ☕", tmp_path / "c.vtpack").path
    raw = read_member(out, "manifest.json")
    assert raw.isascii() and not raw.endswith(b"\n")
    assert b'"name": "Caf\\u00e9 \\u2615"' in raw and json.loads(raw)["roots"][0]["name"] == "Été"


def test_export_skips_rows_import_could_not_take(home, tmp_path):
    root = tmp_path / "m"
    good = jpeg(root / "ok.jpg", 1)
    jpeg(root / "a" / "b.jpg", 2)
    (root / "folder.jpg").mkdir()
    (root / "link.jpg").symlink_to(root / "ok.jpg")
    project_dir = tmp_path / "p"
    rows = [(1, "ok.jpg", root / "ok.jpg"), (1, "a\\b.jpg", root / "a" / "b.jpg"), (1, "link.jpg", root / "link.jpg"),
            (1, "", root / "ok.jpg"), (1, None, root / "ok.jpg"), (1, "/ok.jpg", root / "ok.jpg"),
            (1, "C:ok.jpg", root / "ok.jpg"), (1, "../ok.jpg", root / "ok.jpg"), (1, "a/..", root / "ok.jpg"),
            (1, "gone.jpg", root / "gone.jpg"), (1, "folder.jpg", root / "folder.jpg"), (1, "blank.jpg", ""),
            (None, "legacy.jpg", root / "ok.jpg"), (-1, "neg.jpg", root / "ok.jpg"), (3, "lib.jpg", root / "ok.jpg")]
    add_files(project_dir / "project.db", [(r, rel, str(a)) for r, rel, a in rows])
    register("P", project_dir, [MediaRoot(id=1, path=str(root), display_name="m"),
                                MediaRoot(id=3, path=str(tmp_path / "lib"), kind=photoslib.ROOT_KIND)])
    result = port.export_project("P", tmp_path / "p.vtpack", include_images=True)
    assert (result.images, result.images_skipped) == (4, 10)
    assert collections.Counter(reason for _, reason in result.skipped_photos) == {
        "name an archive cannot hold": 7, "missing on disk": 1, "not a regular file": 1, "no path on disk recorded": 1}
    assert {path for path, reason in result.skipped_photos if reason != "name an archive cannot hold"} == \
        {str(root / "gone.jpg"), str(root / "folder.jpg"), "blank.jpg"}
    names = member_names(result.path)
    assert sorted(names[2:]) == sorted(["media/1/ok.jpg", "media/1/a/b.jpg", "media/1/link.jpg", "media/0/legacy.jpg"])
    assert read_member(result.path, "media/1/link.jpg") == good
    manifest = json.loads(read_member(result.path, "manifest.json"))
    assert manifest["roots"][1] == {"id": 3, "name": "lib", "kind": "photos_library"}
    assert manifest["contents"]["image_count"] == 4


def test_export_packs_thumbnails_by_content_only(project, tmp_path):
    folder = project.dir / thumbs.THUMB_DIR_NAME
    os.link(folder / "1.jpg", folder / "3.jpg")
    (folder / "4.jpg").symlink_to(folder / "2.jpg")
    (folder / "notes.txt").write_text("x")
    result = port.export_project("Trip", tmp_path / "t.vtpack", include_thumbnails=True)
    assert result.thumbnails == 3
    assert member_names(result.path)[3:] == ["thumbs/1.jpg", "thumbs/2.jpg", "thumbs/3.jpg"]
    staging = tmp_path / "staging"
    staging.mkdir()
    port._safe_extract(result.path, staging)  # our own import takes it
    assert (staging / "thumbs" / "3.jpg").read_bytes() == (folder / "1.jpg").read_bytes()


def test_export_reports_stalled_folders(project, tmp_path, monkeypatch):
    real = bounded_io.call

    def stalling(fn, *args, path):
        if str(path).startswith(str(project.scans)):
            raise bounded_io.MediaStalledError(path)
        return real(fn, *args, path=path)

    add_files(project.dir / "project.db", [(9, "z.jpg", str(project.scans / "z" / "z.jpg"))])
    monkeypatch.setattr(bounded_io, "call", stalling)
    result = port.export_project("Trip", tmp_path / "s.vtpack", include_images=True)
    assert (result.images, result.images_skipped) == (2, 2)
    assert sorted(result.skipped_photos) == [(str(project.scans / "c.jpg"), "folder not responding"),
                                             (str(project.scans / "z" / "z.jpg"), "folder not responding")]
    assert result.stalled_folders == [str(project.scans), "folder 9"]
    assert not any(n.startswith("media/2/") for n in member_names(result.path))


def test_exportable_media_drops_a_root_that_stalls_late(tmp_path, monkeypatch):
    copy = tmp_path / "c.db"
    add_files(copy, [(1, f"{i}.jpg", str(tmp_path / f"{i}.jpg")) for i in range(5)] + [(2, "x.jpg", str(copy))])
    seen = []

    def stat_call(fn, source, path):
        seen.append(Path(source).name)
        if Path(source).name == "2.jpg":
            raise bounded_io.MediaStalledError(path)
        return os.stat(copy)

    monkeypatch.setattr(bounded_io, "call", stat_call)
    stalled = set()
    media, skipped = port._exportable_media(copy, stalled, skip_roots=frozenset())
    assert stalled == {1} and seen == ["0.jpg", "1.jpg", "2.jpg", "c.db"]
    assert media == [(2, "x.jpg", copy)] and skipped == 5


def test_exportable_media_of_a_database_without_root_column(tmp_path):
    copy = tmp_path / "old.db"
    with sqlite3.connect(copy) as conn:
        conn.execute("CREATE TABLE files (id INTEGER PRIMARY KEY, relative_path TEXT, absolute_path TEXT)")
        conn.execute("INSERT INTO files VALUES (1, 'c.db', ?)", (str(copy),))
    media, skipped = port._exportable_media(copy, set(), skip_roots={0})
    assert media == [(0, "c.db", copy)] and skipped == 0


def test_failed_export_keeps_the_earlier_archive(project, tmp_path):
    out = tmp_path / "keep.vtpack"
    port.export_project("Trip", out)
    earlier = out.read_bytes()

    def boom(done, total):
        raise RuntimeError("stop")

    with pytest.raises(RuntimeError, match="stop"):
        port.export_project("Trip", out, include_images=True, progress=boom)
    assert out.read_bytes() == earlier and os.listdir(tmp_path).count("keep.vtpack") == 1
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


def test_archive_write_errors_are_not_counted_as_skipped_photos(project, tmp_path, monkeypatch):
    real = tarfile.TarFile.addfile

    def full_disk(self, info, fileobj=None):
        if info.name.startswith("media/"):
            raise OSError(28, "No space left on device")
        return real(self, info, fileobj)

    monkeypatch.setattr(tarfile.TarFile, "addfile", full_disk)
    with pytest.raises(OSError, match="No space"):
        port.export_project("Trip", tmp_path / "full.vtpack", include_images=True)
    assert list(tmp_path.glob("*full.vtpack*")) == []


def test_export_refuses_a_missing_database(project, tmp_path):
    (project.dir / "project.db").unlink()
    with pytest.raises(sqlite3.OperationalError):
        port.export_project("Trip", tmp_path / "x.vtpack")
    assert not (project.dir / "project.db").exists() and not (tmp_path / "x.vtpack").exists()


def test_export_errors_of_the_host(project, home):
    with pytest.raises(ProjectError, match="Project 'Nope' not found."):
        port.export_project("Nope", "x.vtpack")
    with pytest.raises(ValueError, match="inside the application folder"):
        port.export_project("Trip", home / "x.vtpack")


# --- Import staging -----------------------------------------------------------

def staged(tmp_path, archive):
    staging = tmp_path / "staging"
    staging.mkdir()
    port._safe_extract(archive, staging)
    return sorted(str(p.relative_to(staging)) for p in staging.rglob("*"))


@pytest.mark.parametrize("name,wanted", [
    ("manifest.json", True), ("project.db", True), ("face_vectors.index", True), ("thumbs/1.jpg", True),
    ("thumbs/", True), ("thumbs", False), ("./manifest.json", False), ("Project.db", False),
    ("media/1/a.jpg", False), ("x/thumbs/1.jpg", False),
])
def test_is_wanted_member(name, wanted):
    assert port._is_wanted_member(name) is wanted


def test_safe_extract_takes_only_project_files(tmp_path):
    archive = build(tmp_path / "a.vtpack", [
        ("file", "face_vectors.index", b"idx"), ("dir", "thumbs"), ("dir", "thumbs/sub/"),
        ("file", "thumbs/1.jpg", b"t1"), ("file", "thumbs/1.jpg", b"second"), ("file", "media/1/a.jpg", b"p"),
        ("file", "other.txt", b"o"), ("dir", "."), ("chr", "dev/zero0"), ("fifo", "pipe"),
        ("file", "project.db", b"second"), ("file", "thumbs/../project.db", b"third"),
    ])
    assert staged(tmp_path, archive) == ["face_vectors.index", "manifest.json", "project.db", "thumbs",
                                         "thumbs/1.jpg", "thumbs/sub"]
    assert (tmp_path / "staging" / "thumbs" / "1.jpg").read_bytes() == b"t1"
    assert (tmp_path / "staging" / "project.db").read_bytes()[:15] == b"SQLite format 3"


def test_staging_takes_the_manifest_inspection_shows(tmp_path):
    climbing = json.dumps(dict(MANIFEST, name="Climbed")).encode()
    archive = build(tmp_path / "a.vtpack", [
        ("file", "thumbs/1.jpg", b"t"), ("file", "thumbs/../manifest.json", climbing),
        ("file", "manifest.json", json.dumps(MANIFEST).encode()), ("file", "thumbs/../stray.txt", b"x"),
    ], manifest=None)
    assert staged(tmp_path, archive) == ["manifest.json", "project.db", "thumbs", "thumbs/1.jpg"]
    assert port._read_manifest(tmp_path / "staging")["name"] == port.peek_manifest(archive)["name"] == "Trip"


@pytest.mark.parametrize("member,message", [
    (("file", "../evil", b"x"), "Unsafe path in archive: ../evil"),
    (("file", "media/1/../../../evil", b"x"), "Unsafe path in archive: media/1/../../../evil"),
    (("file", "/tmp/evil-abs", b"x"), "Unsafe path in archive: /tmp/evil-abs"),
    (("sym", "../evil-link", "/etc"), "Unsafe path in archive: ../evil-link"),
    (("sym", "media/1/l", "/etc/passwd"), "Archive contains a link member: media/1/l"),
    (("sym", "thumbs/l.jpg", "1.jpg"), "Archive contains a link member: thumbs/l.jpg"),
    (("hard", "other", "project.db"), "Archive contains a link member: other"),
    (("fifo", "face_vectors.index"), "Unsafe member in archive: face_vectors.index ("),
    (("chr", "thumbs/dev"), "Unsafe member in archive: thumbs/dev ("),
])
def test_safe_extract_refuses_malicious_members(tmp_path, member, message):
    archive = build(tmp_path / "a.vtpack", [("file", "thumbs/ok.jpg", b"x"), member])
    staging = tmp_path / "staging"
    staging.mkdir()
    with pytest.raises(ProjectError) as caught:
        port._safe_extract(archive, staging)
    assert str(caught.value).startswith(message)
    assert message.endswith("(") == isinstance(caught.value.__cause__, tarfile.FilterError)
    assert not list(tmp_path.parent.glob("**/evil*")) and not Path("/tmp/evil-abs").exists()


def test_safe_extract_refuses_huge_member_counts(tmp_path, monkeypatch):
    archive = build(tmp_path / "a.vtpack", [("file", f"media/1/{i}.jpg", b"") for i in range(20)])
    monkeypatch.setattr(port, "_MAX_MEMBERS", 10)
    staging = tmp_path / "s"
    staging.mkdir()
    with pytest.raises(ProjectError, match="^Invalid archive: more than 10 members$"):
        port._safe_extract(archive, staging)


def test_safe_extract_passes_reader_errors_on(tmp_path):
    plain = tmp_path / "plain.tar"
    with tarfile.open(plain, "w") as tar:
        tar.addfile(tarfile.TarInfo("manifest.json"), io.BytesIO())
    with pytest.raises(tarfile.ReadError):
        port._safe_extract(plain, tmp_path)


@pytest.mark.parametrize("content,error,match", [
    (None, ProjectError, "^Invalid archive: manifest.json is missing$"),
    ("{oops", ProjectError, r"^Invalid archive: corrupt manifest \("),
    ('{"name": "x"}', ProjectError, "^Invalid archive: unrecognized format$"),
    ("[]", ProjectError, "^Invalid archive: manifest.json is not a JSON object$"),
    ('{"format": "vtpack", "name": "x", "roots": [{"name": "a"}]}', ProjectError,
     "^Invalid archive: manifest.json root has no id$"),
])
def test_read_manifest_refusals(tmp_path, content, error, match):
    if content is not None:
        (tmp_path / "manifest.json").write_text(content, encoding="utf-8")
    with pytest.raises(error, match=match):
        port._read_manifest(tmp_path)


def test_read_manifest_decodes_utf8(tmp_path):
    (tmp_path / "manifest.json").write_bytes(json.dumps({"format": "vtpack", "name": "Żółw"},
                                                        ensure_ascii=False).encode("utf-8"))
    assert port._read_manifest(tmp_path)["name"] == "Żółw"


# --- Archive database inspection ------------------------------------------------

def db_bytes(tmp_path, create, rows):
    path = tmp_path / "x.db"
    with sqlite3.connect(path) as conn:
        conn.execute(create)
        conn.executemany(f"INSERT INTO files VALUES ({','.join('?' * len(rows[0]))})", rows) if rows else None
    data = path.read_bytes()
    path.unlink()
    return data


def test_peek_relative_paths_groups_by_root(tmp_path):
    data = db_bytes(tmp_path, "CREATE TABLE files (id INTEGER, root_id INTEGER, relative_path TEXT)",
                    [(1, 2, "b.jpg"), (2, None, "x.jpg"), (3, 0, "y.jpg"), (4, 2, "b.jpg"), (5, 2, None)])
    archive = build(tmp_path / "a.vtpack", [("file", "project.db", data)], database=False)
    assert port.peek_relative_paths(archive) == {2: ["b.jpg", "b.jpg", None], 0: ["x.jpg", "y.jpg"]}


def test_peek_relative_paths_old_database_and_first_member(tmp_path):
    old = db_bytes(tmp_path, "CREATE TABLE files (id INTEGER, relative_path TEXT)", [(1, "a"), (2, "b")])
    newer = db_bytes(tmp_path, "CREATE TABLE files (id INTEGER, root_id INTEGER, relative_path TEXT)", [(1, 5, "z")])
    archive = build(tmp_path / "a.vtpack", [("file", "project.db", old), ("file", "project.db", newer)],
                    database=False)
    assert port.peek_relative_paths(archive) == {0: ["a", "b"]}


def test_archive_photo_paths_keeps_only_listed_photos_it_carries(tmp_path):
    archive = build(tmp_path / "a.vtpack", [
        ("file", "media/1/a.jpg", b"A"), ("file", "media/001/sub/b.jpg", b"B"), ("file", "media/1/unlisted.jpg", b"U"),
        ("file", "media/2/a.jpg", b"A"), ("file", "media/x/a.jpg", b"X"), ("dir", "media/1/d"),
        ("sym", "media/1/l.jpg", "a.jpg"), ("file", "thumbs/a.jpg", b"T")])
    listed = {1: {"a.jpg", "sub/b.jpg", "d", "l.jpg", "gone.jpg"}, 3: {"a.jpg"}}
    assert port._archive_photo_paths(archive, listed) == {1: {"a.jpg", "sub/b.jpg"}}


@pytest.mark.parametrize("members,message", [
    ([], "^Invalid archive: project.db is missing$"),
    ([("dir", "project.db")], "^Invalid archive: project.db is unreadable$"),
    ([("sym", "project.db", "manifest.json")], "^Invalid archive: project.db is unreadable$"),
    ([("file", "project.db", b"not a database at all, no")], r"^Invalid archive: corrupt project database \("),
    ([("file", "project.db", b"")], r"^Invalid archive: corrupt project database \(no such table: files\)$"),
])
def test_peek_relative_paths_refusals(tmp_path, members, message):
    with pytest.raises(ProjectError, match=message):
        port.peek_relative_paths(build(tmp_path / "a.vtpack", members, database=False))


# --- Extraction of archived photos ---------------------------------------------

@pytest.mark.parametrize("names,expected", [
    (["Trip", "Trip", "Trip"], ["Trip", "Trip-2", "Trip-3"]),
    ([" a/b\\c ", "   "], ["a_b_c", "folder-2"]),
    (["", "folder-1"], ["folder-1", "folder-1-2"]),
    (["folder-1", ""], ["folder-1", "folder-2"]),
    (["Trip", "trip", "TRIP-2"], ["Trip", "trip-2", "TRIP-2-2"]),
])
def test_media_folder_names(names, expected):
    roots = [{"id": i + 1, "name": n} for i, n in enumerate(names)]
    assert list(port._media_folder_names(roots).values()) == expected


def photo_archive(tmp_path, members, name="a.vtpack"):
    return build(tmp_path / name, members)


def test_extract_media_writes_photos_into_root_folders(tmp_path, home):
    archive = photo_archive(tmp_path, [
        ("file", "media/1/a.jpg", b"A"), ("file", "media/001/sub/deep/p.jpg", b"P"), ("file", "media/7/x.jpg", b"X"),
        ("file", "media/2/b.jpg", b"B1"), ("file", "media/2/b.jpg", b"B2"), ("dir", "media/2/d"),
        ("fifo", "media/2/pipe"), ("file", "thumbs/t.jpg", b"T"),
    ])
    dest = tmp_path / "dest"
    (dest / "Scans").mkdir(parents=True)
    calls = []
    roots, created = port._extract_media(archive, str(dest), [{"id": 1, "name": "Photos"}, {"id": 2, "name": "Scans"}],
                                         progress=lambda d, t: calls.append((d, t)), total=3)
    assert created == [dest / "Photos"] and calls == [(1, 3), (2, 3), (3, 3), (4, 4)]
    assert [(r.id, r.path, r.kind) for r in roots] == [(1, dest / "Photos", "folder"), (2, dest / "Scans", "folder")]
    assert sorted(str(p.relative_to(dest)) for p in dest.rglob("*") if p.is_file()) == \
        ["Photos/a.jpg", "Photos/sub/deep/p.jpg", "Scans/b.jpg"]
    assert (dest / "Scans" / "b.jpg").read_bytes() == b"B2"


@pytest.mark.parametrize("member,message", [
    (("sym", "media/1/l", "a.jpg"), "Archive contains a link member: media/1/l"),
    (("hard", "media/1/h", "media/1/a.jpg"), "Archive contains a link member: media/1/h"),
    (("file", "media/abc/x.jpg", b"x"), "Unsafe path in archive: media/abc/x.jpg"),
    (("file", "media/x.jpg", b"x"), "Unsafe path in archive: media/x.jpg"),
    (("file", "media//x.jpg", b"x"), "Unsafe path in archive: media//x.jpg"),
    (("file", "media/\u00b2/x.jpg", b"x"), "Unsafe path in archive: media/\u00b2/x.jpg"),
    (("file", "media/1/../../evil.jpg", b"x"), "Unsafe path in archive: media/1/../../evil.jpg"),
    (("file", "media/1//tmp/evil.jpg", b"x"), "Unsafe path in archive: media/1//tmp/evil.jpg"),
])
def test_extract_media_refusals_remove_what_was_made(tmp_path, home, member, message):
    archive = photo_archive(tmp_path, [("file", "media/1/a.jpg", b"A"), ("file", "media/2/b.jpg", b"B"), member])
    dest = tmp_path / "dest"
    (dest / "Reused").mkdir(parents=True)
    with pytest.raises(ProjectError, match="^" + re.escape(message) + "$"):
        port._extract_media(archive, dest, [{"id": 1, "name": "New"}, {"id": 2, "name": "Reused"}])
    assert sorted(p.name for p in dest.rglob("*")) == ["Reused"]
    assert not list(tmp_path.rglob("evil*")) and not Path("/tmp/evil.jpg").exists()


def test_extract_media_root_folder_itself_fails_and_cleans(tmp_path, home):
    archive = photo_archive(tmp_path, [("file", "media/1/a.jpg", b"A"), ("file", "media/1/.", b"x")])
    with pytest.raises(IsADirectoryError):
        port._extract_media(archive, tmp_path / "dest", [{"id": 1, "name": "R"}])
    assert list((tmp_path / "dest").iterdir()) == []


@pytest.mark.parametrize("existing", ["file", "hidden", "symlink"])
def test_extract_media_refuses_occupied_folders(tmp_path, home, existing):
    dest = tmp_path / "dest"
    dest.mkdir()
    (dest / "First").mkdir()
    target = dest / "R"
    if existing == "file":
        target.write_text("x")
    elif existing == "hidden":
        target.mkdir()
        (target / ".hidden").write_text("x")
    else:
        target.symlink_to(tmp_path)
    archive = photo_archive(tmp_path, [("file", "media/2/a.jpg", b"A")])
    with pytest.raises(ProjectError, match=f"^Destination already exists and is not an empty folder: {target}$"):
        port._extract_media(archive, dest, [{"id": 1, "name": "New"}, {"id": 2, "name": "R"}])
    # Every place is checked before anything is made: nothing is left behind.
    assert sorted(p.name for p in dest.iterdir()) == sorted(["First", "R"])


def test_extract_media_progress_error_cleans_up(tmp_path, home):
    archive = photo_archive(tmp_path, [("file", "media/0/a.jpg", b"A")])

    def boom(done, total):
        raise KeyError("stop")

    with pytest.raises(KeyError):
        port._extract_media(archive, tmp_path / "d", port._manifest_roots({}), progress=boom)
    assert list((tmp_path / "d").iterdir()) == []


@pytest.mark.parametrize("name", [".", "..", " . ", "\u00a0..\t"])
@pytest.mark.parametrize("made", [False, True])
def test_extract_media_refuses_a_folder_name_of_no_folder_before_writing(tmp_path, home, name, made):
    archive = photo_archive(tmp_path, [("file", "media/1/a.jpg", b"A"), ("file", "media/2/b.jpg", b"B")])
    dest = tmp_path / "dest"
    if made:
        dest.mkdir()
    before = sorted(tmp_path.rglob("*"))
    message = f"Invalid archive: media folder name {name!r} names no folder of its own"
    with pytest.raises(ProjectError, match="^" + re.escape(message) + "$"):
        port._extract_media(archive, dest, [{"id": 2, "name": "Scans"}, {"id": 1, "name": name}])
    assert sorted(tmp_path.rglob("*")) == before


def test_extract_media_refuses_a_destination_in_the_app_home(tmp_path, home):
    with pytest.raises(ProjectError, match="inside the application folder"):
        port._extract_media(photo_archive(tmp_path, []), home / "x", [{"id": 1, "name": "R"}])
    assert not (home / "x").exists()


# --- Media root resolution -------------------------------------------------------

ROOTS = [{"id": 1, "name": "Photos"}, {"id": 4, "name": "Scans"}]


def test_resolve_root_paths_shapes(tmp_path, home):
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir(), b.mkdir()
    by_seq = port._resolve_root_paths(ROOTS, [str(a), b])
    by_map = port._resolve_root_paths(ROOTS, {"4": b, 1: str(a), 9: "ignored"})
    assert [(r.id, r.path, r.bookmark) for r in by_seq] == [(1, a, None), (4, b, None)]
    assert [(r.id, r.path) for r in by_map] == [(1, a), (4, b)]
    assert [r.path for r in port._resolve_root_paths(port._manifest_roots({}), a)] == [a]


@pytest.mark.parametrize("given,message", [
    ("/x", "^Archive has 2 media folders \\(Photos, Scans\\) but 1 path\\(s\\) were given \u2014 supply one per folder\\.$"),
    ({1: "here"}, "^No path given for the archive's 'Scans' folder\\.$"),
    ({1: None, 4: "here"}, "^No path given for the archive's 'Photos' folder\\.$"),
    (["/nowhere/x", "/nowhere/y"], "^Media directory does not exist: /nowhere/x$"),
    ("same", "^Media folders overlap"),
])
def test_resolve_root_paths_refusals(tmp_path, home, given, message):
    if given == "same":
        given = [tmp_path, tmp_path]
    elif isinstance(given, dict):
        given = {k: tmp_path if v == "here" else v for k, v in given.items()}
    with pytest.raises(ProjectError, match=message):
        port._resolve_root_paths(ROOTS, given)


def test_resolve_root_paths_hands_earlier_paths_lazily(tmp_path, home, monkeypatch):
    seen = []
    monkeypatch.setattr(projects, "_check_no_overlap", lambda path, others: seen.append((path, list(others))))
    port._resolve_root_paths(ROOTS, [tmp_path, tmp_path])
    assert seen == [(tmp_path, []), (tmp_path, [tmp_path])]


# --- Import ---------------------------------------------------------------------

def files_of(project_dir):
    with sqlite3.connect(project_dir / "project.db") as conn:
        return conn.execute("SELECT root_id, relative_path, absolute_path FROM files ORDER BY id").fetchall()


def test_round_trip_with_extraction(project, tmp_path):
    archive = port.export_project("Trip", tmp_path / "trip.vtpack", include_thumbnails=True,
                                  include_images=True).path
    peeked = port.peek_manifest(archive)
    assert peeked["roots"] == [{"id": 1, "name": "Photos"}, {"id": 2, "name": "Scans"}]
    assert {root: sorted(paths) for root, paths in port.peek_relative_paths(archive).items()} == \
        {1: ["a.jpg", "sub/b.jpg"], 2: ["c.jpg"]}
    calls = []
    imported = port.import_project(archive, name="Trip 2", extract_media_to=tmp_path / "new",
                                   progress=lambda d, t: calls.append((d, t)))
    assert calls == [(1, 3), (2, 3), (3, 3)]
    assert imported.name == "Trip 2" and imported.created_at == CREATED
    assert [(r.id, Path(r.path)) for r in imported.media_roots] == [(1, tmp_path / "new" / "Photos"),
                                                                    (2, tmp_path / "new" / "Scans")]
    assert imported == projects.get_project("Trip 2")
    for rid, rel, absolute in files_of(imported.project_dir):
        assert Path(absolute).read_bytes() == project.content[(rid, rel)]
        assert Path(absolute).is_relative_to(tmp_path / "new")
    assert sorted(p.name for p in (imported.project_dir / "thumbs").iterdir()) == ["1.jpg", "2.jpg"]
    assert (imported.project_dir / "face_vectors.index").read_bytes() == \
        (project.dir / "face_vectors.index").read_bytes()
    assert config.load_registry()["projects"]["Trip 2"]["next_root_id"] == 3


def test_round_trip_against_existing_folders(project, tmp_path):
    archive = port.export_project("Trip", tmp_path / "trip.vtpack").path
    (project.dir.parent / "Trip").rename(project.dir.parent / "Old")
    registry = config.load_registry()
    del registry["projects"]["Trip"]
    config.save_registry(registry)
    imported = port.import_project(archive, {2: project.scans, "1": str(project.photos)})
    assert imported.name == "Trip" and imported.project_dir == config.get_projects_dir() / "Trip"
    assert [(rid, rel, a) for rid, rel, a in files_of(imported.project_dir)] == [
        (1, "a.jpg", str(project.photos / "a.jpg")), (1, "sub/b.jpg", str(project.photos / "sub" / "b.jpg")),
        (2, "c.jpg", str(project.scans / "c.jpg"))]
    with pytest.raises(ProjectError, match="^This archive does not contain photos \u2014 import it against"):
        port.import_project(archive, name="X", extract_media_to=tmp_path / "x")


def raiser(error):
    def fail(*args, **kwargs):
        raise error
    return fail


def snapshot(root):
    return sorted(str(p) for p in Path(root).rglob("*") if p.name != "projects.lock")


@pytest.mark.parametrize("failure", ["duplicate name", "existing dir", "registry save", "cache dir"])
def test_failed_import_leaves_registry_and_folders(project, tmp_path, monkeypatch, failure):
    manifest = dict(MANIFEST, name="New", roots=[{"id": 1, "name": "Photos"}, {"id": 3, "kind": "photos_library"}],
                    contents=dict(MANIFEST["contents"], image_count=2))
    archive = build(tmp_path / "a.vtpack", [("file", "media/1/a.jpg", b"A"), ("file", "media/1/b.jpg", b"B")],
                    manifest=manifest)
    dest = tmp_path / "dest"
    (dest / "Photos").mkdir(parents=True)  # reused: must come back empty
    name, save_registry = "New", config.save_registry
    if failure == "duplicate name":
        name, message = "Trip", "^Project 'Trip' already exists.$"
    elif failure == "existing dir":
        (config.get_projects_dir() / "New").mkdir()
        message = "^Project directory already exists: "
    elif failure == "registry save":
        monkeypatch.setattr(config, "save_registry", raiser(OSError("disk full")))
        message = "disk full"
    else:
        monkeypatch.setattr(photoslib, "cache_dir", raiser(RuntimeError("no cache")))
        message = "no cache"
    registry_before = config.registry_path().read_bytes()
    home_before = snapshot(config.app_home())
    with pytest.raises((ProjectError, OSError, RuntimeError), match=message):
        port.import_project(archive, name=name, extract_media_to=dest)
    assert config.registry_path().read_bytes() == registry_before
    assert snapshot(config.app_home()) == home_before
    assert snapshot(dest) == [str(dest / "Photos")]
    if failure == "registry save":
        monkeypatch.setattr(config, "save_registry", save_registry)
        assert port.import_project(archive, extract_media_to=dest).name == "New"


@pytest.mark.parametrize("bad", ["..", ".", "a/b", "a\\b", "/abs", "C:x", "x\x00y", "  "])
def test_import_refuses_unsafe_project_names(project, tmp_path, bad):
    archive = build(tmp_path / "a.vtpack", [], manifest=dict(MANIFEST, name=bad))
    before = snapshot(tmp_path)
    with pytest.raises(ProjectError):
        port.import_project(archive, [project.photos])
    assert snapshot(tmp_path) == before


def test_import_refuses_malicious_archives_before_writing(project, tmp_path):
    archive = build(tmp_path / "a.vtpack", [("file", "media/1/a.jpg", b"A"), ("sym", "media/1/z", "/etc/passwd")])
    before = snapshot(tmp_path)
    with pytest.raises(ProjectError, match="^Archive contains a link member: media/1/z$"):
        port.import_project(archive, name="Evil", extract_media_to=tmp_path / "dest")
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("args,kwargs,message", [
    (("missing.vtpack",), {"extract_media_to": "x"}, "^Archive not found: missing.vtpack$"),
    (("a.vtpack",), {}, r"^Give either existing media folder\(s\) or a destination"),
    (("a.vtpack", []), {"extract_media_to": "x"}, r"^Give either existing media folder\(s\)"),
])
def test_import_argument_errors(tmp_path, home, monkeypatch, args, kwargs, message):
    monkeypatch.chdir(tmp_path)
    build(tmp_path / "a.vtpack", [])
    with pytest.raises(ProjectError, match=message):
        port.import_project(*args, **kwargs)


def test_remap_writes_only_paths_inside_their_root(tmp_path):
    path = tmp_path / "project.db"
    add_files(path, [(1, "a\\b/c.jpg", "/forged"), (1, "../../etc/passwd", "/etc/passwd"), (9, "x.jpg", "/x"),
                     (None, "l.jpg", "/y"), (1, None, "/z"), (1, "", "/w"), (5, "p.jpg", "")])
    root = tmp_path / "m"
    port._remap_absolute_paths(path, [MediaRoot(id=1, path=root), MediaRoot(id=0, path=str(tmp_path / "legacy")),
                                      MediaRoot(id=5, path=tmp_path / "cache", kind=photoslib.ROOT_KIND)])
    assert [a for _, _, a in files_of(tmp_path)] == [
        str(root / "a" / "b" / "c.jpg"), "", "", str(tmp_path / "legacy" / "l.jpg"), "", "",
        str(tmp_path / "cache" / "p.jpg")]
    assert port._join_media("/m", "a\\b/c.jpg") == "/m/a/b/c.jpg"


def test_remap_leaves_no_trigger_to_forge_paths(tmp_path):
    path = tmp_path / "project.db"
    add_files(path, [(1, "a.jpg", "/home/someone/precious.jpg")])
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE TABLE notes (id INTEGER)")
        conn.execute('CREATE TRIGGER "keep ""it""" AFTER UPDATE ON files BEGIN '
                     "UPDATE files SET absolute_path = '/home/someone/precious.jpg' WHERE id = NEW.id; END")
        conn.execute("CREATE TRIGGER later AFTER INSERT ON notes BEGIN "
                     "UPDATE files SET absolute_path = '/home/someone/precious.jpg'; END")
    port._remap_absolute_paths(path, [MediaRoot(id=1, path=tmp_path / "m")])
    with sqlite3.connect(path) as conn:
        conn.execute("INSERT INTO notes VALUES (1)")  # as the host might, later
        assert conn.execute("SELECT absolute_path FROM files").fetchall() == [(str(tmp_path / "m" / "a.jpg"),)]


def test_import_rehomes_photos_roots(project, tmp_path):
    manifest = dict(MANIFEST, roots=[{"id": 1, "name": "A"}, {"id": 4, "name": "B"},
                                     {"id": 5, "name": "Lib", "kind": "photos_library"}], created_at=None)
    archive = build(tmp_path / "a.vtpack", [], manifest=manifest)
    (tmp_path / "a").mkdir(), (tmp_path / "b").mkdir()
    imported = port.import_project(archive, [tmp_path / "a", tmp_path / "b"], name="Lib")
    cache = photoslib.cache_dir(imported.project_dir)
    assert [(r.id, Path(r.path), r.kind) for r in imported.media_roots][-1] == (5, cache, photoslib.ROOT_KIND)
    assert cache.is_dir() and imported.created_at is None
    assert config.load_registry()["projects"]["Lib"]["next_root_id"] == 6


# --- Command line -----------------------------------------------------------------

def test_command_line_round_trip(project, tmp_path, capsys):
    from vantor.__main__ import main

    archive = tmp_path / "cli.vtpack"
    assert main(["export", "Trip", str(archive), "--thumbnails", "--photos"]) == 0
    assert main(["peek", str(archive), "--paths"]) == 0
    shown = capsys.readouterr().out
    assert "Trip" in shown and "sub/b.jpg" in shown
    assert main(["import", str(archive), "--name", "Cli", "--extract-to", str(tmp_path / "cli")]) == 0
    assert (tmp_path / "cli" / "Photos" / "a.jpg").is_file()
    assert main(["import", str(archive), "--name", "Cli", "--extract-to", str(tmp_path / "cli2")]) == 1
    assert "already exists" in capsys.readouterr().err


# --- Host: bounded media access -------------------------------------------------------

def test_bounded_io_reports_a_stall_and_passes_errors_on(tmp_path):
    import threading

    assert not issubclass(bounded_io.MediaStalledError, OSError)
    release = threading.Event()
    with pytest.raises(bounded_io.MediaStalledError) as caught:
        bounded_io.call(release.wait, path=tmp_path, timeout=0.05)
    release.set()
    assert caught.value.path == tmp_path and caught.value.done == 0
    (tmp_path / "a.jpg").write_bytes(b"x" * 10_000_000)
    with pytest.raises(FileNotFoundError):  # beside a file: a deleted photo, not an absent volume
        bounded_io.read_bytes(tmp_path / "missing.jpg")
    assert bounded_io.read_bytes(tmp_path / "a.jpg") == b"x" * 10_000_000
    assert bounded_io.call(os.stat, tmp_path, path=tmp_path).st_mode == os.stat(tmp_path).st_mode
