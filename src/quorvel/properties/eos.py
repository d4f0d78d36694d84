"""Equations of state E(V) and their least-squares fit.

Each equation has the parameters ``(E0, B0, B0', V0)``: the energy at the
minimum (eV), the bulk modulus there (eV/Å³; × 160.2 for GPa), its pressure
derivative (dimensionless) and the volume of the minimum (Å³). With
x = (V/V0)^(1/3):

    Vinet                  E0 + 9 B0 V0/ξ² [1 + (ξ(1 − x) − 1) e^{ξ(1−x)}],   ξ = 3(B0' − 1)/2
    Birch–Murnaghan (3rd)  E0 + 9 B0 V0/16 [(η − 1)³ B0' + (η − 1)² (6 − 4η)],  η = x⁻²
    Murnaghan              E0 + B0 V/B0' [(V0/V)^{B0'}/(B0' − 1) + 1] − B0 V0/(B0' − 1)

All three have dE/dV = 0 and V d²E/dV² = B0 at V = V0. The fit
(:func:`fit_eos`) is MINPACK's Levenberg–Marquardt (``scipy.optimize.leastsq``)
with the analytic Jacobian, started from the parabola through the data, and
converged far tighter than its defaults, so that the minimum found does not
depend on the starting point to within rounding.
"""

from __future__ import annotations

import math
from collections.abc import Callable

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = ["EOS_NAMES", "EquationOfState", "check_eos", "energy", "fit_eos", "fit_eos_rows"]

EquationOfState = Callable[[NDArray[np.float64], NDArray[np.float64]], NDArray[np.float64]]

#: The equations of state by name (as phonopy names them).
EOS_NAMES = ("vinet", "birch_murnaghan", "murnaghan")


def check_eos(eos: str) -> str:
    """The equation of state's name, lower case; ValueError for an unknown one."""
    name = str(eos).strip().lower().replace("-", "_")
    if name not in EOS_NAMES:
        raise ValueError(f"eos must be one of {', '.join(EOS_NAMES)}, got {eos!r}")
    return name


def _columns(*derivatives: NDArray[np.float64]) -> NDArray[np.float64]:
    """The Jacobian (..., n, 4) from the four derivatives, each broadcast to E's shape."""
    return np.stack(np.broadcast_arrays(*derivatives), axis=-1)


def _vinet(v: NDArray[np.float64], p: NDArray[np.float64], jac: bool
           ) -> tuple[NDArray[np.float64], NDArray[np.float64] | None]:
    e0, b0, bp, v0 = p
    x = np.cbrt(v / v0)
    xi = 1.5 * (bp - 1.0)
    u = xi * (1.0 - x)
    ex = np.exp(u)
    g = 1.0 + (u - 1.0) * ex  # E = E0 + 9 B0 V0 g / ξ²
    e = e0 + 9.0 * b0 * v0 * g / xi**2
    if not jac:
        return e, None
    # dg/du = u e^u; du/dξ = 1 − x; du/dV0 = ξ x/(3 V0)
    dg_du = u * ex
    d_xi = 9.0 * b0 * v0 * (dg_du * (1.0 - x) / xi**2 - 2.0 * g / xi**3)
    d_v0 = 9.0 * b0 * g / xi**2 + 9.0 * b0 * v0 / xi**2 * dg_du * xi * x / (3.0 * v0)
    return e, _columns(np.ones_like(e), 9.0 * v0 * g / xi**2, 1.5 * d_xi, d_v0)


def _birch_murnaghan(v: NDArray[np.float64], p: NDArray[np.float64], jac: bool
                     ) -> tuple[NDArray[np.float64], NDArray[np.float64] | None]:
    e0, b0, bp, v0 = p
    eta = (v0 / v) ** (2.0 / 3.0)
    d = eta - 1.0
    h = d**3 * bp + d**2 * (6.0 - 4.0 * eta)  # E = E0 + 9 B0 V0 h / 16
    e = e0 + 9.0 / 16.0 * b0 * v0 * h
    if not jac:
        return e, None
    dh_deta = 3.0 * d**2 * bp + 2.0 * d * (6.0 - 4.0 * eta) - 4.0 * d**2
    deta_dv0 = 2.0 / 3.0 * eta / v0
    d_v0 = 9.0 / 16.0 * b0 * (h + v0 * dh_deta * deta_dv0)
    return e, _columns(np.ones_like(e), 9.0 / 16.0 * v0 * h, 9.0 / 16.0 * b0 * v0 * d**3, d_v0)


def _murnaghan(v: NDArray[np.float64], p: NDArray[np.float64], jac: bool
               ) -> tuple[NDArray[np.float64], NDArray[np.float64] | None]:
    e0, b0, bp, v0 = p
    r = (v0 / v) ** bp
    k = r / (bp - 1.0) + 1.0
    e = e0 + b0 * v / bp * k - b0 * v0 / (bp - 1.0)
    if not jac:
        return e, None
    lnr = np.log(v0 / v)
    dk_dbp = r * lnr / (bp - 1.0) - r / (bp - 1.0) ** 2
    d_bp = b0 * v * (dk_dbp / bp - k / bp**2) + b0 * v0 / (bp - 1.0) ** 2
    d_v0 = b0 * v / bp * (bp * r / v0) / (bp - 1.0) - b0 / (bp - 1.0)
    return e, _columns(np.ones_like(e), v / bp * k - v0 / (bp - 1.0), d_bp, d_v0)


_FUNCTIONS = {"vinet": _vinet, "birch_murnaghan": _birch_murnaghan, "murnaghan": _murnaghan}


def energy(eos: str, volumes: ArrayLike, parameters: ArrayLike) -> NDArray[np.float64]:
    """E(V) in eV of an equation of state with ``parameters`` (E0, B0, B0', V0)."""
    p = np.asarray(parameters, dtype=float)
    if p.shape != (4,):
        raise ValueError(f"parameters must be (E0, B0, B0', V0), got shape {p.shape}")
    return _FUNCTIONS[check_eos(eos)](np.asarray(volumes, dtype=float), p, False)[0]


def _start(v: NDArray[np.float64], e: NDArray[np.float64]) -> NDArray[np.float64]:
    """(E0, B0, 4, V0) of the parabola through the data (each row of a 2-D ``e``);
    ValueError if one has no minimum."""
    scale = float(np.mean(v))
    c2, c1, c0 = np.polyfit(v / scale, np.asarray(e).T, 2)
    if not np.all(c2 > 1e-9 * np.ptp(e, axis=-1)):
        raise ValueError("E(V) has no minimum: the energies do not curve upwards over the "
                         "volumes given")
    x0 = -c1 / (2.0 * c2)
    v0 = x0 * scale
    return np.stack([c0 - c1**2 / (4.0 * c2), 2.0 * c2 * x0**2 / v0, np.full_like(v0, 4.0),
                     v0], axis=-1)


def fit_eos(eos: str, volumes: ArrayLike, energies: ArrayLike,
            start: ArrayLike | None = None) -> NDArray[np.float64]:
    """Least-squares fit of an equation of state to E(V).

    Parameters
    ----------
    eos : {"vinet", "birch_murnaghan", "murnaghan"}
        The equation of state.
    volumes : array_like
        (n,) volumes in Å³, n ≥ 4, all different.
    energies : array_like
        (n,) energies in eV.
    start : array_like, optional
        Starting (E0, B0, B0', V0); default: from the parabola through the data.

    Returns
    -------
    numpy.ndarray
        (4,) the fitted E0 (eV), B0 (eV/Å³), B0' and V0 (Å³).

    Raises
    ------
    ValueError
        For fewer than 4 volumes, E(V) without a minimum, or a fit that does
        not converge.
    """
    from scipy.optimize import leastsq

    func = _FUNCTIONS[check_eos(eos)]
    v = np.asarray(volumes, dtype=float)
    e = np.asarray(energies, dtype=float)
    if v.ndim != 1 or e.shape != v.shape:
        raise ValueError(f"volumes and energies must be two 1-D arrays of one length, got "
                         f"shapes {v.shape} and {e.shape}")
    if len(v) < 4:
        raise ValueError(f"an equation of state has 4 parameters: at least 4 volumes are "
                         f"needed, got {len(v)}")
    if not (np.all(np.isfinite(v)) and np.all(np.isfinite(e))):
        raise ValueError("volumes and energies must be finite")
    if np.any(v <= 0) or len(np.unique(v)) != len(v):
        raise ValueError("volumes must be positive and all different")
    shift = float(e.mean())  # E0 is additive: fit E − mean(E), with smaller rounding
    e = e - shift
    p0 = _start(v, e) if start is None else np.asarray(start, dtype=float) - [shift, 0, 0, 0]

    def residuals(p: NDArray[np.float64]) -> NDArray[np.float64]:
        return func(v, p, False)[0] - e

    def jacobian(p: NDArray[np.float64]) -> NDArray[np.float64]:
        return func(v, p, True)[1]  # type: ignore[return-value]

    with np.errstate(all="ignore"):
        p, _, _, message, ier = leastsq(residuals, p0, Dfun=jacobian, full_output=True,
                                        xtol=1e-13, ftol=1e-15, maxfev=2000)
    if ier not in (1, 2, 3, 4) or not np.all(np.isfinite(p)) or not (p[1] > 0 and p[3] > 0):
        raise ValueError(f"the {eos} fit of E(V) did not converge ({message.strip()}); "
                         "check that the volumes bracket the minimum")
    if eos != "vinet" and not math.isfinite(1.0 / (p[2] - 1.0)):
        raise ValueError(f"the {eos} fit of E(V) gave B0' = 1, where it is undefined")
    p[0] += shift
    return p


#: Iterations of the batched fit before the rows left over go to :func:`fit_eos`.
BATCH_ITERATIONS = 100

#: The batched fit has converged when no parameter moves by more than this, relatively.
BATCH_XTOL = 1e-12


def fit_eos_rows(eos: str, volumes: ArrayLike, energies: ArrayLike) -> NDArray[np.float64]:
    """:func:`fit_eos` of every row of ``energies`` (n_rows, n) over the same volumes.

    All rows run at once: Levenberg–Marquardt steps with Marquardt's scaling,
    one damping factor per row, as NumPy operations over the rows (a row's
    steps do not depend on the others'). A row not converged after
    :data:`BATCH_ITERATIONS` steps is fitted alone by :func:`fit_eos`. The
    minimum is the one :func:`fit_eos` finds, to rounding.

    Returns
    -------
    numpy.ndarray
        (n_rows, 4) the fitted (E0, B0, B0', V0) per row.
    """
    func = _FUNCTIONS[check_eos(eos)]
    v = np.asarray(volumes, dtype=float)
    e = np.atleast_2d(np.asarray(energies, dtype=float))
    if e.ndim != 2 or e.shape[1] != v.shape[0]:
        raise ValueError(f"energies must have shape (n_rows, {v.shape[0]}), got {e.shape}")
    if len(v) < 4 or not (np.all(np.isfinite(e)) and np.all(np.isfinite(v))):
        return np.array([fit_eos(eos, v, row) for row in e])  # its checks and messages
    # E0 is additive: fitting E − mean(E) keeps the residuals' rounding small
    shift = e.mean(axis=1)
    e = e - shift[:, None]
    try:
        p = _start(v, e)
    except ValueError:
        return np.array([fit_eos(eos, v, row) for row in e + shift[:, None]])
    n_rows = len(e)
    # steps are measured against the parameters, E0's against the spread of E
    floor = np.zeros((n_rows, 4)) + 1e-300
    floor[:, 0] = np.ptp(e, axis=1) + 1e-300

    def evaluate(params: NDArray[np.float64], jac: bool
                 ) -> tuple[NDArray[np.float64], NDArray[np.float64] | None]:
        # The equations broadcast over rows: parameters as (4, n_rows, 1) columns.
        vals, j = func(v[None, :], params.T[:, :, None], jac)
        if j is not None:  # (n_rows, n, 4) -> (n_rows, 4, n)
            j = np.moveaxis(j, -1, 1)
        return vals - e, j

    damping = np.full(n_rows, 1e-3)
    active = np.ones(n_rows, dtype=bool)
    with np.errstate(all="ignore"):
        r, _ = evaluate(p, False)
        cost = np.einsum("tv,tv->t", r, r)
        for _ in range(BATCH_ITERATIONS):
            _, j = evaluate(p, True)
            jtj = np.einsum("tiv,tjv->tij", j, j)
            g = np.einsum("tiv,tv->ti", j, r)
            diag = np.einsum("tii->ti", jtj)
            a = jtj + (damping[:, None] * diag)[:, :, None] * np.eye(4)
            try:
                step = -np.linalg.solve(a, g[:, :, None])[:, :, 0]
            except np.linalg.LinAlgError:
                break
            step[~active] = 0.0
            trial = p + step
            r_new, _ = evaluate(trial, False)
            cost_new = np.einsum("tv,tv->t", r_new, r_new)
            better = np.isfinite(cost_new) & (cost_new <= cost) & active
            p[better] = trial[better]
            r[better] = r_new[better]
            moved = np.max(np.abs(step) / np.maximum(np.abs(p), floor), axis=1)
            cost[better] = cost_new[better]
            damping = np.where(better, np.maximum(damping / 3.0, 1e-12),
                               np.minimum(damping * 4.0, 1e12))
            # converged: the step was negligible (accepted or not: at the rounding floor)
            active &= ~(moved <= BATCH_XTOL)
            if not active.any():
                break
    for i in np.flatnonzero(active | ~np.all(np.isfinite(p), axis=1) | (p[:, 1] <= 0)
                            | (p[:, 3] <= 0)):
        p[i] = fit_eos(eos, v, e[i])
    p[:, 0] += shift
    return p
