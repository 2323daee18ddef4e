#!/usr/bin/python3
"""Write the tight-binding restart fixtures with NumPy's own writers.

Run from the repository root with Debian's python3 (numpy)::

    /usr/bin/python3 tools/gen_tb_restart_fixtures.py

Writes ``tests/data/tb/restart/``:

- ``water_restart.npz``: the twelve ``tblite0_`` fields of a closed-shell water layout (3 atoms,
  4 shells, 6 orbitals, one spin channel) stored by ``np.savez``; some entries C-ordered with the
  channel first, some Fortran-ordered with the channel last, so both layouts are read.
- ``water_restart_deflated.npz``: the same fields by ``np.savez_compressed`` (refused).
- ``water_wavefunction.h5`` (h5py, no compression): the HDF5 restart layout, row-major with the
  spin channel first; and variants that must be refused, each differing in one dataset:
  ``*_schema2.h5`` (schema version 2), ``*_format.h5`` (another format name), ``*_fixedstr.h5``
  (the format as a fixed-length string), ``*_nocc.h5`` (nocc not the sum of nel), ``*_rank.h5``
  (a two-dimensional density), ``*_qpat.h5`` (qpat with 5 rows).

Every value of field number ``f`` (its position in the field list) is
``1000 f + 0.5 i + 0.25`` with ``i`` the channel-first row-major index of the value, so the
tests recompute what they must read.
"""
import os

import h5py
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


def write_h5(path, override=None):
    override = override or {}
    with h5py.File(path, "w") as f:
        f["tb/schema_version"] = override.get("schema", np.uint64(1))
        fmt = override.get("format", "ctb-wavefunction")
        if override.get("fixedstr"):
            f["tb/format"] = np.bytes_(fmt)
        else:
            f.create_dataset("tb/format", data=fmt, dtype=h5py.string_dtype("utf-8"))
        w = f.create_group("tb/wavefunction")
        w["kt"] = np.float64(9.5e-4)
        w["nocc"] = np.float64(override.get("nocc", 8.0))
        w["nuhf"] = np.float64(0.0)
        w["nspin"] = np.uint64(NSPIN)
        w["nel"] = np.array([4.0, 4.0])
        w["n0at"] = values("n0at")
        w["n0sh"] = values("n0sh")
        for field in ["density", "coeff", "emo", "focc", "qat", "qsh", "dpat", "qpat"]:
            w[field] = override.get(field, values(field))
        # An integer dataset stands for a numeric one: the reader widens it.
        del w["qsh"]
        w["qsh"] = override.get("qsh", np.arange(NSPIN * NSH, dtype=np.int32).reshape(NSPIN, NSH) - 2)


def main():
    out = os.path.join("tests", "data", "tb", "restart")
    os.makedirs(out, exist_ok=True)
    arrays = {"tblite0_" + f: stored(f) for f in FIELDS}
    np.savez(os.path.join(out, "water_restart.npz"), **arrays)
    np.savez_compressed(os.path.join(out, "water_restart_deflated.npz"), **arrays)
    base = os.path.join(out, "water_wavefunction")
    write_h5(base + ".h5")
    write_h5(base + "_schema2.h5", {"schema": np.uint64(2)})
    write_h5(base + "_format.h5", {"format": "other-wavefunction"})
    write_h5(base + "_fixedstr.h5", {"fixedstr": True})
    write_h5(base + "_nocc.h5", {"nocc": 9.5})
    write_h5(base + "_rank.h5", {"density": values("density")[0]})
    write_h5(base + "_qpat.h5", {"qpat": values("qpat")[:, :5, :]})


if __name__ == "__main__":
    main()
