"""The host's media access: time-bounded reads, picture headers, quality measures and face boxes."""
import errno
import gc
import io
import os
import struct
import subprocess
import time
import warnings
import zlib
from fractions import Fraction

import numpy as np
import pytest
from PIL import Image, ImageFile, ImageFilter, PngImagePlugin

import vantor.duplicates as dup
from vantor import _imgio, bounded_io, indexer, photoslib, quality, thumbs
from vantor.ml_engine.models import BoundingBox
from vantor.projects import new_project

from conftest import child_setup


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


def _read_outcome(path):
    try:
        return bounded_io.read_for_decode(path)
    except Exception as error:  # compared by kind
        return type(error)


def test_read_ahead_gives_what_read_for_decode_gives(media):
    planned = [media / f"p{i}.bin" for i in range(12)]
    for i, path in enumerate(planned):
        path.write_bytes(bytes([i]) * (i + 1) * 1000)
    planned += [media / "empty.bin", media / "gone.bin", media / "absent" / "x.bin"]
    # In the plan's order with files passed by, out of its order, not in it, twice.
    asked = [planned[0], planned[3], planned[2], media / "photo.bin", planned[11], planned[11], *planned[12:]]
    expected = [_read_outcome(path) for path in asked]
    assert expected[-2:] == [FileNotFoundError, bounded_io.MediaStalledError]
    with bounded_io.reading_ahead(planned):
        assert [_read_outcome(path) for path in asked] == expected
    planned[5].write_bytes(b"new")  # nothing read ahead is kept past the block
    assert bounded_io.read_for_decode(planned[5]) == b"new"


def test_read_ahead_keeps_within_a_few_files_of_its_caller(media, fifo, monkeypatch):
    """A FIFO nobody writes to stands for a volume that stopped answering: the
    read-ahead neither reaches it while the caller is far behind nor hangs
    the caller who asks for it."""
    planned = [media / f"p{i}.bin" for i in range(bounded_io._AHEAD_FILES + 2)]
    for path in planned:
        path.write_bytes(b"p")
    planned += [fifo, media / "photo.bin"]
    monkeypatch.setattr(bounded_io, "MEDIA_TIMEOUT", 30.0)  # until the FIFO is asked for
    with bounded_io.reading_ahead(planned):
        assert bounded_io.read_for_decode(planned[0]) == b"p"
        time.sleep(0.2)
        with pytest.raises(OSError) as no_reader:  # nobody has opened the FIFO to read it
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        assert no_reader.value.errno == errno.ENXIO
        assert bounded_io.read_for_decode(planned[-3]) == b"p"
        monkeypatch.setattr(bounded_io, "MEDIA_TIMEOUT", 0.05)
        with pytest.raises(bounded_io.MediaStalledError, match="did not answer"):
            bounded_io.read_for_decode(fifo)
        # The read-ahead ended with the stall: the next file is read as always.
        assert bounded_io.read_for_decode(planned[-1]) == b"\x01\x02" * 1000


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
    upright = _imgio.open_upright(path)
    # Upright, and saying so: nothing left for a caller to turn once more.
    assert upright.size == size and upright.getexif().get(0x0112, 1) == 1


@pytest.mark.parametrize("name", ["photo.bin", "empty.bin", "gone.bin"])
def test_read_header_gives_none_when_nothing_could_be_read(name, media):
    assert bounded_io.read_header(_imgio.upright_size, media / name) is None


def test_the_decoding_after_a_header_read_gets_that_file(media, monkeypatch):
    first, second = media / "first.png", media / "second.png"
    Image.new("RGB", (40, 24), "red").save(first)
    Image.new("RGB", (40, 24), "blue").save(second)
    stored = first.read_bytes()
    assert bounded_io.read_header(_imgio.upright_size, first) == (40, 24)
    assert bounded_io.read_for_decode(first) == stored
    assert bounded_io.read_header(_imgio.upright_size, first) == (40, 24)
    assert bounded_io.read_for_decode(second) == second.read_bytes()  # another file: read as always
    assert bounded_io.read_for_decode(first) == stored
    monkeypatch.setattr(bounded_io, "_HEADER_FILE_KEPT", 0.0)  # past the moment it is kept for
    assert bounded_io.read_header(_imgio.upright_size, first) == (40, 24)
    first.write_bytes(second.read_bytes())
    assert bounded_io.read_for_decode(first) == second.read_bytes()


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


def _float64_measures(picture):
    """The measures as the whole picture in float64 gives them: the reference."""
    grey = np.asarray(picture.convert("L"), dtype=np.float64)
    laplacian = 0.0
    if grey.shape[0] >= 3 and grey.shape[1] >= 3:
        laplacian = float((grey[:-2, 1:-1] + grey[2:, 1:-1] + grey[1:-1, :-2] + grey[1:-1, 2:]
                           - 4.0 * grey[1:-1, 1:-1]).var())
    return laplacian, float(grey.mean() / 255.0), float(grey.std() / 255.0)


def _pictures():
    rng = np.random.default_rng(7)
    noise = rng.integers(0, 256, (1500, 2100, 3), dtype=np.uint8)
    # Smooth with a little noise, as a photo is: a small Laplacian against large levels.
    ramp = np.add.outer(np.arange(1200), np.arange(1700)) // 12 % 256
    photo = np.clip(ramp + rng.integers(-3, 4, ramp.shape), 0, 255).astype(np.uint8)
    near_flat = np.full((2000, 3000), 200, dtype=np.uint8)
    near_flat[1234, 2345] = 201  # one level off among six million: the smallest variance there is
    wide = rng.integers(0, 256, (4, 300_000), dtype=np.uint8)  # rows longer than one strip
    return {
        "noise": Image.fromarray(noise), "photo": Image.fromarray(photo), "near flat": Image.fromarray(near_flat),
        "wide": Image.fromarray(wide), "flat": Image.new("RGB", (640, 480), (17, 200, 3)),
        "white": Image.new("L", (50, 40), 255), "black": Image.new("L", (50, 40), 0),
        **{f"{n}x{n}": Image.fromarray(rng.integers(0, 256, (n, n, 3), dtype=np.uint8)) for n in (1, 2, 3)},
        "3x1000": Image.fromarray(rng.integers(0, 256, (3, 1000), dtype=np.uint8)),
        "palette": Image.fromarray(noise[:300, :400]).convert("P"),
    }


@pytest.mark.parametrize("name,picture", _pictures().items())
def test_quality_measures_match_the_float64_formula(name, picture):
    report = quality.analyze(picture)
    expected = _float64_measures(picture)
    measured = (report.sharpness, report.brightness, report.contrast)
    assert all(type(value) is float for value in measured)
    assert measured == pytest.approx(expected, rel=1e-9, abs=0)
    assert quality.sharpness(picture) == report.sharpness


def test_quality_measures_stay_exact_at_the_largest_picture_pillow_opens():
    # A checkerboard of black and white: every Laplacian is +-1020, the
    # largest there is, so the sums of squares are as large as they get.
    side = int((2 * Image.MAX_IMAGE_PIXELS) ** 0.5) // 2 * 2
    board = Image.fromarray(np.tile(np.array([[0, 255], [255, 0]], dtype=np.uint8), (side // 2, side // 2)))
    report = quality.analyze(board)
    assert (report.sharpness, report.brightness, report.contrast) == (1020.0 ** 2, 0.5, 0.5)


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


def _gps_orientation_exif(lat, lon, orientation=None):
    def dms(value):
        minutes, seconds = divmod(round(abs(value) * 3600, 2), 60)
        return (int(minutes // 60), int(minutes % 60), seconds)

    exif = Image.Exif()
    if orientation:
        exif[0x0112] = orientation
    if lat is not None:
        exif[0x8825] = {1: "N" if lat >= 0 else "S", 2: dms(lat), 3: "E" if lon >= 0 else "W", 4: dms(lon)}
    return exif


def _png_chunks(data):
    chunks, offset = [], 8
    while offset < len(data):
        length, name = struct.unpack(">I4s", data[offset:offset + 8])
        chunks.append((name, data[offset + 8:offset + 8 + length]))
        offset += 12 + length
    return chunks


def _png(picture, *, before=(), after=(), data_piece=None, end=True, cut=None, **options):
    """PNG bytes of `picture` with extra chunks before and after its picture
    data, the data split into pieces of `data_piece` bytes."""
    encoded = io.BytesIO()
    picture.save(encoded, format="PNG", **options)
    chunks = _png_chunks(encoded.getvalue())
    head = [c for c in chunks if c[0] not in (b"IDAT", b"IEND")]
    first = next(i for i, c in enumerate(chunks) if c[0] == b"IDAT")
    data = b"".join(body for name, body in chunks if name == b"IDAT")
    pieces = [(b"IDAT", data[i:i + data_piece]) for i in range(0, len(data), data_piece)] if data_piece else \
        [c for c in chunks[first:] if c[0] != b"IEND"]
    out = io.BytesIO()
    out.write(b"\x89PNG\r\n\x1a\n")
    for name, body in head[:1] + list(before) + head[1:] + pieces + list(after) + ([(b"IEND", b"")] if end else []):
        PngImagePlugin.putchunk(out, name, body)
    return out.getvalue()[:cut]


def _exif_chunk(exif):
    return b"eXIf", exif.tobytes()[6:]  # without the "Exif\0\0" mark


def _raw_profile_chunk(exif):
    block = exif.tobytes()
    text = f"\nexif\n{len(block):8}\n{block.hex()}\n"
    return b"zTXt", b"Raw profile type exif\0\0" + zlib.compress(text.encode("latin-1"))


def _xmp_chunk(orientation):
    xmp = f'<x:xmpmeta><rdf:Description tiff:Orientation="{orientation}"/></x:xmpmeta>'
    return b"iTXt", b"XML:com.adobe.xmp\0\0\0\0\0" + xmp.encode()


def _animated(picture):
    encoded = io.BytesIO()
    picture.save(encoded, format="PNG", save_all=True, append_images=[picture.rotate(90)], duration=100)
    data = encoded.getvalue()
    end = data.rindex(b"IEND") - 4
    tail = io.BytesIO()
    PngImagePlugin.putchunk(tail, *_exif_chunk(_gps_orientation_exif(10.5, 20.25, 6)))
    return data[:end] + tail.getvalue() + data[end:]


SHOT = Image.fromarray((np.random.default_rng(2).random((24, 40, 3)) * 255).astype(np.uint8))
PARIS = _gps_orientation_exif(48.853, 2.3499, 6)
SYDNEY = _gps_orientation_exif(-33.8568, -151.2153, 8)
WIDE, TALL = (40, 24), (24, 40)
PLACE_PARIS, PLACE_SYDNEY = (48.853, 2.3499), (-33.8568, -151.2153)


def _saved(**options):
    def make(suffix):
        encoded = io.BytesIO()
        SHOT.save(encoded, format=Image.registered_extensions()[suffix], **options)
        return encoded.getvalue()
    return make


# PARIS (orientation 6, a GPS position) as a TIFF block without the "Exif\0\0"
# mark, with a byte-order mark that is neither "II" nor "MM", and cut within
# its first directory's head.
PARIS_BLOCK = PARIS.tobytes()[6:]
BAD_MARK_BLOCK, CUT_BLOCK = b"XX" + PARIS_BLOCK[2:], PARIS_BLOCK[:6]

def _jpeg_reordered(exif=None, *, comment=False, fill=False, exif_after_tables=False):
    """A JPEG of SHOT with its header segments laid out as some writers do:
    a comment, fill bytes before a marker, the EXIF block after the
    quantization tables rather than first."""
    def make(_suffix):
        data = _saved(**({} if exif is None else {"exif": exif}))(".jpg")
        segments, position = [], 2
        while data[position + 1] != 0xDA:  # up to the start of the scan
            length = int.from_bytes(data[position + 2:position + 4], "big")
            segments.append(data[position:position + 2 + length])
            position += 2 + length
        exif_segments = [segment for segment in segments if segment[1] == 0xE1]
        others = [segment for segment in segments if segment[1] != 0xE1]
        if exif_after_tables:
            last_table = max(i for i, segment in enumerate(others) if segment[1] == 0xDB)
            others[last_table + 1:last_table + 1] = exif_segments
        else:
            others[1:1] = exif_segments
        if comment:
            others.insert(1, b"\xff\xfe" + (2 + 5).to_bytes(2, "big") + b"hello")
        header = b"".join((b"\xff" if fill else b"") + segment for segment in others)
        return data[:2] + header + data[position:]
    return make


# name: (suffix, bytes of the file, upright size, GPS position)
HEADER_PICTURES = {
    "jpeg": (".jpg", _saved(), WIDE, None),
    "jpeg-with-a-comment": (".jpg", _jpeg_reordered(comment=True), WIDE, None),
    "jpeg-gps-after-the-tables": (".jpg", _jpeg_reordered(PARIS, exif_after_tables=True), TALL, PLACE_PARIS),
    "jpeg-gps-after-a-comment-and-fill-bytes": (".jpg", _jpeg_reordered(PARIS, comment=True, fill=True),
                                                TALL, PLACE_PARIS),
    "jpeg-orientation-6": (".jpg", _saved(exif=_gps_orientation_exif(None, None, 6)), TALL, None),
    "jpeg-gps": (".jpg", _saved(exif=PARIS), TALL, PLACE_PARIS),
    "jpeg-gps-south-west": (".jpeg", _saved(exif=SYDNEY), TALL, PLACE_SYDNEY),
    "png": (".png", lambda _: _png(SHOT), WIDE, None),
    "png-exif-before-data": (".png", lambda _: _png(SHOT, exif=PARIS), TALL, PLACE_PARIS),
    "png-exif-after-data": (".png", lambda _: _png(SHOT, after=[_exif_chunk(PARIS)]), TALL, PLACE_PARIS),
    "png-exif-after-small-data-chunks": (".png", lambda _: _png(SHOT, after=[_exif_chunk(SYDNEY)], data_piece=64),
                                         TALL, PLACE_SYDNEY),
    "png-exif-before-wins": (".png", lambda _: _png(SHOT, before=[_exif_chunk(_gps_orientation_exif(1, 2, 1))],
                                                    after=[_exif_chunk(PARIS)]), WIDE, (1, 2)),
    "png-exif-after-data-without-end": (".png", lambda _: _png(SHOT, after=[_exif_chunk(PARIS)], end=False),
                                        TALL, PLACE_PARIS),
    "png-last-exif-after-data-wins": (".png", lambda _: _png(SHOT, after=[_exif_chunk(PARIS), (b"tIME", bytes(7)),
                                                                          _exif_chunk(SYDNEY)]), TALL, PLACE_SYDNEY),
    "png-raw-profile-after-data": (".png", lambda _: _png(SHOT, after=[_raw_profile_chunk(SYDNEY)]),
                                   TALL, PLACE_SYDNEY),
    "png-xmp-orientation-after-data": (".png", lambda _: _png(SHOT, after=[_xmp_chunk(5)]), TALL, None),
    "png-text-after-data": (".png", lambda _: _png(SHOT, after=[(b"tEXt", b"Comment\0hello")]), WIDE, None),
    "png-exif-text-after-data": (".png", lambda _: _png(SHOT, after=[(b"tEXt", b"exif\0" + PARIS.tobytes())]),
                                 TALL, PLACE_PARIS),
    "png-unreadable-chunk-ends-the-reading": (".png", lambda _: _png(SHOT, after=[(b"\0\1\2\3", b""),
                                                                                _exif_chunk(PARIS)]), WIDE, None),
    "png-bad-compressed-text-after-data": (".png", lambda _: _png(SHOT, after=[(b"zTXt", b"Comment\0\1x"),
                                                                             _exif_chunk(PARIS)]), None, None),
    "png-broken-exif-after-data": (".png", lambda _: _png(SHOT, after=[(b"eXIf", b"MM\0*junk")]), WIDE, None),
    "png-cut-in-data": (".png", lambda _: _png(SHOT, after=[_exif_chunk(PARIS)], data_piece=256, cut=600),
                        None, None),
    "png-cut-in-exif": (".png", lambda _: _png(SHOT, after=[_exif_chunk(PARIS)])[:-30], None, None),
    "png-palette-exif-after-data": (".png", lambda _: _png(SHOT.convert("P"), after=[_exif_chunk(SYDNEY)]),
                                    TALL, PLACE_SYDNEY),
    "png-named-jpg": (".jpg", lambda _: _png(SHOT, after=[_exif_chunk(PARIS)]), TALL, PLACE_PARIS),
    "apng-exif-after-frames": (".png", lambda _: _animated(SHOT), WIDE, None),
    "tiff-gps": (".tif", _saved(exif=_gps_orientation_exif(*PLACE_PARIS, 3).tobytes()), WIDE, PLACE_PARIS),
    "webp-gps": (".webp", _saved(exif=SYDNEY), TALL, PLACE_SYDNEY),
    "gif": (".gif", _saved(), WIDE, None),
    "bmp": (".bmp", _saved(), WIDE, None),
    # A block that cannot be parsed: the picture as if it had no metadata.
    "png-exif-bad-mark-before-data": (".png", lambda _: _png(SHOT, before=[(b"eXIf", BAD_MARK_BLOCK)]), WIDE, None),
    "png-exif-bad-mark-after-data": (".png", lambda _: _png(SHOT, after=[(b"eXIf", BAD_MARK_BLOCK)]), WIDE, None),
    "png-exif-cut-before-data": (".png", lambda _: _png(SHOT, before=[(b"eXIf", CUT_BLOCK)]), WIDE, None),
    "png-exif-cut-after-data": (".png", lambda _: _png(SHOT, after=[(b"eXIf", CUT_BLOCK)]), WIDE, None),
    "webp-exif-bad-mark": (".webp", _saved(exif=b"Exif\0\0" + BAD_MARK_BLOCK), WIDE, None),
    "webp-exif-cut": (".webp", _saved(exif=b"Exif\0\0" + CUT_BLOCK), WIDE, None),
    "jpeg-exif-bad-mark": (".jpg", _saved(exif=b"Exif\0\0" + BAD_MARK_BLOCK), WIDE, None),
    "jpeg-exif-cut": (".jpg", _saved(exif=b"Exif\0\0" + CUT_BLOCK), WIDE, None),
}
BROKEN_EXIF = [name for name in HEADER_PICTURES if "-exif-bad-mark" in name or "-exif-cut" in name]


def _outcome(read, *args):
    try:
        return read(*args)
    except Exception as error:  # compared by kind
        return type(error)


def _decoded_exif(image):
    """What getexif() gives, with a block that cannot be parsed read as none.
    A PNG's getexif() decodes the picture first unless its eXIf came before
    the picture data: a picture that cannot be decoded stays an error."""
    if isinstance(image, PngImagePlugin.PngImageFile) and "exif" not in image.info:
        image.load()
    try:
        return image.getexif()
    except Exception:
        return Image.Exif()


def _size_by_decoding(path):
    with Image.open(path) as image:
        width, height = image.size
        if _decoded_exif(image).get(0x0112) in {5, 6, 7, 8}:
            width, height = height, width
        return width, height


def _gps_by_decoding(path):
    try:
        with Image.open(path) as image:
            gps = _decoded_exif(image).get_ifd(0x8825)
    except Exception:
        return None
    return indexer._position_from_gps(gps)


def _exif_view(exif):
    return dict(exif), dict(exif.get_ifd(0x8825))


def _exif_view_by_decoding(path):
    with Image.open(path) as image:
        return _exif_view(_decoded_exif(image))


def _header_exif_view(source):
    with Image.open(source) as image:
        return _exif_view(_imgio.header_exif(image, source))


def _skip_where_pillow_cannot_open(name, path):
    """Pillow 10.0 cannot open a JPEG whose EXIF block is cut at all (10.4 can):
    nothing of it to read there."""
    if name in BROKEN_EXIF and _outcome(lambda: Image.open(path).close()) is not None:
        pytest.skip(f"this Pillow cannot open the {name} picture")


@pytest.fixture(params=HEADER_PICTURES)
def header_picture(request, tmp_path):
    suffix, make, size, place = HEADER_PICTURES[request.param]
    path = tmp_path / f"picture{suffix}"
    path.write_bytes(make(suffix))
    _skip_where_pillow_cannot_open(request.param, path)
    return path, size, place


@pytest.mark.filterwarnings("ignore:Corrupt EXIF data")
def test_size_and_position_from_the_header_match_the_decoded_picture(header_picture):
    path, size, place = header_picture
    assert _outcome(_imgio.upright_size, path) == _outcome(_size_by_decoding, path)
    assert bounded_io.read_header(_imgio.upright_size, path) == size
    position = indexer.gps_position(path)
    assert position == _gps_by_decoding(path)
    assert position == (None if place is None else pytest.approx(place, abs=1e-6))
    decoded = _outcome(_exif_view_by_decoding, path)
    with open(path, "rb") as file:
        assert _outcome(_header_exif_view, file) == decoded
    assert _outcome(_header_exif_view, io.BytesIO(path.read_bytes())) == decoded


@pytest.mark.filterwarnings("ignore:Corrupt EXIF data")
@pytest.mark.parametrize("name", ["png-exif-after-data", "png-raw-profile-after-data", "png-palette-exif-after-data",
                                  "png-cut-in-data", "apng-exif-after-frames", "jpeg-gps"])
def test_picture_read_for_its_header_decodes_as_before(name, tmp_path):
    suffix, make, _, _ = HEADER_PICTURES[name]
    path = tmp_path / f"picture{suffix}"
    path.write_bytes(make(suffix))

    def decoded(image):
        return _outcome(lambda: (image.load(), image.tobytes(), image.info, _exif_view(image.getexif()))[1:])

    with Image.open(path) as fresh, open(path, "rb") as file, Image.open(file) as read:
        header_info = dict(read.info)
        _outcome(_imgio.header_exif, read, file)
        assert read.info == header_info
        assert decoded(read) == decoded(fresh)


def test_text_read_after_the_picture_data_counts_against_the_text_limit(tmp_path, monkeypatch):
    text = (b"tEXt", b"Comment\0" + b"x" * 60)
    path = tmp_path / "picture.png"
    path.write_bytes(_png(SHOT, before=[text], after=[text, _exif_chunk(PARIS)]))
    monkeypatch.setattr(PngImagePlugin, "MAX_TEXT_MEMORY", 100)
    assert _outcome(_size_by_decoding, path) is ValueError
    assert _outcome(_imgio.upright_size, path) is ValueError
    assert indexer.gps_position(path) is None


def test_broken_pixel_data_does_not_hide_the_header(tmp_path):
    """The one deliberate difference from decoding to reach the metadata: a PNG
    whose chunks are whole but whose compressed pixels are not gets its size
    and position, as a JPEG with broken pixels always did."""
    data = bytearray(_png(SHOT, after=[_exif_chunk(PARIS)]))
    start = data.index(b"IDAT") + 4
    data[start + 2:start + 40] = bytes(38)  # decoding does not check the chunk's checksum either
    path = tmp_path / "picture.png"
    path.write_bytes(bytes(data))
    assert _outcome(_size_by_decoding, path) is OSError
    assert _imgio.upright_size(path) == TALL
    assert indexer.gps_position(path) == pytest.approx(PLACE_PARIS, abs=1e-6)


@pytest.mark.parametrize("name", ["png-exif-after-data", "png-exif-after-small-data-chunks",
                                  "png-raw-profile-after-data", "png-xmp-orientation-after-data", "png"])
def test_png_metadata_is_read_without_decoding_the_picture(name, tmp_path, monkeypatch):
    suffix, make, size, place = HEADER_PICTURES[name]
    path = tmp_path / f"picture{suffix}"
    path.write_bytes(make(suffix))

    def refused(image):
        raise AssertionError("the picture was decoded")

    monkeypatch.setattr(ImageFile.ImageFile, "load", refused)
    assert _imgio.upright_size(path) == size
    assert indexer.gps_position(path) == (None if place is None else pytest.approx(place, abs=1e-6))


@pytest.mark.parametrize("name", BROKEN_EXIF)
def test_a_broken_exif_block_is_no_broken_picture(name, tmp_path):
    suffix, make, _, _ = HEADER_PICTURES[name]
    path = tmp_path / f"picture{suffix}"
    path.write_bytes(make(suffix))
    _skip_where_pillow_cannot_open(name, path)
    with Image.open(path) as stored:
        plain = stored.convert("RGB")
    upright = _imgio.open_upright(path)
    assert upright.size == WIDE and upright.convert("RGB").tobytes() == plain.tobytes()
    assert dup.phash_from_path(path) == dup.phash_hex(plain)
    assert bounded_io.read_header(_imgio.upright_size, path) == WIDE
    assert indexer.gps_position(path) is None


@pytest.mark.parametrize("read", [_imgio.upright_size, indexer.gps_position])
def test_a_fifo_read_for_its_header_is_closed(read, tmp_path):
    """Pillow reads a file it cannot seek in (a FIFO) into memory and drops
    the file itself: the reader opens it and closes it."""
    path = tmp_path / "picture.png"
    os.mkfifo(path)
    data = _png(SHOT, after=[_exif_chunk(PARIS)])
    writer = subprocess.Popen(["sh", "-c", 'cat > "$1"', "sh", str(path)], stdin=subprocess.PIPE,
                              preexec_fn=child_setup())
    writer.stdin.write(data)
    writer.stdin.close()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        outcome = _outcome(read, path)
        gc.collect()
    assert writer.wait(timeout=30) == 0
    assert outcome == (TALL if read is _imgio.upright_size else pytest.approx(PLACE_PARIS, abs=1e-6))
    assert [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)] == []


def _gps_exif(gps):
    """EXIF bytes whose GPS directory holds `gps`: tag -> text, or a tuple of
    numbers (or (numerator, denominator) pairs) written as rationals, signed
    ones where a number is negative. Built by hand: Pillow writes GPS
    coordinates as unsigned rationals only."""
    entries = []
    for tag, value in sorted(gps.items()):
        if isinstance(value, str):
            raw = value.encode() + b"\0"
            entries.append((tag, 2, len(raw), raw))
            continue
        pairs = [part if isinstance(part, tuple) else Fraction(part).limit_denominator(10**6).as_integer_ratio()
                 for part in value]
        signed = any(numerator < 0 for numerator, _ in pairs)
        raw = b"".join(struct.pack(">ii" if signed else ">II", *pair) for pair in pairs)
        entries.append((tag, 10 if signed else 5, len(pairs), raw))
    directory_at = 8 + 2 + 12 + 4  # after the head and the first directory, which points here
    data_at = directory_at + 2 + 12 * len(entries) + 4
    directory, data = b"", b""
    for tag, kind, count, raw in entries:
        if len(raw) <= 4:
            directory += struct.pack(">HHI", tag, kind, count) + raw.ljust(4, b"\0")
        else:
            directory += struct.pack(">HHII", tag, kind, count, data_at + len(data))
            data += raw
    head = b"MM\0*" + struct.pack(">IHHHIII", 8, 1, 0x8825, 4, 1, directory_at, 0)
    return b"Exif\0\0" + head + struct.pack(">H", len(entries)) + directory + struct.pack(">I", 0) + data


NORTH, EAST = (48, 51, 10.8), (2, 20, 59.64)  # 48.853, 2.3499
ZERO = (0, 0, 0)
GPS_CASES = {
    "north-east": ({1: "N", 2: NORTH, 3: "E", 4: EAST}, (48.853, 2.3499)),
    "south-west": ({1: "S", 2: NORTH, 3: "W", 4: EAST}, (-48.853, -2.3499)),
    "lower-case-references": ({1: "s", 2: NORTH, 3: "w", 4: EAST}, (-48.853, -2.3499)),
    "signed-values-and-south-west": ({1: "S", 2: (-48, 51, 10.8), 3: "W", 4: (-2, 20, 59.64)}, (-48.853, -2.3499)),
    "signed-values-and-north-east": ({1: "N", 2: (-48, 51, 10.8), 3: "E", 4: (-2, 20, 59.64)}, (48.853, 2.3499)),
    "signed-values-without-references": ({2: (-48, 51, 10.8), 4: (-2, 20, 59.64)}, (-48.853, -2.3499)),
    "decimal-degrees": ({1: "N", 2: (48.853,), 3: "E", 4: (2.3499,)}, (48.853, 2.3499)),
    "pole-and-date-line": ({1: "N", 2: (90, 0, 0), 3: "W", 4: (180, 0, 0)}, (90.0, -180.0)),
    "active-fix-at-zero": ({9: "A", 1: "N", 2: ZERO, 3: "E", 4: ZERO}, (0.0, 0.0)),
    "void-fix": ({9: "V", 1: "N", 2: ZERO, 3: "E", 4: ZERO}, None),
    "void-fix-in-lower-case": ({9: "v", 1: "N", 2: NORTH, 3: "E", 4: EAST}, None),
    "minutes-of-60": ({1: "N", 2: (10, 60, 0), 3: "E", 4: EAST}, None),
    "minutes-of-4800": ({1: "N", 2: (10, 4800, 0), 3: "E", 4: EAST}, None),
    "seconds-of-60": ({1: "N", 2: NORTH, 3: "E", 4: (2, 20, 60)}, None),
    "latitude-past-the-pole": ({1: "N", 2: (90, 0, 0.5), 3: "E", 4: EAST}, None),
    "longitude-past-the-date-line": ({1: "N", 2: NORTH, 3: "E", 4: (179, 59, 60.5)}, None),
    "zero-denominator": ({1: "N", 2: ((48, 1), (51, 0), (0, 1)), 3: "E", 4: EAST}, None),
    "unknown-reference": ({1: "X", 2: NORTH, 3: "E", 4: EAST}, None),
    "no-longitude": ({1: "N", 2: NORTH}, None),
}


@pytest.mark.parametrize("case", GPS_CASES)
def test_gps_position_of_a_camera_picture(case, tmp_path):
    gps, position = GPS_CASES[case]
    path = tmp_path / "picture.jpg"
    Image.new("RGB", (16, 16), "grey").save(path, exif=_gps_exif(gps))
    with Image.open(path) as written:  # the fixture says what it should
        assert written.getexif().get_ifd(0x8825).keys() == gps.keys()
    assert indexer.gps_position(path) == (None if position is None else pytest.approx(position, abs=1e-6))
