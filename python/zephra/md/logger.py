"""MDLogger: the observer that writes one line of energies and temperature per call."""

import os
import sys



class MDLogger:
    """Attach to a dynamics object: ``dyn.attach(MDLogger(dyn, atoms, "md.log"), interval=10)``.

    Columns as ASE writes them: time in ps, total, potential and kinetic energy in eV (per atom
    with ``peratom=True``) and the temperature in K.
    """

    def __init__(self, dyn, atoms, logfile, header=True, peratom=False, mode="a"):
        self.dyn = dyn
        self.atoms = atoms
        self.peratom = peratom
        self._own_file = False
        if logfile == "-":
            self.logfile = sys.stdout
        elif hasattr(logfile, "write"):
            self.logfile = logfile
        else:
            self.logfile = open(os.fspath(logfile), mode)
            self._own_file = True
        if header:
            names = ("Etot/N[eV]", "Epot/N[eV]", "Ekin/N[eV]") if peratom else ("Etot[eV]", "Epot[eV]", "Ekin[eV]")
            self.logfile.write("%-9s %12s %12s %12s  %6s\n" % (("Time[ps]",) + names + ("T[K]",)))
            self.logfile.flush()

    def __call__(self):
        epot = self.atoms.get_potential_energy()
        ekin = self.atoms.get_kinetic_energy()
        temp = self.atoms.get_temperature()
        if self.peratom:
            n = len(self.atoms)
            epot, ekin = epot / n, ekin / n
        time_ps = self.dyn.nsteps * self.dyn.dt_fs / 1000.0
        self.logfile.write("%-10.4f %12.4f %12.4f %12.4f  %6.1f\n" % (time_ps, epot + ekin, epot, ekin, temp))
        self.logfile.flush()

    def close(self):
        if self._own_file:
            self.logfile.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


__all__ = ["MDLogger"]
