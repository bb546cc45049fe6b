"""Picture hashing and picture metadata against Pillow doing the same work.

Hashing: `phash_from_path` against Pillow's own decode + grey + Lanczos resize
of the same file (the floor for a hash of the decoded pixels), and against the
road every picture took before (a full-size upright copy, then an RGB copy),
on real photographs (scikit-learn's sample pictures) and on 5120x2880 PNG and
JPEG pictures without an orientation tag. Hashes are checked equal to that road.

Metadata: `upright_size` and `gps_position` against Pillow's getexif(), which
decodes a PNG to reach an EXIF block stored after its picture data.

Prints times and ratios; run with `python bench/bench_imaging.py [REPEATS]`.
"""
import io
import struct
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from PIL import Image, ImageOps, PngImagePlugin
import sklearn.datasets

import vantor.duplicates as dup
from vantor import _imgio, bounded_io, indexer

REPEATS = int(sys.argv[1]) if len(sys.argv) > 1 else 15
WIDE = (5120, 2880)
PARIS = {1: "N", 2: (48.0, 51.0, 10.8), 3: "E", 4: (2.0, 20.0, 59.64)}


def sample_file(name):
    """One of the photographs behind sklearn.datasets.load_sample_image, as stored."""
    return Path(sklearn.datasets.__file__).parent / "images" / name


def wallpaper(folder):
    """A photograph blown up to 5120x2880 with sensor-like noise, so that it
    compresses like a real picture of that size rather than a smooth one."""
    with Image.open(sample_file("china.jpg")) as photo:
        large = np.asarray(photo.convert("RGB").resize(WIDE, Image.BICUBIC), dtype=np.int16)
    noise = np.random.default_rng(7).integers(-6, 7, (WIDE[1], WIDE[0], 1), dtype=np.int16)
    picture = Image.fromarray(np.clip(large + noise, 0, 255).astype(np.uint8))
    png, jpeg = folder / "wallpaper.png", folder / "wallpaper.jpg"
    picture.save(png)
    picture.save(jpeg, quality=92)
    return picture, png, jpeg


def with_trailing_exif(png, folder):
    """The PNG with an eXIf chunk (GPS position, orientation 6) after its
    picture data, where some writers put it."""
    exif = Image.Exif()
    exif[0x0112] = 6
    exif[0x8825] = PARIS
    data = png.read_bytes()
    end = data.rindex(b"IEND") - 4
    chunk = io.BytesIO()
    PngImagePlugin.putchunk(chunk, b"eXIf", exif.tobytes()[6:])
    path = folder / "wallpaper-exif-after-data.png"
    path.write_bytes(data[:end] + chunk.getvalue() + data[end:])
    return path


def in_small_data_chunks(png, folder, piece=8192):
    """The PNG with its picture data split into chunks of `piece` bytes, as
    libpng writes them (Pillow writes 64 KiB ones): more chunk heads to walk."""
    data, position, chunks = png.read_bytes(), 8, []
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        chunks.append((kind, data[position + 8:position + 8 + length]))
        position += 12 + length
    picture = b"".join(body for kind, body in chunks if kind == b"IDAT")
    out = io.BytesIO()
    out.write(data[:8])
    for i, (kind, body) in enumerate(chunks):
        if kind != b"IDAT":
            PngImagePlugin.putchunk(out, kind, body)
        elif chunks[i - 1][0] != b"IDAT":
            for start in range(0, len(picture), piece):
                PngImagePlugin.putchunk(out, b"IDAT", picture[start:start + piece])
    path = folder / png.name.replace(".png", "-8k-chunks.png")
    path.write_bytes(out.getvalue())
    return path


def pillow_floor(path):
    size = dup.PHASH_INPUT_SIZE
    with Image.open(path) as image:
        return image.convert("L").resize((size, size), Image.LANCZOS)


def road_before(path):
    data = bounded_io.read_for_decode(path)
    with Image.open(io.BytesIO(data)) as image:
        image.load()
        return dup.phash_hex(ImageOps.exif_transpose(image).convert("RGB"))


def size_before(path):
    with Image.open(path) as image:
        width, height = image.size
        if image.getexif().get(0x0112) in {5, 6, 7, 8}:
            width, height = height, width
        return width, height


def gps_before(path):
    with Image.open(path) as image:
        gps = image.getexif().get_ifd(0x8825)
    if not gps.get(2) or not gps.get(4):
        return None
    lat = sum(float(v) / 60**i for i, v in enumerate(gps[2])) * (-1 if gps.get(1) == "S" else 1)
    lon = sum(float(v) / 60**i for i, v in enumerate(gps[4])) * (-1 if gps.get(3) == "W" else 1)
    return lat, lon


def best_times(readers, path, repeats):
    """Least time of each reader on `path`, the readers taking turns so that
    a busy moment of the machine does not fall on one of them only."""
    for read in readers:
        read(path)  # page cache and first-call costs
    best = [float("inf")] * len(readers)
    for _ in range(repeats):
        for i, read in enumerate(readers):
            start = time.perf_counter()
            read(path)
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def main():
    with tempfile.TemporaryDirectory() as base:
        folder = Path(base)
        _, png, jpeg = wallpaper(folder)
        exif_png = with_trailing_exif(png, folder)
        pictures = [sample_file("china.jpg"), sample_file("flower.jpg"), jpeg, png]

        print("phash_from_path against Pillow's decode + convert('L') + Lanczos resize of the same file,")
        print("from the path (ours reads it under the media time bound) and with its bytes in hand (as the")
        print("backfill calls it); 'before' is the road every picture took until now, from the path")
        print(f"{'picture':16} {'size':>10} {'Pillow':>9} {'ours':>9} {'ratio':>6}  {'Pillow':>9} {'ours':>9} "
              f"{'ratio':>6}  {'before':>9} {'ratio':>6}")
        print(f"{'':27} {'-- from the path':-<33}  {'-- bytes in hand':-<33}")
        for path in pictures:
            data = path.read_bytes()
            assert dup.phash_from_path(path) == dup.phash_from_path(path, data=data) == road_before(path), path
            with Image.open(path) as image:
                size = "x".join(map(str, image.size))
            readers = [pillow_floor, dup.phash_from_path, lambda _: pillow_floor(io.BytesIO(data)),
                       lambda p: dup.phash_from_path(p, data=data), road_before]
            repeats = REPEATS if len(data) > 2_000_000 else REPEATS * 10
            floor, ours, floor_bytes, ours_bytes, before = best_times(readers, path, repeats)
            print(f"{path.name:16} {size:>10} {floor * 1e3:7.2f}ms {ours * 1e3:7.2f}ms {ours / floor:6.3f}  "
                  f"{floor_bytes * 1e3:7.2f}ms {ours_bytes * 1e3:7.2f}ms {ours_bytes / floor_bytes:6.3f}  "
                  f"{before * 1e3:7.2f}ms {before / floor:6.3f}")
        print("(hashes equal to those of the road before on every picture)")

        print()
        print("picture size and GPS position: header read against getexif() of the opened picture")
        print(f"{'picture':42} {'read':13} {'getexif':>11} {'header':>10} {'ratio':>8}")
        for path in [exif_png, png, in_small_data_chunks(exif_png, folder), jpeg]:
            for name, ours, before in [("upright_size", _imgio.upright_size, size_before),
                                       ("gps_position", indexer.gps_position, gps_before)]:
                assert ours(path) == before(path), (path, name)
                old = best_times([before], path, 5 if path.suffix == ".png" else REPEATS * 10)[0]
                new = best_times([ours], path, REPEATS * 10)[0]
                print(f"{path.name:42} {name:13} {old * 1e3:9.2f}ms {new * 1e3:8.3f}ms {old / new:7.0f}x")
        print("(same sizes and positions as getexif() gives)")


if __name__ == "__main__":
    main()
