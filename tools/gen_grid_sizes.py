#!/usr/bin/python3
"""Prints the point counts of atomic and molecular grids, an independent transcription of the
atomic-grid rules (level tables, Treutler-Ahlrichs radii, NWChem pruning) in plain Python.

The C++ grid tests compare against the table this prints (tests/cpp/qc/xc/atom_grids_test.cpp);
run with /usr/bin/python3 and paste the output there when the rules change.
"""
import math

LEVEL_RADIAL = [[10, 15, 20, 30, 35, 40, 50], [30, 40, 50, 60, 65, 70, 75], [40, 60, 65, 75, 80, 85, 90],
                [50, 75, 80, 90, 95, 100, 105], [60, 90, 95, 105, 110, 115, 120]]
LEVEL_ORDER = [[11, 15, 17, 17, 17, 17, 17], [17, 23, 23, 23, 23, 23, 23], [23, 29, 29, 29, 29, 29, 29],
               [29, 29, 35, 35, 35, 35, 35], [35, 41, 41, 41, 41, 41, 41]]
ORDER_POINTS = {11: 50, 15: 86, 17: 110, 23: 194, 29: 302, 35: 434, 41: 590}
XI = {1: 0.8, 6: 1.1, 7: 0.9, 8: 0.9, 16: 1.0}
BRAGG = {1: 0.35, 6: 0.7, 7: 0.65, 8: 0.6, 16: 1.0}
PRUNE = [38, 50, 74, 86, 110, 146, 170, 194, 230, 266, 302, 350, 434, 590, 770, 974, 1202, 1454, 1730, 2030,
         2354, 2702, 3074, 3470, 3890, 4334, 4802, 5294, 5810]


def period(z):
    return sum(z > b for b in (2, 10, 18, 36, 54, 86))


def treutler_r(z, n):
    f = XI[z] / math.log(2)
    step = math.pi / (n + 1)
    r = []
    for i in range(1, n + 1):
        x = math.cos(step * i)
        r.append(-f * (1 + x) ** 0.6 * math.log((1 - x) / 2))
    return r[::-1]


def prune(z, r, n_ang):
    if n_ang < 50:
        return [n_ang] * len(r)
    if n_ang == 50:
        lv = [1, 2, 2, 2, 1]
    else:
        j = PRUNE.index(n_ang)
        lv = [1, 3, j - 1, j, j - 1]
    alpha = [0.25, 0.5, 1.0, 4.5] if z <= 2 else ([0.1667, 0.5, 0.9, 3.5] if z <= 10 else [0.1, 0.4, 0.8, 2.5])
    ra = BRAGG[z] * 1.8897261246257702
    return [PRUNE[lv[sum(x / ra > a for a in alpha)]] for x in r]


def atom_points(z, level, pruned):
    n_rad = LEVEL_RADIAL[level][period(z)]
    n_ang = ORDER_POINTS[LEVEL_ORDER[level][period(z)]]
    if not pruned:
        return n_rad * n_ang
    return sum(prune(z, treutler_r(z, n_rad), n_ang))


def main():
    print("// level, H, C, N, O, S, water (pruned), water (unpruned)")
    for level in range(5):
        row = [atom_points(z, level, True) for z in (1, 6, 7, 8, 16)]
        water = row[3] + 2 * row[0]
        water_full = atom_points(8, level, False) + 2 * atom_points(1, level, False)
        print("{{{}, {}, {}, {}}},".format(level, ", ".join(str(x) for x in row), water, water_full))


if __name__ == "__main__":
    main()
