"""Image input: upright decoding with Pillow, and picture metadata from the file's header."""
from __future__ import annotations

import io
import os
import re
import struct
import zlib
from collections.abc import Callable
from pathlib import Path
from typing import BinaryIO

from PIL import Image, ImageFile, ImageOps, PngImagePlugin

# Time-bounded on media volumes; none for an empty file.
from .bounded_io import read_for_decode

# EXIF orientations that turn the picture by a quarter, swapping its sides.
_QUARTER_TURNS = {5, 6, 7, 8}
# Orientations that ImageOps.exif_transpose turns or mirrors; any other value
# (none, 1, or one it does not know) leaves the picture as stored.
_TRANSPOSED = frozenset(range(2, 9))
_ORIENTATION = 0x0112
_GPS_IFD = 0x8825
_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_CHUNK_HEAD = struct.Struct(">I4s")
# A chunk type Pillow's PNG reader takes for one (four letters, digits or "_").
_CHUNK_TYPE = re.compile(rb"\w{4}")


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
    # Opened here and handed to Pillow, so that the file is closed whatever
    # Pillow makes of it (it leaves a file it opened itself open when it
    # cannot seek in it, as in a FIFO).
    with open(path, "rb") as file, Image.open(file) as image:
        width, height = image.size
        if header_exif(image, file).get(_ORIENTATION) in _QUARTER_TURNS:
            width, height = height, width
        return width, height


def gps_tags(path: str | Path) -> dict:
    """The GPS tags of the picture's EXIF block, read from the file's header alone."""
    with open(path, "rb") as file, Image.open(file) as image:
        return dict(header_exif(image, file).get_ifd(_GPS_IFD))


def header_exif(image: Image.Image, file: BinaryIO) -> Image.Exif:
    """What `image.getexif()` gives once the picture is decoded, without
    decoding it. `file` is the open file `image` was opened from:
    it is read at positions of its own and left where it was.

    JPEG, TIFF and WebP keep their EXIF block ahead of the pixels, and so
    does a PNG whose eXIf chunk comes before its picture data. Otherwise a
    PNG's metadata may follow that data (a trailing eXIf, a raw-profile text,
    XMP): those chunks are found by walking the chunk heads with the data
    itself skipped, and handed with the header's chunks to Pillow's own PNG
    reader, which reads them as decoding would. A PNG whose data cannot be
    walked to its end (a cut file, frame data in it) is decoded, so that
    such a file yields what decoding gives."""
    if isinstance(image, PngImagePlugin.PngImageFile) and "exif" not in image.info:
        info = _png_info_after_picture_data(image, file)
        if info is None:
            return image.getexif()  # decodes the picture
        # Pillow's reading of the gathered chunks (eXIf, raw profile, XMP
        # orientation), on a picture that holds nothing else.
        image = Image.new("1", (1, 1))
        image.info = info
    return image.getexif()


def _png_info_after_picture_data(image: PngImagePlugin.PngImageFile, file: BinaryIO) -> dict | None:
    """The PNG's info as decoding its first picture would leave it, or none
    when only decoding can tell."""
    if image.tell() != 0 or ImageFile.LOAD_TRUNCATED_IMAGES or not _seekable(file):
        return None
    resume = file.tell()
    try:
        end = file.seek(0, os.SEEK_END)
        read_at = _reader_at(file)

        def content(position: int, length: int) -> bytes:
            if position + 8 + length > end:
                raise OSError("the file ends within a chunk after the picture data")
            return read_at(position + 8, length)

        # The header: every chunk before the picture data, as the opening
        # read them. They are read again with what follows the data, so that
        # that reading starts from the same state (text read so far counts
        # against Pillow's text limit, for one).
        chunks = []
        position = len(_PNG_SIGNATURE)
        while True:
            head = read_at(position, 8)
            if len(head) < 8:
                return None
            length, kind = _CHUNK_HEAD.unpack(head)
            if kind == b"IDAT":
                break
            if kind in (b"IEND", b"fdAT"):
                return None  # no picture data, or an animation's frame data first
            chunks.append((kind, content(position, length)))
            position += 12 + length
        # The picture data, skipped.
        while kind == b"IDAT":
            position += 12 + length  # head, content, checksum
            head = read_at(position, 8)
            if len(head) < 8:
                return None  # the file ends within the picture data
            length, kind = _CHUNK_HEAD.unpack(head)
        if kind in (b"DDAT", b"fdAT"):
            return None  # frame data follows the picture
        # The chunks that follow, as decoding reads them once the picture is
        # complete: to the end, to the next frame, or to the first chunk head
        # that cannot be read; a chunk cut short is an error.
        while _CHUNK_TYPE.fullmatch(kind) and kind != b"IEND" and not (kind == b"fcTL" and image.is_animated):
            if kind == b"fdAT":
                return None
            body = content(position, length)
            if kind != b"IDAT":  # more picture data, which decoding skips here
                chunks.append((kind, body))
            position += 12 + length
            head = read_at(position, 8)
            if len(head) < 8:
                break
            length, kind = _CHUNK_HEAD.unpack(head)
        return _read_chunks(chunks)
    finally:
        file.seek(resume)


def _read_chunks(chunks: list[tuple[bytes, bytes]]) -> dict | None:
    """The info Pillow's PNG reader makes of these chunks, read in order as
    one PNG's header; none when only decoding can tell what it makes of them."""
    png = io.BytesIO()
    png.write(_PNG_SIGNATURE)
    for kind, body in [*chunks, (b"IDAT", b""), (b"IEND", b"")]:
        png.write(_CHUNK_HEAD.pack(len(body), kind))
        png.write(body)
        png.write(struct.pack(">I", zlib.crc32(body, zlib.crc32(kind))))
    png.seek(0)
    try:
        with PngImagePlugin.PngImageFile(png) as read:
            return dict(read.info)
    except UnicodeDecodeError:
        return None  # decoding stops reading at such a chunk, the opening fails
    except SyntaxError as error:
        # The opening wraps errors that decoding raises as they are.
        if isinstance(error.__cause__, (IndexError, TypeError, KeyError, EOFError, struct.error)):
            raise error.__cause__ from None
        raise


def _seekable(file: BinaryIO) -> bool:
    try:
        return file.seekable()
    except (AttributeError, OSError, ValueError):
        return False


def _reader_at(file: BinaryIO) -> Callable[[int, int], bytes]:
    """Reads `size` bytes at `position` of `file`. A large picture's data runs
    through hundreds of chunks whose heads are read one by one: on a file,
    each takes a single positioned read rather than a seek, a buffer refill
    and a read."""
    try:
        descriptor = file.fileno()
    except (AttributeError, OSError, ValueError):  # in memory
        descriptor = None
    if descriptor is None or not hasattr(os, "pread"):
        def read_at(position: int, size: int) -> bytes:
            file.seek(position)
            return file.read(size)
        return read_at
    return lambda position, size: os.pread(descriptor, size, position)
