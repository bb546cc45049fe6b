"""Names as the command line shows them.

A file name, a name from an archive or a place name from a GeoNames table can
hold any character, and a terminal obeys the control characters among them
(ESC sequences retitle or clear it, BEL rings). Every name is printed through
`printable`, which shows those characters, and the bytes of a file name that
are not UTF-8, as escapes.
"""
from __future__ import annotations

import unicodedata


def _escaped(char: str) -> str:
    code = ord(char)
    if 0xDC80 <= code <= 0xDCFF:  # a byte that is not UTF-8, as the file system's decoding keeps it
        return f"\\x{code - 0xDC00:02x}"
    if unicodedata.category(char) not in ("Cc", "Cs"):
        return char
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def printable(text: str) -> str:
    """`text` with its control characters and undecodable bytes escaped."""
    # Printable text has neither; most names are.
    return text if text.isprintable() else "".join(map(_escaped, text))
