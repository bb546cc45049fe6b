"""Image input: upright decoding with Pillow, and picture metadata from the file's header."""
from __future__ import annotations

import copy
import io
import os
import struct
from collections.abc import Callable
from pathlib import Path

from PIL import Image, ImageFile, ImageOps, PngImagePlugin

# Time-bounded on media volumes; none for an empty file.
from .bounded_io import read_for_decode

# EXIF orientations that turn the picture by a quarter, swapping its sides.
_QUARTER_TURNS = {5, 6, 7, 8}
# Orientations that ImageOps.exif_transpose turns or mirrors; any other value
# (none, 1, or one it does not know) leaves the picture as stored.
_TRANSPOSED = frozenset(range(2, 9))
_ORIENTATION = 0x0112
_CHUNK_HEAD = struct.Struct(">I4s")


def open_upright(path: str | Path, *, data: bytes | None = None) -> Image.Image:
    """The picture at `path` (or in `data`), decoded and turned by its EXIF orientation."""
    if data is None:
        # Read under the media time bound: decoding straight from the path
        # could block on a volume that has stopped answering.
        data = read_for_decode(path) or b""
    with Image.open(io.BytesIO(data)) as image:
        image.load()
        if image.getexif().get(_ORIENTATION, 1) not in _TRANSPOSED:
            # Already upright: the decoded picture itself, rather than the
            # full-size copy exif_transpose would make of it.
            return image
        return ImageOps.exif_transpose(image)


def upright_size(path: str | Path) -> tuple[int, int]:
    """(width, height) of the upright picture, from the file's header alone."""
    with Image.open(path) as image:
        width, height = image.size
        if header_exif(image).get(_ORIENTATION) in _QUARTER_TURNS:
            width, height = height, width
        return width, height


def header_exif(image: Image.Image) -> Image.Exif:
    """What `image.getexif()` gives, without decoding the picture.

    JPEG, TIFF and WebP keep their EXIF block ahead of the pixels, and so
    does a PNG whose eXIf chunk comes before its picture data. Otherwise a
    PNG's getexif() decodes the whole picture to read the chunks after that
    data (a trailing eXIf, a raw-profile text, XMP); here those chunks are
    read the way decoding reads them, with the data itself skipped. A PNG
    whose data cannot be walked to its end (a cut file, frame data in it) is
    decoded as getexif() does, so that such a file yields what it always did."""
    if not isinstance(image, PngImagePlugin.PngImageFile) or "exif" in image.info:
        return image.getexif()
    info = _png_info_after_picture_data(image)
    if info is None:
        return image.getexif()
    # Pillow's own reading of the gathered chunks (eXIf, raw profile, XMP
    # orientation), on a picture that holds nothing else.
    holder = Image.Image()
    holder.info = info
    return holder.getexif()


def _png_info_after_picture_data(image: PngImagePlugin.PngImageFile) -> dict | None:
    """The PNG's info as decoding its first picture would leave it, or none
    when only decoding can tell."""
    fp, header_stream = image.fp, image.png
    if (fp is None or header_stream is None or not image.tile or image.tell() != 0
            or ImageFile.LOAD_TRUNCATED_IMAGES):
        return None
    resume = fp.tell()
    try:
        # The tile starts at the first data chunk's content, its length and
        # type just before it.
        read_at = _reader_at(fp)
        first = position = image.tile[0].offset - 8
        while True:
            head = read_at(position, 8)
            if len(head) < 8:
                return None  # the file ends within the picture data
            length, kind = _CHUNK_HEAD.unpack(head)
            if kind != b"IDAT":
                break
            position += 12 + length  # head, content, checksum
        if position == first or kind in (b"DDAT", b"fdAT"):
            return None  # the picture is frame data, or frame data follows it
        # The chunks that follow, read by the header's own chunk reader as
        # decoding reads them once the picture is complete: to the end, to
        # the next frame, or to the first chunk that cannot be read.
        stream = copy.copy(header_stream)
        stream.fp, stream.queue = fp, []
        stream.im_info, stream.im_text = dict(header_stream.im_info), dict(header_stream.im_text)
        fp.seek(position - 4)
        while True:
            fp.read(4)  # checksum of the chunk before
            try:
                kind, start, length = stream.read()
            except (struct.error, SyntaxError):
                break
            if kind == b"IEND" or (kind == b"fcTL" and image.is_animated):
                break
            try:
                stream.call(kind, start, length)
            except UnicodeDecodeError:
                break
            except EOFError:
                ImageFile._safe_read(fp, length - 4 if kind == b"fdAT" else length)
            except AttributeError:  # a chunk Pillow has no reader for
                ImageFile._safe_read(fp, length)
        return stream.im_info
    finally:
        fp.seek(resume)


def _reader_at(fp) -> Callable[[int, int], bytes]:
    """Reads `size` bytes at `position` of `fp`. A large picture's data runs
    through hundreds of chunks whose heads are read one by one: on a file,
    each takes a single positioned read rather than a seek, a buffer refill
    and a read."""
    try:
        descriptor = fp.fileno()
    except (AttributeError, OSError, ValueError):  # in memory
        descriptor = None
    if descriptor is None or not hasattr(os, "pread"):
        def read_at(position: int, size: int) -> bytes:
            fp.seek(position)
            return fp.read(size)
        return read_at
    return lambda position, size: os.pread(descriptor, size, position)
