"""The engine calculator classes DFTD3, XTB and MLIP: constructor rules with exact messages,
parameters dicts that round-trip through the constructor, and the build-time refusals of the
engines (structure, adapter, model file) at the first calculation."""

import numpy as np
import pytest
from ase import Atoms as AseAtoms
from ase.build import molecule

from zephra._core import DFTD3, MLIP, XTB

ALIAS = "wgpu"
# GFN2-xTB energies wait for the parts of the model this build does not have yet (the SCF and its
# D4 term); the calculator names the missing part instead of returning a number.
XTB_MISSING = "not available in this build"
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
    ({}, water(), XTB_MISSING),
    ({}, slab([False, True, False]),
     "invalid input: XTB cannot encode periodic-axis mask [false, true, false]"),
    ({}, slab([True, False, True]),
     "invalid input: XTB cannot encode periodic-axis mask [true, false, true]"),
    ({}, slab([True, True, False]), XTB_MISSING),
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
    if message is XTB_MISSING:
        assert XTB_MISSING in str(e.value)
    else:
        assert str(e.value) == message


def test_xtb_structure_checked_on_every_calculation():
    calc = XTB()
    with pytest.raises(ValueError, match=XTB_MISSING):
        calc.get_potential_energy(water())
    with pytest.raises(ValueError) as e:
        calc.get_potential_energy(slab([False, False, True]))
    assert str(e.value) == "invalid input: XTB cannot encode periodic-axis mask [false, false, true]"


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
    with pytest.raises(ValueError, match=XTB_MISSING):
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
    assert XTB_MISSING in str(e.value)


# ---- QC (molecular) -----------------------------------------------------------------------------

from zephra._core import QC, Scf  # noqa: E402

QC_CONFIGS = [
    {}, {"xc": "r2SCAN"}, {"basis": "def2-TZVP"}, {"density_fitting": "NONE"}, {"charge": 1}, {"unpaired": 2},
    {"charge": -1.0, "unpaired": 1}, {"require_convergence": False}, {"scf": "robust"}, {"scf": Scf(max_cycles=80)},
    {"scf": {"level_shift": 0.3, "initial_guess": "core_hamiltonian"}}, {"maxiter": 7}, {"convergence": {"energy": 1e-5}},
    {"maxiter": 9, "scf": {"diis_size": 4}}, {"device": "GPU", "adapter": "pci:0000:01:00.0"}, {"device": ALIAS},
    {"auxiliary_basis": "def2-universal-jkfit"}, {"xc": "SKALA-1.1", "skala_checkpoint": "/models/skala-1.1.fun"},
    {"settings": {"periodic": False}}, {"xc": "LDA", "density_fitting": "default", "charge": 2.0},
    {"settings": {"periodic": True}}, {"xc": "LDA", "kpts": (2, 2, 2)}, {"kpts": {"density": 2.0}},
    {"kpts": {"size": (4, 4, 2), "gamma": False}, "smearing": {"name": "gaussian", "width": 0.1}},
    {"settings": {"periodic": True, "mesh": [30, 30, 30], "smearing": {"sigma": 0.01, "chemical_potential": -0.1},
                  "dft_u": {"Fe": {"3d": 4.0, "4s": 0.0}, "O": {"2p": 1.5}}, "derivative_mode": "finite_difference"}},
    {"settings": {"periodic": True, "kpoints": {"size": [3, 3, 3], "symmetry": "space_group", "ao_symmetry": True}},
     "density_fitting": "none", "scf": "robust"},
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
     "unsupported convergence key(s) `\"density\"`; supported: 'energy' (eV)"),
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


# ---- QC (periodic settings) -----------------------------------------------------------------------

from zephra._core import DftU, KMesh  # noqa: E402

HARTREE_EV = 27.211386245988
PBE_PERIODIC = {"periodic": True, "basis": "gth-dzvp-molopt-sr", "pseudopotential": "gth-pbe", "energy_cutoff": 100.0,
                "kpoint_density": 15.0, "precision": 1e-8, "derivative_mode": "automatic", "displacement": 0.001,
                "strain": 0.001, "numerical_integrator": "knumint"}
KPTS_HELP = ("supported kpts= forms are a mesh of three positive ints like kpts=(2, 2, 2), a mesh mapping like "
             "kpts={'size': (2, 2, 2), 'gamma': True} (or an zephra KMesh, which also carries symmetry), and "
             "kpts={'density': d} with d in k-points per inverse angstrom; for anything else use settings['kpoints'] or "
             "settings['kpoint_density']")
SMEARING_HELP = ("smearing= takes exactly 'name' and 'width', as smearing={'name': 'fermi-dirac', 'width': 0.1} with the "
                 "width in eV; for the engine's own spelling -- a Hartree sigma, a fixed chemical potential, fixed spin -- "
                 "use settings['smearing']")
KPOINTS_EXPLAINED = ("QC settings['kpoints'] must be three positive integers like [4, 4, 4], or a mesh mapping like "
                     "{'size': [4, 4, 4], 'centering': 'monkhorst_pack'} (also spellable as an zephra KMesh)")
MULTIGRID_DFTU = 'numerical_integrator="multigrid" cannot be combined with dft_u: '


def mesh(size, centering="gamma", symmetry="none", wrap_around=False, ao_symmetry=False):
    return {"size": list(size), "centering": centering, "symmetry": symmetry, "wrap_around": wrap_around,
            "ao_symmetry": ao_symmetry}


def test_qc_periodic_defaults():
    calc = QC(settings={"periodic": True})
    d = calc.todict()
    assert d["settings"] == PBE_PERIODIC and list(d["settings"]) == list(PBE_PERIODIC)
    assert list(d) == ["xc", "charge", "unpaired", "require_convergence", "scf", "device", "adapter", "auxiliary_basis",
                       "settings"]
    assert calc.implemented_properties == ["energy", "free_energy", "forces", "stress"]
    assert QC(xc="LDA", settings={"periodic": True}).todict()["settings"]["pseudopotential"] == "gth-pade"
    assert QC(kpts=(2, 2, 2)).todict()["settings"] == dict(PBE_PERIODIC, kpoints=mesh((2, 2, 2)))
    d["settings"]["basis"] = "changed"
    assert calc.todict()["settings"]["basis"] == "gth-dzvp-molopt-sr"


@pytest.mark.parametrize("overrides, expected", [
    ({"kpoints": [4, 4, 4]}, {"kpoints": mesh((4, 4, 4))}),
    ({"kpoints": (4, 2, 1)}, {"kpoints": mesh((4, 2, 1))}),
    ({"kpoints": KMesh((2, 2, 2), centering="monkhorst_pack")}, {"kpoints": mesh((2, 2, 2), "monkhorst_pack")}),
    ({"kpoints": {"size": [2, 2, 2], "centering": 1, "symmetry": 3}},
     {"kpoints": mesh((2, 2, 2), "monkhorst_pack", "space_group_and_time_reversal")}),
    ({"kpoints": [[2, 2, 2], "monkhorst_pack", "time_reversal", True]},
     {"kpoints": mesh((2, 2, 2), "monkhorst_pack", "time_reversal", True)}),
    ({"kpoints": None, "mesh": None, "smearing": None, "dft_u": None}, {}),
    ({"mesh": (24, 24, 24)}, {"mesh": [24, 24, 24]}),
    ({"smearing": {"sigma": 0.01}}, {"smearing": {"sigma": 0.01, "method": "fermi", "fixed_spin": False}}),
    ({"smearing": {"sigma": 0.01, "fixed_spin": "no"}}, {"smearing": {"sigma": 0.01, "method": "fermi", "fixed_spin": True}}),
    ({"smearing": {"sigma": 1, "method": {"gaussian": None}, "chemical_potential": -0.1, "fixed_spin": 0}},
     {"smearing": {"sigma": 1.0, "method": "gaussian", "chemical_potential": -0.1, "fixed_spin": False}}),
    ({"numerical_integrator": "multigrid"}, {"numerical_integrator": "multigrid"}),
    ({"dft_u": DftU({"Fe": {"3d": 4.0}})}, {"dft_u": {"Fe": {"3d": 4.0}}}),
    ({"energy_cutoff": np.float64(80), "precision": 1e-10, "basis": "gth-szv"},
     {"energy_cutoff": 80.0, "precision": 1e-10, "basis": "gth-szv"}),
    ({"derivative_mode": "finite_difference", "displacement": 0.002, "strain": 5e-4},
     {"derivative_mode": "finite_difference", "displacement": 0.002, "strain": 5e-4}),
])
def test_qc_periodic_settings_are_read_and_normalised(overrides, expected):
    written = QC(settings={"periodic": True, **overrides}).todict()["settings"]
    assert written == {**PBE_PERIODIC, **expected}
    assert list(written) == [k for k in ["periodic", "basis", "pseudopotential", "energy_cutoff", "mesh", "kpoint_density",
                                         "kpoints", "precision", "derivative_mode", "displacement", "strain", "smearing",
                                         "numerical_integrator", "dft_u"] if k in written]


@pytest.mark.parametrize("overrides, exc, message", [
    ({"kpoints": [4, 4]}, ValueError, KPOINTS_EXPLAINED),
    ({"kpoints": [4.0, 4, 4]}, ValueError, KPOINTS_EXPLAINED),
    ({"kpoints": {"size": [4, 4, 4], "colour": 1}}, ValueError, KPOINTS_EXPLAINED),
    ({"kpoints": "444"}, ValueError, KPOINTS_EXPLAINED),
    ({"kpoints": [0, 4, 4]}, ValueError, "kpoints must contain three positive integers"),
    ({"mesh": [24, 0, 24]}, ValueError, "mesh must contain three positive integers"),
    ({"mesh": [24, 24]}, ValueError, "QC settings: expected sequence of length 3, got 2"),
    ({"energy_cutoff": 0}, ValueError, "energy_cutoff must be positive and finite, got 0"),
    ({"energy_cutoff": -0.0}, ValueError, "energy_cutoff must be positive and finite, got -0"),
    ({"strain": float("nan")}, ValueError, "strain must be positive and finite, got NaN"),
    ({"energy_cutoff": "x"}, ValueError, "QC settings: TypeError: must be real number, not str"),
    ({"smearing": {"method": "gaussian"}}, ValueError, "QC settings: missing field `sigma`"),
    ({"smearing": {"sigma": 0.01, "width": 1}}, ValueError,
     "QC settings: unknown field `width`, expected one of `sigma`, `method`, `chemical_potential`, `fixed_spin`"),
    ({"smearing": {"sigma": -1}}, ValueError, "smearing sigma must be positive and finite, got -1"),
    ({"smearing": {"sigma": 0.1, "chemical_potential": float("inf")}}, ValueError,
     "smearing chemical_potential must be finite, got inf"),
    ({"smearing": {"sigma": 0.1, "method": "cold"}}, ValueError,
     "QC settings: unknown variant `cold`, expected `fermi` or `gaussian`"),
    ({"derivative_mode": "numeric"}, ValueError,
     "QC settings: unknown variant `numeric`, expected one of `automatic`, `analytical`, `finite_difference`"),
    ({"numerical_integrator": "mg"}, ValueError, "QC settings: unknown variant `mg`, expected `knumint` or `multigrid`"),
    ({"numerical_integrator": "multigrid", "dft_u": {"Fe": {"3d": 4.0}}}, ValueError, MULTIGRID_DFTU),
    ({"dft_u": {}}, ValueError, 'dft_u must name at least one element, as {"Fe": {"3d": 4.0}}'),
    ({"basis": None}, ValueError, "QC settings: unexpected type: 'NoneType' object cannot be converted to 'PyString'"),
    ({"kpoint": [4, 4, 4]}, ValueError,
     "QC settings: unknown field `kpoint`, expected one of `periodic`, `basis`, `pseudopotential`, `energy_cutoff`, "
     "`mesh`, `kpoint_density`, `kpoints`, `precision`, `derivative_mode`, `displacement`, `strain`, `smearing`, "
     "`numerical_integrator`, `dft_u`"),
    ({1: 2}, ValueError, "QC settings: dict keys must have type str"),
    ({"periodic": 1}, TypeError, ""),
])
def test_qc_periodic_settings_errors(overrides, exc, message):
    with pytest.raises(exc) as e:
        QC(settings={"periodic": True, **overrides})
    if exc is ValueError:
        assert str(e.value).startswith(message)
        if message != MULTIGRID_DFTU:
            assert str(e.value) == message


def test_qc_periodic_functional_must_be_offered():
    with pytest.raises(ValueError) as e:
        QC(xc="B3LYP", settings={"periodic": True})
    assert str(e.value) == 'unsupported: XC functional "B3LYP" is not in the ASE qc method matrix'


@pytest.mark.parametrize("kwargs, expected", [
    ({"kpts": (2, 2, 2)}, {"kpoints": mesh((2, 2, 2))}),
    ({"kpts": [2.0, 3.0, 4.0]}, {"kpoints": mesh((2, 3, 4))}),
    ({"kpts": (np.int64(2), np.float64(3.0), 4)}, {"kpoints": mesh((2, 3, 4))}),
    ({"kpts": {"size": (2, 2, 2), "gamma": False}}, {"kpoints": mesh((2, 2, 2), "monkhorst_pack")}),
    ({"kpts": {"size": (2, 2, 2), "gamma": np.bool_(True), "symmetry": "time_reversal"}},
     {"kpoints": mesh((2, 2, 2), symmetry="time_reversal")}),
    ({"kpts": {"size": (3, 3, 1), "centering": "monkhorst_pack"}}, {"kpoints": mesh((3, 3, 1), "monkhorst_pack")}),
    ({"kpts": KMesh((3, 3, 3), symmetry="space_group")}, {"kpoints": mesh((3, 3, 3), symmetry="space_group")}),
    ({"kpts": {"density": 2.0}}, {"kpoint_density": 12.566370614359172}),
    ({"kpts": (2, 2, 2), "smearing": {"name": "gaussian", "width": 0.1}},
     {"kpoints": mesh((2, 2, 2)), "smearing": {"sigma": 0.1 / HARTREE_EV, "method": "gaussian", "fixed_spin": False}}),
    ({"settings": {"periodic": True}, "smearing": {"name": "fermi-dirac", "width": 1}},
     {"smearing": {"sigma": 1 / HARTREE_EV, "method": "fermi", "fixed_spin": False}}),
    ({"settings": {"periodic": True, "mesh": [20, 20, 20]}, "kpts": (1, 1, 1)},
     {"mesh": [20, 20, 20], "kpoints": mesh((1, 1, 1))}),
])
def test_qc_short_periodic_keywords(kwargs, expected):
    assert QC(**kwargs).todict()["settings"] == {**PBE_PERIODIC, **expected}


@pytest.mark.parametrize("kwargs, message", [
    ({"kpts": (2, 2, 2), "settings": {"periodic": True, "kpoints": [3, 3, 3]}},
     "kpts= and settings['kpoints'] both declare k-point sampling; pass exactly one of them"),
    ({"kpts": (2, 2, 2), "settings": {"periodic": True, "kpoint_density": 10}},
     "kpts= and settings['kpoint_density'] both declare k-point sampling; pass exactly one of them"),
    ({"kpts": (2, 2, 2), "settings": {"periodic": False}},
     "kpts= declares periodic k-point sampling; settings['periodic'] must be True"),
    ({"kpts": {"size": (2, 2, 2), "gamma": 1}}, f"kpts= 'gamma' must be a bool; {KPTS_HELP}"),
    ({"kpts": {"size": (2, 2, 2), "gamma": True, "centering": "gamma"}},
     "kpts= names both 'gamma' and 'centering'; they are the same choice, so pass one of them"),
    ({"kpts": {"size": (0, 2, 2)}}, "KMesh dimensions must be >= 1, got [0, 2, 2]"),
    ({"kpts": {"size": (2, 2, 2), "colour": 1}}, "KMesh: unknown field `colour`, expected one of `size`, `centering`, "
                                                 "`symmetry`, `wrap_around`, `ao_symmetry`"),
    ({"kpts": {"density": 0}}, "kpts= density must be a positive finite number, got 0"),
    ({"kpts": {"density": "x"}}, "kpts= density must be a positive finite number, got 'x'"),
    ({"kpts": {"density": float("inf")}}, "kpts= density must be a positive finite number, got inf"),
    ({"kpts": (2, 0, 2)}, f"unsupported kpts= value (2, 0, 2); {KPTS_HELP}"),
    ({"kpts": (2, 2)}, f"unsupported kpts= value (2, 2); {KPTS_HELP}"),
    ({"kpts": (2, -2, 2)}, f"unsupported kpts= value (2, -2, 2); {KPTS_HELP}"),
    ({"kpts": (2.5, 2, 2)}, f"unsupported kpts= value (2.5, 2, 2); {KPTS_HELP}"),
    ({"kpts": "222"}, f"unsupported kpts= value '222'; {KPTS_HELP}"),
    ({"kpts": {"shape": (2, 2, 2)}}, f"unsupported kpts= value {{'shape': (2, 2, 2)}}; {KPTS_HELP}"),
    ({"kpts": {"density": 1.0, "size": (2, 2, 2)}}, "KMesh: unknown field `density`, expected one of `size`, `centering`, "
                                                    "`symmetry`, `wrap_around`, `ao_symmetry`"),
    ({"smearing": {"name": "gaussian", "width": 0.1}},
     "smearing broadens periodic occupations; molecular QC has no smearing - pass settings={'periodic': True, ...}"),
    ({"kpts": (2, 2, 2), "smearing": {"name": "Fermi-Dirac", "width": 0.1}},
     "unsupported smearing= name 'Fermi-Dirac'; supported names are 'fermi-dirac' and 'gaussian'"),
    ({"kpts": (2, 2, 2), "smearing": {"name": "fermi-dirac", "width": 0.1, "tol": 1, 2: 3}},
     f"unsupported smearing= key(s) `\"tol\"`, `\"2\"`; {SMEARING_HELP}"),
    ({"kpts": (2, 2, 2), "smearing": {"width": 0.1}}, f"smearing= requires 'name'; {SMEARING_HELP}"),
    ({"kpts": (2, 2, 2), "smearing": {"name": "gaussian"}}, f"smearing= requires 'width' in eV; {SMEARING_HELP}"),
    ({"kpts": (2, 2, 2), "smearing": {"name": "gaussian", "width": -0.1}},
     "smearing= width must be a positive finite number of eV, got -0.1"),
    ({"kpts": (2, 2, 2), "smearing": 0.1}, f"unsupported smearing= value 0.1; {SMEARING_HELP}"),
    ({"smearing": {"name": "gaussian", "width": 0.1}, "settings": {"periodic": True, "smearing": {"sigma": 0.01}}},
     "smearing= and settings['smearing'] both declare occupation broadening; pass exactly one of them"),
    ({"kpts": (2, 2, 2), "basis": "def2-TZVP", "density_fitting": "default"},
     "periodic QC basis must be set through settings['basis']; the top-level basis argument is molecular-only"),
    ({"kpts": (2, 2, 2), "density_fitting": "DEFAULT", "auxiliary_basis": "x"},
     "periodic QC does not support molecular density_fitting settings"),
    ({"kpts": (2, 2, 2), "auxiliary_basis": "x"}, "auxiliary_basis is molecular-only; periodic QC has no density fitting"),
])
def test_qc_short_periodic_keyword_errors(kwargs, message):
    with pytest.raises(ValueError) as e:
        QC(**kwargs)
    assert str(e.value) == message


def test_qc_periodic_set_and_with_settings():
    calc = QC(settings={"periodic": True, "kpoints": [2, 2, 2]}, scf={"max_cycles": 80})
    other = calc.with_settings(settings={"smearing": {"sigma": 0.01}})
    assert other.todict()["settings"] == {**calc.todict()["settings"],
                                          "smearing": {"sigma": 0.01, "method": "fermi", "fixed_spin": False}}
    assert other.todict()["scf"] == calc.todict()["scf"]
    assert calc.with_settings(xc="LDA").todict()["settings"]["pseudopotential"] == "gth-pbe"
    with pytest.raises(ValueError, match=r"^kpts= and settings\['kpoints'\] both declare"):
        calc.with_settings(kpts=(3, 3, 3))
    with pytest.raises(ValueError, match=r"^kpts= and settings\['kpoint_density'\] both declare"):
        QC(kpts={"density": 1.0}).with_settings(kpts=(3, 3, 3))
    assert "smearing" in calc.with_settings(smearing={"name": "gaussian", "width": 0.1}).todict()["settings"]
    with pytest.raises(ValueError, match=r"^smearing= and settings\['smearing'\] both declare"):
        other.with_settings(smearing={"name": "gaussian", "width": 0.1})
    assert "smearing" not in other.with_settings(settings={"smearing": None}).todict()["settings"]

    before = calc.todict()
    with pytest.raises(ValueError, match="^periodic QC overrides require periodic=True$"):
        calc.set(settings={"periodic": False})
    with pytest.raises(ValueError, match="^energy_cutoff must be positive and finite, got -1$"):
        calc.set(settings={"energy_cutoff": -1})
    assert calc.todict() == before
    assert calc.set(settings={"energy_cutoff": 80}) == {"settings": {**before["settings"], "energy_cutoff": 80.0}}
    assert calc.set(settings=None).keys() == {"basis", "density_fitting"}
    assert calc.implemented_properties == ["energy", "free_energy", "forces"]
    assert "settings" not in calc.todict() and calc.todict()["density_fitting"] == "default"
    with pytest.raises(ValueError, match="^periodic QC does not support molecular density_fitting settings$"):
        calc.set(settings={"periodic": True})
    with pytest.raises(ValueError, match="^periodic QC basis must be set through"):
        QC(basis="def2-TZVP").set(settings={"periodic": True})
    assert set(calc.set(settings={"periodic": True}, density_fitting="none")) == {"settings"}
    assert calc.implemented_properties[-1] == "stress"


def slab2d():
    return AseAtoms("H2", positions=[[0, 0, 0], [0.74, 0, 0]], cell=[5, 5, 5], pbc=[True, True, False])


def silicon():
    return AseAtoms("Si2", scaled_positions=[[0, 0, 0], [0.25, 0.25, 0.25]],
                    cell=[[0, 2.715, 2.715], [2.715, 0, 2.715], [2.715, 2.715, 0]], pbc=True)


def test_qc_periodic_structure_checked_on_every_calculation():
    calc = QC(settings={"periodic": True, "kpoints": [2, 2, 2], "mesh": [20, 20, 20]})
    with pytest.raises(ValueError) as e:
        calc.get_potential_energy(silicon())
    assert str(e.value) == ("invalid input: backend unavailable: the periodic quantum-chemistry (QC) engine is not part "
                            "of this build")
    for atoms in (slab2d(), water()):
        with pytest.raises(ValueError) as e:
            calc.get_potential_energy(atoms)
        assert str(e.value) == "invalid input: periodic QC defaults require three-dimensional periodicity"


# ---- QC kernel with an initial density ------------------------------------------------------------

QC_ENGINE_MISSING = "invalid input: backend unavailable: the quantum-chemistry (QC) engine is not part of this build"
DM0_SHAPE = "dm0 must have shape (nao, nao) or (spin, nao, nao), with one or two spins"


@pytest.mark.parametrize("dm0, message", [
    (np.eye(3), QC_ENGINE_MISSING),
    (np.eye(3, dtype=int), QC_ENGINE_MISSING),
    (np.zeros((1, 3, 3)), QC_ENGINE_MISSING),
    ([np.eye(2).tolist(), np.eye(2).tolist()], QC_ENGINE_MISSING),
    (np.zeros((3, 3), dtype=complex), "molecular dm0 must be real; complex periodic restart requires the periodic engine API"),
    (np.zeros((3, 3, 3)), DM0_SHAPE),
    (np.zeros((2, 3)), DM0_SHAPE),
    (np.zeros((2, 2, 3)), DM0_SHAPE),
    (np.zeros(3), DM0_SHAPE),
    (5.0, DM0_SHAPE),
    (np.zeros((0, 0)), "dm0 must have at least one AO"),
    (np.zeros((2, 0, 0)), "dm0 must have at least one AO"),
    ("abc", "could not convert string to float: 'abc'"),
])
def test_qc_kernel_initial_density_checks(dm0, message):
    calc = QC()
    with pytest.raises(ValueError) as e:
        calc.kernel(water(), dm0=dm0)
    assert str(e.value) == message
    assert calc.results == {}


def test_qc_kernel_needs_atoms_for_an_initial_density():
    with pytest.raises(ValueError) as e:
        QC().kernel(dm0=np.zeros((2, 2), dtype=complex))
    assert str(e.value) == "calculator has no retained atoms; supply atoms= or calculate first"
    with pytest.raises(ValueError) as e:
        QC().kernel(water(), dm0=None)
    assert str(e.value) == QC_ENGINE_MISSING


# ---- wavefunction export names ----------------------------------------------------------------------

@pytest.mark.parametrize("make", [lennard_jones, DFTD3, QC], ids=["LennardJones", "DFTD3", "QC"])
def test_wavefunction_format_names(make, tmp_path):
    calc = make()
    for bad in (" hdf5", "xyz", "molden\n"):
        with pytest.raises(ValueError) as e:
            calc.get_wavefunction(format=bad)
        text = bad.replace("\n", "\\n")
        assert str(e.value) == f'invalid input: unknown wavefunction format "{text}"; supported names are hdf5, molden, wfn'
        with pytest.raises(ValueError):
            calc.write_wavefunction(tmp_path / "wf", format=bad)
        assert not (tmp_path / "wf").exists()
    for good in ("MOLDEN", "Mol", "H5", "chk", "WFN"):
        with pytest.raises(ValueError) as e:
            calc.get_wavefunction(format=good)
        assert str(e.value) == "calculator has no retained atoms; supply atoms= or calculate first"


def test_wavefunction_export_refused_without_an_engine_state():
    calc = lennard_jones()
    with pytest.raises(ValueError) as e:
        calc.get_wavefunction(format="Mol", atoms=AseAtoms("Ar2", positions=[[0, 0, 0], [3.8, 0, 0]]))
    assert str(e.value) == "calculator did not return requested property: wavefunction export"
