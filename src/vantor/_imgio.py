"""Image input: upright decoding with Pillow."""
from __future__ import annotations

import io
from pathlib import Path

from PIL import Image, ImageOps


def read_for_decode(path: str | Path) -> bytes:
    """The whole file, read once so that decoding never touches the volume again."""
    with open(path, "rb") as fh:
        return fh.read()


def open_upright(path: str | Path, *, data: bytes | None = None) -> Image.Image:
    """The picture at `path` (or in `data`), decoded and turned by its EXIF orientation."""
    source = io.BytesIO(data) if data is not None else path
    with Image.open(source) as image:
        image.load()
        return ImageOps.exif_transpose(image)
