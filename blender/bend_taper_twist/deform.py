"""One object's deformation as deformhost does it, on float32 arrays: the deform axis
turned onto the module's X (cyclically, keeping handedness), with recenter the middle of
the box moved to x = 0, and back afterwards; and the Jacobian measured through the module
for carrying normals. No bpy here."""

import numpy as np

AXES = ("X", "Y", "Z")


def box_of(xyz):
    """The box over the finite coordinates, per axis; all zero along an axis with none."""
    lo = np.zeros(3, np.float32)
    hi = np.zeros(3, np.float32)
    for k in range(3):
        column = xyz[:, k]
        finite = column[np.isfinite(column)]
        if finite.size:
            lo[k], hi[k] = finite.min(), finite.max()
    return lo, hi


def _shift_of(axis):
    # y: (x, y, z) -> (y, z, x); z: -> (z, x, y).
    return AXES.index(axis)


def permute(axis, xyz):
    return np.ascontiguousarray(np.roll(xyz, -_shift_of(axis), axis=1))


def unpermute(axis, xyz):
    return np.ascontiguousarray(np.roll(xyz, _shift_of(axis), axis=1))


def recenter_shift(lo_x, hi_x):
    return np.float32(-(float(lo_x) + float(hi_x)) / 2.0)


def _same_bits(a, b):
    return a.view(np.uint32) == b.view(np.uint32)


class Deformation:
    """The module's deformation of any points of one object's space, whose file-space box
    is (lo, hi): apply() deforms points exactly as Process deforms that object."""

    def __init__(self, module, values, axis, recenter, lo, hi):
        self.module = module
        self.values = values
        self.axis = axis
        self.recenter = recenter
        self.lo = np.asarray(lo, np.float32)
        self.hi = np.asarray(hi, np.float32)
        mlo = np.roll(self.lo, -_shift_of(axis))
        mhi = np.roll(self.hi, -_shift_of(axis))
        self.shift = recenter_shift(mlo[0], mhi[0]) if recenter else np.float32(0)
        if recenter:
            # Rounding is monotone: the shifted extremes are the shifted vertices' extremes.
            mlo[0] = mlo[0] + self.shift
            mhi[0] = mhi[0] + self.shift
        self.module_lo, self.module_hi = mlo, mhi

    def apply(self, xyz):
        """Returns the deformed copy of an (n, 3) float32 array."""
        p = permute(self.axis, np.asarray(xyz, np.float32))
        if self.recenter:
            original_x = p[:, 0].copy()
            p[:, 0] = original_x + self.shift
        self.module.deform(self.module_lo, self.module_hi, self.values, p)
        if self.recenter:
            # An x the module left as it was gets its original bits back.
            x = p[:, 0]
            unmoved = _same_bits(x, original_x + self.shift)
            p[:, 0] = np.where(unmoved, original_x, x - self.shift)
        return unpermute(self.axis, p)


def jacobian_step(lo, hi):
    """The central differences' offsets along x, y and z, by deformhost's rule: h_c =
    cbrt(2^-24 M (L_c / 4)^2), L_c the extent along c but at least a 64th of the largest
    extent L, M the larger of L and the largest |corner coordinate| C; at least 2^-20 C."""
    lo = np.asarray(lo, np.float64)
    hi = np.asarray(hi, np.float64)
    extent = hi - lo
    largest = max(0.0, float(extent.max()))
    coordinate = float(max(np.abs(lo).max(), np.abs(hi).max()))
    magnitude = max(coordinate, largest)
    floor = max(2.0**-20 * coordinate, 2.0**-145)
    step = np.empty(3)
    for k in range(3):
        scale = (max(extent[k], largest / 64) if extent[k] > 0 else largest) / 4
        step[k] = max(np.cbrt(2.0**-24 * magnitude * scale * scale), floor)
        if not largest > 0:
            step[k] = max(1.0 / 1024, floor)
        if not np.isfinite(step[k]):
            step[k] = 1.0 / 1024
    return step


def jacobians(deformation, xyz):
    """The deformation's Jacobian at each point, (n, 3, 3) in double, d(out_r)/d(in_c), by
    central differences through the module, in one call for all offset points. NaN where
    it is not finite or an offset did not move off its point."""
    step = jacobian_step(deformation.lo, deformation.hi)
    n = len(xyz)
    points = np.asarray(xyz, np.float64)
    largest = float(np.finfo(np.float32).max)
    offsets = np.empty((6, n, 3), np.float32)
    taken = np.empty((3, n))
    for c in range(3):
        plus = points.copy()
        minus = points.copy()
        plus[:, c] = np.clip(points[:, c] + step[c], -largest, largest)
        minus[:, c] = np.clip(points[:, c] - step[c], -largest, largest)
        offsets[2 * c] = plus
        offsets[2 * c + 1] = minus
        # The steps the floats actually took, exact in double.
        taken[c] = offsets[2 * c, :, c].astype(np.float64) - offsets[2 * c + 1, :, c]
    moved = deformation.apply(offsets.reshape(-1, 3)).reshape(6, n, 3).astype(np.float64)
    J = np.empty((n, 3, 3))
    with np.errstate(divide="ignore", invalid="ignore"):
        for c in range(3):
            J[:, :, c] = (moved[2 * c] - moved[2 * c + 1]) / taken[c][:, None]
            J[taken[c] <= 0, :, c] = np.nan
    J[~np.isfinite(J).all(axis=(1, 2))] = np.nan
    return J


def transport(J, normals):
    """normalize(cof(J) n) for each row; NaN where that is zero or not finite."""
    a, b, c = J[:, :, 0], J[:, :, 1], J[:, :, 2]
    # cof(J) n = n_x (b x c) + n_y (c x a) + n_z (a x b).
    n = np.asarray(normals, np.float64)
    out = n[:, 0:1] * np.cross(b, c) + n[:, 1:2] * np.cross(c, a) + n[:, 2:3] * np.cross(a, b)
    length = np.linalg.norm(out, axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        out = out / length[:, None]
    out[~(length > 0) | ~np.isfinite(length)] = np.nan
    return out
