"""Tables of numbers in phonopy's text files (FORCE_CONSTANTS, FORCE_SETS, BORN), read
at once, with the first bad line named when they do not parse."""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ..core.errors import ModelFileError

__all__ = ["parse_table", "shown"]


def parse_table(src: Path, lines: list[tuple[int, str]], width: int,
                kind: Callable[[str], Any], what: str, *,
                finite: bool = False) -> NDArray[Any]:
    """The numbers of lines with ``width`` numbers each, shape (len(lines), width), or a
    ModelFileError naming the first bad line (``lines``: line number and text).
    ``finite``: infinities and NaN are bad too."""
    dtype = np.int64 if kind is int else np.float64
    try:
        arr = np.array(" ".join(line for _, line in lines).split(), dtype=dtype)
        if arr.size == width * len(lines) and (not finite or np.all(np.isfinite(arr))):
            if all(len(line.split()) == width for _, line in lines):
                return arr.reshape(len(lines), width)
    except (ValueError, OverflowError):
        pass
    for no, line in lines:
        parts = line.split()
        try:
            values = [kind(p) for p in parts]
            if len(values) == width and (not finite or bool(np.all(np.isfinite(values)))):
                continue
        except (ValueError, OverflowError):
            pass
        raise ModelFileError(src, f"line {no}: expected {what}, found {shown(line)!r}")
    raise ModelFileError(src, f"cannot read {what}")  # pragma: no cover


def shown(text: str, limit: int = 60) -> str:
    """A line as quoted in messages: stripped, cut to ``limit`` characters."""
    text = text.strip()
    return text if len(text) <= limit else text[: limit - 3] + "..."
