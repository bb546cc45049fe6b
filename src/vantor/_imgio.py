"""Image input: upright decoding with Pillow."""
from __future__ import annotations

import io
from pathlib import Path

from PIL import Image, ImageOps

# Time-bounded on media volumes; none for an empty file.
from .bounded_io import read_for_decode

# EXIF orientations that turn the picture by a quarter, swapping its sides.
_QUARTER_TURNS = {5, 6, 7, 8}
# Orientations that ImageOps.exif_transpose turns or mirrors; any other value
# (none, 1, or one it does not know) leaves the picture as stored.
_TRANSPOSED = frozenset(range(2, 9))
_ORIENTATION = 0x0112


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
        if image.getexif().get(_ORIENTATION) in _QUARTER_TURNS:
            width, height = height, width
        return width, height
