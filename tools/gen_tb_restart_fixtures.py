#!/usr/bin/python3
"""Write the tight-binding restart fixtures with NumPy's own writers.

Run from the repository root with Debian's python3 (numpy)::

    /usr/bin/python3 tools/gen_tb_restart_fixtures.py

Writes ``tests/data/tb/restart/``:

- ``water_restart.npz``: the twelve ``tblite0_`` fields of a closed-shell water layout (3 atoms,
  4 shells, 6 orbitals, one spin channel) stored by ``np.savez``; some entries C-ordered with the
  channel first, some Fortran-ordered with the channel last, so both layouts are read.
- ``water_restart_deflated.npz``: the same fields by ``np.savez_compressed`` (refused).

Every value of field number ``f`` (its position in the field list) is
``1000 f + 0.5 i + 0.25`` with ``i`` the channel-first row-major index of the value, so the
tests recompute what they must read.
"""
import os

import numpy as np

FIELDS = ["kt", "nel", "n0at", "n0sh", "density", "coeff", "emo", "focc", "qat", "qsh", "dpat", "qpat"]
NAT, NSH, NAO, NSPIN = 3, 4, 6, 1

# Channel-first shapes of the arrays each reader returns.
SHAPES = {
    "kt": (1,), "nel": (2,), "n0at": (NAT,), "n0sh": (NSH,),
    "density": (NSPIN, NAO, NAO), "coeff": (NSPIN, NAO, NAO),
    "emo": (NSPIN, NAO), "focc": (2, NAO), "qat": (NSPIN, NAT), "qsh": (NSPIN, NSH),
    "dpat": (NSPIN, 3, NAT), "qpat": (NSPIN, 6, NAT),
}
# A single-channel two-dimensional array is C-contiguous as well, and NumPy then records it as
# C-ordered; so only the two-channel focc shows the Fortran layout among the vectors.
FORTRAN = {"coeff", "qpat", "focc"}


def values(field):
    shape = SHAPES[field]
    return 1000.0 * FIELDS.index(field) + 0.5 * np.arange(np.prod(shape), dtype=np.float64).reshape(shape) + 0.25


def stored(field):
    v = values(field)
    if v.ndim == 1:
        return v
    if v.ndim == 2:  # channels of vectors: column-major (length, channels)
        return np.asfortranarray(v.T) if field in FORTRAN else v
    # channels of matrices M_k (rows, cols): column-major (rows, cols, channels)
    if field in FORTRAN:
        return np.asfortranarray(np.transpose(v, (1, 2, 0)))
    return np.ascontiguousarray(np.transpose(v, (0, 2, 1)))


def main():
    out = os.path.join("tests", "data", "tb", "restart")
    os.makedirs(out, exist_ok=True)
    arrays = {"tblite0_" + f: stored(f) for f in FIELDS}
    np.savez(os.path.join(out, "water_restart.npz"), **arrays)
    np.savez_compressed(os.path.join(out, "water_restart_deflated.npz"), **arrays)


if __name__ == "__main__":
    main()
