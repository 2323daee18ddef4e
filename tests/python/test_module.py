"""zephra._core as a module: start-up, attributes, registration of classes and functions."""

import importlib
import inspect
import re
import sys
import threading
import weakref

import pytest

import zephra
from zephra import _core

EXPECTED_ALL = [
    "__version__", "__core_api_version__", "__dense_math_backend__", "has_mlip_gpu", "__doc__",
    "Atoms", "ArraysDict",
    "FixAtoms", "FixBondLength", "FixBondLengths", "FixLinearTriatomic", "Hookean", "FixCom",
    "FixSubsetCom", "FixCartesian", "FixScaled", "FixedPlane", "FixedLine", "FixedMode", "ExternalForce",
    "Optimizer", "BFGS", "LBFGS", "LBFGSLineSearch", "FIRE", "FIRE2", "ABCFIRE", "MDMin",
    "VelocityVerlet", "Langevin", "NVTBerendsen", "NPTBerendsen", "Bussi", "Andersen",
    "NoseHooverChainNVT", "IsotropicMTKNPT",
    "LennardJones", "DFTD3", "XTB", "MLIP", "QC", "Scf", "KMesh", "DftU",
    "MaxwellBoltzmannDistribution", "Stationary", "ZeroRotation", "gpu_adapters", "qc_gpu_probe",
    "read_structures", "write_structure", "write_structures", "read_structures_from_path",
    "write_structures_to_path", "sniff_format", "build_molecule", "molecule_names", "build_bulk",
    "build_fcc111", "add_adsorbate", "vibrations_run",
]

OPT = "(atoms, maxstep=None, alpha=None, trajectory=None, logfile=None, restart=None, master=None)"

# class, module path, text signature, first line of the doc
CLASSES = [
    ("Atoms", "zephra._core", "(symbols=None, positions=None, cell=None, pbc=None, charge=0.0, unpaired=0)",
     "A collection of atoms. ASE method surface (properties via Python)."),
    ("ArraysDict", "zephra._core", None,
     "Per-atom arrays held by the native atoms record, with length validation."),
    ("FixAtoms", "zephra._core", "(indices=None, mask=None)", "Fix Cartesian coordinates of chosen atoms."),
    ("FixBondLength", "zephra._core", "(a1, a2)", "Fix the distance between two atoms."),
    ("FixBondLengths", "zephra._core", "(pairs)", "Fix several bond lengths at their current values."),
    ("FixLinearTriatomic", "zephra._core", "(triples)", "Keep linear triatomic molecules rigid."),
    ("Hookean", "zephra._core", "(a1, a2, k, rt=None)", "Hookean spring between two atoms above a threshold."),
    ("FixCom", "zephra._core", "()", "Hold the centre of mass of the whole system in place."),
    ("FixSubsetCom", "zephra._core", "(indices)", "Hold the centre of mass of a subset of atoms in place."),
    ("FixCartesian", "zephra._core", "(a, mask=None)", "Fix chosen Cartesian components of chosen atoms."),
    ("FixScaled", "zephra._core", "(a, mask=None, cell=None)",
     "Fix chosen scaled (cell-relative) components of chosen atoms."),
    ("FixedPlane", "zephra._core", "(indices, direction)",
     "Confine atoms to the plane through their current position."),
    ("FixedLine", "zephra._core", "(indices, direction)",
     "Confine atoms to the line through their current position."),
    ("FixedMode", "zephra._core", "(mode)", "Remove all motion along one collective mode."),
    ("ExternalForce", "zephra._core", "(a1, a2, f_ext)", "Constant force along the axis between two atoms."),
    ("Optimizer", "zephra.optimize", "()",
     "Base name for ASE import compatibility (not constructed directly)."),
    ("BFGS", "zephra.optimize", OPT, "Quasi-Newton optimiser with a BFGS update of the Hessian, as ASE's BFGS."),
    ("LBFGS", "zephra.optimize", OPT, "Limited-memory BFGS optimiser, as ASE's LBFGS."),
    ("LBFGSLineSearch", "zephra.optimize", OPT,
     "Limited-memory BFGS with a line search along each step, as ASE's LBFGSLineSearch."),
    ("FIRE", "zephra.optimize", OPT, "Fast inertial relaxation engine, as ASE's FIRE."),
    ("FIRE2", "zephra.optimize", OPT, "FIRE 2.0 with the corrected velocity mixing, as ASE's FIRE2."),
    ("ABCFIRE", "zephra.optimize", OPT, "FIRE with the bias correction of the mixing step, as ASE's ABC-FIRE."),
    ("MDMin", "zephra.optimize", OPT, "Damped molecular-dynamics minimiser, as ASE's MDMin."),
    ("VelocityVerlet", "zephra.md.verlet", "(atoms, timestep, trajectory=None, logfile=None, loginterval=1)",
     "NVE velocity Verlet."),
    ("Langevin", "zephra.md.langevin",
     "(atoms, timestep, temperature_K=300.0, friction=0.01, trajectory=None, logfile=None, loginterval=1, *, "
     "seed=None, rng=None)",
     "Langevin NVT dynamics."),
    ("NVTBerendsen", "zephra.md.nvtberendsen",
     "(atoms, timestep, temperature_K, taut, fixcm=True, trajectory=None, logfile=None, loginterval=1)",
     "Berendsen NVT dynamics (weak coupling to a heat bath)."),
    ("NPTBerendsen", "zephra.md.nptberendsen",
     "(atoms, timestep, temperature_K, *, pressure_au=0.0, taut=None, taup=None, compressibility_au=None, "
     "fixcm=True, trajectory=None, logfile=None, loginterval=1)",
     "Berendsen NPT dynamics (weak coupling to a heat bath and a barostat)."),
    ("Bussi", "zephra.md.bussi",
     "(atoms, timestep, temperature_K, taut, trajectory=None, logfile=None, loginterval=1, *, seed=None, rng=None)",
     "Bussi-Donadio-Parrinello stochastic velocity rescaling (NVT)."),
    ("Andersen", "zephra.md.andersen",
     "(atoms, timestep, temperature_K, andersen_prob, fixcm=True, trajectory=None, logfile=None, loginterval=1, *, "
     "seed=None, rng=None)",
     "Andersen thermostat (NVT by stochastic velocity reassignment)."),
    ("NoseHooverChainNVT", "zephra.md.nose_hoover_chain",
     "(atoms, timestep, temperature_K, tdamp, tchain=3, tloop=1, trajectory=None, logfile=None, loginterval=1)",
     "Nose-Hoover chain thermostat (NVT)."),
    ("IsotropicMTKNPT", "zephra.md.nose_hoover_chain",
     "(atoms, timestep, temperature_K, pressure_au, tdamp, pdamp, tchain=3, pchain=3, tloop=1, ploop=1, "
     "trajectory=None, logfile=None, loginterval=1)",
     "Isotropic Martyna-Tobias-Klein NPT dynamics."),
    ("LennardJones", "zephra.calculators.lj", "(epsilon=1.0, sigma=1.0, rc=None, shift=False)",
     "Lennard-Jones pair potential, as ASE's LennardJones."),
    ("DFTD3", "zephra.calculators.dftd3", '(method="PBE", version=None)', "Grimme's DFT-D3 dispersion correction."),
    ("XTB", "zephra.calculators.xtb", '(method="gfn2", charge=None, unpaired=None, device="cpu", adapter=None)',
     "Extended tight-binding calculator."),
    ("MLIP", "zephra.calculators.mlip", '(model, runtime="nequix", device="cpu", adapter=None)',
     "Machine-learned interatomic potential read from a model file."),
    ("QC", "zephra.calculators.qc",
     '(xc="PBE", basis="def2-SVP", density_fitting=None, charge=None, unpaired=None, settings=None, '
     'skala_checkpoint=None, device="cpu", adapter=None, require_convergence=True, scf=None, kpts=None, '
     'auxiliary_basis=None, *, smearing=None, convergence=None, maxiter=None)',
     "Native molecular and three-dimensionally periodic DFT calculator."),
    ("Scf", "zephra._core", "(**kwargs)", "SCF numerical controls, molecular and periodic alike."),
    ("KMesh", "zephra._core", "(size, **kwargs)",
     "Explicit periodic k-point mesh, with its centering and symmetry semantics."),
    ("DftU", "zephra._core", "(sites)", "Hubbard `+U` corrections, named the way the literature quotes them."),
]

FUNCTIONS = [
    ("MaxwellBoltzmannDistribution", "(atoms, temperature_K=300.0, rng=None)",
     "Maxwell-Boltzmann velocity initialization."),
    ("Stationary", "(atoms)", "Remove center-of-mass velocity."),
    ("ZeroRotation", "(atoms)", "Remove angular momentum."),
    ("gpu_adapters", "()", "Enumerate the process-global inventory of physical GPU adapters."),
    ("qc_gpu_probe", "(adapter=None)", "Probe whether the bundled QC runtime can open a hardware GPU."),
    ("read_structures", "(text, format)", "Parse all frames from structure file text."),
    ("write_structure", "(atoms, format)", "Serialize one structure to text."),
    ("write_structures", "(images, format)", "Serialize several structures to text, one frame after the other."),
    ("read_structures_from_path", "(path, format)", "Parse all frames from a structure file on disk."),
    ("write_structures_to_path", "(path, images, format, append=False, constraints_json=None)",
     "Write structures straight to a file on disk."),
    ("sniff_format", "(filename)", "Infer the format from a filename."),
    ("build_molecule", "(name)", "Build a named molecule from the curated library."),
    ("molecule_names", "()", "Every molecule name `build_molecule` accepts."),
    ("build_bulk", '(symbol, crystal=None, a=None, covera=None, u=None, cell="primitive")',
     "Build a bulk crystal cell, following `ase.build.bulk`."),
    ("build_fcc111", "(symbol, a, size, vacuum)", "Build an FCC (111) surface slab."),
    ("add_adsorbate", "(slab, adsorbate, height_angstrom, position_xy)",
     "Attach an adsorbate molecule above a slab."),
    ("vibrations_run", '(calculator, atoms, indices=None, delta=0.01, method="auto", nfree=2)',
     "Run a vibrational analysis and return it in ASE units."),
]


def test_import_twice_and_after_deleting_gives_the_same_module():
    assert importlib.import_module("zephra._core") is _core
    first_atoms = _core.Atoms
    del sys.modules["zephra._core"]
    again = importlib.import_module("zephra._core")
    assert again is _core
    assert again.Atoms is first_atoms


def test_sub_interpreter_import_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    iid = interpreters.create()
    try:
        code = (
            "import sys\n"
            f"sys.path[:0] = {sys.path!r}\n"
            "try:\n"
            "    import zephra._core\n"
            "except ImportError as e:\n"
            "    assert 'sub-interpreters' in str(e), str(e)\n"
            "else:\n"
            "    raise AssertionError('imported in a sub-interpreter')\n"
        )
        interpreters.run_string(iid, code)
    finally:
        interpreters.destroy(iid)
    assert _core.Atoms(["H"]).get_chemical_symbols() == ["H"]


def test_attributes():
    assert _core.__version__ == "0.1.3" == zephra.__version__
    assert _core.__core_api_version__ == 8
    assert _core.__dense_math_backend__ == "openblas"
    assert _core.has_mlip_gpu is False
    assert _core.__doc__ == "Internal zephra extension. Import from zephra.*, not zephra._core."
    assert _core.__name__ == "zephra._core"


def test_all_lists_the_61_names_in_order():
    assert _core.__all__ == EXPECTED_ALL
    for name in EXPECTED_ALL:
        assert hasattr(_core, name)


@pytest.mark.parametrize("name,module,signature,first_line", CLASSES)
def test_class_registration(name, module, signature, first_line):
    cls = getattr(_core, name)
    assert cls.__module__ == module
    assert cls.__qualname__ == name == cls.__name__
    assert cls.__text_signature__ == signature
    assert cls.__doc__.split("\n")[0] == first_line
    if signature is not None:
        assert str(inspect.signature(cls)) == signature.replace('"', "'")


@pytest.mark.parametrize("name,signature,summary", FUNCTIONS)
def test_function_registration(name, signature, summary):
    fn = getattr(_core, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__.split("\n")[0] == summary
    assert fn.__module__ == "zephra._core"
    assert fn.__self__ is _core
    assert str(inspect.signature(fn)) == signature.replace('"', "'")


def test_docs_with_more_lines():
    assert _core.ArraysDict.__doc__.endswith(
        "Assign the complete array back through\n`atoms.arrays[name] = values` to mutate native storage.")
    assert _core.FIRE2.__doc__.endswith("trajectory, logfile : optional\n    As for BFGS.")
    assert _core.Stationary.__doc__ == "Remove center-of-mass velocity."
    for title in ["Parameters", "Magnetic structure", "Occupation broadening", "DFT+U", "Results and stress",
                  "Caching", "Examples"]:
        assert "\n" + title + "\n" + "-" * len(title) + "\n" in _core.QC.__doc__
    assert "\nParameters\n----------\nsymbol\n    Element symbol" in _core.build_bulk.__doc__
    kw_only = [p.name for p in inspect.signature(_core.NPTBerendsen).parameters.values()
               if p.kind is p.KEYWORD_ONLY]
    assert kw_only[0] == "pressure_au" and kw_only[-1] == "loginterval"
    assert [p.kind for p in inspect.signature(_core.Scf).parameters.values()] == [inspect.Parameter.VAR_KEYWORD]


@pytest.mark.parametrize("call,exc,text", [
    (lambda: _core.ArraysDict(), TypeError, "No constructor defined for ArraysDict"),
    (lambda: _core.gpu_adapters(1), TypeError, None),
    (lambda: _core.molecule_names(x=1), TypeError, None),
    (lambda: _core.Atoms(foo=1), TypeError, "unexpected keyword argument 'foo'"),
    (lambda: _core.Atoms(None, None, None, None, 0.0, 0, 7), TypeError, "positional arguments"),
    (lambda: _core.Atoms(charge="x"), TypeError, "argument 'charge': "),
    (lambda: _core.Atoms(unpaired=-1), OverflowError, None),
    (lambda: _core.Atoms(unpaired=1.5), TypeError, "argument 'unpaired': "),
])
def test_call_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text:
        assert text in str(info.value)


def test_argument_type_error_keeps_the_name_and_no_cause():
    with pytest.raises(TypeError) as info:
        _core.sniff_format(3)
    assert str(info.value) == "argument 'filename': 'int' object cannot be converted to 'PyString'"


def test_every_class_has_its_constructor():
    # Every subsystem has landed: a bare call constructs, or names the first missing argument;
    # "No constructor defined" (a class registered before its subsystem) must not remain.
    for name, *_ in CLASSES:
        cls = getattr(_core, name)
        if name == "Optimizer":
            with pytest.raises(NotImplementedError, match="^use BFGS, FIRE, FIRE2"):
                cls()
            continue
        if name == "ArraysDict":  # reached through Atoms.arrays only
            with pytest.raises(TypeError, match="^No constructor defined for ArraysDict$"):
                cls()
            continue
        try:
            obj = cls()
        except TypeError as e:
            assert re.fullmatch(rf"{name}\(\) missing required argument '\w+'", str(e)), (name, str(e))
        else:
            assert type(obj) is cls or isinstance(obj, cls), name


def test_subclassing_only_atoms():
    class MyAtoms(_core.Atoms):
        pass

    a = MyAtoms(["H", "H"])
    assert isinstance(a, _core.Atoms) and len(a) == 2
    assert type(a[0]) is _core.Atoms
    for name in ["QC", "ArraysDict", "FixAtoms", "BFGS"]:
        with pytest.raises(TypeError):
            type("Sub", (getattr(_core, name),), {})


def test_instances_take_no_new_attributes_and_no_weak_references():
    a = _core.Atoms(["H"])
    with pytest.raises(AttributeError):
        a.foo = 1
    with pytest.raises(TypeError):
        weakref.ref(a)


def test_use_from_another_thread_is_refused():
    a = _core.Atoms(["H", "O"])
    arrays = a.arrays
    errors = []

    def worker():
        for call in (lambda: len(a), lambda: a.get_positions(), lambda: a.set_pbc(True), lambda: a * 2,
                     lambda: arrays["tags"], lambda: _core.Stationary(a), lambda: a.info,
                     lambda: setattr(a, "calc", 1), lambda: a[0], lambda: repr(a), lambda: "tags" in arrays):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert errors[:5] == ["zephra._core.Atoms is unsendable, but sent to another thread"] * 4 + [
        "zephra._core.ArraysDict is unsendable, but sent to another thread"]
    assert len(errors) == 11 and all("unsendable, but sent to another thread" in e for e in errors)
    assert a.get_pbc().tolist() == [False, False, False] and a.calc is None


def test_iadd_checks_the_thread_of_both_operands():
    mine = _core.Atoms(["H"])
    theirs = []
    t = threading.Thread(target=lambda: theirs.append(_core.Atoms(["O"])))
    t.start()
    t.join()
    with pytest.raises(RuntimeError, match="unsendable, but sent to another thread"):
        mine += theirs[0]
    assert len(mine) == 1
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(str(u.exc_value))
    try:
        theirs.clear()
    finally:
        sys.unraisablehook = old
    assert seen == ["zephra._core.Atoms is unsendable, but is being dropped on another thread"]


def test_dropping_on_another_thread_reports_and_survives():
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(str(u.exc_value))
    try:
        holder = [_core.Atoms(["H"])]
        t = threading.Thread(target=holder.clear)
        t.start()
        t.join()
    finally:
        sys.unraisablehook = old
    assert seen == ["zephra._core.Atoms is unsendable, but is being dropped on another thread"]


def test_package_modules_reexport():
    import zephra.calculators.qc
    import zephra.constraints
    import zephra.io
    import zephra.md.nptberendsen
    import zephra.optimize
    import zephra.units
    import zephra.vibrations

    assert zephra.calculators.qc.QC is _core.QC
    assert zephra.md.nptberendsen.NPTBerendsen is _core.NPTBerendsen
    assert zephra.optimize.FIRE2 is _core.FIRE2
    assert zephra.constraints.FixedMode is _core.FixedMode
    assert zephra.io.sniff_format is _core.sniff_format
    assert zephra.vibrations.vibrations_run is _core.vibrations_run
    assert zephra.units.Bohr == 0.52917721092


@pytest.mark.parametrize("filename,expected", [
    ("/data/POSCAR", "poscar"), ("CONTCAR", "poscar"), ("run.EXYZ", "extxyz"), ("x.vasp", "poscar"),
    ("a.xyz", "xyz"), ("a.extxyz", "extxyz"), ("b.CIF", "cif"), ("c.json", "json"), ("d.traj", "traj"),
    ("dir/e.xyz/", "xyz"), ("e.xyz/.", "xyz"), ("a.trajectory", None), (".xyz", None), ("noext", None),
    ("x.", None), ("", None), ("/", None), (".", None), ("a/..", None),
])
def test_sniff_format(filename, expected):
    assert _core.sniff_format(filename) == expected


@pytest.mark.parametrize("adapter,exc,text", [
    ("", ValueError, "invalid input: GPU adapter selector is empty; use an enumeration index, pci:<bus-id>, "
                     "or a name substring"),
    ("   ", ValueError, "invalid input: GPU adapter selector is empty"),
    ("PCI:", ValueError, "invalid input: PCI GPU adapter selector is empty; expected pci:<bus-id>"),
])
def test_qc_gpu_probe_refuses_unreadable_selectors(adapter, exc, text):
    with pytest.raises(exc) as info:
        _core.qc_gpu_probe(adapter)
    assert str(info.value).startswith(text)


@pytest.mark.parametrize("adapter", [None, 0, "0", "pci:0000:01:00.0", "Apple"])
def test_qc_gpu_probe_reports_an_absent_gpu(adapter):
    ok, message = _core.qc_gpu_probe(adapter)
    assert ok is False
    assert message.startswith("invalid input: QC GPU runtime is unavailable: ")
    assert _core.gpu_adapters() == []


@pytest.mark.parametrize("kwargs,exc,text", [
    (dict(delta=0), ValueError, "vibrations delta must be a positive displacement in angstrom, got 0"),
    (dict(delta=-0.01), ValueError, "vibrations delta must be a positive displacement in angstrom, got -0.01"),
    (dict(delta=float("nan")), ValueError, "vibrations delta must be a positive displacement in angstrom, got NaN"),
    (dict(indices=[-1]), OverflowError, None),
    (dict(indices="01"), TypeError, "argument 'indices': "),
    (dict(nfree=-2), OverflowError, None),
    (dict(), ValueError, "zephra.vibrations.Vibrations drives a calculator (a native zephra calculator, an ASE calculator"),
])
def test_vibrations_run_argument_checks(kwargs, exc, text):
    with pytest.raises(exc) as info:
        _core.vibrations_run(object(), _core.Atoms(["H"]), **kwargs)
    if text:
        assert str(info.value).startswith(text)


@pytest.mark.parametrize("call,exc,text", [
    (lambda: _core.read_structures("", "xyzz"), ValueError, 'invalid input: unknown structure format "xyzz"'),
    (lambda: _core.write_structures("abc", "xyz"), TypeError, "argument 'images': "),
    (lambda: _core.write_structures([1], "xyz"), TypeError,
     "argument 'images': 'int' object cannot be converted to 'Atoms'"),
    (lambda: _core.write_structure(1, "xyz"), TypeError, "argument 'atoms': 'int' object cannot be converted"),
    (lambda: _core.read_structures(1, "xyz"), TypeError, "argument 'text': "),
])
def test_structure_file_argument_checks(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(text)


def test_the_only_exported_symbol_is_the_entry_point():
    import shutil
    import subprocess

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", _core.__file__], capture_output=True, text=True, check=True)
    names = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert names == ["PyInit__core"]
    assert _core.__file__.endswith("_core.abi3.so")


ATOMS_METHODS = {
    "get_chemical_symbols": "($self)", "get_atomic_numbers": "($self)", "get_positions": "($self)",
    "set_positions": "($self, positions)", "get_cell": "($self)", "set_cell": "($self, cell, pbc=None)",
    "get_pbc": "($self)", "set_pbc": "($self, pbc)", "get_masses": "($self)", "set_masses": "($self, masses)",
    "get_initial_charges": "($self)", "set_initial_charges": "($self, charges)",
    "get_initial_magnetic_moments": "($self)", "set_initial_magnetic_moments": "($self, moments)",
    "get_velocities": "($self)", "set_velocities": "($self, velocities)", "get_momenta": "($self)",
    "set_momenta": "($self, momenta)", "get_tags": "($self)", "set_tags": "($self, tags)",
    "get_chemical_formula": "($self)", "get_volume": "($self)", "get_scaled_positions": "($self, wrap=True)",
    "set_scaled_positions": "($self, scaled)", "get_distance": "($self, a0, a1, mic=False)", "wrap": "($self)",
    "center": "($self, vacuum=None, axis=None)", "get_center_of_mass": "($self)", "get_kinetic_energy": "($self)",
    "get_temperature": "($self)", "get_calculator": "($self)", "set_calculator": "($self, value=None)",
    "get_potential_energy": "($self, force_consistent=False, apply_constraint=True)",
    "get_forces": "($self, apply_constraint=True, md=False)",
    "get_stress": "($self, voigt=True, apply_constraint=True, include_ideal_gas=False)",
    "get_total_energy": "($self)", "set_constraint": "($self, constraint=None)", "copy": "($self)",
    "repeat": "($self, rep)",
}


@pytest.mark.parametrize("name,signature", sorted(ATOMS_METHODS.items()))
def test_atoms_method_signatures(name, signature):
    assert getattr(_core.Atoms, name).__text_signature__ == signature


def test_atoms_and_arrays_members():
    for prop in ["symbols", "numbers", "calc", "info", "arrays", "constraints"]:
        assert isinstance(getattr(_core.Atoms, prop), property) or hasattr(_core.Atoms, prop)
    assert _core.Atoms.get_momenta.__doc__.startswith("Momenta as mass times ASE velocity units")
    for name, signature in [("keys", "($self)"), ("items", "($self)"), ("values", "($self)"),
                            ("get", "($self, name, default=None)")]:
        assert getattr(_core.ArraysDict, name).__text_signature__ == signature
    import collections.abc
    assert not isinstance(_core.Atoms(["H"]), collections.abc.Iterable)


def _public_callables():
    seen = set()
    for name in dir(_core):
        if name.startswith("_"):
            continue
        obj = getattr(_core, name)
        if id(obj) in seen:
            continue
        seen.add(id(obj))
        if inspect.isclass(obj):
            yield name, obj
            for member, value in vars(obj).items():
                if not member.startswith("_"):
                    yield f"{name}.{member}", value
        elif callable(obj):
            yield name, obj


def test_every_public_callable_has_a_python_style_docstring():
    bad = []
    for name, obj in _public_callables():
        doc = inspect.getdoc(obj) or ""
        summary = doc.split("\n", 1)[0].strip()
        if not summary or any(tag in doc for tag in ("\\brief", "\\param", "\\return")):
            bad.append(name)
    assert bad == []
