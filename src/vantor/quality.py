"""Picture quality measures: sharpness, brightness and contrast.

The measures are stored on `File` with the version that computed them
(`quality_metrics`); raising `METRICS_VERSION` has every file measured again.
"""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np

METRICS_VERSION = 1


@dataclass(frozen=True)
class QualityReport:
    sharpness: float
    brightness: float  # mean grey level, 0 (black) to 1 (white)
    contrast: float  # standard deviation of the grey levels, 0 to 0.5


def _grey(image) -> np.ndarray:
    return np.asarray(image.convert("L"), dtype=np.float64)


def _laplacian_variance(grey: np.ndarray) -> float:
    if grey.shape[0] < 3 or grey.shape[1] < 3:
        return 0.0
    laplacian = (grey[:-2, 1:-1] + grey[2:, 1:-1] + grey[1:-1, :-2] + grey[1:-1, 2:]
                 - 4.0 * grey[1:-1, 1:-1])
    return float(laplacian.var())


def sharpness(image) -> float:
    """Variance of the 4-neighbour Laplacian of the grey picture: high for
    crisp edges, near 0 for a blurred or flat picture."""
    return _laplacian_variance(_grey(image))


def analyze(image) -> QualityReport:
    grey = _grey(image)
    return QualityReport(
        sharpness=_laplacian_variance(grey),
        brightness=float(grey.mean() / 255.0),
        contrast=float(grey.std() / 255.0),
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
