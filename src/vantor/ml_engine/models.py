"""Records of the face models."""
from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class BoundingBox:
    """A face box in pixels of the upright picture."""

    x: int
    y: int
    width: int
    height: int

    @classmethod
    def from_db(cls, text: str | None) -> BoundingBox:
        """The box stored as "x,y,width,height"; `ValueError` when the text
        is missing or malformed."""
        if not isinstance(text, str):
            raise ValueError(f"No face box: {text!r}")
        parts = text.split(",")
        try:
            x, y, width, height = (int(part) for part in parts)
        except ValueError:
            raise ValueError(f"Malformed face box: {text!r}") from None
        if width < 0 or height < 0:
            raise ValueError(f"Malformed face box: {text!r}")
        return cls(x, y, width, height)
