#!/usr/bin/python3
"""Build the GTH data archive of the basis-set library from Debian's cp2k-data.

The archive holds CP2K basis and pseudopotential library files under ``basis/`` and
``pseudo/``. Files that cp2k-data ships are copied unchanged; the ``gth-*.dat`` collection
files are assembled from the GTH_BASIS_SETS, BASIS_MOLOPT, GTH_POTENTIALS and HF_POTENTIALS
entries of each family. Files that no Debian package provides are entries holding one comment
line, so that a search in them ends in "not found" rather than in a read error.

Usage: gen_gth_archive.py [CP2K_DATA_DIR] OUTPUT_ZIP

The output is deterministic (fixed time stamps, fixed entry order), so rerunning the script
on the same data gives the same bytes.
"""

import io
import os
import sys
import zipfile

SOURCE_NOTE = "not shipped by Debian cp2k-data; no entries"

# Library files copied from cp2k-data when present.
BASIS_FILES = [
    "BASIS_ADMM", "BASIS_ADMM_MOLOPT", "BASIS_ADMM_UZH", "BASIS_AUG_MOLOPT", "BASIS_MOLOPT",
    "BASIS_MOLOPT_AcPP1", "BASIS_MOLOPT_AcPP2", "BASIS_MOLOPT_LnPP1", "BASIS_MOLOPT_LnPP2",
    "BASIS_MOLOPT_UCL", "BASIS_MOLOPT_UZH", "BASIS_KALVORN", "BASIS_ccGRB_UZH", "GTH_BASIS_SETS",
    "HFX_BASIS",
]
PSEUDO_FILES = [
    "AcPP1_POTENTIALS", "AcPP2_POTENTIALS", "GTH_POTENTIALS", "HF_POTENTIALS",
    "LnPP1_POTENTIALS", "LnPP2_POTENTIALS", "POTENTIAL_UZH",
]

# Basis collection file -> (CP2K library file, family name carried by the entries).
BASIS_COLLECTIONS = {
    "gth-aug-dzvp.dat": ("GTH_BASIS_SETS", "aug-DZVP-GTH"),
    "gth-aug-qzv2p.dat": ("GTH_BASIS_SETS", "aug-QZV2P-GTH"),
    "gth-aug-qzv3p.dat": ("GTH_BASIS_SETS", "aug-QZV3P-GTH"),
    "gth-aug-tzv2p.dat": ("GTH_BASIS_SETS", "aug-TZV2P-GTH"),
    "gth-aug-tzvp.dat": ("GTH_BASIS_SETS", "aug-TZVP-GTH"),
    "gth-cc-dzvp.dat": None,
    "gth-cc-qzvp.dat": None,
    "gth-cc-tzvp.dat": None,
    "gth-dzv.dat": ("GTH_BASIS_SETS", "DZV-GTH"),
    "gth-dzvp-molopt-sr-q9.dat": None,
    "gth-dzvp-molopt-sr.dat": ("BASIS_MOLOPT", "DZVP-MOLOPT-SR-GTH"),
    "gth-dzvp-molopt.dat": ("BASIS_MOLOPT", "DZVP-MOLOPT-GTH"),
    "gth-dzvp.dat": ("GTH_BASIS_SETS", "DZVP-GTH"),
    "gth-qzv2p.dat": ("GTH_BASIS_SETS", "QZV2P-GTH"),
    "gth-qzv3p.dat": ("GTH_BASIS_SETS", "QZV3P-GTH"),
    "gth-szv-molopt-sr-q9.dat": None,
    "gth-szv-molopt-sr.dat": ("BASIS_MOLOPT", "SZV-MOLOPT-SR-GTH"),
    "gth-szv-molopt.dat": ("BASIS_MOLOPT", "SZV-MOLOPT-GTH"),
    "gth-szv.dat": ("GTH_BASIS_SETS", "SZV-GTH"),
    "gth-szvp-molopt-sr-q9.dat": None,
    "gth-tzv2p-molopt-mn-o.dat": None,
    "gth-tzv2p-molopt.dat": ("BASIS_MOLOPT", "TZV2P-MOLOPT-GTH"),
    "gth-tzv2p.dat": ("GTH_BASIS_SETS", "TZV2P-GTH"),
    "gth-tzv2px-molopt.dat": ("BASIS_MOLOPT", "TZV2PX-MOLOPT-GTH"),
    "gth-tzvp-molopt.dat": ("BASIS_MOLOPT", "TZVP-MOLOPT-GTH"),
    "gth-tzvp.dat": ("GTH_BASIS_SETS", "TZVP-GTH"),
}

# Pseudopotential collection file -> (CP2K library file, family names of its entries).
PSEUDO_COLLECTIONS = {
    "gth-blyp.dat": ("GTH_POTENTIALS", ["GTH-BLYP"]),
    "gth-bp.dat": ("GTH_POTENTIALS", ["GTH-BP"]),
    "gth-hcth120.dat": ("GTH_POTENTIALS", ["GTH-HCTH120"]),
    "gth-hcth407.dat": ("GTH_POTENTIALS", ["GTH-HCTH407"]),
    "gth-hf-rev.dat": None,
    "gth-hf.dat": ("HF_POTENTIALS", ["GTH-HF"]),
    "gth-olyp.dat": ("GTH_POTENTIALS", ["GTH-OLYP"]),
    "gth-pade.dat": ("GTH_POTENTIALS", ["GTH-PADE", "GTH-LDA"]),
    "gth-pbe.dat": ("GTH_POTENTIALS", ["GTH-PBE"]),
    "gth-pbesol.dat": ("GTH_POTENTIALS", ["GTH-PBESol"]),
}


def is_symbol(token):
    return token[:1].isascii() and token[:1].isupper() and all(c.islower() and c.isascii() for c in token[1:])


def library_entries(text):
    """Split a CP2K library file into (header tokens, data lines) entries.

    A header is a line whose first token is an element symbol and whose second token holds a
    letter; comment lines ("#") and blank lines end nothing and are dropped.
    """
    entries = []
    for raw in text.split("\n"):
        line = raw.rstrip("\r")
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        tokens = stripped.split()
        if len(tokens) >= 2 and is_symbol(tokens[0]) and any(c.isalpha() for c in tokens[1]):
            entries.append((tokens, []))
        elif entries:
            entries[-1][1].append(line)
    return entries


def family_match(token, family):
    """True when a header token is the family name, bare or with a valence suffix -qN."""
    if token == family:
        return True
    rest = token[len(family):]
    return token.startswith(family) and rest.startswith("-q") and rest[2:].isdigit()


def basis_collection(text, family, source):
    out = [f"# {family} basis sets taken from the CP2K library file {source} (Debian cp2k-data)"]
    for tokens, data in library_entries(text):
        if family in tokens[1:]:
            out.append("#BASIS SET")
            out.append(f"{tokens[0]} {family}")
            out.extend(data)
    return "\n".join(out) + "\n"


def pseudo_collection(text, families, source):
    out = [f"# {', '.join(families)} pseudopotentials taken from the CP2K library file {source} "
           "(Debian cp2k-data)"]
    count = 0
    for tokens, data in library_entries(text):
        if any(family_match(t, f) for t in tokens[1:] for f in families):
            out.append("#PSEUDOPOTENTIAL")
            out.append(" ".join(tokens))
            out.extend(data)
            count += 1
    return "\n".join(out) + "\n", count


def read(data_dir, name):
    path = os.path.join(data_dir, name)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return f.read()


def main(argv):
    if len(argv) == 2:
        data_dir, output = "/usr/share/cp2k", argv[1]
    elif len(argv) == 3:
        data_dir, output = argv[1], argv[2]
    else:
        sys.exit(__doc__)
    entries = {}
    for name in BASIS_FILES:
        entries["basis/" + name] = read(data_dir, name)
    for name, spec in BASIS_COLLECTIONS.items():
        if spec is not None:
            source, family = spec
            entries["basis/" + name] = basis_collection(read(data_dir, source), family, source)
        else:
            entries["basis/" + name] = None
    for name in PSEUDO_FILES:
        entries["pseudo/" + name] = read(data_dir, name)
    for name, spec in PSEUDO_COLLECTIONS.items():
        if spec is not None:
            source, families = spec
            entries["pseudo/" + name], _ = pseudo_collection(read(data_dir, source), families, source)
        else:
            entries["pseudo/" + name] = None
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name in sorted(entries, key=lambda n: (not n.startswith("basis/"), n.split("/")[1])):
            text = entries[name]
            if text is None:
                text = f"# {name.split('/')[1]}: {SOURCE_NOTE}\n"
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, text.encode("utf-8"), compresslevel=9)
    with open(output, "wb") as f:
        f.write(buffer.getvalue())


if __name__ == "__main__":
    main(sys.argv)
