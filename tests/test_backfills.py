"""The hash backfill and the group statistics backfill on a real project database."""
import re
import sys

import numpy as np
import pytest
from PIL import Image
from sqlalchemy import select
from sqlalchemy.orm import selectinload

import vantor.duplicates as dup
from vantor import _imgio, bounded_io, db, quality, thumbs
from vantor.db import Face, File, FileStatus
from vantor.projects import new_project


class Recorder:
    """The caller's session, noting each selection, flush and commit in `log`,
    with the progress pairs in between."""

    def __init__(self, session):
        self._session = session
        self.log = []

    def scalars(self, statement):
        self.log.append("select")
        return self._session.scalars(statement)

    def execute(self, *args, **kwargs):
        self.log.append("execute")
        return self._session.execute(*args, **kwargs)

    def flush(self, *args):
        self.log.append("flush")
        self._session.flush(*args)

    def commit(self):
        self.log.append("commit")
        self._session.commit()

    def progress(self, pair):
        self.log.append(pair)

    def __getattr__(self, name):
        return getattr(self._session, name)


def photo(seed, size=(64, 48)):
    rng = np.random.default_rng(seed)
    w, h = size
    y, x = np.mgrid[0:h, 0:w]
    base = np.stack([np.sin(x / (3 + seed)) * 90 + y, np.cos(y / 5) * 70 + x, (x + y) * 0.7], axis=-1)
    return Image.fromarray(np.clip(base + rng.normal(0, 20, (h, w, 3)) + 60, 0, 255).astype(np.uint8))


def write_photo(path, seed=0, size=(64, 48), orientation=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    exif = Image.Exif()
    if orientation:
        exif[0x0112] = orientation
    photo(seed, size).save(path, exif=exif)
    return path


def write_bytes(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def hash_of(path):
    return dup.phash_hex(_imgio.open_upright(path).convert("RGB"))


@pytest.fixture
def media(tmp_path):
    folder = tmp_path / "media"
    write_photo(folder / "keep.jpg")  # the folder is mounted and not empty
    return folder


@pytest.fixture
def project(tmp_path, media):
    return new_project("trip", tmp_path / "project", [media])


@pytest.fixture
def recorder(session):
    return Recorder(session)


def add(session, **fields):
    fields.setdefault("status", FileStatus.PROCESSED)
    record = File(**fields)
    session.add(record)
    session.commit()
    return record.id


def fresh(session):
    """The files as committed, read through a second session on the same database file."""
    other = db.open_session(session.get_bind().url.database, create=False)
    # Faces are loaded up front: the records outlive the second session.
    files = {f.id: f for f in other.scalars(select(File).options(selectinload(File.faces)))}
    other.close()
    other.get_bind().dispose()
    return files


def unavailable_item(media):
    """A Photos-library item whose original is kept in the cloud only."""
    (media / "Family.photoslibrary" / "originals").mkdir(parents=True, exist_ok=True)
    return str(media / "Family.photoslibrary" / "originals" / "cloud.jpg")


# --- signatures and imports -------------------------------------------------


@pytest.mark.parametrize("backfill,nothing_done", [(dup.backfill_phashes, 0), (dup.backfill_group_stats, (0, 0))])
def test_two_positional_arguments_then_keywords(backfill, nothing_done, session):
    with pytest.raises(TypeError):
        backfill(session, None, 10)
    with pytest.raises(TypeError):
        backfill(session)
    result = backfill(session=session, project=None, batch_size=3, progress=None)
    assert (type(result), result) == (type(nothing_done), nothing_done)


@pytest.mark.parametrize("backfill,host_module", [
    (dup.backfill_phashes, "vantor.thumbs"),
    (dup.backfill_phashes, "vantor.bounded_io"),
    (dup.backfill_group_stats, "vantor.quality"),
    (dup.backfill_group_stats, "vantor._imgio"),
])
def test_host_import_failure_reaches_caller_before_any_query(backfill, host_module, recorder, monkeypatch):
    monkeypatch.setitem(sys.modules, host_module, None)
    with pytest.raises(ImportError):
        backfill(recorder, None)
    assert recorder.log == []


@pytest.mark.parametrize("backfill,host_module,name", [
    (dup.backfill_phashes, "vantor._imgio", "read_for_decode"),
    (dup.backfill_phashes, "vantor.bounded_io", "confirm_empty"),
])
def test_missing_host_name_is_the_interpreters_import_error(backfill, host_module, name, recorder, monkeypatch):
    module = sys.modules[host_module]
    monkeypatch.delattr(module, name)
    with pytest.raises(ImportError) as caught:
        backfill(recorder, None)
    assert str(caught.value) == f"cannot import name {name!r} from {host_module!r} ({module.__file__})"
    assert (caught.value.name, caught.value.path) == (host_module, module.__file__)
    assert recorder.log == []


# --- backfill_phashes -------------------------------------------------------


def test_phashes_nothing_pending_commits_nothing(session, recorder, project, media):
    path = str(media / "keep.jpg")
    add(session, absolute_path=path, status=FileStatus.PENDING)
    add(session, absolute_path=path, status=FileStatus.MISSING)
    add(session, absolute_path=path, phash=dup.UNHASHABLE)
    add(session, absolute_path=path, phash="00000000000000ff")
    assert dup.backfill_phashes(recorder, project, progress=recorder.progress) == 0
    assert recorder.log == ["select"]
    assert [f.phash for f in fresh(session).values()] == [None, None, "", "00000000000000ff"]


@pytest.mark.parametrize("skip_second,expected_log,expected_count", [
    (False, ["select", "commit", (2, 3), "commit", (3, 3)], 3),
    (True, ["select", "commit", (2, 3)], 2),
])
def test_phashes_commit_and_report_at_batch_points(skip_second, expected_log, expected_count,
                                                   session, recorder, project, media):
    paths = [str(write_photo(media / f"p{i}.jpg", seed=i)) for i in range(3)]
    if skip_second:
        paths[1] = unavailable_item(media)
    ids = [add(session, absolute_path=p) for p in paths]
    assert dup.backfill_phashes(recorder, project, batch_size=2, progress=recorder.progress) == expected_count
    assert recorder.log == expected_log
    stored = fresh(session)
    assert stored[ids[0]].phash == hash_of(paths[0]) and stored[ids[2]].phash == hash_of(paths[2])
    assert stored[ids[1]].phash == (None if skip_second else hash_of(paths[1]))
    # The skipped item is pending again; nothing else is.
    assert dup.backfill_phashes(session, project) == 0
    assert fresh(session)[ids[1]].phash == stored[ids[1]].phash


def thumbnail(project, key, good=True):
    path = thumbs.thumb_path(project, key)
    if good:
        write_photo(path, seed=9, size=(32, 32))
    else:
        write_bytes(path, b"not a jpeg")
    return path


def thumbnail_only(project, media, tmp):
    thumbnail(project, "abc1")
    # The media file is on a volume that is not mounted: touching it would stall.
    return dict(hash="abc1", absolute_path=str(tmp / "unmounted" / "x.jpg")), thumbs.thumb_path(project, "abc1")


def broken_thumbnail(project, media, tmp):
    thumbnail(project, "abc2", good=False)
    return dict(hash="abc2", absolute_path=str(write_photo(media / "a.jpg", 3))), media / "a.jpg"


def empty_content_hash(project, media, tmp):
    # A thumbnail key of "" would be refused: none is looked for.
    return dict(hash="", absolute_path=str(write_photo(media / "b.jpg", 4))), media / "b.jpg"


def undecodable(project, media, tmp):
    return dict(absolute_path=str(write_bytes(media / "c.jpg", b"garbage" * 10))), None


def empty_file(project, media, tmp):
    return dict(absolute_path=str(write_bytes(media / "d.jpg", b""))), None


def missing_on_mounted_volume(project, media, tmp):
    return dict(absolute_path=str(media / "gone.jpg")), None


@pytest.mark.parametrize("setup,confirms", [
    (thumbnail_only, False), (broken_thumbnail, False), (empty_content_hash, False),
    (undecodable, False), (empty_file, True), (missing_on_mounted_volume, False),
])
def test_phash_of_one_file(setup, confirms, session, project, media, tmp_path, monkeypatch):
    fields, source = setup(project, media, tmp_path)
    confirmed = []
    real_confirm = bounded_io.confirm_empty
    monkeypatch.setattr(bounded_io, "confirm_empty", lambda path: confirmed.append(path) or real_confirm(path))
    file_id = add(session, **fields)
    assert dup.backfill_phashes(session, project) == (1 if source else 0)
    assert fresh(session)[file_id].phash == (hash_of(source) if source else dup.UNHASHABLE)
    assert confirmed == ([fields["absolute_path"]] if confirms else [])


def test_phashes_stall_commits_and_passes_the_count_on(session, recorder, project, media, tmp_path):
    paths = [str(write_photo(media / f"s{i}.jpg", seed=i)) for i in range(3)]
    paths.append(str(write_bytes(media / "bad.jpg", b"garbage")))
    paths.append(str(tmp_path / "unmounted" / "late.jpg"))
    paths.append(str(write_photo(media / "after.jpg", seed=7)))
    ids = [add(session, absolute_path=p) for p in paths]
    with pytest.raises(bounded_io.MediaStalledError) as stall:
        dup.backfill_phashes(recorder, project, progress=recorder.progress)
    assert stall.value.done == 3
    assert recorder.log == ["select", "commit"]
    stored = fresh(session)
    assert [stored[i].phash for i in ids] == [hash_of(p) for p in paths[:3]] + ["", None, None]
    # Once the volume is back, the next run goes on where this one stopped.
    write_photo(tmp_path / "unmounted" / "late.jpg", seed=5)
    assert dup.backfill_phashes(session, project) == 2
    assert fresh(session)[ids[4]].phash == hash_of(paths[4])


def test_phashes_thumbnail_errors_end_the_call_without_commit(session, recorder, project, media):
    add(session, hash="../escape", absolute_path=str(write_photo(media / "e.jpg")))
    with pytest.raises(ValueError, match="thumbnail key"):
        dup.backfill_phashes(recorder, project)
    assert recorder.log == ["select"]


def test_phashes_only_hash_texts_count(session, project, media):
    for i in range(3):
        add(session, absolute_path=str(write_bytes(media / f"z{i}.jpg", b"")))
    assert dup.backfill_phashes(session, project) == 0
    assert {f.phash for f in fresh(session).values()} == {""}


def test_phashes_see_callers_rebinding(session, project, media, monkeypatch):
    add(session, absolute_path=str(write_photo(media / "r.jpg")))
    monkeypatch.setattr(dup, "phash_from_path", lambda path, data=None: "ffffffffffffffff")
    monkeypatch.setattr(dup, "UNHASHABLE", "-")
    assert dup.backfill_phashes(session, project) == 1
    assert [f.phash for f in fresh(session).values()] == ["ffffffffffffffff"]


# --- backfill_group_stats ---------------------------------------------------

V = quality.METRICS_VERSION


def grouped(session, path, *, faces=(), **fields):
    fields.setdefault("dup_group_id", 1)
    file_id = add(session, absolute_path=str(path), **fields)
    for box, sharpness, exclusion in faces:
        session.add(Face(file_id=file_id, bounding_box=box, sharpness=sharpness, exclusion=exclusion))
    session.commit()
    return file_id


def _unhashed(session, media):
    for i in range(5):
        add(session, absolute_path=str(write_photo(media / f"h{i}.jpg", seed=i)))


def _grouped_with_a_face(session, media):
    for i in range(5):
        grouped(session, write_photo(media / f"g{i}.jpg", seed=i), faces=[("1,1,8,8", None, None)])


@pytest.mark.parametrize("backfill,setup", [(dup.backfill_phashes, _unhashed),
                                            (dup.backfill_group_stats, _grouped_with_a_face)])
def test_backfills_read_their_files_and_faces_once_across_their_commits(backfill, setup, session, statements,
                                                                        project, media):
    setup(session, media)
    statements.clear()
    backfill(session, project, batch_size=2)
    # The selection, and the faces of every file it selected in one more
    # statement: no file read again after a commit, no query per file for its faces.
    reads = [re.search(r"\sFROM\s+(\w+)", s).group(1) for s in statements if s.lstrip().upper().startswith("SELECT")]
    assert reads == ["files", "faces"]
    stored = fresh(session)
    assert all(f.phash for f in stored.values()) if backfill is dup.backfill_phashes else all(
        f.quality_metrics == V and f.faces[0].sharpness is not None for f in stored.values())


@pytest.fixture
def visited(monkeypatch):
    """Ids of the files the backfill visits, in order."""
    seen = []
    real = dup._unmeasured_faces
    monkeypatch.setattr(dup, "_unmeasured_faces", lambda file: seen.append(file.id) or real(file))
    return seen


def test_stats_empty_selection_commits_once(session, recorder):
    assert dup.backfill_group_stats(recorder, None, progress=recorder.progress) == (0, 0)
    assert recorder.log == ["select", "commit"]


@pytest.mark.parametrize("skip_second,expected_log,expected", [
    (False, ["select", (1, 3), "commit", (2, 3), (3, 3), "commit"], (3, 3)),
    (True, ["select", (1, 3), (3, 3), "commit"], (2, 2)),
])
def test_stats_commit_at_batch_points_and_report_every_file(skip_second, expected_log, expected,
                                                            session, recorder, media):
    paths = [write_photo(media / f"g{i}.jpg", seed=i) for i in range(3)]
    if skip_second:
        paths[1] = unavailable_item(media)
    ids = [grouped(session, p) for p in paths]
    assert dup.backfill_group_stats(recorder, None, batch_size=2, progress=recorder.progress) == expected
    assert recorder.log == expected_log
    stored = fresh(session)
    assert stored[ids[1]].quality_metrics == (None if skip_second else V)
    assert (stored[ids[2]].width, stored[ids[2]].height, stored[ids[2]].quality_metrics) == (64, 48, V)


SIZE = dict(width=64, height=48)
SELECTION = [
    # (fields, faces, selected)
    (dict(quality_metrics=V, **SIZE), [], False),
    (dict(quality_metrics=V - 1, **SIZE), [], True),
    (dict(quality_metrics=None, **SIZE), [], True),
    (dict(quality_metrics=V, height=48), [], True),
    (dict(quality_metrics=V, width=64), [], False),  # height is not tested
    (dict(quality_metrics=V, **SIZE), [("1,1,8,8", None, None)], True),
    (dict(quality_metrics=V, **SIZE), [("1,1,8,8", None, "ignored")], False),
    (dict(quality_metrics=V, **SIZE), [("1,1,8,8", 3.5, None)], False),
    (dict(dup_group_id=None), [("1,1,8,8", None, None)], False),
]


def test_stats_selection(session, media, visited):
    path = write_photo(media / "sel.jpg")
    ids = [grouped(session, path, faces=faces, **fields) for fields, faces, _ in SELECTION]
    dup.backfill_group_stats(session, None)
    assert visited == [i for i, (_, _, selected) in zip(ids, SELECTION) if selected]
    stored = fresh(session)
    assert stored[ids[4]].height is None
    assert stored[ids[1]].quality_metrics == V


def test_stats_of_an_upright_photo(session, media):
    # Stored 40 x 24 and turned a quarter by its orientation: 24 x 40 upright.
    path = write_photo(media / "turned.jpg", seed=2, size=(40, 24), orientation=6)
    boxes = ["2,3,0,10", "2,3,12,20", "5,5,10,10"]
    file_id = grouped(session, path, faces=[(b, None, None) for b in boxes] + [("1,1,4,4", None, "not_a_face")])
    assert dup.backfill_group_stats(session, None) == (1, 1)
    stored = fresh(session)[file_id]
    upright = _imgio.open_upright(path).convert("RGB")
    report = quality.analyze(upright)
    assert (stored.width, stored.height) == (24, 40)
    assert (stored.quality_metrics, stored.quality_sharpness, stored.quality_contrast) == (
        V, pytest.approx(report.sharpness), pytest.approx(report.contrast))
    assert [f.sharpness for f in stored.faces] == [
        None, pytest.approx(quality.sharpness(upright.crop((2, 3, 14, 23)))),
        pytest.approx(quality.sharpness(upright.crop((5, 5, 15, 15)))), None]


@pytest.mark.parametrize("mode", ["RGB", "L", "RGBA"])
def test_decode_upright_gives_a_picture_of_its_own(mode, media, monkeypatch):
    """The host's decoder makes a new picture for each call, which is handed
    on as it is when it is RGB already; a picture from a decoder put in its
    place may be held elsewhere, and is copied."""
    path = media / "p.png"
    Image.new(mode, (8, 6), "red").save(path)
    own = dup._decode_upright(str(path))
    assert (own.mode, own.tobytes()) == ("RGB", Image.open(path).convert("RGB").tobytes())
    held = Image.open(path)
    held.load()
    monkeypatch.setattr(_imgio, "open_upright", lambda path, *, data=None: held)
    other = dup._decode_upright(str(path))
    assert other is not held and (other.mode, other.tobytes()) == ("RGB", held.convert("RGB").tobytes())


def test_stats_face_loop_stops_at_first_failure(session, media):
    path = write_photo(media / "f.jpg", seed=4)
    file_id = grouped(session, path, quality_metrics=V, **SIZE,
                      faces=[("1,1,9,9", None, None), ("bad", None, None), ("2,2,9,9", None, None)])
    assert dup.backfill_group_stats(session, None) == (0, 0)
    first, failing, later = (f.sharpness for f in fresh(session)[file_id].faces)
    assert first > 0 and failing is None and later is None


def test_stats_unreadable_header_decodes_nothing_else_due(session, media, visited, monkeypatch):
    decoded = []
    monkeypatch.setattr(dup, "_decode_upright", lambda path: decoded.append(path))
    file_id = grouped(session, write_bytes(media / "h.jpg", b"no header"), quality_metrics=V)
    assert dup.backfill_group_stats(session, None) == (0, 0)
    assert decoded == [] and visited == [file_id]
    assert (fresh(session)[file_id].width, fresh(session)[file_id].height) == (None, None)


@pytest.mark.parametrize("content", [b"garbage bytes", b""])
def test_stats_undecodable_picture_is_measured_again_later(content, session, media, visited):
    file_id = grouped(session, write_bytes(media / "u.jpg", content), quality_metrics=V - 1, quality_sharpness=1.0,
                      faces=[("1,1,5,5", None, None)])
    assert dup.backfill_group_stats(session, None) == (1, 0)
    stored = fresh(session)[file_id]
    assert (stored.quality_metrics, stored.quality_sharpness, stored.faces[0].sharpness) == (None, None, None)
    dup.backfill_group_stats(session, None)
    assert visited == [file_id, file_id]


def test_stats_pending_face_alone_decodes_without_measuring(session, media):
    path = write_photo(media / "pf.jpg", seed=6)
    file_id = grouped(session, path, quality_metrics=V, quality_sharpness=7.0, **SIZE,
                      faces=[("0,0,16,16", None, None)])
    assert dup.backfill_group_stats(session, None) == (0, 0)
    stored = fresh(session)[file_id]
    assert stored.quality_sharpness == 7.0 and stored.faces[0].sharpness > 0


@pytest.mark.parametrize("stalled_fields", [{}, SIZE], ids=["in header read", "in decode"])
def test_stats_stall_commits_and_passes_the_count_on(stalled_fields, session, recorder, media, tmp_path):
    ids = [grouped(session, write_photo(media / f"m{i}.jpg", seed=i)) for i in range(4)]
    ids[2:2] = [grouped(session, write_photo(media / f"s{i}.jpg"), quality_metrics=V) for i in range(2)]
    ids.append(grouped(session, tmp_path / "unmounted" / "x.jpg", **stalled_fields))
    ids.append(grouped(session, write_photo(media / "after.jpg", seed=8)))
    with pytest.raises(bounded_io.MediaStalledError) as stall:
        dup.backfill_group_stats(recorder, None, progress=recorder.progress)
    assert stall.value.done == 4
    assert recorder.log == ["select"] + [(i, 8) for i in range(1, 7)] + ["commit"]
    stored = fresh(session)
    assert [stored[i].quality_metrics for i in ids] == [V] * 6 + [None, None]
    assert [stored[i].width for i in ids] == [64] * 6 + [stalled_fields.get("width"), None]


def test_backfills_are_created_in_module_order():
    names = list(vars(dup))
    order = ["elect_primary", "backfill_phashes", "backfill_group_stats", "_unmeasured_faces", "_decode_upright",
             "_analyze_quality", "_measure_face_sharpness", "DuplicateResult"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)


def test_stats_look_up_helpers_and_version_at_call_time(session, media, visited, monkeypatch):
    path = write_photo(media / "late.jpg")
    file_id = grouped(session, path, quality_metrics=V, **SIZE, faces=[("0,0,8,8", None, None)])
    measured_faces = []
    monkeypatch.setattr(quality, "METRICS_VERSION", V + 1)
    monkeypatch.setattr(dup, "_analyze_quality", lambda image, module: None)
    monkeypatch.setattr(dup, "_measure_face_sharpness",
                        lambda faces, upright, module: measured_faces.append((len(faces), upright.mode, module)))
    assert dup.backfill_group_stats(session, None) == (1, 0)
    assert visited == [file_id] and measured_faces == [(1, "RGB", quality)]
    assert fresh(session)[file_id].quality_metrics is None
