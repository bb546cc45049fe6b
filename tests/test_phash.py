"""Perceptual hashing of pictures and files."""
import io
import itertools
import struct
import zlib

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageOps, PngImagePlugin

import vantor.duplicates as dup
from vantor import _imgio


def reference_phash(image):
    """Straightforward numpy evaluation of the DCT hash."""
    small = image.convert("L").resize((32, 32), Image.LANCZOS)
    pixels = np.asarray(small, dtype=np.float64)
    coeffs = (dup._DCT @ pixels) @ dup._DCT.T
    block = coeffs[:8, :8]
    value = 0
    for bit in (block > np.median(block)).flatten():
        value = (value << 1) | int(bit)
    return format(value, "016x")


def photo_like(seed, size=(160, 120)):
    """A smooth scene with texture, like an ordinary photo."""
    rng = np.random.default_rng(seed)
    w, h = size
    y, x = np.mgrid[0:h, 0:w]
    base = np.stack([np.sin(x / (7 + seed)) * 90 + y * 0.6, np.cos(y / 9) * 70 + x * 0.4,
                     (x + y) * 0.5], axis=-1)
    noise = rng.normal(0, 12, (h, w, 3))
    return np.clip(base + noise + 60, 0, 255).astype(np.uint8)


def test_black_picture_hashes_to_zeros():
    assert dup.phash_hex(np.zeros((48, 64), np.uint8)) == "0" * 16
    assert dup.phash_hex(Image.new("RGB", (10, 10))) == "0" * 16


@pytest.mark.parametrize("seed", range(12))
def test_agrees_with_numpy_reference_and_array_input(seed):
    array = photo_like(seed, size=(120 + 17 * seed, 90 + 11 * seed))
    picture = Image.fromarray(array)
    expected = reference_phash(picture)
    assert dup.phash_hex(picture) == expected
    assert dup.phash_hex(array) == expected
    assert dup.phash_hex(image=picture.convert("L")) == reference_phash(picture.convert("L"))


def test_hash_text_keeps_leading_zeros(monkeypatch):
    # A block whose first bits are below the median still prints 16 digits.
    for seed in range(40):
        text = dup.phash_hex(photo_like(seed))
        assert len(text) == 16 and text == text.lower()
        int(text, 16)
    monkeypatch.setattr(dup, "_PHASH_HEX_LEN", 20)
    assert len(dup.phash_hex(photo_like(1))) == 20


@pytest.mark.parametrize("bad", [None, "picture", np.zeros((2, 2, 7), np.uint8)])
def test_phash_hex_raises_for_values_that_are_no_picture(bad):
    with pytest.raises(Exception):
        dup.phash_hex(bad)


@pytest.fixture
def photo_file(tmp_path):
    path = tmp_path / "photo.png"
    Image.fromarray(photo_like(3)).save(path)
    return path


def test_phash_from_path_reads_files_and_bytes(photo_file):
    expected = dup.phash_hex(Image.open(photo_file).convert("RGB"))
    assert dup.phash_from_path(photo_file) == expected
    assert dup.phash_from_path(str(photo_file), data=photo_file.read_bytes()) == expected
    # The bytes win over the path when given.
    assert dup.phash_from_path("/nonexistent.png", data=photo_file.read_bytes()) == expected


def test_phash_from_path_uses_upright_orientation(tmp_path):
    upright = Image.fromarray(photo_like(5, size=(90, 140)))
    stored = upright.transpose(Image.Transpose.ROTATE_90)  # as a camera writes it
    exif = Image.Exif()
    exif[0x0112] = 6  # display needs a 90 degree turn clockwise
    path = tmp_path / "rotated.jpg"
    stored.save(path, exif=exif, quality=95)
    fixed = dup.phash_from_path(path)
    assert dup.hamming_distance(fixed, dup.phash_hex(upright)) <= 4
    assert dup.hamming_distance(fixed, dup.phash_hex(stored)) > 8


def test_phash_from_path_answers_none_for_bad_files(tmp_path):
    empty = tmp_path / "empty.jpg"
    empty.write_bytes(b"")
    text = tmp_path / "notes.jpg"
    text.write_text("not a picture")
    truncated = tmp_path / "cut.png"
    Image.fromarray(photo_like(2)).save(truncated)
    truncated.write_bytes(truncated.read_bytes()[:200])
    for path in (tmp_path / "missing.png", empty, text, truncated):
        assert dup.phash_from_path(path) is None


def test_phash_from_path_looks_up_the_hasher_at_call_time(photo_file, monkeypatch):
    monkeypatch.setattr(dup, "phash_hex", lambda image: "rebound")
    assert dup.phash_from_path(photo_file) == "rebound"

    def interrupted(image):
        raise KeyboardInterrupt

    monkeypatch.setattr(dup, "phash_hex", interrupted)
    with pytest.raises(KeyboardInterrupt):
        dup.phash_from_path(photo_file)


def test_phash_from_path_cannot_import_a_missing_reader(photo_file, monkeypatch):
    from vantor import _imgio

    monkeypatch.delattr(_imgio, "open_upright")
    with pytest.raises(ImportError) as expected:
        from vantor._imgio import open_upright  # noqa: F401
    with pytest.raises(ImportError) as caught:
        dup.phash_from_path(photo_file)
    assert str(caught.value) == str(expected.value)
    assert (caught.value.name, caught.value.path) == (expected.value.name, expected.value.path)


def _orientation(value):
    exif = Image.Exif()
    exif[0x0112] = value
    return exif


def _xmp_orientation(value):
    info = PngImagePlugin.PngInfo()
    info.add_itxt("XML:com.adobe.xmp", f'<x:xmpmeta><rdf:Description tiff:Orientation="{value}"/></x:xmpmeta>')
    return info


def _write_rgb48_png(path, array):
    """A 16-bit-per-channel RGB PNG, which Pillow reads as plain RGB."""
    height, width, _ = array.shape
    rows = b"".join(b"\0" + row.astype(">u2").tobytes() for row in array)
    with open(path, "wb") as fp:
        fp.write(b"\x89PNG\r\n\x1a\n")
        PngImagePlugin.putchunk(fp, b"IHDR", struct.pack(">IIBBBBB", width, height, 16, 2, 0, 0, 0))
        PngImagePlugin.putchunk(fp, b"IDAT", zlib.compress(rows))
        PngImagePlugin.putchunk(fp, b"IEND", b"")


SCENE = photo_like(6, size=(150, 100))
RGB = Image.fromarray(SCENE)
DEEP = (SCENE.astype(np.uint16) * 257 + np.arange(150, dtype=np.uint16)[None, :, None]) % 65535
PICTURE_ROADS = {
    "rgb-jpeg": (RGB, ".jpg", {}),
    **{f"rgb-jpeg-orientation-{o}": (RGB, ".jpg", {"exif": _orientation(o)}) for o in range(1, 10)},
    "rgb-png": (RGB, ".png", {}),
    "rgb-png-orientation-6": (RGB, ".png", {"exif": _orientation(6)}),
    "rgb-png-xmp-orientation-3": (RGB, ".png", {"pnginfo": _xmp_orientation(3)}),
    "rgb-png-transparent-colour": (RGB, ".png", {"transparency": tuple(int(v) for v in SCENE[0, 0])}),
    "rgb-48-bit-png": (None, ".png", {}),
    "rgb-webp-orientation-8": (RGB, ".webp", {"exif": _orientation(8), "quality": 90}),
    "rgb-tiff-orientation-7": (RGB, ".tif", {"exif": _orientation(7).tobytes()}),
    "rgb-bmp": (RGB, ".bmp", {}),
    "grey-jpeg": (RGB.convert("L"), ".jpg", {}),
    "grey-png-orientation-5": (RGB.convert("L"), ".png", {"exif": _orientation(5)}),
    "grey-alpha-png": (RGB.convert("LA"), ".png", {}),
    "grey-16-bit-png": (Image.fromarray(DEEP[..., 0]), ".png", {}),
    "grey-32-bit-tiff": (Image.fromarray(DEEP[..., 1].astype(np.int32) * 3), ".tif", {}),
    "grey-float-tiff": (Image.fromarray(DEEP[..., 2].astype(np.float32) / 300), ".tif", {}),
    "bilevel-png": (RGB.convert("1"), ".png", {}),
    "palette-png": (RGB.convert("P"), ".png", {}),
    "palette-png-transparency-orientation-2": (RGB.convert("P"), ".png", {"transparency": 3,
                                                                           "exif": _orientation(2)}),
    "palette-gif": (RGB.convert("P"), ".gif", {}),
    "animated-gif": (RGB.convert("P"), ".gif", {"save_all": True, "append_images": [RGB.rotate(90).convert("P")]}),
    "animated-png": (RGB, ".png", {"save_all": True, "append_images": [RGB.rotate(90)]}),
    "multi-picture-jpeg": (RGB, ".jpg", {"format": "MPO", "save_all": True, "append_images": [RGB.rotate(90)]}),
    "rgba-png": (Image.fromarray(np.dstack([SCENE, SCENE[..., 1]])), ".png", {}),
    "rgba-webp": (Image.fromarray(np.dstack([SCENE, SCENE[..., 2]])), ".webp", {"lossless": True}),
    "cmyk-jpeg": (RGB.convert("CMYK"), ".jpg", {}),
    "cmyk-jpeg-orientation-6": (RGB.convert("CMYK"), ".jpg", {"exif": _orientation(6)}),
    "ycbcr-tiff": (RGB.convert("YCbCr"), ".tif", {}),
}


# Roads whose file some Pillow releases write but cannot read back (a YCbCr
# TIFF, before 13): nothing to compare there.
READ_BACK_MAY_FAIL = {"ycbcr-tiff"}


def on_white(image):
    """The picture as it shows on a white page."""
    if image.mode in ("RGBA", "LA", "PA") or "transparency" in image.info:
        page = Image.new("RGBA", image.size, (255, 255, 255, 255))
        return Image.alpha_composite(page, image.convert("RGBA")).convert("RGB")
    return image.convert("RGB")


@pytest.mark.parametrize("road", PICTURE_ROADS)
def test_hash_of_every_picture_road_is_that_of_the_full_conversion(road, tmp_path):
    picture, suffix, options = PICTURE_ROADS[road]
    path = tmp_path / f"picture{suffix}"
    if picture is None:
        _write_rgb48_png(path, DEEP)
    else:
        picture.save(path, **options)
    with Image.open(path) as stored:
        try:
            stored.load()
        except OSError as error:
            if road not in READ_BACK_MAY_FAIL:
                raise
            pytest.skip(f"this Pillow cannot read the {road} file it wrote: {error}")
        expected = dup.phash_hex(on_white(ImageOps.exif_transpose(stored)))
    assert dup.phash_from_path(path) == expected
    assert dup.phash_from_path(path, data=path.read_bytes()) == expected


def _shape(seed, size=96):
    """An icon-like shape of a few discs and bars, as a mask."""
    rng = np.random.default_rng(seed)
    mask = Image.new("L", (size, size), 0)
    draw = ImageDraw.Draw(mask)
    for _ in range(3):
        (x, y), (w, h) = rng.integers(0, size - 30, 2), rng.integers(20, 60, 2)
        (draw.ellipse if rng.random() < 0.5 else draw.rectangle)((int(x), int(y), int(x + w), int(y + h)), fill=255)
    return np.asarray(mask) > 127


def _palette(inside):
    picture = Image.fromarray(inside.astype(np.uint8)).convert("P")
    picture.putpalette([0, 0, 0] * 2)  # both entries black: only the transparency draws
    return picture


# The shape drawn by transparency alone (black on transparent black), or by a
# transparent colour key next to an all but equal colour: each way a file can
# say that a pixel is not there.
TRANSPARENT_SHAPES = {
    "rgba-png": (lambda inside: Image.fromarray(np.dstack([np.zeros(inside.shape + (3,), np.uint8),
                                                           inside * np.uint8(255)])), "PNG", {}),
    "grey-alpha-png": (lambda inside: Image.fromarray(np.dstack([np.zeros(inside.shape, np.uint8),
                                                                 inside * np.uint8(255)])), "PNG", {}),
    "palette-png": (_palette, "PNG", {"transparency": 0}),
    "palette-png-byte-alpha": (_palette, "PNG", {"transparency": b"\0\xff"}),
    "palette-gif": (_palette, "GIF", {"transparency": 0}),
    "grey-colour-key-png": (lambda inside: Image.fromarray(inside.astype(np.uint8)), "PNG", {"transparency": 0}),
    "rgb-colour-key-png": (lambda inside: Image.fromarray(np.dstack([inside.astype(np.uint8)] * 3)), "PNG",
                           {"transparency": (0, 0, 0)}),
    "rgba-webp": (lambda inside: TRANSPARENT_SHAPES["rgba-png"][0](inside), "WEBP", {"lossless": True}),
    "rgba-tiff": (lambda inside: TRANSPARENT_SHAPES["rgba-png"][0](inside), "TIFF", {}),
}


@pytest.mark.parametrize("kind", TRANSPARENT_SHAPES)
def test_pictures_drawn_by_transparency_stay_apart_and_their_copies_group(kind):
    make, format, options = TRANSPARENT_SHAPES[kind]

    def hashed(inside):
        encoded = io.BytesIO()
        make(inside).save(encoded, format=format, **options)
        return dup.phash_from_path("icon", data=encoded.getvalue())

    shapes = [_shape(seed) for seed in range(10)]
    originals = [hashed(inside) for inside in shapes]
    halves = [hashed(np.asarray(Image.fromarray(inside).resize((48, 48), Image.LANCZOS)))
              for inside in shapes]
    threshold = 8  # the duplicate run's default
    assert min(dup.hamming_distance(a, b) for a, b in itertools.combinations(originals, 2)) > threshold
    for index, half in enumerate(halves):
        distances = [dup.hamming_distance(half, original) for original in originals]
        assert distances[index] <= threshold and sorted(distances)[1] > threshold


@pytest.fixture
def copies(monkeypatch):
    """Counts full-size copies of decoded pictures."""
    made = []
    copy = Image.Image.copy

    def counted(image):
        made.append(image.size)
        return copy(image)

    monkeypatch.setattr(Image.Image, "copy", counted)
    return made


@pytest.mark.parametrize("suffix", [".jpg", ".png"])
def test_upright_rgb_picture_is_hashed_without_a_copy(suffix, tmp_path, copies):
    path = tmp_path / f"upright{suffix}"
    RGB.save(path, exif=_orientation(1))
    expected = reference_phash(Image.open(path))
    assert dup.phash_from_path(path) == expected
    assert copies == []


def test_rebound_hasher_still_gets_the_converted_picture(photo_file, monkeypatch):
    upright = _imgio.open_upright(photo_file)
    seen = []
    monkeypatch.setattr(dup, "phash_hex", lambda image: seen.append(image) or "seen")
    assert dup.phash_from_path(photo_file) == "seen"
    assert type(seen[0]) is Image.Image and seen[0].mode == "RGB" and seen[0].tobytes() == upright.tobytes()


def test_convert_put_in_pillows_place_is_still_called(photo_file, monkeypatch):
    expected = dup.phash_from_path(photo_file)
    asked = []
    convert = Image.Image.convert

    def watched(image, *args, **kwargs):
        asked.append(args[:1])
        return convert(image, *args, **kwargs)

    monkeypatch.setattr(Image.Image, "convert", watched)
    assert dup.phash_from_path(photo_file) == expected
    assert asked[0] == ("RGB",)
