#!/usr/bin/env python3
"""Reference values for the 3D LUT tests: a tetrahedral evaluation of .cube files written
apart from the agent's (double precision; the corner walk in order of decreasing fraction).

usage: tetrahedral_reference.py FILE.cube R,G,B [R,G,B ...]
"""
import math
import sys


def read_cube(path):
    size, dmin, dmax, rows = None, [0.0] * 3, [1.0] * 3, []
    for line in open(path, encoding="utf-8", errors="replace"):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        t = line.split()
        k = t[0].upper()
        if k == "LUT_3D_SIZE":
            size = int(t[1])
        elif k == "DOMAIN_MIN":
            dmin = [float(x) for x in t[1:4]]
        elif k == "DOMAIN_MAX":
            dmax = [float(x) for x in t[1:4]]
        elif k[0].isdigit() or k[0] in "-+.":
            rows.append([float(x) for x in t[:3]])
    assert size and len(rows) == size ** 3, path
    return size, dmin, dmax, rows


def evaluate(cube, rgb):
    n, dmin, dmax, rows = cube
    base, frac = [], []
    for c in range(3):
        t = (rgb[c] - dmin[c]) / (dmax[c] - dmin[c]) if dmax[c] > dmin[c] else 0.0
        t = min(max(t, 0.0), 1.0) * (n - 1)
        k = min(int(math.floor(t)), n - 1)
        base.append(k)
        frac.append(t - k)

    def corner(step):
        idx = [min(base[c] + step[c], n - 1) for c in range(3)]
        return rows[idx[0] + idx[1] * n + idx[2] * n * n]

    order = sorted(range(3), key=lambda c: -frac[c])
    step = [0, 0, 0]
    weights_and_corners = [(1.0 - frac[order[0]], corner(step))]
    for i, axis in enumerate(order):
        step[axis] = 1
        nxt = frac[order[i + 1]] if i + 1 < 3 else 0.0
        weights_and_corners.append((frac[axis] - nxt, corner(step)))
    out = [sum(w * v[c] for w, v in weights_and_corners) for c in range(3)]
    return [min(max(x, 0.0), 1.0) for x in out]


if __name__ == "__main__":
    cube = read_cube(sys.argv[1])
    for arg in sys.argv[2:]:
        rgb = [float(x) for x in arg.split(",")]
        print(arg, " ".join("%.6f" % x for x in evaluate(cube, rgb)))
