"""Defaults shared by the library, the command line and the distributed layer.

Each value is defined here once; the modules that apply a rule import it.
No imports beyond the standard library, so the command line's ``--help``
stays fast.
"""

from __future__ import annotations

__all__ = [
    "ADAPTIVE_FACTOR",
    "BIN_MARGIN_WIDTHS",
    "CHUNK_SECONDS",
    "CHUNK_SIZE",
    "DOS_BINS",
    "DOS_MIN_WIDTH_THZ",
    "DOS_WIDTH_THZ",
    "FIRST_CHUNK",
    "TEMPERATURE_MAX_K",
    "TEMPERATURE_MIN_K",
    "TEMPERATURE_STEP_K",
]

#: Gaussian standard deviation of the density of states, THz.
DOS_WIDTH_THZ = 0.1
#: Smallest width of adaptive broadening, THz.
DOS_MIN_WIDTH_THZ = 0.01
#: The factor a of adaptive broadening, σ = a·|v|·Δq.
ADAPTIVE_FACTOR = 0.4
#: Number of frequency bins of the density of states.
DOS_BINS = 1000
#: Bins chosen from the modes reach this many widths beyond the extreme modes.
BIN_MARGIN_WIDTHS = 6

#: Largest number of q-points per call of the extension module when progress is
#: reported, and per task of the distributed calculation.
CHUNK_SIZE = 20000
#: q-points in the first call when progress is reported; later calls are sized
#: to take about :data:`CHUNK_SECONDS` (at most :data:`CHUNK_SIZE` q-points).
FIRST_CHUNK = 256
#: Aim of the duration of one call when progress is reported, seconds: a
#: progress bar moves and Ctrl-C is honoured soon.
CHUNK_SECONDS = 0.25

#: Temperatures of the thermal properties, K: from, to (inclusive) and step.
TEMPERATURE_MIN_K = 0.0
TEMPERATURE_MAX_K = 1000.0
TEMPERATURE_STEP_K = 10.0
