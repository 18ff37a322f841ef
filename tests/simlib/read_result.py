#!/usr/bin/env python3
"""Reads a dsres.mat with scipy.io.loadmat, as a user's script would, and
prints what the simulation library's tests check, one fact per line:

    aclass Atrajectory|1.1||binTrans
    rows 101
    time 0.0 1.0000000000000007
    increasing yes
    variable NAME MATRIX FIRST LAST

Values are printed with repr, so they read back exactly. Exit code 1 with a
message when the file does not have the trajectory layout.
"""
import sys

import scipy.io


def text_columns(matrix):
    return ["".join(column).rstrip() for column in matrix.T]


def main(path):
    mat = scipy.io.loadmat(path, chars_as_strings=False)
    for name in ("Aclass", "name", "description", "dataInfo", "data_1", "data_2"):
        if name not in mat:
            print(f"missing matrix {name}", file=sys.stderr)
            return 1
    print("aclass " + "|".join("".join(row).rstrip() for row in mat["Aclass"]))
    names = text_columns(mat["name"])
    info = mat["dataInfo"]
    data = {1: mat["data_1"], 2: mat["data_2"]}
    times = data[2][0, :]
    print(f"rows {times.size}")
    if times.size:
        print(f"time {float(times[0])!r} {float(times[-1])!r}")
    print("increasing " + ("yes" if all(times[1:] >= times[:-1]) else "no"))
    for i, name in enumerate(names):
        matrix, column = int(info[0, i]), int(info[1, i])
        series = data[matrix if matrix else 2][abs(column) - 1, :]
        first, last = (float(series[0]), float(series[-1])) if series.size else (float("nan"),) * 2
        print(f"variable {name} {matrix} {first!r} {last!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
