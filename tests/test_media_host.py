"""The host's media access: time-bounded reads, picture headers, quality measures and face boxes."""
import errno
import os
import time

import numpy as np
import pytest
from PIL import Image, ImageFilter

from vantor import _imgio, bounded_io, photoslib, quality, thumbs
from vantor.ml_engine.models import BoundingBox
from vantor.projects import new_project


@pytest.fixture
def media(tmp_path):
    folder = tmp_path / "media"
    folder.mkdir()
    (folder / "photo.bin").write_bytes(b"\x01\x02" * 1000)
    (folder / "empty.bin").write_bytes(b"")
    return folder


@pytest.fixture
def fifo(tmp_path, monkeypatch):
    """A file whose opening blocks until someone writes: a volume that does not answer."""
    monkeypatch.setattr(bounded_io, "MEDIA_TIMEOUT", 0.05)
    path = tmp_path / "stuck"
    os.mkfifo(path)
    yield path
    # Let the worker still blocked in open() finish.
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:  # no reader left
        pass


def test_stall_is_no_os_error():
    assert not issubclass(bounded_io.MediaStalledError, OSError)
    error = bounded_io.MediaStalledError("/v/a.jpg")
    error.done = 3
    assert error.path == "/v/a.jpg" and "/v/a.jpg" in str(error)


@pytest.mark.parametrize("name,outcome", [
    ("photo.bin", b"\x01\x02" * 1000),
    ("empty.bin", None),
    ("gone.bin", FileNotFoundError),  # a deleted file on a mounted volume
    ("absent/x.bin", bounded_io.MediaStalledError),  # its folder is not there
])
def test_read_for_decode(name, outcome, media):
    path = media / name
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            bounded_io.read_for_decode(path)
    else:
        assert bounded_io.read_for_decode(path) == outcome
        assert _imgio.read_for_decode(str(path)) == outcome


def test_empty_mount_point_is_a_stall(tmp_path):
    (tmp_path / "mnt").mkdir()
    with pytest.raises(bounded_io.MediaStalledError, match="not available"):
        bounded_io.read_for_decode(tmp_path / "mnt" / "a.jpg")


@pytest.mark.parametrize("access", [
    lambda p: bounded_io.read_for_decode(p),
    lambda p: bounded_io.read_header(_imgio.upright_size, p),
    lambda p: bounded_io.call(open, p, "rb", path=p),
])
def test_volume_that_does_not_answer_stalls(access, fifo):
    with pytest.raises(bounded_io.MediaStalledError, match="did not answer"):
        access(fifo)


def test_a_file_opened_after_the_caller_gave_up_is_closed(fifo):
    opened = []

    def open_late(path):
        opened.append(open(path, "rb"))
        return opened[-1]

    with pytest.raises(bounded_io.MediaStalledError):
        bounded_io.call(open_late, fifo, path=fifo)
    # The volume answers at last: the open returns to a caller that is gone.
    os.close(os.open(fifo, os.O_WRONLY))
    deadline = time.monotonic() + 10
    while not (opened and opened[0].closed) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert opened and opened[0].closed


@pytest.mark.parametrize("name,outcome", [
    ("empty.bin", None),
    ("gone.bin", None),  # unreadable
    ("photo.bin", bounded_io.MediaStalledError),  # has content, yet nothing was read
    ("absent/x.bin", bounded_io.MediaStalledError),
])
def test_confirm_empty(name, outcome, media):
    if outcome is None:
        assert bounded_io.confirm_empty(media / name) is None
    else:
        with pytest.raises(outcome):
            bounded_io.confirm_empty(media / name)


@pytest.mark.parametrize("orientation,size", [(None, (40, 24)), (1, (40, 24)), (3, (40, 24))]
                         + [(o, (24, 40)) for o in (5, 6, 7, 8)])
def test_upright_size_from_header(orientation, size, tmp_path):
    exif = Image.Exif()
    if orientation:
        exif[0x0112] = orientation
    path = tmp_path / "p.jpg"
    Image.new("RGB", (40, 24), "red").save(path, exif=exif)
    assert _imgio.upright_size(path) == size
    assert bounded_io.read_header(_imgio.upright_size, path) == size
    assert _imgio.open_upright(path).size == size


@pytest.mark.parametrize("name", ["photo.bin", "empty.bin", "gone.bin"])
def test_read_header_gives_none_when_nothing_could_be_read(name, media):
    assert bounded_io.read_header(_imgio.upright_size, media / name) is None


def test_read_header_of_an_absent_folder_stalls(media):
    with pytest.raises(bounded_io.MediaStalledError):
        bounded_io.read_header(_imgio.upright_size, media / "absent" / "p.png")


def test_require_local(tmp_path):
    originals = tmp_path / "Family.photoslibrary" / "originals"
    originals.mkdir(parents=True)
    (originals / "here.jpg").write_bytes(b"x")
    photoslib.require_local(str(originals / "here.jpg"))
    photoslib.require_local(str(tmp_path / "ordinary" / "gone.jpg"))  # not a library item
    with pytest.raises(photoslib.PhotosItemUnavailable):
        photoslib.require_local(str(originals / "cloud.jpg"))


def test_thumb_path_stays_in_the_thumbnail_folder(tmp_path):
    project = new_project("p", tmp_path / "proj")
    assert thumbs.thumb_path(project, "ab12") == tmp_path / "proj" / thumbs.THUMB_DIR_NAME / "ab12.jpg"
    for key in ["", "../x", "a/b", "a\\b", "a\0b", None]:
        with pytest.raises(ValueError):
            thumbs.thumb_path(project, key)


def test_sharpness_ranks_crisp_above_blurred():
    rng = np.random.default_rng(1)
    crisp = Image.fromarray((rng.random((60, 80)) > 0.5).astype(np.uint8) * 255).convert("RGB")
    blurred = crisp.filter(ImageFilter.GaussianBlur(3))
    flat = Image.new("RGB", (80, 60), (90, 90, 90))
    assert quality.sharpness(crisp) > quality.sharpness(blurred) > quality.sharpness(flat) == 0.0
    assert quality.sharpness(Image.new("RGB", (2, 9))) == 0.0


def test_quality_report_and_columns():
    picture = Image.new("RGB", (10, 10), (255, 255, 255))
    picture.paste((0, 0, 0), (0, 0, 10, 5))
    report = quality.analyze(picture)
    assert (report.brightness, report.contrast) == (pytest.approx(0.5), pytest.approx(0.5))
    columns = quality.report_columns(report)
    assert columns["quality_metrics"] == quality.METRICS_VERSION
    assert columns["quality_sharpness"] == report.sharpness
    # A failed analysis clears the measures and stamps no version.
    assert quality.report_columns(None) == {"quality_sharpness": None, "quality_brightness": None,
                                            "quality_contrast": None, "quality_metrics": None}


@pytest.mark.parametrize("text,box", [
    ("1,2,30,40", BoundingBox(1, 2, 30, 40)),
    (" 5, 6 ,7,8", BoundingBox(5, 6, 7, 8)),
    (None, ValueError), ("", ValueError), ("1,2,3", ValueError), ("1,2,3,4,5", ValueError),
    ("a,b,c,d", ValueError), ("1.5,2,3,4", ValueError), ("1,2,-3,4", ValueError),
])
def test_bounding_box_from_db(text, box):
    if box is ValueError:
        with pytest.raises(ValueError):
            BoundingBox.from_db(text)
    else:
        assert BoundingBox.from_db(text) == box


@pytest.mark.parametrize("code,outcome", [
    (errno.ENOTCONN, bounded_io.MediaStalledError),  # a network volume that went away
    (errno.ESTALE, bounded_io.MediaStalledError),
    (errno.EACCES, PermissionError),  # the file itself is the problem
])
def test_os_errors_that_mean_the_volume_is_gone(code, outcome, media):
    def fails(path):
        raise OSError(code, os.strerror(code), str(path))

    with pytest.raises(outcome):
        bounded_io.call(fails, media / "photo.bin", path=media / "photo.bin")
