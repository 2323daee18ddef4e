"""Structure-file module functions: round trips per format, ASE reading what zephra writes and
zephra reading what ASE writes (texts and trajectories, appends across the offset-table growth),
and the failures the functions raise."""

import os

import ase
import ase.io
import numpy as np
import pytest
from ase.constraints import FixAtoms
from ase.io.trajectory import Trajectory

from zephra import _core
from zephra._core import Atoms


def crystal():
    a = Atoms(["Si", "O", "O"], positions=[[0.1, 0.2, 0.3], [1.5, 0.4, 2.25], [3.0, 2.5, 0.75]],
              cell=[[4.0, 0.0, 0.0], [0.5, 4.5, 0.0], [0.25, 0.0, 5.0]], pbc=True)
    return a


def molecule():
    return Atoms(["O", "H", "H"], positions=[[0.0, 0.0, 0.1], [0.0, 0.76, -0.48], [0.0, -0.76, -0.48]])


def ase_crystal():
    return ase.Atoms("SiO2", positions=[[0.1, 0.2, 0.3], [1.5, 0.4, 2.25], [3.0, 2.5, 0.75]],
                     cell=[[4.0, 0.0, 0.0], [0.5, 4.5, 0.0], [0.25, 0.0, 5.0]], pbc=True)


def same_geometry(a, b, tol):
    assert list(a.get_chemical_symbols()) == list(b.get_chemical_symbols())
    np.testing.assert_allclose(np.asarray(a.get_positions()), np.asarray(b.get_positions()), atol=tol, rtol=0)
    assert [bool(x) for x in a.get_pbc()] == [bool(x) for x in b.get_pbc()]
    np.testing.assert_allclose(np.asarray(a.get_cell()), np.asarray(b.get_cell()), atol=tol, rtol=0)


# ---- round trips through zephra itself ----------------------------------------------------------

@pytest.mark.parametrize("fmt,make,tol", [
    ("xyz", molecule, 1e-13),
    ("extxyz", crystal, 1e-15),
    ("extxyz", molecule, 1e-15),
    ("poscar", crystal, 1e-15),
    ("json", crystal, 1e-15),
    ("json", molecule, 1e-15),
    ("cif", molecule, 1e-11),
])
def test_round_trip_keeps_geometry(fmt, make, tol):
    a = make()
    back = _core.read_structures(_core.write_structures([a], fmt), fmt)
    assert len(back) == 1
    same_geometry(a, back[0], tol)


def test_cif_round_trip_keeps_lengths_angles_and_fractions():
    a = crystal()
    b = _core.read_structures(_core.write_structure(a, "cif"), "cif")[0]
    la, lb = np.linalg.norm(np.asarray(a.get_cell()), axis=1), np.linalg.norm(np.asarray(b.get_cell()), axis=1)
    np.testing.assert_allclose(la, lb, atol=1e-11)
    np.testing.assert_allclose(np.asarray(a.get_scaled_positions()) % 1.0, np.asarray(b.get_scaled_positions()) % 1.0,
                               atol=1e-11)


def test_extxyz_round_trip_keeps_info_and_arrays():
    a = crystal()
    a.set_tags([1, 0, 3])
    a.set_initial_charges([0.5, -0.25, -0.25])
    a.set_initial_magnetic_moments([0.0, 1.5, 0.0])
    a.info.update({"z": 1, "a": 2.5, "flag": True, "name": "some text", "m": np.float64(1.5), "n": np.int64(7)})
    a.arrays["forces"] = np.array([[0.1, 0.2, 0.3], [0.0, 0.0, 0.0], [-1.0, 2.0, 3.5]])
    text = _core.write_structures([a, a], "extxyz")
    back = _core.read_structures(text, "extxyz")
    assert len(back) == 2
    b = back[1]
    assert list(b.info) == sorted(a.info)
    assert b.info == {"z": 1, "a": 2.5, "flag": True, "name": "some text", "m": 1.5, "n": 7}
    assert list(b.get_tags()) == [1, 0, 3]
    np.testing.assert_array_equal(b.get_initial_charges(), [0.5, -0.25, -0.25])
    np.testing.assert_array_equal(b.get_initial_magnetic_moments(), [0.0, 1.5, 0.0])
    np.testing.assert_array_equal(b.arrays["forces"], a.arrays["forces"])


def test_dummy_atoms_round_trip_in_xyz_and_are_refused_elsewhere():
    a = Atoms(["X", "O"], positions=[[0, 0, 0], [0, 0, 1.2]])
    text = _core.write_structure(a, "xyz")
    assert "\nX " in text
    b = _core.read_structures(text, "xyz")[0]
    assert b.get_chemical_symbols() == ["X", "O"]
    assert b.get_masses()[0] == 1.0
    for fmt in ("cif", "poscar", "json"):
        with pytest.raises(ValueError, match=rf"^dummy atoms \(X, atomic number 0\) cannot be written as {fmt}$"):
            _core.write_structure(a, fmt)
    with pytest.raises(ValueError, match=r"^dummy atoms \(X, atomic number 0\) cannot be written as traj$"):
        _core.write_structures_to_path("/nonexistent/x.traj", [a], "traj")


# ---- ASE reads what zephra writes ---------------------------------------------------------------

@pytest.mark.parametrize("fmt,ase_fmt,make,tol", [
    ("xyz", "xyz", molecule, 1e-12),
    ("extxyz", "extxyz", crystal, 1e-12),
    ("extxyz", "extxyz", molecule, 1e-12),
    ("poscar", "vasp", crystal, 1e-12),
    ("cif", "cif", crystal, 1e-6),
])
def test_ase_reads_zephra_texts(tmp_path, fmt, ase_fmt, make, tol):
    a = make()
    path = str(tmp_path / f"s.{fmt}")
    _core.write_structures_to_path(path, [a], fmt)
    images = ase.io.read(path, ":", format=ase_fmt)
    assert len(images) == 1
    b = images[0]
    assert b.get_chemical_symbols() == a.get_chemical_symbols()
    if fmt == "cif":  # ASE rebuilds the cell from lengths and angles
        np.testing.assert_allclose(b.cell.cellpar(), ase.geometry.cell_to_cellpar(np.asarray(a.get_cell())), atol=1e-9)
        np.testing.assert_allclose(b.get_scaled_positions() % 1.0, np.asarray(a.get_scaled_positions()) % 1.0, atol=tol)
    else:
        np.testing.assert_allclose(b.get_positions(), np.asarray(a.get_positions()), atol=tol)
        np.testing.assert_allclose(np.asarray(b.get_cell()), np.asarray(a.get_cell()), atol=tol)


def test_ase_reads_zephra_extxyz_info_and_arrays(tmp_path):
    a = crystal()
    a.set_tags([4, 5, 6])
    a.info.update({"energy_note": "relaxed", "step": 12, "temperature": 300.5})
    a.arrays["spin"] = np.array([1.0, -1.0, 0.5])
    path = str(tmp_path / "a.extxyz")
    _core.write_structures_to_path(path, [a, a, a], "extxyz")
    images = ase.io.read(path, ":")
    assert len(images) == 3
    b = images[2]
    assert b.info["energy_note"] == "relaxed" and b.info["step"] == 12 and b.info["temperature"] == 300.5
    assert list(b.get_tags()) == [4, 5, 6]
    np.testing.assert_array_equal(b.arrays["spin"], [1.0, -1.0, 0.5])


def traj_images(count=45):
    """Images with changing composition, momenta, tags, masses and info."""
    images = []
    for k in range(count):
        if k % 10 == 7:
            a = Atoms(["C", "O"], positions=[[0, 0, 0], [0, 0, 1.13 + 0.001 * k]], cell=[6, 6, 6], pbc=[True, True, False])
        else:
            a = crystal()
            a.set_positions(np.asarray(a.get_positions()) + 0.01 * k)
            a.set_tags([k, 0, 1])
            a.set_momenta([[0.01 * k, 0, 0], [0, -0.02, 0], [0, 0, 0.03]])
        if k % 3 == 0:
            a.set_masses([30.0 + k] + [15.999] * (len(a.get_chemical_symbols()) - 1))
        a.info.update({"step": k, "label": f"frame {k}", "scale": 0.5 * k, "ok": k % 2 == 0})
        images.append(a)
    return images


def test_ase_reads_zephra_trajectory_of_45_frames(tmp_path):
    images = traj_images()
    path = str(tmp_path / "run.traj")
    _core.write_structures_to_path(path, images, "traj")
    read = ase.io.read(path, ":")
    assert len(read) == len(images)
    for a, b in zip(images, read):
        assert b.get_chemical_symbols() == a.get_chemical_symbols()
        np.testing.assert_allclose(b.get_positions(), np.asarray(a.get_positions()), atol=1e-12)
        np.testing.assert_allclose(b.get_masses(), np.asarray(a.get_masses()), atol=1e-12)
        momenta = a.get_momenta()
        np.testing.assert_allclose(b.get_momenta(), np.zeros((len(b), 3)) if momenta is None else momenta, atol=1e-12)
        assert list(b.get_tags()) == list(a.get_tags())
        assert b.info == dict(a.info)
    back = _core.read_structures_from_path(path, "traj")
    assert len(back) == 45
    assert back[0][1] is None
    assert back[7][0].get_chemical_symbols() == ["C", "O"]
    assert back[9][0].info == {"label": "frame 9", "ok": False, "scale": 4.5, "step": 9}


# ---- zephra reads what ASE writes ---------------------------------------------------------------

@pytest.mark.parametrize("fmt,ase_fmt,name", [
    ("xyz", "xyz", "a.xyz"),
    ("extxyz", "extxyz", "a.extxyz"),
    ("poscar", "vasp", "POSCAR"),
    ("cif", "cif", "a.cif"),
])
def test_zephra_reads_ase_texts(tmp_path, fmt, ase_fmt, name):
    a = ase_crystal()
    path = str(tmp_path / name)
    ase.io.write(path, a, format=ase_fmt)
    assert _core.sniff_format(path) == fmt
    (b, constraints), = _core.read_structures_from_path(path, fmt)
    assert constraints is None
    assert b.get_chemical_symbols() == a.get_chemical_symbols()
    if fmt == "xyz":  # plain XYZ carries no cell
        np.testing.assert_allclose(np.asarray(b.get_positions()), a.get_positions(), atol=1e-6)
    elif fmt == "cif":  # ASE writes cell parameters with a few decimals only
        np.testing.assert_allclose(ase.geometry.cell_to_cellpar(np.asarray(b.get_cell())), a.cell.cellpar(), atol=1e-4)
        np.testing.assert_allclose(np.asarray(b.get_scaled_positions()), a.get_scaled_positions(), atol=1e-5)
    else:
        np.testing.assert_allclose(np.asarray(b.get_positions()), a.get_positions(), atol=1e-6)
        np.testing.assert_allclose(np.asarray(b.get_cell()), np.asarray(a.get_cell()), atol=1e-6)


def test_zephra_reads_ase_trajectory_with_constraints_and_info(tmp_path):
    path = str(tmp_path / "ase.traj")
    with Trajectory(path, "w") as t:
        for k in range(5):
            a = ase_crystal()
            a.set_momenta(np.full((3, 3), 0.01 * k))
            a.set_constraint(FixAtoms(indices=[0, 2]))
            a.info["items"] = [1, 2, 3]
            a.info["big"] = 2 ** 63
            a.info["k"] = k
            t.write(a)
    frames = _core.read_structures_from_path(path, "traj")
    assert len(frames) == 5
    b, constraints = frames[3]
    assert '"FixAtoms"' in constraints and "[0, 2]" in constraints
    items = b.info.pop("items")
    assert b.info == {"big": 9.223372036854776e18, "k": 3}
    np.testing.assert_array_equal(items, [1, 2, 3])
    np.testing.assert_allclose(np.asarray(b.get_momenta()), np.full((3, 3), 0.03), atol=1e-12)


def test_appends_cross_the_offset_table_growth_both_ways(tmp_path):
    # ASE writes 42 items, zephra appends 3: the table grows from 42 to 1764 entries at item 43.
    path = str(tmp_path / "ase_then_zephra.traj")
    with Trajectory(path, "w") as t:
        for k in range(42):
            a = ase_crystal()
            a.info["k"] = k
            t.write(a)
    _core.write_structures_to_path(path, traj_images(3), "traj", append=True)
    read = ase.io.read(path, ":")
    assert len(read) == 45
    assert [a.info["k"] if "k" in a.info else a.info["step"] for a in read] == list(range(42)) + [0, 1, 2]
    assert len(_core.read_structures_from_path(path, "traj")) == 45
    # zephra writes 40, ASE appends 5 across the same boundary.
    path2 = str(tmp_path / "zephra_then_ase.traj")
    _core.write_structures_to_path(path2, traj_images(40), "traj")
    with Trajectory(path2, "a") as t:
        for k in range(5):
            t.write(ase_crystal())
    back = _core.read_structures_from_path(path2, "traj")
    assert len(back) == 45
    assert back[44][0].get_chemical_symbols() == ["Si", "O", "O"]
    assert len(ase.io.read(path2, ":")) == 45


def test_constraint_texts_are_written_for_ase(tmp_path):
    path = str(tmp_path / "c.traj")
    text = '[{"name": "FixAtoms", "kwargs": {"indices": [1]}}]'
    _core.write_structures_to_path(path, [crystal(), crystal()], "traj", constraints_json=[text, text])
    b = ase.io.read(path)
    assert [c.get_indices().tolist() for c in b.constraints] == [[1]]
    assert _core.read_structures_from_path(path, "traj")[1][1] == text


# ---- module function failures -------------------------------------------------------------------

@pytest.mark.parametrize("call,exc,message", [
    (lambda: _core.read_structures("1\n\nH 0 0 0\n", "xyzz"), ValueError, 'invalid input: unknown structure format "xyzz"'),
    (lambda: _core.read_structures("x", "TRAJECTORY"), ValueError,
     "invalid input: traj is a binary format and cannot be read from a string; use io::read_with_format, "
     "io::read_all_from_reader or traj::read_frames"),
    (lambda: _core.write_structure(molecule(), "traj"), ValueError,
     "invalid input: traj is a binary format and cannot be written to a string; use io::write, traj::write_frames or "
     "traj::write_frames_to_bytes"),
    (lambda: _core.write_structures([crystal(), crystal()], "poscar"), ValueError,
     "invalid input: poscar supports exactly one frame, got 2"),
    (lambda: _core.write_structure(molecule(), "poscar"), ValueError,
     "Invalid input: Cannot write POSCAR for a structure without a cell"),
    (lambda: _core.write_structures_to_path("/tmp/x.traj", [molecule(), molecule()], "traj", constraints_json=["[]"]),
     ValueError, "constraints_json has 1 entries but there are 2 images"),
    (lambda: _core.read_structures_from_path("/nonexistent/a.xyz", "xyz"), ValueError,
     "cannot read /nonexistent/a.xyz: No such file or directory (os error 2)"),
    (lambda: _core.read_structures_from_path("/nonexistent/a.traj", "traj"), ValueError,
     "No such file or directory (os error 2)"),
])
def test_failures(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == message


def test_info_values_that_cannot_be_written():
    class Lines:
        def __str__(self):
            return "one\ntwo"

    a = molecule()
    a.info["a"] = Lines()
    with pytest.raises(ValueError) as e:
        _core.write_structure(a, "extxyz")
    assert str(e.value) == ('atoms.info["a"] is a Lines whose text spans several lines, which an extxyz comment line '
                            "cannot hold; store a scalar or a single-line string instead")
    b = molecule()
    b.info[1] = 2
    with pytest.raises(TypeError, match="^atoms.info key 1 is not a string$"):
        _core.write_structure(b, "xyz")


def test_invalid_utf8_and_empty_appends(tmp_path):
    bad = tmp_path / "bad.xyz"
    bad.write_bytes(b"1\n\n\xff 0 0 0\n")
    with pytest.raises(ValueError, match="stream did not contain valid UTF-8$"):
        _core.read_structures_from_path(str(bad), "xyz")
    missing = str(tmp_path / "none.traj")
    _core.write_structures_to_path(missing, [], "traj", append=True)
    assert not os.path.exists(missing)
    _core.write_structures_to_path(missing, [], "traj")
    assert os.path.getsize(missing) == 56
    assert _core.read_structures_from_path(missing, "traj") == []


def test_failed_rewrite_keeps_the_old_file(tmp_path):
    path = str(tmp_path / "keep.extxyz")
    _core.write_structures_to_path(path, [crystal()], "extxyz")
    before = open(path).read()
    bad = crystal()
    bad.info["pbc"] = 1  # collides with a structural key: the writer refuses
    with pytest.raises(ValueError):
        _core.write_structures_to_path(path, [bad], "extxyz")
    assert open(path).read() == before
    assert os.listdir(tmp_path) == ["keep.extxyz"]


@pytest.mark.parametrize("name,expected", [
    ("/data/POSCAR", "poscar"), ("CONTCAR", "poscar"), ("run.EXYZ", "extxyz"), ("x.vasp", "poscar"),
    ("a.trajectory", None), (".xyz", None), ("noext", None), ("m.traj", "traj"), ("dir/s.cif/", "cif"),
])
def test_sniff_format(name, expected):
    assert _core.sniff_format(name) == expected


# ---- hostile inputs: every reader refuses what would build unusable atoms ---------------------

_CIF_CELL = ("data_x\n_cell_length_a {a}\n_cell_length_b 5\n_cell_length_c 5\n_cell_angle_alpha 90\n"
             "_cell_angle_beta 90\n_cell_angle_gamma 90\nloop_\n_atom_site_label\n_atom_site_type_symbol\n"
             "_atom_site_fract_x\n_atom_site_fract_y\n_atom_site_fract_z\nH1 H {x} 0 0\n")
_POSCAR = "t\n1.0\n{a} 0 0\n0 5 0\n0 0 5\nH\n1\nCartesian\n{x} 0 0\n"
_JSON = '[{{"symbols": ["H"], "positions_angstrom": [[{x}, 0, 0]], "cell_angstrom": [[{a}, 0, 0], [0, 5, 0], [0, 0, 5]], "pbc": [true, true, true]}}]'


@pytest.mark.parametrize("fmt, text, message", [
    ("xyz", "2\n\nH nan 0 0\nH 1 0 0\n", "positions must be finite"),
    ("xyz", "1\n\nH 0 -inf 0\n", "positions must be finite"),
    ("extxyz", '1\nLattice="nan 0 0 0 5 0 0 0 5" Properties=species:S:1:pos:R:3 pbc="T T T"\nH 0 0 0\n', "cell must be finite"),
    ("extxyz", "1\nProperties=species:S:1:pos:R:3\nH 0 0 1e999\n", "positions must be finite"),
    ("extxyz", '1\nLattice="0 0 0 0 5 0 0 0 5" Properties=species:S:1:pos:R:3 pbc="T T T"\nH 0 0 0\n',
     "periodic structure has a singular lattice"),
    # column counts that parse but overflow their sum
    ("extxyz", "1\nProperties=species:S:1:pos:R:18446744073709551615\nH 0 0 0\n", "extxyz column counts overflow"),
    ("extxyz", "1\nProperties=species:S:1:pos:R:3:q:R:18446744073709551613\nH 0 0 0\n", "extxyz column counts overflow"),
    ("extxyz", "1\nProperties=species:S:1:pos:R:18446744073709551614\nH 0 0 0\n", "has 4 fields, expected at least"),
    ("cif", _CIF_CELL.format(a="nan", x="0"), "must be finite"),
    ("cif", _CIF_CELL.format(a="5", x="inf"), "positions must be finite"),
    ("poscar", _POSCAR.format(a="nan", x="0"), "POSCAR lattice vectors span zero volume"),
    ("poscar", _POSCAR.format(a="5", x="nan"), "positions must be finite"),
    ("poscar", _POSCAR.format(a="0", x="0"), "POSCAR lattice vectors span zero volume"),
    ("json", _JSON.format(a="5", x="1e999"), "number out of range at line 1 column"),
    ("json", _JSON.format(a="0", x="0"), "periodic structure has a singular lattice"),
])
def test_hostile_texts_are_refused(fmt, text, message):
    with pytest.raises(ValueError) as err:
        _core.read_structures(text, fmt)
    assert message in str(err.value)


def test_non_finite_trajectory_frames_are_refused(tmp_path):
    path = str(tmp_path / "bad.traj")
    a = ase.Atoms("H2", positions=[[0, 0, 0], [0, 0, 0.74]])
    a.positions[1, 2] = np.nan
    with Trajectory(path, "w") as t:
        t.write(a)
    with pytest.raises(ValueError, match="positions must be finite"):
        _core.read_structures_from_path(path, "traj")


@pytest.mark.parametrize("call, message", [
    (lambda: Atoms("H2", positions=[[0, 0, 0], [np.nan, 0, 0]]), "positions must be finite"),
    (lambda: Atoms("H", cell=[[np.inf, 0, 0], [0, 1, 0], [0, 0, 1]]), "cell must be finite"),
    (lambda: molecule().set_cell([np.nan, 1, 1]), "cell must be finite"),
    (lambda: molecule().center(vacuum=np.nan), "vacuum must be finite"),
    (lambda: molecule().center(vacuum=1e308), "cell must be finite"),
])
def test_non_finite_input_is_refused_at_the_atoms_doors(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_a_refused_cell_or_vacuum_changes_nothing():
    a = crystal()
    before = (a.get_positions().copy(), a.get_cell()[:].copy())
    for call in (lambda: a.set_cell([np.nan, 1, 1]), lambda: a.center(vacuum=np.inf), lambda: a.center(vacuum=1e308)):
        with pytest.raises(ValueError):
            call()
        np.testing.assert_array_equal(a.get_positions(), before[0])
        np.testing.assert_array_equal(a.get_cell()[:], before[1])


# ---- appends and replace-writes never corrupt a file --------------------------------------------

def test_json_appends_keep_one_valid_array(tmp_path):
    path = str(tmp_path / "a.json")
    _core.write_structures_to_path(path, [crystal()], "json")
    before = open(path).read()
    _core.write_structures_to_path(path, [molecule(), crystal()], "json", append=True)
    text = open(path).read()
    assert text.startswith(before.rstrip()[:-1].rstrip())  # the first record is kept as written
    frames = [a for a, _ in _core.read_structures_from_path(path, "json")]
    assert [len(a) for a in frames] == [3, 3, 3]
    same_geometry(frames[1], molecule(), 1e-12)
    # a file of one record (not an array) becomes an array, and a missing file is started
    single = str(tmp_path / "one.json")
    open(single, "w").write(_core.write_structure(molecule(), "json"))
    _core.write_structures_to_path(single, [crystal()], "json", append=True)
    assert [len(a) for a, _ in _core.read_structures_from_path(single, "json")] == [3, 3]
    fresh = str(tmp_path / "new.json")
    _core.write_structures_to_path(fresh, [molecule()], "json", append=True)
    assert len(_core.read_structures_from_path(fresh, "json")) == 1


@pytest.mark.parametrize("fmt", ["cif", "poscar"])
def test_single_structure_formats_refuse_to_append(tmp_path, fmt):
    path = str(tmp_path / f"s.{fmt}")
    _core.write_structures_to_path(path, [crystal()], fmt)
    before = open(path).read()
    with pytest.raises(ValueError, match=f"cannot append to a {fmt} file: the format holds one structure"):
        _core.write_structures_to_path(path, [crystal()], fmt, append=True)
    assert open(path).read() == before


def test_json_append_to_a_file_that_is_not_atoms_is_refused(tmp_path):
    path = tmp_path / "x.json"
    path.write_text('{"hello": 1')
    with pytest.raises(ValueError, match="cannot append to a JSON file that does not read as atoms"):
        _core.write_structures_to_path(str(path), [molecule()], "json", append=True)
    assert path.read_text() == '{"hello": 1'


def test_a_failed_text_append_is_cut_back_to_the_old_length(tmp_path):
    import subprocess
    import sys

    path = str(tmp_path / "t.extxyz")
    _core.write_structures_to_path(path, [crystal()], "extxyz")
    before = open(path).read()
    # The file-size limit makes the write fail half-way, as a full disk would.
    code = (
        "import resource, signal, sys\n"
        "from zephra import _core\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        f"limit = {len(before)} + 100\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))\n"
        "a = _core.Atoms(['Si'] * 50, positions=[[i, 0, 0] for i in range(50)])\n"
        "try:\n"
        f"    _core.write_structures_to_path({path!r}, [a], 'extxyz', append=True)\n"
        "except (OSError, ValueError) as e:\n"
        "    print('refused', e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert "refused" in out.stdout, out.stderr
    assert open(path).read() == before
    assert len(_core.read_structures_from_path(path, "extxyz")) == 1


def test_replace_writes_follow_symlinks_and_keep_special_files(tmp_path):
    import threading

    target = tmp_path / "real.xyz"
    _core.write_structures_to_path(str(target), [molecule()], "xyz")
    link = tmp_path / "link.xyz"
    link.symlink_to("real.xyz")
    _core.write_structures_to_path(str(link), [crystal()], "xyz")
    assert link.is_symlink() and os.readlink(link) == "real.xyz"
    assert len(_core.read_structures_from_path(str(target), "xyz")[0][0]) == 3
    assert sorted(os.listdir(tmp_path)) == ["link.xyz", "real.xyz"]
    # a dangling link gets its target created
    (tmp_path / "dangling.xyz").symlink_to("made.xyz")
    _core.write_structures_to_path(str(tmp_path / "dangling.xyz"), [molecule()], "xyz")
    assert (tmp_path / "made.xyz").is_file() and (tmp_path / "dangling.xyz").is_symlink()
    # a FIFO is written in place, not replaced by a regular file
    fifo = tmp_path / "pipe.xyz"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo).read()))
    reader.start()
    _core.write_structures_to_path(str(fifo), [molecule()], "xyz")
    reader.join(10)
    assert got and got[0].startswith("3\n")
    import stat

    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_a_header_of_many_keys_reads_and_a_late_duplicate_is_named_briefly():
    keys = " ".join(f"k{i}={i}" for i in range(50_000))
    atoms = _core.read_structures(f"1\n{keys}\nH 0 0 0\n", "extxyz")[0]
    assert len(atoms.info) == 50_000 and atoms.info["k49999"] == 49999
    with pytest.raises(ValueError) as err:
        _core.read_structures(f"1\n{keys} k7=1\nH 0 0 0\n", "extxyz")
    message = str(err.value)
    assert "duplicate key 'k7'" in message and len(message) < 400


_CIF_P1 = ("data_si\n_cell_length_a 5.431(2)\n_cell_length_b 5.431(2)\n_cell_length_c 5.431\n_cell_angle_alpha 90\n"
           "_cell_angle_beta 90.00(1)\n_cell_angle_gamma 90\n{extra}loop_\n_atom_site_label\n_atom_site_type_symbol\n"
           "_atom_site_fract_x\n_atom_site_fract_y\n_atom_site_fract_z\nSi1 Si 0.125(3) 0.125 0.125\nSi2 Si 0.875 0.875 0.875\n")


@pytest.mark.parametrize("extra", [
    "_symmetry_space_group_name_H-M 'F d -3 m'\n",
    "_space_group_name_H-M_alt 'F d -3 m :1'\n",
    "_symmetry_Int_Tables_number 227\n",
    "_space_group_IT_number 227\n",
])
def test_cif_declaring_a_space_group_is_refused(extra):
    with pytest.raises(ValueError, match="CIF declares space group .*only structures listing every atom"):
        _core.read_structures(_CIF_P1.format(extra=extra), "cif")


@pytest.mark.parametrize("extra", ["_symmetry_space_group_name_H-M 'P 1'\n", "_space_group_IT_number 1\n", ""])
def test_cif_in_p1_with_uncertainties_reads_as_ase_does(tmp_path, extra):
    text = _CIF_P1.format(extra=extra)
    ours = _core.read_structures(text, "cif")[0]
    path = tmp_path / "si.cif"
    path.write_text(text)
    theirs = ase.io.read(str(path))
    same_geometry(ours, theirs, 1e-9)


def test_cif_with_a_second_data_block_is_refused():
    text = _CIF_P1.format(extra="") + _CIF_P1.format(extra="").replace("data_si", "data_other")
    with pytest.raises(ValueError, match="CIF holds several data blocks.*'data_other'"):
        _core.read_structures(text, "cif")


def test_poscar_with_trailing_text_is_refused_but_contcar_blocks_read():
    head = "Si\n1.0\n5 0 0\n0 5 0\n0 0 5\nSi\n2\nDirect\n0 0 0\n0.5 0.5 0.5\n"
    assert len(_core.read_structures(head + "\n  0.1 0.0 0.0\n  0.0 0.0 0.0\n", "poscar")[0]) == 2
    assert len(_core.read_structures(head + "Cartesian\n0 0 0\n0 0 0\n", "poscar")[0]) == 2
    with pytest.raises(ValueError, match="POSCAR has unexpected text after the atom coordinates at line 11"):
        _core.read_structures(head + "garbage here\n", "poscar")


# ---- trajectory constraints: every kind both ways ------------------------------------------------

def _ase_constraint_kinds(cell):
    import ase.constraints as ac

    return {
        "FixAtoms": ac.FixAtoms([0]),
        "FixScaled": ac.FixScaled(a=[1], mask=[True, False, True], cell=cell),
        "FixedLine": ac.FixedLine(1, [1, 0, 0]),
        "FixedPlane": ac.FixedPlane(1, [0, 0, 1]),
        "FixCom": ac.FixCom(),
        "FixBondLengths": ac.FixBondLengths([(0, 1), (2, 3)]),
        "FixBondLength": ac.FixBondLength(0, 1),
        "FixLinearTriatomic": ac.FixLinearTriatomic(triples=[(0, 1, 2)]),
        "Hookean": ac.Hookean(a1=0, a2=1, k=5.0, rt=1.2),
        "ExternalForce": ac.ExternalForce(0, 1, 0.5),
    }


def _same_kwargs(a, b):
    assert a.keys() == b.keys(), (a, b)
    for key in a:
        np.testing.assert_allclose(np.asarray(a[key], float), np.asarray(b[key], float), rtol=1e-12, atol=1e-12,
                                   err_msg=key)


@pytest.mark.parametrize("kind", list(_ase_constraint_kinds(np.eye(3))))
def test_every_constraint_kind_goes_from_ase_through_zephra_and_back(tmp_path, kind):
    import warnings

    import zephra.io

    atoms = ase.Atoms("H4", positions=[[0, 0, 0], [1, 0, 0], [2, 0, 0], [0, 1.5, 0.2]], cell=[5, 5, 5], pbc=True)
    original = _ase_constraint_kinds(atoms.cell)[kind]
    atoms.set_constraint(original)
    theirs, ours = str(tmp_path / "ase.traj"), str(tmp_path / "zephra.traj")
    with Trajectory(theirs, "w") as t:
        t.write(atoms)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        z = zephra.io.read(theirs)
        zephra.io.write(ours, z)
    assert len(z.constraints) == 1
    back = Trajectory(ours)[-1].constraints
    assert len(back) == 1
    want, got = original.todict(), back[0].todict()
    assert got["name"] == want["name"]
    _same_kwargs({k: v for k, v in want["kwargs"].items() if v is not None and k != "tolerance"},
                 {k: v for k, v in got["kwargs"].items() if v is not None and k != "tolerance"})


@pytest.mark.parametrize("text", [
    '{"name": 3}', '[1, 2]', '[{"name": "FixAtoms", "kwargs": [1]}]', '"FixAtoms"', '[{"kwargs": {}}]', "[{",
])
def test_malformed_constraint_metadata_is_a_value_error(text):
    import zephra.io

    with pytest.raises(ValueError, match="^trajectory constraint metadata is malformed: "):
        zephra.io._constraints_from_ase_json(text)


def test_constraint_values_out_of_range_leave_the_constraint_out_with_a_warning():
    import zephra.io

    with pytest.warns(UserWarning, match="trajectory constraint 'FixAtoms' could not be rebuilt"):
        assert zephra.io._constraints_from_ase_json('[{"name": "FixAtoms", "kwargs": {"indices": [-1]}}]') == []


def test_masses_momenta_and_structured_info_travel_between_ase_and_zephra(tmp_path):
    import zephra.io

    a = ase.Atoms("H2O", positions=[[0, 0, 0.1], [0, 0.76, -0.48], [0, -0.76, -0.48]])
    a.set_masses([2.014, 2.014, 15.999])  # heavy water: isotope masses
    a.set_momenta([[0.1, 0, 0], [0, 0.2, 0], [0, 0, -0.05]])
    a.info.update(ints=[1, 2, 3], reals=np.array([1.5, 2.0]), flags=[True, False], names=["x", "y"],
                  nested={"k": [1, 2]}, grid=np.eye(2))
    theirs, ours = str(tmp_path / "ase.extxyz"), str(tmp_path / "zephra.extxyz")
    ase.io.write(theirs, a)
    z = zephra.io.read(theirs)
    np.testing.assert_allclose(z.get_masses(), a.get_masses(), rtol=1e-12)
    np.testing.assert_allclose(z.get_momenta(), a.get_momenta(), rtol=1e-9, atol=1e-12)
    assert "masses" not in z.arrays and "momenta" not in z.arrays
    zephra.io.write(ours, z)
    for b in (ase.io.read(ours), zephra.io.read(ours)):
        np.testing.assert_allclose(b.get_masses(), a.get_masses(), rtol=1e-12)
        np.testing.assert_allclose(b.get_momenta(), a.get_momenta(), rtol=1e-9, atol=1e-12)
        np.testing.assert_array_equal(b.info["ints"], [1, 2, 3])
        np.testing.assert_array_equal(b.info["reals"], [1.5, 2.0])
        np.testing.assert_array_equal(b.info["flags"], [True, False])
        assert list(b.info["names"]) == ["x", "y"] and b.info["nested"] == {"k": [1, 2]}
        np.testing.assert_array_equal(np.asarray(b.info["grid"], float), np.eye(2))
