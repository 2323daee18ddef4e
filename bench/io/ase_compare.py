"""Times ase.io (process CPU time) on the files io_bench wrote, so that both read and write the same data.

    /usr/bin/python3 bench/io/ase_compare.py [dir=/tmp] [frames_for_ase=all]

ASE is slow on 10,000-frame files; pass a smaller frame count to time a prefix and scale the
figures linearly (reported per frame as well).
"""
import sys
import time

import ase.io

directory = sys.argv[1] if len(sys.argv) > 1 else "/tmp"
limit = int(sys.argv[2]) if len(sys.argv) > 2 else None
index = ":" if limit is None else f":{limit}"

for name, fmt in (("bench.extxyz", "extxyz"), ("bench.traj", "traj")):
    path = f"{directory}/{name}"
    t0 = time.process_time()
    images = ase.io.read(path, index=index, format=fmt)
    t_read = time.process_time() - t0
    t0 = time.process_time()
    ase.io.write(f"{directory}/ase_{name}", images, format=fmt)
    t_write = time.process_time() - t0
    n = len(images)
    print(f"ase {fmt:6s} {n} frames: read {t_read:.3f} s ({t_read / n * 1e3:.3f} ms/frame), "
          f"write {t_write:.3f} s ({t_write / n * 1e3:.3f} ms/frame)")
