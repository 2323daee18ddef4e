"""The engine calculator classes DFTD3, XTB and MLIP: constructor rules with exact messages,
parameters dicts that round-trip through the constructor, and the build-time refusals of the
engines (structure, adapter, model file) at the first calculation."""

import numpy as np
import pytest
from ase import Atoms as AseAtoms
from ase.build import molecule

from zephra._core import DFTD3, MLIP, XTB

ALIAS = "wgpu"
BACKEND_XTB = "invalid input: backend unavailable: the tight-binding (xTB) engine is not part of this build"
ADAPTER_MSG = f"adapter= requires device='gpu' (device='{ALIAS}' is accepted as an alias)"
GFN2_GPU_MSG = "XTB GPU device/adapter selection is available only for method='gxtb'"


def water():
    return molecule("H2O")


# ---- DFTD3 --------------------------------------------------------------------------------------

def test_dftd3_defaults_and_parameters():
    calc = DFTD3()
    assert calc.todict() == {"method": "PBE", "version": None}
    assert list(calc.parameters) == ["method", "version"]
    assert calc.name == "dftd3"
    assert calc.implemented_properties == ["energy", "free_energy", "forces", "stress"]
    assert DFTD3(version="").todict() == DFTD3().todict()
    assert DFTD3("B3LYP", "bj").todict() == {"method": "B3LYP", "version": "bj"}


@pytest.mark.parametrize("kwargs", [{"method": 1}, {"method": None}, {"version": 3}])
def test_dftd3_argument_types(kwargs):
    with pytest.raises(TypeError) as e:
        DFTD3(**kwargs)
    assert str(e.value).startswith(f"argument '{next(iter(kwargs))}': ")


def test_dftd3_computes_or_refuses_by_name():
    atoms = water()
    assert np.isfinite(DFTD3().get_potential_energy(atoms))
    with pytest.raises(ValueError) as e:
        DFTD3("B3LYP").get_potential_energy(atoms)
    assert str(e.value) == "invalid input: no recommended DFT-D3 correction is registered for method 'B3LYP'"
    with pytest.raises(ValueError) as e:
        DFTD3().get_stress(atoms)
    assert str(e.value) == "invalid input: DFT-D3 stress requires a cell; a molecule has no volume to divide by"


def test_dftd3_has_no_electronic_spectrum():
    atoms = water()
    calc = DFTD3()
    calc.get_potential_energy(atoms)
    with pytest.raises(ValueError) as e:
        calc.get_eigenvalues()
    assert str(e.value) == "calculator did not return requested property: electronic spectrum"


# ---- XTB ----------------------------------------------------------------------------------------

def test_xtb_defaults():
    calc = XTB()
    assert calc.todict() == {"method": "gfn2", "charge": None, "unpaired": None, "device": "cpu", "adapter": None}
    assert list(calc.todict()) == ["method", "charge", "unpaired", "device", "adapter"]
    assert calc.name == "xtb"
    assert calc.implemented_properties == ["energy", "free_energy", "forces", "stress"]


@pytest.mark.parametrize("kwargs, expected", [
    ({"method": "GFN2-xTB"}, {"method": "gfn2"}),
    ({"method": "GXTB", "device": ALIAS.upper()}, {"method": "gxtb", "device": "gpu"}),
    ({"method": "gxtb", "device": "GPU", "adapter": 0}, {"method": "gxtb", "device": "gpu", "adapter": "0"}),
    ({"method": "gxtb", "device": "gpu", "adapter": ""}, {"method": "gxtb", "device": "gpu", "adapter": ""}),
    ({"charge": 1}, {"charge": 1.0}),
    ({"unpaired": True}, {"unpaired": 1}),
    ({"charge": -2.5, "unpaired": 3}, {"charge": -2.5, "unpaired": 3}),
])
def test_xtb_normalised_settings(kwargs, expected):
    d = XTB(**kwargs).todict()
    for k, v in expected.items():
        assert d[k] == v and type(d[k]) is type(v)


@pytest.mark.parametrize("kwargs, message", [
    ({"method": " gfn2"}, 'unknown XTB method " gfn2"; use one of ("gfn2", "gfn2-xtb", "gxtb")'),
    ({"method": "GFN3"}, 'unknown XTB method "gfn3"; use one of ("gfn2", "gfn2-xtb", "gxtb")'),
    ({"method": "gfn3", "device": "tpu"}, 'unknown XTB method "gfn3"; use one of ("gfn2", "gfn2-xtb", "gxtb")'),
    ({"device": "TPU"}, f'unknown XTB device "tpu"; use "cpu" or "gpu" ("{ALIAS}" is accepted as an alias)'),
    ({"charge": float("nan"), "method": "bad"}, "calculator charge override must be finite"),
    ({"charge": float("inf")}, "calculator charge override must be finite"),
    ({"device": "gpu"}, GFN2_GPU_MSG),
    ({"adapter": 0}, GFN2_GPU_MSG),
    ({"method": "gxtb", "adapter": 0}, ADAPTER_MSG),
])
def test_xtb_value_errors(kwargs, message):
    with pytest.raises(ValueError) as e:
        XTB(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs, exc, name", [
    ({"method": None}, TypeError, "method"),
    ({"device": None}, TypeError, "device"),
    ({"unpaired": 1.5}, TypeError, "unpaired"),
    ({"charge": "one"}, TypeError, "charge"),
    ({"unpaired": -1}, OverflowError, None),
    ({"unpaired": 2**64}, OverflowError, None),
])
def test_xtb_argument_errors(kwargs, exc, name):
    with pytest.raises(exc) as e:
        XTB(**kwargs)
    if name:
        assert str(e.value).startswith(f"argument '{name}': ")


XTB_CONFIGS = [
    {}, {"method": "gxtb"}, {"method": "gfn2-xtb", "charge": 1}, {"charge": -1.5, "unpaired": 2},
    {"method": "gxtb", "device": "gpu"}, {"method": "gxtb", "device": ALIAS, "adapter": "pci:0000:01:00.0"},
    {"method": "GXTB", "device": "GPU", "adapter": 3}, {"unpaired": 0}, {"method": "gxtb", "charge": 0.0},
    {"method": "gxtb", "device": "gpu", "adapter": "RTX"},
]


@pytest.mark.parametrize("kwargs", XTB_CONFIGS)
def test_xtb_todict_round_trip(kwargs):
    first = XTB(**kwargs).todict()
    assert XTB(**first).todict() == first


def slab(pbc):
    a = AseAtoms("H2", positions=[[0, 0, 0], [0.74, 0, 0]], cell=[8, 8, 8], pbc=pbc)
    return a


@pytest.mark.parametrize("kwargs, atoms, message", [
    ({}, water(), BACKEND_XTB),
    ({}, slab([False, True, False]),
     "invalid input: the tblite backend cannot encode periodic-axis mask [false, true, false]"),
    ({}, slab([True, False, True]),
     "invalid input: the tblite backend cannot encode periodic-axis mask [true, false, true]"),
    ({}, slab([True, True, False]), BACKEND_XTB),
    ({"method": "gxtb", "device": "gpu", "adapter": ""}, water(),
     "invalid input: GPU adapter selector is empty; use an enumeration index, pci:<bus-id>, or a name substring"),
    ({"method": "gxtb", "device": "gpu", "adapter": "pci: "}, water(),
     "invalid input: PCI GPU adapter selector is empty; expected pci:<bus-id>"),
    ({"method": "gxtb", "device": "gpu"}, water(),
     "invalid input: device='gpu' requires a hardware GPU; no hardware adapter is visible"),
    ({"method": "gxtb", "device": "gpu", "adapter": 0}, water(),
     "invalid input: GPU adapter selector index 0 matched no adapter"),
])
def test_xtb_first_calculation_refusals(kwargs, atoms, message):
    with pytest.raises(ValueError) as e:
        XTB(**kwargs).get_potential_energy(atoms)
    assert str(e.value) == message


def test_xtb_structure_checked_on_every_calculation():
    calc = XTB()
    with pytest.raises(ValueError, match="backend unavailable"):
        calc.get_potential_energy(water())
    with pytest.raises(ValueError) as e:
        calc.get_potential_energy(slab([False, False, True]))
    assert str(e.value) == "invalid input: the tblite backend cannot encode periodic-axis mask [false, false, true]"


def test_xtb_objects_share_nothing():
    a, b = XTB(), XTB()
    assert a.results is not b.results


# ---- MLIP ---------------------------------------------------------------------------------------

def test_mlip_defaults_and_normalisation(tmp_path):
    calc = MLIP("Models/My.Model.zip")
    assert calc.todict() == {"model": "Models/My.Model.zip", "runtime": "nequix", "device": "cpu", "adapter": None}
    assert calc.name == "mlip"
    assert MLIP("m", runtime="NequIP").todict()["runtime"] == "nequip"
    assert MLIP("m", runtime="EQUIFORMER", device=ALIAS.upper()).todict()["device"] == "gpu"
    assert MLIP("m", device="gpu", adapter=0).todict()["adapter"] == "0"
    first = MLIP("m", runtime="Equiformer", device="GPU", adapter="pci:1").todict()
    assert MLIP(**first).todict() == first


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"model": "m", "runtime": "nequix "}, ValueError, "unsupported runtime 'nequix '. expected one of: nequix|nequip|equiformer"),
    ({"model": "m", "runtime": "MACE", "device": "tpu"}, ValueError,
     "unsupported runtime 'mace'. expected one of: nequix|nequip|equiformer"),
    ({"model": "m", "device": "tpu"}, ValueError,
     f'unknown MLIP device "tpu"; use "cpu" or "gpu" ("{ALIAS}" is accepted as an alias)'),
    ({"model": "m", "adapter": 0}, ValueError, ADAPTER_MSG),
    ({"model": "m", "device": None}, TypeError, "argument 'device': "),
    ({"model": "m", "runtime": None}, TypeError, "argument 'runtime': "),
])
def test_mlip_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc) as e:
        MLIP(**kwargs)
    assert str(e.value).startswith(message)
    if exc is ValueError:
        assert str(e.value) == message


def test_mlip_model_must_be_str(tmp_path):
    with pytest.raises(TypeError) as e:
        MLIP(tmp_path / "model.zip")
    assert str(e.value).startswith("argument 'model': ")
    with pytest.raises(TypeError):
        MLIP()


def test_mlip_first_calculation_refusals(tmp_path):
    missing = str(tmp_path / "missing.zip")
    with pytest.raises(ValueError) as e:
        MLIP(missing).get_potential_energy(water())
    assert str(e.value) == f"invalid input: failed to load nequix model {missing}: No such file or directory"
    present = tmp_path / "model.zip"
    present.write_bytes(b"PK")
    with pytest.raises(ValueError) as e:
        MLIP(str(present), device="gpu").get_potential_energy(water())
    assert str(e.value) == "invalid input: device='gpu' requires a hardware GPU; no hardware adapter is visible"
    with pytest.raises(ValueError) as e:
        MLIP(str(present), device="gpu", adapter=" ").get_potential_energy(water())
    assert str(e.value).startswith("invalid input: GPU adapter selector is empty")
    with pytest.raises(ValueError) as e:
        MLIP(str(present)).get_potential_energy(water())
    assert str(e.value).startswith("invalid input: backend unavailable:")


# ---- densities of states --------------------------------------------------------------------------

def test_dos_and_pdos_refusals_without_a_spectrum():
    calc = DFTD3()
    atoms = water()
    with pytest.raises(ValueError) as e:
        calc.get_pdos(grouping="Atom", atoms=atoms)
    assert str(e.value) == "PDOS grouping must be 'atom' or 'shell'"
    with pytest.raises(ValueError) as e:
        calc.get_dos(atoms=atoms)
    assert str(e.value) == "calculator did not return requested property: electronic spectrum"
    with pytest.raises(ValueError) as e:
        calc.get_pdos(atoms=atoms)
    assert str(e.value) == "calculator did not return requested property: projected density of states"
    with pytest.raises(ValueError, match="backend unavailable"):
        XTB().get_dos(atoms=atoms)


# ---- electronic-state document --------------------------------------------------------------------

NO_SPECTRUM = "calculator did not return requested property: electronic spectrum"


def lennard_jones():
    from zephra._core import LennardJones
    return LennardJones()


@pytest.mark.parametrize("make", [lennard_jones, DFTD3], ids=["LennardJones", "DFTD3"])
@pytest.mark.parametrize("matrices", [True, False])
def test_electronic_state_refusals_without_a_spectrum(make, matrices):
    calc = make()
    with pytest.raises(ValueError) as e:
        calc.get_electronic_state(matrices=matrices)
    assert str(e.value) == "calculator has no retained atoms; supply atoms= or calculate first"
    atoms = water()
    calc.get_potential_energy(atoms)
    for call in (lambda: calc.get_electronic_state(matrices=matrices), lambda: calc.get_electronic_state(atoms, matrices=matrices)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == NO_SPECTRUM


def test_electronic_state_on_an_engine_not_built():
    with pytest.raises(ValueError) as e:
        XTB().get_electronic_state(water(), matrices=False)
    assert str(e.value) == BACKEND_XTB


# ---- QC (molecular) -----------------------------------------------------------------------------

from zephra._core import QC, Scf  # noqa: E402

QC_CONFIGS = [
    {}, {"xc": "r2SCAN"}, {"basis": "def2-TZVP"}, {"density_fitting": "NONE"}, {"charge": 1}, {"unpaired": 2},
    {"charge": -1.0, "unpaired": 1}, {"require_convergence": False}, {"scf": "robust"}, {"scf": Scf(max_cycles=80)},
    {"scf": {"level_shift": 0.3, "initial_guess": "core_hamiltonian"}}, {"maxiter": 7}, {"convergence": {"energy": 1e-5}},
    {"maxiter": 9, "scf": {"diis_size": 4}}, {"device": "GPU", "adapter": "pci:0000:01:00.0"}, {"device": ALIAS},
    {"auxiliary_basis": "def2-universal-jkfit"}, {"xc": "SKALA-1.1", "skala_checkpoint": "/models/skala-1.1.fun"},
    {"settings": {"periodic": False}}, {"xc": "LDA", "density_fitting": "default", "charge": 2.0},
]


@pytest.mark.parametrize("kwargs", QC_CONFIGS)
def test_qc_todict_round_trip(kwargs):
    first = QC(**kwargs).todict()
    assert QC(**first).todict() == first


def test_qc_parameters_and_composition():
    d = QC().todict()
    assert list(d) == ["xc", "charge", "unpaired", "require_convergence", "scf", "device", "adapter", "auxiliary_basis",
                       "basis", "density_fitting"]
    assert d["scf"] == Scf.default().to_dict() and d["density_fitting"] == "default"
    assert QC().name == "qc" and QC().implemented_properties == ["energy", "free_energy", "forces"]
    assert QC(maxiter=9, scf={"diis_size": 4}).todict()["scf"] == Scf(max_cycles=9, diis_size=4).to_dict()
    assert QC(convergence={"energy": 1e-6}).todict()["scf"]["energy_tolerance"] == 1e-6 / 27.211386245988
    assert QC(xc="Skala 1.1", skala_checkpoint="m").todict()["skala_checkpoint"] == "m"
    assert QC(device="gpu", adapter=0).todict()["adapter"] == "0"


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"charge": float("nan"), "device": "tpu"}, ValueError, "calculator charge override must be finite"),
    ({"maxiter": 0}, ValueError,
     'maxiter must be at least 1; scf={"max_cycles": 0} is the spelling for evaluating the initial density without an SCF'),
    ({"convergence": 1.0}, ValueError, "unsupported convergence= value 1.0; convergence= takes exactly {'energy': e} "
                                       "with e in eV; for the other SCF thresholds use scf="),
    ({"convergence": {"energy": 1e-6, "density": 1}}, ValueError,
     "unsupported convergence key(s) \"density\"; supported: 'energy' (eV)"),
    ({"convergence": {}}, ValueError, "convergence= requires 'energy'; convergence= takes exactly {'energy': e} with e "
                                      "in eV; for the other SCF thresholds use scf="),
    ({"convergence": {"energy": 0}}, ValueError, "convergence= energy must be a positive finite number of eV, got 0"),
    ({"scf": "Robust"}, ValueError, 'unknown Scf preset "Robust"; expected one of default, robust'),
    ({"scf": 3}, TypeError, "expected Scf, dict, or preset name, got int"),
    ({"scf": {"bogus": 1}}, ValueError, "Scf: unknown field `bogus`, expected one of `max_cycles`, `energy_tolerance`, "
     "`density_tolerance`, `fock_damping`, `level_shift`, `diis_start`, `diis_size`, `diis_damp`, `initial_guess`, "
     "`grid_schedule`, `coulomb_workers`, `density_fitting_metric_regularization`, `pyscf_nelec_compat`, "
     "`pyscf_cycle_compat`, `extrapolation`, `routing_policy`"),
    ({"maxiter": 5, "scf": "robust"}, ValueError,
     "maxiter= and scf= both declare the SCF cycle limit; pass exactly one of them"),
    ({"maxiter": 5, "scf": {"max_cycles": 3}}, ValueError,
     "maxiter= and scf['max_cycles'] both declare the SCF cycle limit; pass exactly one of them"),
    ({"convergence": {"energy": 1e-6}, "scf": Scf()}, ValueError,
     "convergence={'energy': ...} and scf= both declare the SCF energy tolerance; pass exactly one of them"),
    ({"xc": "skala_11"}, ValueError, "SKALA 1.1 requires skala_checkpoint=<path to the skala-1.1.fun model file>"),
    ({"skala_checkpoint": "m"}, ValueError, 'skala_checkpoint is only valid with xc="SKALA-1.1"'),
    ({"device": "TPU"}, ValueError, f'unknown QC device "tpu"; use "cpu" or "gpu" ("{ALIAS}" is accepted as an alias)'),
    ({"adapter": 0}, ValueError, f"adapter= requires device='gpu' or device='{ALIAS}'"),
    ({"density_fitting": "none", "auxiliary_basis": "x"}, ValueError,
     'auxiliary_basis requires density fitting; drop density_fitting="none"'),
    ({"density_fitting": "ri"}, ValueError, 'unknown QC density_fitting "ri"; use "none" or "default"'),
    ({"settings": 3}, ValueError, "QC settings must be a dict containing periodic=True"),
    ({"settings": {}}, ValueError, "QC settings must include periodic=True"),
    ({"settings": {"periodic": False, "basis": "gth-dzvp"}}, ValueError, "periodic QC overrides require periodic=True"),
    ({"xc": None}, TypeError, "argument 'xc': "),
    ({"require_convergence": None}, TypeError, "argument 'require_convergence': "),
])
def test_qc_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc) as e:
        QC(**kwargs)
    assert str(e.value).startswith(message)
    if exc is ValueError:
        assert str(e.value) == message


def test_qc_set_is_transactional():
    calc = QC()
    before = calc.todict()
    with pytest.raises(ValueError):
        calc.set(device="tpu")
    with pytest.raises(ValueError):
        calc.set(xc="r2SCAN", scf={"bogus": 1})
    assert calc.todict() == before
    assert calc.set() == {} and calc.set(xc="PBE") == {}
    assert calc.set(xc="r2SCAN") == {"xc": "r2SCAN"}
    changed = calc.set(scf={"max_cycles": 100})
    assert list(changed) == ["scf"] and changed["scf"]["max_cycles"] == 100
    assert calc.todict()["scf"]["diis_size"] == 8
    assert calc.set(scf="robust")["scf"] == Scf.robust().to_dict()
    with pytest.raises(ValueError, match="both declare the SCF cycle limit"):
        calc.set(maxiter=10)
    other = calc.with_settings(xc="PBE")
    assert other.todict()["xc"] == "PBE" and calc.todict()["xc"] == "r2SCAN"
    assert {k for k in other.todict() if other.todict()[k] != calc.todict()[k]} == {"xc"}


def test_qc_calculation_needs_the_engine():
    with pytest.raises(ValueError) as e:
        QC().get_potential_energy(water())
    assert str(e.value).startswith("invalid input: backend unavailable:")
    with pytest.raises(ValueError, match="^calculator has no retained atoms"):
        QC().kernel()
    with pytest.raises(ValueError) as e:
        QC(device="gpu", adapter=" ").get_potential_energy(water())
    assert str(e.value) == (
        "invalid input: GPU adapter selector is empty; use an enumeration index, pci:<bus-id>, or a name substring")
