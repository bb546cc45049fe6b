"""Picture quality measures: sharpness, brightness and contrast.

The measures are stored on `File` with the version that computed them
(`quality_metrics`); raising `METRICS_VERSION` has every file measured again.
"""
from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

METRICS_VERSION = 1

# Pixels worked on at once: a strip of rows small enough to stay in the
# processor's cache, where whole-picture intermediates of a camera photo
# would cost hundreds of megabytes and the page faults to fill them.
_STRIP_PIXELS = 1 << 18


@dataclass(frozen=True)
class QualityReport:
    sharpness: float
    brightness: float  # mean grey level, 0 (black) to 1 (white)
    contrast: float  # standard deviation of the grey levels, 0 to 0.5


def _grey(image) -> np.ndarray:
    return np.asarray(image.convert("L"))


def _variance(count: int, total: int, squares: int) -> float:
    """The variance of `count` integers from their exact sum and sum of squares,
    rounded once: the float is the nearest to the true value."""
    return (count * squares - total * total) / (count * count)


# The grey levels and the 4-neighbour Laplacian are integers (0..255 and
# -1020..1020), so their sums and sums of squares are counted exactly in
# int64 strips and Python ints: even a picture of the largest size Pillow
# opens (about 179 megapixels) sums to under 2e14, far from the int64 bound.


def _grey_sums(grey: np.ndarray) -> tuple[int, int]:
    total = squares = 0
    step = max(1, _STRIP_PIXELS // max(grey.shape[1], 1))
    for top in range(0, grey.shape[0], step):
        strip = grey[top:top + step].astype(np.int32)
        total += int(strip.sum(dtype=np.int64))
        strip *= strip
        squares += int(strip.sum(dtype=np.int64))
    return total, squares


def _laplacian_variance(grey: np.ndarray) -> float:
    height, width = grey.shape
    if height < 3 or width < 3:
        return 0.0
    total = squares = 0
    step = max(1, _STRIP_PIXELS // width)
    for top in range(1, height - 1, step):
        rows = grey[top - 1:min(top + step, height - 1) + 1].astype(np.int32)
        laplacian = rows[:-2, 1:-1] + rows[2:, 1:-1]
        laplacian += rows[1:-1, :-2]
        laplacian += rows[1:-1, 2:]
        laplacian -= rows[1:-1, 1:-1] << 2
        total += int(laplacian.sum(dtype=np.int64))
        laplacian *= laplacian
        squares += int(laplacian.sum(dtype=np.int64))
    return _variance((height - 2) * (width - 2), total, squares)


def sharpness(image) -> float:
    """Variance of the 4-neighbour Laplacian of the grey picture: high for
    crisp edges, near 0 for a blurred or flat picture."""
    return _laplacian_variance(_grey(image))


def analyze(image) -> QualityReport:
    grey = _grey(image)
    count = grey.size
    if not count:  # no pixel: no level to average, as numpy gives it
        return QualityReport(sharpness=0.0, brightness=math.nan, contrast=math.nan)
    total, squares = _grey_sums(grey)
    return QualityReport(
        sharpness=_laplacian_variance(grey),
        brightness=total / count / 255.0,
        contrast=math.sqrt(_variance(count, total, squares)) / 255.0,
    )


def report_columns(report: QualityReport | None) -> dict[str, object]:
    """`File` columns to write for a report. For none (the picture could not
    be measured) the columns are cleared and no version is stamped, so that a
    later run measures the file again."""
    if report is None:
        return {"quality_sharpness": None, "quality_brightness": None, "quality_contrast": None,
                "quality_metrics": None}
    return {"quality_sharpness": report.sharpness, "quality_brightness": report.brightness,
            "quality_contrast": report.contrast, "quality_metrics": METRICS_VERSION}
