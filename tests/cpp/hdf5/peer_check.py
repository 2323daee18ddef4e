"""Opens every file of hdf5_write_samples with h5py and h5dump and checks shapes, dtypes,
values, attributes and strings against what the writer was asked to store.

Usage: peer_check.py <hdf5_write_samples executable> <scratch directory>
"""
import os
import subprocess
import sys

import h5py
import numpy as np


def ramp(n, scale=1.0):
    return np.arange(n, dtype=np.float64) * scale


def text(x):
    if isinstance(x, str):
        return x
    if isinstance(x, bytes):
        return x.decode()
    return b"".join(bytes(c) for c in x).decode()


def same(a, b):
    a = np.asarray(a)
    b = np.asarray(b)
    assert a.shape == b.shape, (a.shape, b.shape)
    assert a.dtype == b.dtype, (a.dtype, b.dtype)
    assert np.array_equal(a, b), (a, b)


def h5dump_values(path, dataset):
    """The values of one dataset as the HDF5 library's own h5dump prints them (17 significant
    digits), in storage order."""
    out = subprocess.run(["h5dump", "-d", dataset, "-y", "-w0", "-m", "%.17g", path], check=True,
                         capture_output=True, text=True).stdout
    data = out.split("DATA {", 1)[1].split("}", 1)[0]
    return [int(v) if v.strip().lstrip("-").isdigit() else float(v) for v in data.replace("\n", " ").split(",")]


# Datasets whose values h5dump must print as the writer was asked to store them.
DUMPED = {
    "basic.h5": {"/e_tot": [-76.0267], "/mo_energy": [-20.5, -1.3, 0.25], "/ints": [1, -2, 3, -4, 5, -6],
                 "/big": [-(1 << 40), 7], "/counts": [2**64 - 1, 1], "/bytes": [0, 1, 255]},
    "dense_root.h5": {"/d": [1]},
}


def check_basic(f):
    same(f["e_tot"][()], np.float64(-76.0267))
    same(f["mo_energy"][()], np.array([-20.5, -1.3, 0.25]))
    same(f["ints"][()], np.array([[1, -2, 3], [-4, 5, -6]], dtype="<i4"))
    same(f["big"][()], np.array([-(1 << 40), 7], dtype="<i8"))
    same(f["counts"][()], np.array([2**64 - 1, 1], dtype="<u8"))
    same(f["bytes"][()], np.array([0, 1, 255], dtype="u1"))
    same(f["empty"][()], np.zeros(0))
    # h5py reads a compound of two doubles "r" and "i" as complex numbers.
    same(f["complex"][()], np.array([1 + 2j, 3 + 4j]))
    a = f.attrs
    assert a["f64"] == 1.5 and a["f64"].dtype == np.float64
    same(a["f64s"], np.array([1.0, 2.0]))
    assert a["i32"] == -3 and a["i32"].dtype == np.int32
    assert a["i64"] == -(1 << 40) and a["i64"].dtype == np.int64
    same(a["i64s"], np.array([1, -1], dtype="<i8"))
    assert a["u32"] == 4000000000 and a["u32"].dtype == np.uint32
    assert a["u64"] == 2**64 - 1 and a["u64"].dtype == np.uint64
    assert text(a["utf8"]) == "h\u00e9"
    scf = f["scf"]
    same(scf["converged"][()], np.uint8(1))
    assert sorted(scf.attrs.keys()) == [chr(ord("a") + i) for i in range(9)]
    for i in range(9):
        assert scf.attrs[chr(ord("a") + i)] == i
    inner = scf["inner"]
    assert [text(x) for x in inner.attrs["u8s"]] == ["a", "abc"]
    assert inner.attrs["u8s"].dtype == np.dtype("S3")
    assert text(inner.attrs["asc"]) == "xyz"
    assert [text(x) for x in inner.attrs["ascs"]] == ["p", "qq"]
    assert [text(x) for x in inner.attrs["vls"]] == ["one", "two", "three"]
    lv = inner["lattice_vectors"]
    same(lv[()], ramp(9).reshape(3, 3))
    assert text(lv.attrs["unit"]) == "bohr"
    refs = f["refs/to"][()]
    assert f[refs[0]].name == "/scf/converged"
    assert refs[1] != refs[0]


def check_strings(f):
    vl = f["vl"].asstr()[()]
    assert list(vl) == ["alpha", "", "\u03b2\u03b7\u03c4\u03b1", "a longer string of text"], vl
    assert f["vl_scalar"].asstr()[()] == "gfn2"
    assert list(f["fixed"][()]) == [b"ab", b"c"]


def check_chunks(f):
    def ramp_of(name, shape):
        return ramp(int(np.prod(shape)), 0.5).reshape(shape)

    for name, shape in [("fa", (10,)), ("grid", (4, 5)), ("single", (3,)), ("fletcher", (7, 3)),
                        ("shuffle_fletcher", (50,)), ("ea", (300,)), ("ea2d", (5, 6)),
                        ("fa_maxshape", (4, 4)), ("paged", (2100,))]:
        same(f[name][()], ramp_of(name, shape))
    assert f["ea"].maxshape == (None,)
    assert f["ea2d"].maxshape == (6, None)
    assert f["fa_maxshape"].maxshape == (4, 10)
    assert f["fletcher"].fletcher32 and f["single"].shuffle
    same(f["so_int"][()], np.array([100, 105, 107, -3, 9, 1000, 12, 13, 14, 15], dtype="<i4"))
    got = f["so_float"][()]
    assert np.allclose(got, ramp(12, 0.5), atol=0.005), got
    same(f["wide"][()], np.full(70000, 7, dtype="u1"))
    assert f["zero"].shape == (0,) and f["zero"].maxshape == (None,)


def check_userblock(f):
    assert f.userblock_size == 512
    same(f["x"][()], ramp(4))


def check_dense_root(f):
    for i in range(20):
        assert f.attrs["attr%d" % i] == i * 0.25
    assert [text(x) for x in f.attrs["names"]] == ["H", "He"]
    same(f["d"][()], np.array([1], dtype="<i4"))


def check_empty(f):
    assert len(f.keys()) == 0 and len(f.attrs) == 0


CHECKS = {
    "empty.h5": check_empty,
    "basic.h5": check_basic,
    "strings.h5": check_strings,
    "chunks.h5": check_chunks,
    "userblock.h5": check_userblock,
    "dense_root.h5": check_dense_root,
}


def main():
    exe, scratch = sys.argv[1], sys.argv[2]
    os.makedirs(scratch, exist_ok=True)
    subprocess.run([exe, scratch], check=True)
    failed = False
    for name, check in CHECKS.items():
        path = os.path.join(scratch, name)
        try:
            with h5py.File(path, "r") as f:
                check(f)
            subprocess.run(["h5dump", path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            for dataset, want in DUMPED.get(name, {}).items():
                got = h5dump_values(path, dataset)
                assert got == want, (dataset, got, want)
            print("ok", name)
        except Exception as e:  # report every file, then fail
            failed = True
            print("FAILED", name, repr(e))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
