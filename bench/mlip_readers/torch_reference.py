"""Writes the synthetic checkpoint that mlip_readers_bench reads, and times PyTorch and NumPy on
the same files (one thread, median of 5), so that both sides read the same bytes.

    /usr/bin/python3 bench/mlip_readers/torch_reference.py [checkpoint=/tmp/mlip_bench.pt] [nqx=tests/data/mlip/nequix-mp-1.nqx]

The checkpoint is about 200 MB: a state dict of 500 float32 tensors (some of them transposed or
offset views), saved with torch.save the way model checkpoints are.
"""
import collections
import os
import statistics
import sys
import time

import numpy as np
import torch

checkpoint = sys.argv[1] if len(sys.argv) > 1 else "/tmp/mlip_bench.pt"
nqx = sys.argv[2] if len(sys.argv) > 2 else "tests/data/mlip/nequix-mp-1.nqx"
torch.set_num_threads(1)


def median_time(action, repeats=5):
    """Return the median wall time of `action` over `repeats` runs."""
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        action()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


if not os.path.exists(checkpoint):
    g = torch.Generator().manual_seed(1)
    state = collections.OrderedDict()
    for i in range(500):
        rows, cols = 64 + (i % 7) * 64, 256 + (i % 5) * 64
        t = torch.randn(rows, cols, generator=g)
        if i % 10 == 3:
            t = t.t()
        elif i % 10 == 7:
            t = t[1:, 2:]
        state[f"module.blocks.{i // 10}.layer{i % 10}.weight"] = t
    torch.save({"config": {"model": {}}, "state_dict": state}, checkpoint)
size = os.path.getsize(checkpoint)
print(f"checkpoint {checkpoint}: {size / 1e6:.1f} MB")


def load_checkpoint():
    data = torch.load(checkpoint)
    # Materialise every tensor as a contiguous array, as the reader does.
    for t in data["state_dict"].values():
        t.contiguous()


def load_nqx():
    with open(nqx, "rb") as f:
        f.readline()
        arrays = []
        while True:
            try:
                arrays.append(np.load(f))
            except (ValueError, EOFError):
                break
    return arrays


print(f"torch.load + contiguous: median {median_time(load_checkpoint) * 1e3:.1f} ms")
print(f"numpy.load over {nqx}: median {median_time(load_nqx) * 1e3:.2f} ms ({len(load_nqx())} arrays)")
