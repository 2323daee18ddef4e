// The user-facing documentation of the QC calculator class (NumPy docstring style).
#include "classes.hpp"

namespace zephra::py {

const char* const qc_class_doc = R"doc(Native molecular and three-dimensionally periodic DFT calculator.

`QC` follows the normal ASE calculator protocol and accepts both zephra
`Atoms` and ASE-provided `Atoms` objects. With `settings=None` it constructs a
molecular calculation. Periodic calculation is selected explicitly with
`settings={"periodic": True}`; periodic mode requires a cell and PBC enabled on
all three axes.

Parameters
----------
xc : str, default "PBE"
    Exchange-correlation functional. The public native matrix includes PBE and
    r2SCAN for molecular and periodic calculations, plus periodic LDA/VWN with
    its matched GTH-PADE pseudopotential.
basis : str, default "def2-SVP"
    Molecular orbital basis. In periodic mode set `settings["basis"]` instead;
    this argument stays at its default.
density_fitting : {"none", "default"}, optional
    Molecular calculations default to `"default"` (RI-J density fitting, the
    fast production path); `"none"` selects conventional Coulomb builds.
    Periodic mode requires `"none"` and defaults to it.
charge : float or None
    Optional total-charge override. It must be finite and integer-valued when
    the native calculation is built.
unpaired : int or None
    Number of unpaired electrons; it must have the parity of the electron
    count. A radical such as `CH3` (9 electrons) needs `unpaired=1`; leaving
    the default None on an odd-electron system raises
    `electron/spin parity mismatch: 9 electrons and 0 unpaired electrons`.
    Per-site moments are declared separately (see "Magnetic structure").
skala_checkpoint : str or None
    Path to the pinned SKALA 1.1 model file (`skala-1.1.fun`). Required with,
    and only valid for, `xc="SKALA-1.1"`, molecular and periodic alike.
device : {"cpu", "gpu"}, optional
    Exchange-correlation compute device, `"cpu"` by default. `"gpu"` is
    available only on the routes the native GPU runtime implements;
    unsupported combinations fail closed. One older spelling of `"gpu"` remains
    accepted as a compatibility alias.
adapter : zephra.gpu.Adapter, int, str or None
    Optional physical GPU selected from the process-global `zephra.gpu`
    inventory. PCI selectors are preferred on multi-GPU hosts. Valid only with
    the GPU device; supported periodic SKALA GPU routes bind their lumora Gpu
    context to this adapter, while unsupported QC GPU routes continue to raise
    rather than ignoring the selector.
require_convergence : bool, default True
    Whether an SCF that ran out of cycles without meeting its thresholds
    raises instead of returning its energy. The default refuses it, because
    that energy is a point on an oscillating trajectory, not an observable, and
    a returned float carries no marker distinguishing it from a correct one.
    False takes the last iterate, warns, and `calc.converged` and
    `results["converged"]` report False. The opt-out covers the energy only.
    Forces and stress are differentiated from the converged state itself, so
    they are refused on an unconverged SCF either way. Convergence reads back
    from `calc.converged` (also `results["converged"]`) and
    `calc.scf_iterations` (also `results["scf_iterations"]`);
    `calc.converged` is None until something has been calculated, which is
    distinct from False. A converged SCF is necessary but not sufficient: a
    periodic run can converge on an under-resolved mesh and settle on the wrong
    state, so convergence against `mesh`, `basis` and k-point sampling still
    needs testing.
scf : Scf, dict, str or None
    SCF numerical controls, molecular and periodic alike, as a
    `zephra._core.Scf`, an equivalent dict or a preset name (`"default"`,
    `"robust"`). `Scf.fields()` lists every field; an unknown key raises naming
    them. None keeps the engine default. The resolved block reads back from
    `calc.parameters["scf"]`.
kpts : tuple, dict, KMesh or None
    ASE-conventional k-point sampling: `kpts=(2, 2, 2)` is a gamma-centred
    mesh, `kpts={"size": (2, 2, 2), "gamma": False}` the shifted
    Monkhorst-Pack one, `kpts=KMesh((4, 4, 4), symmetry="time_reversal")` the
    full mesh identity, and `kpts={"density": d}` targets `d` k-points per
    inverse angstrom along each reciprocal vector. Passing `kpts` implies
    periodic mode. It is shorthand for `settings["kpoints"]` or
    `settings["kpoint_density"]`; exactly one spelling may declare the
    sampling, and declaring both raises naming the two. Unsupported ASE forms
    (`even`, explicit k-point lists) are rejected with an error naming what is
    supported.
auxiliary_basis : str or None
    Explicit RI fitting basis for the molecular density-fitted Coulomb build
    (for example `"def2-universal-jfit"`). None lets the engine choose the set
    matching the functional. Molecular-only: passing it with
    `density_fitting="none"` or with periodic `settings` raises. It reads back
    from `calc.parameters["auxiliary_basis"]`.
smearing : dict or None
    GPAW-conventional occupation broadening,
    `smearing={"name": "fermi-dirac", "width": 0.1}` with the width in eV;
    `"gaussian"` is the other accepted name. Shorthand for
    `settings["smearing"]`, whose `sigma` is in Hartree: the width divides by
    27.211386245988 on the way in. The resolved block reads back from
    `calc.parameters["settings"]["smearing"]`. Exactly one spelling may declare
    it, and it needs periodic mode (`settings["periodic"]` or `kpts`); it
    raises without. `chemical_potential` and `fixed_spin` have no ASE spelling
    and stay in `settings["smearing"]`.
convergence : dict or None
    ASE-conventional SCF thresholds, `convergence={"energy": 1e-6}` with the
    tolerance in eV; shorthand for `scf["energy_tolerance"]` in Hartree. Any
    other key raises naming `energy` as the one this engine's SCF converges
    on. An `scf` dict naming `energy_tolerance`, or an `Scf` instance or preset
    name (which specifies the whole block), conflicts with it and raises
    naming both.
maxiter : int or None
    ASE-conventional SCF cycle limit, shorthand for `scf["max_cycles"]` under
    the same one-spelling rule; at least 1. `scf={"max_cycles": 0}` is the
    spelling for evaluating the initial density without an SCF. Disjoint `scf`
    keys compose (`maxiter=99, scf={"level_shift": 0.25}` sets both).
settings : dict or None
    The periodic settings schema:

    - `periodic`: required boolean selector.
    - `basis`: default `"gth-dzvp-molopt-sr"`.
    - `pseudopotential`: default `"gth-pbe"`, or `"gth-pade"` for LDA/VWN.
    - `energy_cutoff`: FFT-grid cutoff in Hartree, default `100.0`.
    - `mesh`: optional positive `[nx, ny, nz]` override.
    - `kpoint_density`: minimum `kpt * length` product in angstrom, default
      `15.0`; each automatic dimension is
      `max(1, ceil(kpoint_density / lattice_length_angstrom))`.
    - `kpoints`: optional explicit mesh: positive `[kx, ky, kz]` dimensions,
      gamma-centred, or a mesh mapping or `KMesh` carrying `size`,
      `centering`, `symmetry`, `wrap_around` and `ao_symmetry`, echoed as the
      full mesh identity either way.
    - `precision`: integral and grid target, default `1e-8`.
    - `derivative_mode`: `"automatic"`, `"analytical"` or
      `"finite_difference"`, default `"automatic"`.
    - `displacement`: centred force-difference step in Bohr, default `1e-3`.
    - `strain`: dimensionless centred stress-difference step, default `1e-3`.
    - `smearing`: see "Occupation broadening".
    - `numerical_integrator`: the PySCF periodic integrator; `"knumint"`, the
      default, is the FFT grid; `"multigrid"` is the equivalent of
      `mf.multigrid_numint()`.
    - `dft_u`: see "DFT+U".

    `mesh` overrides the mesh derived from `energy_cutoff`, `kpoints` the
    sampling derived from `kpoint_density`. Unknown keys, invalid dimensions,
    non-positive numerical settings, non-3D PBC, and missing or degenerate
    cells raise errors rather than selecting fallback values. The resolved
    values read back from `calc.parameters["settings"]`. Atoms with
    `pbc=True` need these settings; without them the calculation raises
    `periodic atoms require explicit QcPeriodicSettings`. The fix is
    `settings={"periodic": True, ...}` naming at least a periodic `basis` and
    `pseudopotential`.

Magnetic structure
------------------
Per-site initial magnetic moments follow the ASE convention
(`atoms.set_initial_magnetic_moments([...])`, or `initial_magmoms` in an
extxyz file) and the calculator reads them automatically. They seed the
unrestricted SCF's initial density with the matching per-site alpha/beta
split, the only way to reach a ferrimagnetic or antiferromagnetic solution,
and any nonzero declaration selects spin-polarized treatment even at zero net
moment. With both `unpaired` and moments, the summed moments must equal the
unpaired count or an error names both numbers; with moments only, the net spin
is their sum, which must be an integer.

In a k-point-sampled unrestricted cell the declared per-cell moment is
enforced at every `kpoints` mesh. This deliberately diverges from PySCF through
2.14, whose `KUHF.nelec` leaves `cell.spin` unscaled and so holds only
`unpaired / nkpts` per cell.

Occupation broadening
---------------------
`settings["smearing"]` is a nested mapping. A metal has no gap, so its SCF
oscillates between degenerate states and never converges; broadening is what
makes such a cell solvable. It is absent by default, because integer
occupations are the correct description of an insulator.

```python
atoms.calc = QC(settings={
    "periodic": True,
    "basis": "gth-szv-molopt-sr",
    "pseudopotential": "gth-pbe",
    "mesh": [18, 18, 18],
    "kpoints": [1, 1, 1],
    "smearing": {"sigma": 0.01, "method": "fermi"},
})
```

`sigma` is the width in Hartree and is required, positive and finite.
`method` is `"fermi"` (default) or `"gaussian"`. `chemical_potential` fixes the
Hartree chemical potential instead of optimising it against the electron count
each cycle. `fixed_spin=True` holds the alpha and beta electron counts apart.
With smearing on, the reported energy is the Mermin free energy `E - sigma*S`,
the quantity the returned forces and stress differentiate. The `smearing`
keyword is the ASE-conventional spelling of the same block.

DFT+U
-----
`settings["dft_u"]` adds Hubbard `+U` corrections named element, then shell,
then `U` in eV:

```python
atoms.calc = QC(settings={"periodic": True, "dft_u": {"Fe": {"3d": 4.0}}})
```

Every iron site gets the same 4 eV correction on its 3d shell. Several
elements and shells are allowed (`{"Ni": {"3d": 6.0}, "O": {"2p": 1.0}}`). The
mapping echoes back from `calc.parameters["settings"]["dft_u"]` exactly as
written, and a `zephra._core.DftU` instance is the typed spelling of the same
mapping. The projectors are built against PySCF's `MINAO` reference basis, not
the periodic basis the SCF runs in, so the shell name has to exist in MINAO for
that element. A shell that selects nothing is refused at energy time, naming
the pattern (`DFT+U selection "Fe 3q" matched no AOs in the "MINAO"
reference`); construction cannot check this. `dft_u` cannot be combined with
`numerical_integrator="multigrid"` (the multigrid path is wired for
`KRKS`/`KUKS`, not `KRKSpU`), and the constructor refuses that combination.

Results and stress
------------------
Energy and free energy are in eV, forces in eV/angstrom. Periodic stress is in
eV/angstrom**3, by default in ASE Voigt order `[xx, yy, zz, yz, xz, xy]`;
`get_stress(voigt=False)` returns a symmetric 3 by 3 tensor. Molecular `QC`
does not advertise stress and raises ASE's `PropertyNotImplementedError` when
stress is requested.

Caching
-------
The native backend and results are retained across ASE optimizer,
molecular-dynamics and repeated property calls. The exact state comparison
includes atomic numbers, positions, cell, PBC, charge and unpaired-electron
overrides: an unchanged state reuses available results and a changed one
invalidates them. `reset()` also discards the retained backend.

Examples
--------
Molecular ASE geometry:

```python
from ase import Atoms
from zephra.calculators.qc import QC

atoms = Atoms("H2", positions=[(0.0, 0.0, 0.0), (0.0, 0.0, 0.74)])
atoms.calc = QC(xc="PBE", basis="def2-SVP")
energy = atoms.get_potential_energy()
forces = atoms.get_forces()
```

Periodic ASE geometry with automatic `kpt * length >= 15` sampling:

```python
from ase.build import bulk
from zephra.calculators.qc import QC

atoms = bulk("Si", "diamond", a=5.43)
calc = QC(settings={"periodic": True})
atoms.calc = calc
stress = atoms.get_stress()
tensor = calc.get_stress(atoms, voigt=False)
```)doc";

}  // namespace zephra::py
