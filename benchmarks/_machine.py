"""One line naming the machine and the kernels' instruction set, for every benchmark."""

from __future__ import annotations

import os
import platform


def machine_line() -> str:
    """``machine: AMD EPYC, 15 cores (AVX2, no AVX-512); quorvel kernels: avx2``."""
    model, flags = platform.machine(), set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() == "model name":
                    model = value.strip()
                elif key.strip() == "flags":
                    flags = set(value.split())
                    break
    except OSError:  # pragma: no cover - not Linux
        pass
    wide = "AVX-512" if "avx512f" in flags else ("AVX2, no AVX-512" if "avx2" in flags
                                                   else "no AVX2")
    try:
        from quorvel.core.build_info import kernel_isa

        isa = kernel_isa()
    except ImportError as exc:
        isa = f"not loaded ({exc})"
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return f"machine: {model}, {cores} cores ({wide}); quorvel kernels: {isa}"
