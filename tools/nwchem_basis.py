"""Reads one element's block of a basis-set file of Debian's nwchem-data (/usr/share/nwchem/libraries)."""
import re

L = {"S": 0, "P": 1, "D": 2, "F": 3, "G": 4, "H": 5, "I": 6}


def read_shells(name, symbol):
    """[(l, exponents, coefficients)] of `symbol` in the library file `name` (e.g. "def2-svp")."""
    text = open("/usr/share/nwchem/libraries/" + name).read()
    block = re.search(r'^basis "%s_%s".*?\n(.*?)^end' % (symbol, re.escape(name)), text, re.S | re.M | re.I).group(1)
    shells = []
    for line in block.splitlines():
        parts = line.split()
        if not parts:
            continue
        if parts[0] == symbol:
            shells.append((L[parts[1]], [], []))
        else:
            shells[-1][1].append(float(parts[0]))
            shells[-1][2].append(float(parts[1]))
    return shells
