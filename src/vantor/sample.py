"""A small folder of pictures with near-duplicates, for trying the system out."""
from __future__ import annotations

from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw, ImageEnhance


def _scene(seed: int, size=(960, 720)) -> Image.Image:
    rng = np.random.default_rng(seed)
    w, h = size
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    a, b, c = rng.uniform(20, 120, 3)
    base = np.stack([np.sin(x / a) * 70 + y * 0.1, np.cos(y / b) * 60 + x * 0.08,
                     np.sin((x + y) / c) * 50 + 90], axis=-1) + rng.uniform(40, 110, 3)
    picture = Image.fromarray(np.clip(base + rng.normal(0, 6, (h, w, 3)), 0, 255).astype(np.uint8))
    draw = ImageDraw.Draw(picture)
    for _ in range(6):
        x0, y0 = int(rng.integers(0, w - 200)), int(rng.integers(0, h - 200))
        box = (x0, y0, x0 + int(rng.integers(60, 200)), y0 + int(rng.integers(60, 200)))
        colour = tuple(int(v) for v in rng.integers(0, 255, 3))
        (draw.ellipse if rng.random() < 0.5 else draw.rectangle)(box, fill=colour)
    return picture


def _gps_exif(lat: float, lon: float) -> Image.Exif:
    def dms(value: float):
        value = abs(value)
        degrees = int(value)
        minutes = int((value - degrees) * 60)
        return (degrees, minutes, round(((value - degrees) * 60 - minutes) * 60, 4))

    exif = Image.Exif()
    exif[0x8825] = {1: "N" if lat >= 0 else "S", 2: dms(lat), 3: "E" if lon >= 0 else "W", 4: dms(lon)}
    return exif


def make_sample(folder: str | Path) -> list[Path]:
    """Writes eight scenes, five of them with near copies (resized, re-encoded,
    brightened, rotated by EXIF, or byte-identical). Returns the files written."""
    folder = Path(folder)
    (folder / "copies").mkdir(parents=True, exist_ok=True)
    written = []

    def save(picture: Image.Image, name: str, **options) -> None:
        path = folder / name
        picture.save(path, **options)
        written.append(path)

    for seed in range(8):
        scene = _scene(seed)
        # Two originals carry a GPS position that their copies lack.
        places = {0: (48.8530, 2.3499), 1: (-33.8568, 151.2153)}
        save(scene, f"scene{seed}.jpg", quality=92, exif=_gps_exif(*places[seed]) if seed in places else b"")
        if seed == 0:
            save(scene.resize((480, 360), Image.Resampling.LANCZOS), "copies/scene0-small.jpg", quality=85)
            save(scene, "copies/scene0-low-quality.jpg", quality=35)
        elif seed == 1:
            save(ImageEnhance.Brightness(scene).enhance(1.15), "copies/scene1-brighter.jpg", quality=90)
        elif seed == 2:
            exif = Image.Exif()
            exif[0x0112] = 6  # the stored pixels need a quarter turn clockwise to show upright
            save(scene.transpose(Image.Transpose.ROTATE_90), "copies/scene2-rotated.jpg", quality=90, exif=exif)
        elif seed == 3:
            save(scene, "copies/scene3.png")
        elif seed == 4:
            (folder / "copies/scene4-same-bytes.jpg").write_bytes((folder / "scene4.jpg").read_bytes())
            written.append(folder / "copies/scene4-same-bytes.jpg")
    return written
