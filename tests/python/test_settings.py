"""The settings classes Scf, KMesh and DftU: presets, reading with exact messages, merging,
attribute access, repr and value equality."""

import math

import pytest

from zephra._core import QC, DftU, KMesh, Scf

SCF_FIELDS = [
    "max_cycles", "energy_tolerance", "density_tolerance", "fock_damping", "level_shift", "diis_start",
    "diis_size", "diis_damp", "initial_guess", "grid_schedule", "coulomb_workers",
    "density_fitting_metric_regularization", "pyscf_nelec_compat", "pyscf_cycle_compat", "extrapolation",
    "routing_policy",
]
SCF_UNKNOWN = "expected one of " + ", ".join(f"`{f}`" for f in SCF_FIELDS)
KMESH_UNKNOWN = "expected one of `size`, `centering`, `symmetry`, `wrap_around`, `ao_symmetry`"


# ---- Scf ------------------------------------------------------------------------------------

def test_scf_presets_and_defaults():
    assert Scf() == Scf.default()
    assert Scf.default() != Scf.robust()
    assert Scf(max_cycles=256, energy_tolerance=1e-8, fock_damping=0.2, level_shift=0.25, diis_start=3,
               initial_guess="core_hamiltonian") == Scf.robust()
    assert Scf().initial_guess == "minao"
    assert Scf.robust().initial_guess == "core_hamiltonian"
    assert Scf().coulomb_workers is None


def test_scf_repr_of_default():
    assert repr(Scf()) == (
        "Scf(max_cycles=50, energy_tolerance=1e-09, density_tolerance=1e-06, fock_damping=0.0, level_shift=0.0, "
        "diis_start=2, diis_size=8, diis_damp=0.0, initial_guess='minao', grid_schedule='single_grid', "
        "coulomb_workers=None, density_fitting_metric_regularization=None, pyscf_nelec_compat=False, "
        "pyscf_cycle_compat=False, extrapolation='cdiis', routing_policy='auto')")


def test_scf_to_dict_order_and_fresh_copies():
    d = Scf(max_cycles=100).to_dict()
    assert list(d) == SCF_FIELDS
    assert d["max_cycles"] == 100
    assert {k: v for k, v in d.items() if k != "max_cycles"} == {
        k: v for k, v in Scf.default().to_dict().items() if k != "max_cycles"}
    s = Scf(density_fitting_metric_regularization={"relative": 1e-12, "absolute": 1e-14, "note": 1})
    reg = s.density_fitting_metric_regularization
    assert reg == {"relative": 1e-12, "absolute": 1e-14} and list(reg) == ["relative", "absolute"]
    reg["relative"] = 5.0
    assert s.density_fitting_metric_regularization["relative"] == 1e-12


@pytest.mark.parametrize("kwargs, message", [
    ({"foo": 1}, "Scf: unknown field `foo`, " + SCF_UNKNOWN),
    ({"foo": 1, "max_cycles": "x"}, "Scf: TypeError: 'str' object cannot be interpreted as an integer"),
    ({"max_cycles": -1}, "Scf: OverflowError: can't convert negative int to unsigned"),
    ({"max_cycles": 2.0}, "Scf: TypeError: 'float' object cannot be interpreted as an integer"),
    ({"energy_tolerance": "tight"}, "Scf: TypeError: must be real number, not str"),
    ({"initial_guess": "guess"},
     "Scf: unknown variant `guess`, expected one of `core_hamiltonian`, `zero_density`, `atom_superposition`, `minao`"),
    ({"grid_schedule": "triple"}, "Scf: unknown variant `triple`, expected `dual_grid` or `single_grid`"),
    ({"extrapolation": "ediis"}, "Scf: unknown variant `ediis`, expected `cdiis` or `adiis_cdiis`"),
    ({"routing_policy": "kerker"}, "Scf: unknown variant `kerker`, expected one of `off`, `auto`, `force_kerker`"),
    ({"initial_guess": 3}, "Scf: expected either a str or dict for enum"),
    ({"initial_guess": {"minao": 1, "zero_density": 2}}, "Scf: expected tagged enum dict to have exactly 1 key"),
    ({"density_fitting_metric_regularization": {"relative": 1e-12}}, "Scf: missing field `absolute`"),
    ({"density_fitting_metric_regularization": {"absolute": 1e-12}}, "Scf: missing field `relative`"),
    ({"density_fitting_metric_regularization": 1.0},
     "Scf: unexpected type: 'float' object cannot be converted to 'Mapping'"),
    ({"coulomb_workers": 1.5}, "Scf: TypeError: 'float' object cannot be interpreted as an integer"),
])
def test_scf_reading_errors(kwargs, message):
    with pytest.raises(ValueError) as e:
        Scf(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs, field, value", [
    ({"initial_guess": {"minao": None}}, "initial_guess", "minao"),
    ({"pyscf_cycle_compat": "no"}, "pyscf_cycle_compat", True),
    ({"pyscf_nelec_compat": 0}, "pyscf_nelec_compat", False),
    ({"max_cycles": 0}, "max_cycles", 0),
    ({"diis_size": 1}, "diis_size", 1),
    ({"energy_tolerance": -1.0}, "energy_tolerance", -1.0),
    ({"coulomb_workers": 0}, "coulomb_workers", 0),
    ({"coulomb_workers": True}, "coulomb_workers", 1),
    ({"level_shift": 1}, "level_shift", 1.0),
    ({"routing_policy": "force_kerker"}, "routing_policy", "force_kerker"),
])
def test_scf_accepted_values(kwargs, field, value):
    got = getattr(Scf(**kwargs), field)
    assert got == value and type(got) is type(value)


def test_scf_objects_stand_in_for_their_dicts():
    assert Scf(**Scf.robust().to_dict()) == Scf.robust()

    class Boom:
        __module__ = "zephra.fake"

        def to_dict(self):
            raise KeyError("from to_dict")

    with pytest.raises(KeyError, match="from to_dict"):
        Scf(max_cycles=Boom())


def test_scf_attributes_comparison_fields():
    with pytest.raises(AttributeError) as e:
        Scf().nothing
    assert str(e.value) == "'Scf' object has no attribute 'nothing'"
    assert callable(Scf().to_dict)
    assert (Scf() == 5) is False and (Scf() != 5) is True
    assert (Scf() == Scf().to_dict()) is False
    with pytest.raises(TypeError):
        Scf() < Scf()
    nan = float("nan")
    assert Scf(energy_tolerance=nan) != Scf(energy_tolerance=nan)
    assert Scf(fock_damping=0.0) == Scf(fock_damping=-0.0)
    fields = Scf.fields()
    assert [f for f, _ in fields] == SCF_FIELDS
    assert fields[0] == ("max_cycles", "Maximum SCF cycles; 0 evaluates the initial density only.")
    assert all(isinstance(d, str) and d for _, d in fields)


# ---- KMesh ----------------------------------------------------------------------------------

def test_kmesh_to_dict_repr_attributes():
    k = KMesh((4, 4, 4))
    assert k.to_dict() == {"size": [4, 4, 4], "centering": "gamma", "symmetry": "none", "wrap_around": False,
                           "ao_symmetry": False}
    assert list(k.to_dict()) == ["size", "centering", "symmetry", "wrap_around", "ao_symmetry"]
    assert repr(k) == "KMesh(size=[4, 4, 4], centering='gamma', symmetry='none', wrap_around=False, ao_symmetry=False)"
    m = KMesh([2, 2, 2], centering="monkhorst_pack", symmetry="space_group_and_time_reversal")
    assert m.centering == "monkhorst_pack" and m.symmetry == "space_group_and_time_reversal"
    assert KMesh((2, 2, 2), wrap_around=1).wrap_around is True
    assert KMesh(size=(1, 2, 3)).size == [1, 2, 3]
    with pytest.raises(AttributeError) as e:
        k.shift
    assert str(e.value) == "'KMesh' object has no attribute 'shift'"
    fields = KMesh.fields()
    assert len(fields) == 5
    assert fields[0] == ("size", "Mesh dimensions [kx, ky, kz] along the reciprocal axes; each at least 1.")


@pytest.mark.parametrize("args, kwargs, exc, message", [
    (((4, 4, 0),), {}, ValueError, "KMesh dimensions must be >= 1, got [4, 4, 0]"),
    (((4, 4),), {}, ValueError, "expected a sequence of length 3 (got 2)"),
    (((2, 2, 2),), {"centering": "shifted"}, ValueError,
     "KMesh: unknown variant `shifted`, expected `gamma` or `monkhorst_pack`"),
    (((2, 2, 2),), {"symmetry": "all"}, ValueError,
     "KMesh: unknown variant `all`, expected one of `none`, `time_reversal`, `space_group`, "
     "`space_group_and_time_reversal`"),
    (((2, 2, 2),), {"shift": True}, ValueError, "KMesh: unknown field `shift`, " + KMESH_UNKNOWN),
])
def test_kmesh_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as e:
        KMesh(*args, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("size", [(1e30, 1, 1), (2.0, 2, 2), ("2", 2, 2), 5, (-1, 1, 1), (2**64, 1, 1)])
def test_kmesh_size_must_be_integers_in_range(size):
    with pytest.raises((TypeError, OverflowError)) as e:
        KMesh(size)
    if isinstance(e.value, TypeError):
        assert str(e.value).startswith("argument 'size': ")


def test_kmesh_equality():
    assert KMesh((2, 2, 2), centering={"gamma": None}) == KMesh((2, 2, 2))
    assert (KMesh((2, 2, 2)) == {"size": [2, 2, 2]}) is False
    assert (KMesh((2, 2, 2)) != {"size": [2, 2, 2]}) is True
    assert KMesh((2, 2, 2)) != KMesh((2, 2, 2), ao_symmetry=True)
    with pytest.raises(TypeError):
        KMesh((1, 1, 1)) <= KMesh((1, 1, 1))


# ---- DftU -----------------------------------------------------------------------------------

@pytest.mark.parametrize("sites, message", [
    ({}, 'dft_u must name at least one element, as {"Fe": {"3d": 4.0}}'),
    ({"Fe": {}}, 'dft_u["Fe"] must name at least one shell, as {"3d": 4.0}'),
    ({"Ni": {"3d": 6.0}, "Fe": {}}, 'dft_u["Fe"] must name at least one shell, as {"3d": 4.0}'),
    ({"Fe": {"3d": float("inf")}}, 'dft_u["Fe"]["3d"] must be finite, got inf'),
    ({"Fe": {"3d": float("nan")}}, 'dft_u["Fe"]["3d"] must be finite, got NaN'),
    ({"Fe": {"3d": float("-inf")}, "Ni": {}}, 'dft_u["Fe"]["3d"] must be finite, got -inf'),
    ({"Fe": {"3d": "4"}}, "DftU: TypeError: must be real number, not str"),
    (4.0, "DftU: unexpected type: 'float' object cannot be converted to 'Mapping'"),
    ({1: {"3d": 4.0}}, "DftU: unexpected type: 'int' object cannot be converted to 'PyString'"),
    ({"Fe": {3: 4.0}}, "DftU: unexpected type: 'int' object cannot be converted to 'PyString'"),
    ({"Fe": 4.0}, "DftU: unexpected type: 'float' object cannot be converted to 'Mapping'"),
])
def test_dftu_errors(sites, message):
    with pytest.raises(ValueError) as e:
        DftU(sites)
    assert str(e.value) == message


def test_dftu_values():
    d = DftU({"O": {"2p": 1.0}, "Fe": {"3d": 4}})
    assert d.to_dict() == {"Fe": {"3d": 4.0}, "O": {"2p": 1.0}}
    assert list(d.to_dict()) == ["Fe", "O"]
    assert type(d.to_dict()["Fe"]["3d"]) is float
    assert DftU({"Fe": {"3d": -1.0}}).to_dict() == {"Fe": {"3d": -1.0}}
    assert DftU({"Fe": {"3d": 4.0}}) == DftU({"Fe": {"3d": 4}})
    assert (DftU({"Fe": {"3d": 4.0}}) == {"Fe": {"3d": 4.0}}) is False
    assert DftU({"Fe": {"3d": 4.0}}) != DftU({"Fe": {"3d": 4.5}})
    assert repr(DftU({"Fe": {"3d": 4.0}})) == "DftU({'Fe': {'3d': 4.0}})"
    assert DftU(sites={"Fe": {"3d": 4.0}}) == DftU({"Fe": {"3d": 4.0}})
    assert len(DftU.fields()) == 1
    assert not hasattr(DftU({"Fe": {"3d": 4.0}}), "Fe")


@pytest.mark.parametrize("make", [
    lambda: KMesh((2**63, 2**63, 4)),
    lambda: QC(kpts=(2**40,) * 3),
    lambda: QC(kpts={"size": (2**32, 2**32, 2)}),
])
def test_k_point_meshes_whose_point_count_overflows_are_refused(make):
    with pytest.raises(ValueError, match=r"k-point mesh \[\d+, \d+, \d+\] overflows usize"):
        make()
