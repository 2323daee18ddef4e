"""Structure builders at the Python surface, compared with ase.build where ASE has the same
structure."""

import ase.build
import numpy as np
import pytest
from ase.collections import g2

from zephra import _core

TOL = 1e-10


def assert_same_structure(z, e, check_cell=True):
    assert z.get_chemical_symbols() == e.get_chemical_symbols()
    np.testing.assert_allclose(z.get_positions(), e.get_positions(), rtol=0, atol=TOL)
    if check_cell:
        np.testing.assert_allclose(z.get_cell(), e.get_cell()[:], rtol=0, atol=TOL)
        assert z.get_pbc().tolist() == e.get_pbc().tolist()


def test_molecule_names():
    names = _core.molecule_names()
    assert len(names) == 174 and names[0] == "PH3" and names[-1] == "C8H9NO2"
    names.clear()
    assert len(_core.molecule_names()) == 174


def test_every_g2_molecule_matches_ase():
    shared = [n for n in _core.molecule_names() if n in g2.names]
    assert len(shared) > 150
    for name in shared:
        z = _core.build_molecule(name)
        e = ase.build.molecule(name)
        assert_same_structure(z, e, check_cell=False)
        assert not z.get_cell().any() and not z.get_pbc().any()
        assert z.get_tags().tolist() == [0] * len(z)


def test_molecule_aliases():
    w = _core.build_molecule("water")
    h = _core.build_molecule("H2O")
    assert w.get_chemical_symbols() == h.get_chemical_symbols() == ["O", "H", "H"]
    np.testing.assert_array_equal(w.get_positions(), h.get_positions())


@pytest.mark.parametrize("call,exc,text", [
    (lambda: _core.build_molecule(1), TypeError, "argument 'name': "),
    (lambda: _core.build_molecule("no-such-thing"), ValueError, "invalid input: unknown molecule 'no-such-thing'. "),
    (lambda: _core.build_bulk("Cu", cell=None), TypeError, "argument 'cell': "),
    (lambda: _core.build_bulk("NaCl", "rocksalt"), ValueError,
     "invalid input: no reference lattice constant for 'NaCl' as rocksalt; pass a explicitly"),
    (lambda: _core.build_bulk("Xx", "fcc", a=4.0), ValueError, "Unknown element: Xx"),
    (lambda: _core.build_fcc111("Cu", 3.61, [2, 2], 10.0), ValueError, "expected a sequence of length 3 (got 2)"),
    (lambda: _core.build_fcc111("Cu", 3.61, (2, 0, 3), 10.0), ValueError,
     "invalid input: surface size entries must be positive"),
    (lambda: _core.build_fcc111("Cu", 3.61, (2, -1, 3), 10.0), OverflowError, None),
    (lambda: _core.build_fcc111("Cu", 3.61, (2, 1.0, 3), 10.0), TypeError, "argument 'size': "),
    (lambda: _core.build_fcc111("Cu", 3.61, 2, 10.0), TypeError,
     "argument 'size': 'int' object cannot be converted to 'Sequence'"),
])
def test_builder_refusals(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text:
        assert str(info.value).startswith(text)


# symbol, zephra keywords, ase.build.bulk keywords
BULK = [
    ("Cu", {}, {}),
    ("Cu", {"cell": "cubic"}, {"cubic": True}),
    ("Cu", {"cell": "orthorhombic"}, {"orthorhombic": True}),
    ("Fe", {}, {}),
    ("Fe", {"cell": "cubic"}, {"cubic": True}),
    ("Si", {"crystal": "diamond"}, {"crystalstructure": "diamond"}),
    ("Si", {"crystal": "diamond", "cell": "cubic"}, {"crystalstructure": "diamond", "cubic": True}),
    ("Mg", {}, {}),
    ("Mg", {"cell": "orthorhombic"}, {"orthorhombic": True}),
    ("Po", {"crystal": "sc", "a": 3.35}, {"crystalstructure": "sc", "a": 3.35}),
    ("NaCl", {"crystal": "rocksalt", "a": 5.64}, {"crystalstructure": "rocksalt", "a": 5.64}),
    ("NaCl", {"crystal": "rocksalt", "a": 5.64, "cell": "cubic"},
     {"crystalstructure": "rocksalt", "a": 5.64, "cubic": True}),
    ("ZnS", {"crystal": "zincblende", "a": 5.41}, {"crystalstructure": "zincblende", "a": 5.41}),
    ("CsCl", {"crystal": "cesiumchloride", "a": 4.12}, {"crystalstructure": "cesiumchloride", "a": 4.12}),
    ("CaF2", {"crystal": "fluorite", "a": 5.46}, {"crystalstructure": "fluorite", "a": 5.46}),
    ("ZnO", {"crystal": "wurtzite", "a": 3.25, "covera": 1.6}, {"crystalstructure": "wurtzite", "a": 3.25, "covera": 1.6}),
]


@pytest.mark.parametrize("symbol,zephra_kw,ase_kw", BULK)
def test_bulk_matches_ase(symbol, zephra_kw, ase_kw):
    assert_same_structure(_core.build_bulk(symbol, **zephra_kw), ase.build.bulk(symbol, **ase_kw))


def test_bulk_reference_values():
    cu = _core.build_bulk("Cu")
    assert len(cu) == 1 and cu.get_pbc().all()
    assert cu.get_volume() == pytest.approx(3.61 ** 3 / 4)
    assert len(_core.build_bulk("Cu", cell="cubic")) == 4
    assert _core.build_bulk("Fe").get_initial_magnetic_moments().tolist() == [2.3]


def same_slab_up_to_registry(z, e):
    """The same layers in the same cell, up to one in-plane translation and the atom order
    (ASE registers its layers from the top, these builders from the bottom)."""
    zf, ef = z.get_scaled_positions(), e.get_scaled_positions()

    def canonical(frac):
        frac = frac.copy()
        frac[:, :2] %= 1.0
        frac[np.isclose(frac, 1.0, atol=1e-9)] = 0.0
        return sorted(map(tuple, np.round(frac, 9)))

    target = canonical(ef)
    for j in range(len(e)):
        shift = ef[j] - zf[0]
        shift[2] = 0.0
        if canonical(zf + shift) == target:
            return True
    return False


def test_fcc111_matches_ase():
    z = _core.build_fcc111("Cu", 3.61, (2, 2, 3), 10.0)
    e = ase.build.fcc111("Cu", size=(2, 2, 3), a=3.61, vacuum=10.0)
    assert len(z) == 12 and z.get_chemical_symbols() == ["Cu"] * 12
    np.testing.assert_allclose(z.get_cell(), e.get_cell()[:], rtol=0, atol=TOL)
    assert z.get_pbc().tolist() == e.get_pbc().tolist() == [True, True, False]
    assert same_slab_up_to_registry(z, e)
    for size in ([2, 2, 3], np.array([2, 2, 3])):
        assert len(_core.build_fcc111("Cu", 3.61, size, 10.0)) == 12


def zephra_copy(e):
    return _core.Atoms(e.get_chemical_symbols(), positions=e.get_positions(), cell=e.get_cell()[:], pbc=e.get_pbc())


def test_add_adsorbate_matches_ase():
    e = ase.build.fcc111("Cu", size=(2, 2, 3), a=3.61, vacuum=10.0)
    z = zephra_copy(e)
    # ASE lifts the first atom to the height, zephra the lowest one: the same when they coincide.
    eco = ase.Atoms("CO", positions=[[0.1, 0.2, 0.0], [0.1, 0.2, 1.13]])
    zco = zephra_copy(eco)
    co_before = zco.get_positions()
    assert _core.add_adsorbate(z, zco, 2.0, (1.0, 1.0)) is None
    ase.build.add_adsorbate(e, eco, 2.0, position=(1.0, 1.0))
    assert len(z) == 14 and z.get_chemical_symbols()[-2:] == ["C", "O"]
    np.testing.assert_allclose(z.get_positions(), e.get_positions(), rtol=0, atol=TOL)
    np.testing.assert_array_equal(zco.get_positions(), co_before)


@pytest.mark.parametrize("args,exc,text", [
    ("same", RuntimeError, "Already mutably borrowed"),
    ((1.0, 1.0, 1.0), ValueError, "expected a sequence of length 2 (got 3)"),
    (5, TypeError, "argument 'position_xy': 'int' object cannot be converted to 'Sequence'"),
])
def test_add_adsorbate_refusals(args, exc, text):
    slab = zephra_copy(ase.build.fcc111("Cu", size=(1, 1, 2), a=3.61, vacuum=5.0))
    if args == "same":
        call = lambda: _core.add_adsorbate(slab, slab, 2.0, (0.0, 0.0))  # noqa: E731
    else:
        call = lambda: _core.add_adsorbate(slab, _core.build_molecule("CO"), 2.0, args)  # noqa: E731
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text
    assert len(slab) == 2
