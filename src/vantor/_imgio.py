"""Image input: upright decoding with Pillow, and picture metadata from the file's header."""
from __future__ import annotations

import contextlib
import io
import os
import re
import struct
import warnings
import zlib
from collections import OrderedDict
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import BinaryIO

from PIL import Image, ImageFile, ImageOps, PngImagePlugin

from . import bounded_io

# EXIF orientations that turn the picture by a quarter, swapping its sides.
_QUARTER_TURNS = {5, 6, 7, 8}
# Orientations that ImageOps.exif_transpose turns or mirrors; any other value
# (none, 1, or one it does not know) leaves the picture as stored.
_TRANSPOSED = frozenset(range(2, 9))
_ORIENTATION = 0x0112
_GPS_IFD = 0x8825
# Modes whose pixels carry their own opacity.
_ALPHA_MODES = frozenset({"RGBA", "RGBa", "LA", "PA"})
_WHITE = (255, 255, 255)

_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_CHUNK_HEAD = struct.Struct(">I4s")
# A chunk type Pillow's PNG reader takes for one (four letters, digits or "_").
_CHUNK_TYPE = re.compile(rb"\w{4}")

# Why recent pictures could not be decoded, by the path they were asked for.
# The duplicate run that asks drops the error itself; the command line names
# each refused picture with this reason. Bounded: a long-running process may
# meet any number of them.
_REFUSALS_KEPT = 10_000
_refusals: OrderedDict[str, str] = OrderedDict()


@contextlib.contextmanager
def _quiet() -> Iterator[None]:
    """Keeps Pillow's warnings about the file at hand (a picture above the
    size at which it warns, metadata pointing past its block, a palette with
    byte transparency) off the user's terminal: a picture is either read, and
    then there is nothing to say, or refused with an error that its caller
    reports. Deprecation warnings still show.

    The filter list is the process's: on the caller's thread this is sound;
    a media worker left behind on a stalled volume that leaves such a block
    later restores the filters it found, which may hide Pillow's warnings
    until the process ends, or let one through."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        warnings.simplefilter("ignore", Image.DecompressionBombWarning)
        yield


def read_for_decode(path: str | os.PathLike) -> bytes | None:
    """The whole file under the media time bound (none for an empty file);
    a file that cannot be read is noted as refused, with the system's reason."""
    try:
        return bounded_io.read_for_decode(path)
    except OSError as error:
        _note_refusal(path, error.strerror or type(error).__name__)
        raise


def open_upright(path: str | Path, *, data: bytes | None = None) -> Image.Image:
    """The picture at `path` (or in `data`), decoded, flattened onto white
    where it has transparency, and turned by its EXIF orientation.

    An opaque picture stored upright is the decoded picture itself, with no
    copy. Metadata that cannot be parsed counts as no orientation: a broken
    EXIF block does not make a broken picture."""
    if data is None:
        # Read under the media time bound: decoding straight from the path
        # could block on a volume that has stopped answering.
        data = read_for_decode(path) or b""
    try:
        with _quiet(), Image.open(io.BytesIO(data)) as image:
            image.load()
            picture: Image.Image = image
            if _orientation(_parsed_exif(image)) in _TRANSPOSED:
                # Turned, and its metadata saying so: no caller turns it once more.
                picture = ImageOps.exif_transpose(image)
            picture = _flattened(picture)
    except Exception as error:
        _note_refusal(path, _refusal_reason(error, data))
        raise
    _refusals.pop(os.fspath(path), None)
    return picture


def upright_size(path: str | Path) -> tuple[int, int]:
    """(width, height) of the upright picture, from the file's header alone."""
    # Opened here and handed to Pillow, so that the file is closed whatever
    # Pillow makes of it (it leaves a file it opened itself open when it
    # cannot seek in it, as in a FIFO).
    with open(path, "rb") as file, _quiet(), Image.open(file) as image:
        width, height = image.size
        if _orientation(header_exif(image, file)) in _QUARTER_TURNS:
            width, height = height, width
        return width, height


def gps_tags(path: str | Path) -> dict:
    """The GPS tags of the picture's EXIF block, read from the file's header
    alone; empty when there are none or they cannot be parsed."""
    with open(path, "rb") as file:
        if _seekable(file):
            if _jpeg_without_exif(file):
                return {}
            file.seek(0)
        with _quiet(), Image.open(file) as image:
            try:
                return dict(header_exif(image, file).get_ifd(_GPS_IFD))
            except Exception:  # a broken GPS directory: no position, not a broken picture
                return {}


def _jpeg_without_exif(file: BinaryIO) -> bool:
    """Whether `file` is a JPEG whose segments up to its scan hold no EXIF
    block, told by walking their heads; false whenever that walk finds
    anything else. Most pictures without a camera behind them are such
    JPEGs, and Pillow's opening costs several times this walk."""
    if file.read(2) != b"\xff\xd8":
        return False
    while True:
        head = file.read(4)
        if len(head) < 4 or head[0] != 0xFF:
            return False
        kind, length = head[1], int.from_bytes(head[2:], "big")
        if kind == 0xDA:  # the start of the scan: no EXIF block came before it
            return True
        # APP1 holds the EXIF block (and XMP); fill bytes, markers without a
        # length and a length shorter than its own field are Pillow's to read.
        if kind in (0xE1, 0xFF, 0x00, 0x01, 0xD8, 0xD9) or 0xD0 <= kind <= 0xD7 or length < 2:
            return False
        file.seek(length - 2, os.SEEK_CUR)


def refusal(path: str | os.PathLike) -> str | None:
    """Why `open_upright` or `read_for_decode` last refused the picture at
    `path` in this process, or none."""
    return _refusals.get(os.fspath(path))


def header_exif(image: Image.Image, file: BinaryIO) -> Image.Exif:
    """What `image.getexif()` gives once the picture is decoded, without
    decoding it; a block that cannot be parsed (cut, a bad byte-order mark)
    reads as an empty one. `file` is the open file `image` was opened from:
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
            image.load()  # a picture that cannot be decoded is the caller's error
        else:
            # Pillow's reading of the gathered chunks (eXIf, raw profile, XMP
            # orientation), on a picture that holds nothing else.
            image = Image.new("1", (1, 1))
            image.info = info
    return _parsed_exif(image)


def _parsed_exif(image: Image.Image) -> Image.Exif:
    try:
        return image.getexif()
    except Exception:  # a cut block, a bad byte-order mark: no metadata
        return Image.Exif()


def _orientation(exif: Image.Exif) -> int:
    """The EXIF orientation, or 1 for none or one that is no orientation."""
    value = exif.get(_ORIENTATION, 1)
    try:
        return int(value) if value in _TRANSPOSED else 1
    except TypeError:  # not even a number
        return 1


def _flattened(image: Image.Image) -> Image.Image:
    """The picture as it shows on a white page. Hashing and measuring read
    colour alone, so a picture drawn by its transparency alone would lose
    its drawing."""
    opaque = (image.mode not in _ALPHA_MODES and "transparency" not in image.info
              and not (image.mode == "P" and image.palette is not None and image.palette.mode.endswith("A")))
    if opaque:
        return image
    # Pillow turns a transparent colour or palette entry into alpha here.
    coloured = image.convert("RGBA")
    page = Image.new("RGB", image.size, _WHITE)
    page.paste(coloured, (0, 0), coloured)
    return page


def _refusal_reason(error: Exception, data: bytes) -> str:
    if isinstance(error, Image.DecompressionBombError):
        counts = re.findall(r"\d+", str(error))  # "Image size (N pixels) exceeds limit of M pixels"
        if len(counts) >= 2:
            return f"{int(counts[0]):,} pixels, over the limit of {int(counts[1]):,}"
    if isinstance(error, Image.UnidentifiedImageError):
        return "not a picture format that can be decoded" if data else "empty file"
    return str(error) or type(error).__name__


def _note_refusal(path: str | os.PathLike, reason: str) -> None:
    key = os.fspath(path)
    _refusals.pop(key, None)
    _refusals[key] = reason
    while len(_refusals) > _REFUSALS_KEPT:
        _refusals.popitem(last=False)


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
