#!/usr/bin/python3
"""Writes the HDF5 fixtures of tests/data/hdf5 with h5py (Debian's python3-h5py).

Every dataset holds values that the C++ tests recompute from a formula (mostly arange), so that
the files are checked without a second copy of their contents. Run from the repository root:
    /usr/bin/python3 tools/gen_hdf5_fixtures.py
Deflate (gzip) is refused by zephra's reader, so compressed data appears only in the dataset that
tests that refusal.
"""
import os

import h5py
import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "hdf5")


def low_level(f, name, data, layout=None, chunks=None, early=False):
    """A dataset with a layout h5py's high level does not offer (compact, implicit index)."""
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    if layout is not None:
        dcpl.set_layout(layout)
    if chunks is not None:
        dcpl.set_chunk(chunks)
    if early:
        dcpl.set_alloc_time(h5py.h5d.ALLOC_TIME_EARLY)
    space = h5py.h5s.create_simple(data.shape)
    tid = h5py.h5t.py_create(data.dtype)
    ds = h5py.h5d.create(f.id, name.encode(), tid, space, dcpl=dcpl)
    ds.write(h5py.h5s.ALL, h5py.h5s.ALL, np.ascontiguousarray(data))


def fill(f):
    low_level(f, "compact", np.arange(6, dtype="<i2"), layout=h5py.h5d.COMPACT)
    f.create_dataset("contiguous", data=np.arange(12, dtype="<f8").reshape(3, 4))
    f.create_dataset("big_endian", data=np.arange(5, dtype=">i4"))
    f.create_dataset("scalar", data=np.float64(2.5))
    f.create_dataset("grid", data=np.arange(20, dtype="<f8").reshape(4, 5), chunks=(2, 2))
    f.create_dataset("single", data=np.arange(6, dtype="<i8"), chunks=(6,))
    f.create_dataset("extensible", data=np.arange(7, dtype="<f8"), chunks=(2,), maxshape=(None,))
    f.create_dataset("extensible_2d", data=np.arange(30, dtype="<f8").reshape(5, 6), chunks=(2, 4), maxshape=(6, None))
    f.create_dataset("fixed_maxshape", data=np.arange(16, dtype="<f8").reshape(4, 4), chunks=(2, 2), maxshape=(4, 10))
    f.create_dataset("paged", data=(np.arange(2100) % 251).astype("<u1"), chunks=(2,))
    low_level(f, "implicit", np.arange(10, dtype="<i4").reshape(2, 5), chunks=(1, 2), early=True)
    f.create_dataset("two_unlimited", data=np.arange(12, dtype="<f8").reshape(3, 4), chunks=(2, 2), maxshape=(None, None))
    f.create_dataset("shuffle", data=np.arange(50, dtype="<i4") * 1000, chunks=(16,), shuffle=True)
    f.create_dataset("fletcher", data=np.arange(21, dtype="<f8"), chunks=(8,), fletcher32=True)
    # A word of 0xFFFF makes the first Fletcher sum exactly 65535, where the library's
    # ones'-complement fold and a plain remainder disagree.
    f.create_dataset("fletcher_fold", data=np.array([65535], dtype=">u2"), chunks=(1,), fletcher32=True)
    f.create_dataset("shuffle_fletcher", data=np.arange(40, dtype="<i8") - 20, chunks=(9,), shuffle=True, fletcher32=True)
    f.create_dataset("scaleoffset_int", data=np.arange(30, dtype="<i4") * 3 - 40, chunks=(8,), scaleoffset=0)
    f.create_dataset("scaleoffset_float", data=np.arange(30, dtype="<f8") * 0.25, chunks=(7,), scaleoffset=2)
    # Big-endian integers whose range needs every bit: the filter stores them unpacked, in the
    # byte order of the machine that wrote them, and the reader must give back big-endian values.
    f.create_dataset("scaleoffset_be_full", data=np.array([-32768, 32767, 0, 1, -2, 12345, -12345, 300], dtype=">i2"),
                     chunks=(3,), scaleoffset=0)
    f.create_dataset("scaleoffset_be_packed", data=(np.arange(20) * 7 - 50).astype(">i4"), chunks=(6,), scaleoffset=0)
    # Chunks never written read as the fill value the dataset stores.
    d = f.create_dataset("fill_int", shape=(10,), dtype="<i4", chunks=(2,), fillvalue=-7)
    d[2:4] = [1, 2]
    d[8:10] = [3, 4]
    d = f.create_dataset("fill_float_2d", shape=(4, 6), dtype=">f8", chunks=(2, 3), fillvalue=1.5)
    d[0:2, 0:3] = np.arange(6).reshape(2, 3)
    f.create_dataset("gzip", data=np.arange(10, dtype="<i4"), chunks=(5,), compression="gzip")
    f.create_dataset("vlen", data=np.array(["alpha", "", "\u03b2\u03b7\u03c4\u03b1"], dtype=object), dtype=h5py.string_dtype())
    f.create_dataset("vlen_scalar", data="gfn2", dtype=h5py.string_dtype())
    f.create_dataset("fixed_string", data=np.array([b"ab", b"cdefg"], dtype="S5"))
    tb = f.create_group("tb")
    tb.create_dataset("format", data="zephra-restart", dtype=h5py.string_dtype())
    many = f.create_group("many")
    for i in range(40):
        many.create_dataset("d%02d" % i, data=np.int16(i))


def main():
    os.makedirs(OUT, exist_ok=True)
    for libver in ("earliest", "v110"):
        with h5py.File(os.path.join(OUT, "h5py_%s.h5" % libver), "w", libver=(libver, "v110" if libver == "v110" else "latest")) as f:
            fill(f)
        with h5py.File(os.path.join(OUT, "h5py_userblock_%s.h5" % libver), "w", libver=libver, userblock_size=512) as f:
            f.create_dataset("x", data=np.arange(4, dtype="<f8"))


if __name__ == "__main__":
    main()
