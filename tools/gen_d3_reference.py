#!/usr/bin/python3
"""Convert the DFT-D3 reference C6 table into C++ source for the dispersion library.

Input: the plain-text table shipped by Debian's cp2k-data package (dftd3.dat): two header
integers (number of values, number of records), then records of five numbers:
C6 (Hartree Bohr^6), Z_i + 100 * ref_i, Z_j + 100 * ref_j, CN_i, CN_j.
Reference indices are 0-based; the reference CNs of every element are taken from the records.

Output: one .cpp file with the reference counts, the reference coordination numbers and the
reference C6 blocks, one block of MAXREF x MAXREF values per unordered element pair
(Z_hi >= Z_lo, block index Z_hi (Z_hi - 1) / 2 + Z_lo - 1). Within a block the value of
reference a of the lighter element and reference b of the heavier one sits at a * MAXREF + b.
"""
import sys


def main(src, dst):
    tokens = open(src, encoding="ascii").read().split()
    nvalues, nrecords = int(tokens[0]), int(tokens[1])
    values = [float(t) for t in tokens[2:]]
    if len(values) != nvalues or nvalues != 5 * nrecords:
        sys.exit(f"{src}: header says {nvalues} values / {nrecords} records, found {len(values)}")
    ref_cn = {}
    c6 = {}
    for k in range(nrecords):
        v, ci, cj, cni, cnj = values[5 * k:5 * k + 5]
        zi, ri = int(round(ci)) % 100, int(round(ci)) // 100
        zj, rj = int(round(cj)) % 100, int(round(cj)) // 100
        for z, r, cn in ((zi, ri, cni), (zj, rj, cnj)):
            old = ref_cn.setdefault(z, {}).get(r)
            if old is not None and old != cn:
                sys.exit(f"{src}: element {z} reference {r} has two CNs {old} and {cn}")
            ref_cn[z][r] = cn
        c6[(zi, ri, zj, rj)] = v
        c6[(zj, rj, zi, ri)] = v
    max_z = max(ref_cn)
    if sorted(ref_cn) != list(range(1, max_z + 1)):
        sys.exit(f"{src}: elements are not 1..{max_z} without gaps")
    counts = []
    for z in range(1, max_z + 1):
        refs = sorted(ref_cn[z])
        if refs != list(range(len(refs))):
            sys.exit(f"{src}: element {z} has reference indices {refs}")
        counts.append(len(refs))
    maxref = max(counts)
    npairs = max_z * (max_z + 1) // 2
    blocks = [0.0] * (npairs * maxref * maxref)
    for zhi in range(1, max_z + 1):
        for zlo in range(1, zhi + 1):
            p = zhi * (zhi - 1) // 2 + zlo - 1
            for a in range(counts[zlo - 1]):
                for b in range(counts[zhi - 1]):
                    key = (zlo, a, zhi, b)
                    if key not in c6:
                        sys.exit(f"{src}: missing C6 for Z{zlo} ref {a} with Z{zhi} ref {b}")
                    blocks[(p * maxref + a) * maxref + b] = c6[key]
    out = []
    out.append("// Generated at build time by tools/gen_d3_reference.py from the DFT-D3 reference table")
    out.append("// of Debian's cp2k-data package. Do not edit.")
    out.append('#include "d3_reference_tables.hpp"')
    out.append("namespace zephra::dispersion::detail {")
    out.append(f"static_assert(kRefMaxElement == {max_z}, \"reference element range changed\");")
    out.append(f"static_assert(kRefMax == {maxref}, \"reference count per element changed\");")
    out.append("const unsigned char kRefCount[kRefMaxElement] = {" + ",".join(map(str, counts)) + "};")
    rows = []
    for z in range(1, max_z + 1):
        row = [repr(ref_cn[z][r]) for r in range(counts[z - 1])] + ["-1.0"] * (maxref - counts[z - 1])
        rows.append("{" + ",".join(row) + "}")
    out.append("const double kRefCn[kRefMaxElement][kRefMax] = {" + ",\n".join(rows) + "};")
    out.append("const double kRefC6[kRefPairBlocks * kRefMax * kRefMax] = {")
    for s in range(0, len(blocks), 10):
        out.append(",".join(repr(x) for x in blocks[s:s + 10]) + ",")
    out.append("};")
    out.append("}  // namespace zephra::dispersion::detail")
    with open(dst, "w", encoding="ascii") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: gen_d3_reference.py DFTD3_DAT OUTPUT_CPP")
    main(sys.argv[1], sys.argv[2])
