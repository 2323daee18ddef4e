#!/usr/bin/python3
"""Write the small PyTorch files that the model-file readers are tested against.

Run by hand with Debian's ``python3-torch`` (``/usr/bin/python3 tools/gen_mlip_fixtures.py``);
the build never runs it. It writes, under ``tests/data/mlip/``:

- ``tiny.nequip.zip``: a torch package in the NequIP layout (``model/package_metadata.txt``,
  ``model/config.yaml``, ``model/eager_model.pkl`` and ``.data/<n>.storage``), whose module tree
  sits under ``sole_model.model.func``;
- ``tiny_checkpoint.pt``: a ``torch.save`` checkpoint ``{"config": {"model": ...}, "state_dict":
  ...}`` with wrapper prefixes on some names;
- ``views.pt``: strided views (transposed, offset, zero-sized, scalar, broadcast, several views of
  one storage) of every storage type;
- ``expected.json``: for each file, the tensors as torch itself reports them: name, shape, dtype
  and the bytes of the contiguous little-endian elements in hexadecimal, so that the readers can
  be compared bitwise.
"""

import collections
import json
import pathlib

import torch
from torch import nn
from torch.package import PackageExporter

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "mlip"

DTYPE_NAMES = {torch.float32: "F32", torch.float64: "F64", torch.int64: "I64", torch.bool: "Bool"}


def describe(name, tensor):
    """Return the JSON record of one tensor: name, shape, dtype and element bytes."""
    t = tensor.detach().contiguous()
    if t.dtype == torch.bool:
        raw = bytes(int(x) for x in t.flatten().tolist())
    else:
        raw = t.numpy().astype(t.numpy().dtype.newbyteorder("<")).tobytes()
    return {"name": name, "shape": list(t.shape), "dtype": DTYPE_NAMES[t.dtype], "hex": raw.hex()}


def seeded(*shape, dtype=torch.float32):
    """Return a tensor of reproducible values."""
    g = torch.Generator().manual_seed(sum(shape) * 7919 + len(shape))
    return torch.randn(*shape, generator=g, dtype=torch.float64).to(dtype)


def nequip_package(path):
    """Write the torch package and return its tensors under their dotted module names."""
    root = nn.Module()
    root.sole_model = nn.Module()
    root.sole_model.model = nn.Module()
    func = nn.Module()
    root.sole_model.model.func = func
    func.r_max = 4.5
    func.num_types = 2
    func.avg_num_neighbors = 11.25
    func.type_embed = nn.Module()
    func.type_embed.embed_module = nn.Linear(2, 8, bias=False)
    func.layer0 = nn.Module()
    func.layer0.linear_1 = nn.Linear(8, 8)
    func.layer0.register_buffer("per_type_scale", torch.tensor([1.5, 0.25], dtype=torch.float64))
    func.layer0.register_buffer("mask", torch.tensor([True, False, True]))
    func.layer0.register_buffer("edge_index", torch.tensor([[0, 1], [1, 0]]))
    with torch.no_grad():
        for p in root.parameters():
            p.copy_(seeded(*p.shape))
    metadata = (
        "atom_types:\n  0: H\n  1: O\n"
        "available_models: [eager]\n"
        "external_modules: {}\n"
        "package_version_id: 1\n"
        "versions:\n  nequip: 0.7.0\n  torch: " + torch.__version__ + "\n"
    )
    config = "model:\n  r_max: 4.5\n  modifiers:\n    - modifier: enable_TF32\n"
    with PackageExporter(str(path)) as exporter:
        exporter.extern("torch.**")
        exporter.save_text("model", "package_metadata.txt", metadata)
        exporter.save_text("model", "config.yaml", config)
        exporter.save_pickle("model", "eager_model.pkl", root)
    named = list(root.named_parameters()) + list(root.named_buffers())
    return [describe(n, t) for n, t in sorted(named)]


def equiformer_checkpoint(path):
    """Write the checkpoint and return its state-dict tensors under their stripped names."""
    model = {
        "direct_prediction": False, "name": "equiformer_v3", "use_pbc": True, "otf_graph": True,
        "regress_forces": True, "regress_stress": True, "max_neighbors": 20, "max_radius": 6,
        "num_radial_basis": 8, "max_num_elements": 10, "num_layers": 1, "num_channels": 4,
        "attn_hidden_channels": 4, "num_heads": 2, "attn_alpha_channels": 4, "attn_value_channels": 2,
        "ffn_hidden_channels": 8, "norm_type": "rms_norm_sh", "lmax": 2, "mmax": 1,
        "attn_grid_resolution_list": [6, 5], "ffn_grid_resolution_list": [6, 5], "edge_channels": 4,
        "use_atom_edge_embedding": True, "use_envelope": True, "attn_activation": "silu",
        "ffn_activation": "silu", "use_attn_renorm": True, "use_add_merge": False,
        "use_rad_l_parametrization": True, "use_grid_mlp": False, "use_gate_force_head": False,
        "avg_num_nodes": 18.5,
    }
    state = collections.OrderedDict()
    state["module.sphere_embedding.weight"] = seeded(10, 4)
    state["module.blocks.0.rad.net.0.weight"] = seeded(4, 8)
    state["module.blocks.0.rad.net.0.bias"] = seeded(4)
    state["_orig_mod.module.norm.weight"] = seeded(3, 4)
    state["module.norm.weight"] = seeded(5)
    state["step"] = 1200
    torch.save({"config": {"model": model, "optim": {"lr": 1e-3}}, "state_dict": state}, str(path))
    records = {}
    for name, t in state.items():
        if not isinstance(t, torch.Tensor):
            continue
        stripped = name[len("_orig_mod."):] if name.startswith("_orig_mod.") else name
        stripped = stripped[len("module."):] if stripped.startswith("module.") else stripped
        records[stripped] = describe(stripped, t)
    return [records[n] for n in sorted(records)]


def strided_views(path):
    """Write a dictionary of strided views and return them as torch reports them."""
    base = seeded(4, 6)
    wide = seeded(30, dtype=torch.float64)
    views = collections.OrderedDict()
    views["transposed"] = base.t()
    views["offset"] = base[1:3, 2:5]
    views["strided_rows"] = base[::2, 1::3]
    views["zero_sized"] = base[:, 2:2]
    views["scalar"] = base[2, 3]
    views["broadcast"] = base[0, :3].unsqueeze(0).expand(4, 3)
    views["f64_window"] = wide[5:25].view(4, 5).t()
    views["i64"] = torch.arange(-6, 6, dtype=torch.int64).view(3, 4)[:, 1:]
    views["bool"] = (base > 0)[1]
    torch.save(views, str(path))
    return [describe(n, t) for n, t in views.items()]


def main():
    """Write the fixtures and their expected tensors."""
    OUT.mkdir(parents=True, exist_ok=True)
    expected = {
        "torch_version": torch.__version__,
        "tiny.nequip.zip": nequip_package(OUT / "tiny.nequip.zip"),
        "tiny_checkpoint.pt": equiformer_checkpoint(OUT / "tiny_checkpoint.pt"),
        "views.pt": strided_views(OUT / "views.pt"),
    }
    (OUT / "expected.json").write_text(json.dumps(expected, indent=1) + "\n")


if __name__ == "__main__":
    main()
