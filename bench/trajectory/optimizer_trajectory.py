"""Cost per frame of an optimiser's trajectory file as it grows to 10,000 frames.

    PYTHONPATH=build/python /usr/bin/python3 bench/trajectory/optimizer_trajectory.py [frames] [dir]

An FIRE run of a 100-atom Lennard-Jones cluster writes one frame per step to dir/opt.traj
(default 10,000 frames in /tmp). The observer timestamps every step with the process CPU time;
the script prints the mean CPU time per step over the first and the last thousand steps, and the
same for a run without trajectory, so that the file's share shows apart from the optimiser's.
Appends cost O(1) per frame when the last thousand frames cost no more than the first thousand.
"""

import os
import sys
import time

import numpy as np

from zephra import Atoms
from zephra.calculators import LennardJones
from zephra.optimize import FIRE

EPS, SIGMA, RC = 0.0103, 3.405, 8.5


def cluster(n=100, seed=1):
    side = int(np.ceil(n ** (1 / 3)))
    grid = np.array([[i, j, k] for i in range(side) for j in range(side) for k in range(side)][:n], float) * 3.9
    grid += np.random.default_rng(seed).uniform(-0.2, 0.2, grid.shape)
    atoms = Atoms(f"Ar{n}", positions=grid)
    atoms.calc = LennardJones(epsilon=EPS, sigma=SIGMA, rc=RC, shift=True)
    return atoms


def step_times(frames, trajectory):
    atoms = cluster()
    stamps = []
    opt = FIRE(atoms, trajectory=trajectory)
    opt.attach(lambda: stamps.append(time.process_time()))
    opt.run(fmax=1e-30, steps=frames)
    return np.diff(np.array(stamps))


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    folder = sys.argv[2] if len(sys.argv) > 2 else "/tmp"
    path = os.path.join(folder, "opt.traj")
    block = max(1, min(1000, frames // 10))
    for label, trajectory in (("with trajectory", path), ("without trajectory", None)):
        dt = step_times(frames, trajectory)
        first, last = dt[:block].mean(), dt[-block:].mean()
        print(f"{label:>20}: first {block} steps {first * 1e6:9.1f} us/step, last {block} steps "
              f"{last * 1e6:9.1f} us/step, ratio {last / first:5.2f}")
    print(f"trajectory file: {os.path.getsize(path) / 1e6:.1f} MB, {frames + 1} frames")
    os.remove(path)


if __name__ == "__main__":
    main()
