#!/usr/bin/python3
"""Benchmark of dsres, the results command, on big files: a gatehost table
of 1,000,000 rows and 24 channels (about 277 MB, as a day-long run at a
coarse rate gives) and a dsres.mat of the same points, each listed and
exported as CSV. Every figure is held against a NumPy baseline that does the
same work in the same run (for list, reading: np.loadtxt of the table, the
dsres.mat's bytes with np.fromfile; for csv, the same and np.savetxt), as ratios:
dsres's time over the baseline's, and dsres's largest resident size over
the file's size. Each program runs as a child process, its peak memory read
from wait4's resource usage.

    dsres_bench.py --dsres PATH [--rows N] [--channels N] [--work DIR]

Goals: time within 1.5x the baseline's, memory at most 2x the file's size.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

TIME_GOAL = 1.5
MEMORY_GOAL = 2.0
CHUNK_ROWS = 50000


def channel_values(rows, channels, seed=1):
    """Values like a model's: full-precision trajectories, a few short
    constants and switches, some rounded readings."""
    generator = np.random.default_rng(seed)
    t = np.arange(rows) * 0.01
    columns = []
    for channel in range(channels):
        kind = channel % 3
        if kind == 0:
            columns.append(np.sin(t * (channel + 1) * 0.013) * (channel + 1) + generator.random(rows) * 1e-3)
        elif kind == 1:
            columns.append(np.where((t // (channel + 5)) % 2 == 0, 0.0, 0.21))
        else:
            columns.append(np.round(np.cos(t * 0.007 * channel) * 100, 4))
    return columns


def write_table(path, rows, channels):
    columns = channel_values(rows, channels)
    with open(path, "w", newline="") as stream:
        stream.write("step,time," + ",".join(f"{c + 1}:channel{c + 1}" for c in range(channels)) + "\n")
        for start in range(0, rows, CHUNK_ROWS):
            end = min(rows, start + CHUNK_ROWS)
            steps = range(start, end)
            cells = [[str(s) for s in steps], [f"{s // 100}.{s % 100:02d}" for s in steps]]
            cells += [list(map(repr, column[start:end].tolist())) for column in columns]
            stream.write("\n".join(map(",".join, zip(*cells))) + "\n")


def matrix(stream, name, kind, rows, columns, data):
    stream.write(struct.pack("<5i", kind, rows, columns, 0, len(name) + 1) + name.encode() + b"\0")
    stream.write(data)


def text_matrix(stream, name, texts, per_column=True):
    """Texts one per column (binTrans's names), or one per row (Aclass);
    MATLAB stores a matrix column by column."""
    width = max(len(t) for t in texts)
    padded = [t.encode().ljust(width) for t in texts]
    if per_column:
        matrix(stream, name, 51, width, len(texts), b"".join(padded))
    else:
        matrix(stream, name, 51, len(texts), width, bytes(p[c] for c in range(width) for p in padded))


def write_mat(path, rows, channels):
    """A dsres.mat as the simulation library writes it: the time and the
    channels as trajectories in data_2, one parameter in data_1."""
    names = ["Time"] + [f"channel{c + 1}" for c in range(channels)] + ["gain"]
    with open(path, "wb") as stream:
        text_matrix(stream, "Aclass", ["Atrajectory", "1.1", "", "binTrans"], per_column=False)
        text_matrix(stream, "name", names)
        text_matrix(stream, "description", ["Time [s]"] + ["" for _ in names[1:]])
        info = [0, 1, 0, -1] + sum(([2, c + 2, 0, -1] for c in range(channels)), []) + [1, 2, 0, 0]
        matrix(stream, "dataInfo", 20, 4, len(names), struct.pack(f"<{len(info)}i", *info))
        matrix(stream, "data_1", 0, 2, 2, struct.pack("<4d", 0.0, 2.5, (rows - 1) * 0.01, 2.5))
        matrix(stream, "data_2", 0, channels + 1, rows, b"")
        columns = channel_values(rows, channels)
        for start in range(0, rows, CHUNK_ROWS):
            end = min(rows, start + CHUNK_ROWS)
            block = np.empty((end - start, channels + 1))
            block[:, 0] = np.arange(start, end) * 0.01
            for c, column in enumerate(columns):
                block[:, c + 1] = column[start:end]
            stream.write(block.astype("<f8").tobytes())


# The baselines: reading (what list does) and reading and writing CSV.
TABLE_BASELINE = """
import sys, numpy as np
data = np.loadtxt(sys.argv[1], delimiter=",", skiprows=1, usecols=range(1, int(sys.argv[3]) + 2), ndmin=2)
if sys.argv[2] != "-":
    np.savetxt(sys.argv[2], data, fmt="%.17g", delimiter=",")
"""

MAT_BASELINE = """
import sys, numpy as np
raw = np.fromfile(sys.argv[1], dtype=np.uint8)
# data_2 is the last matrix: its header's rows and columns, then the data.
rows, columns = int(sys.argv[3]) + 1, int(sys.argv[4])
data = np.ndarray((columns, rows), dtype="<f8", buffer=raw, offset=len(raw) - rows * columns * 8)
if sys.argv[2] != "-":
    np.savetxt(sys.argv[2], data, fmt="%.17g", delimiter=",")
"""


def measure(command):
    """(seconds, peak resident bytes) of one child process."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    error = child.stderr.read().decode(errors="replace")
    if child.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed ({child.returncode}): {error[-2000:]}")
    return seconds, usage.ru_maxrss * 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dsres", required=True)
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--channels", type=int, default=24)
    parser.add_argument("--work", help="folder for the files (default: a temporary one, removed after)")
    parser.add_argument("--generate", metavar="DIR", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.generate:
        write_table(os.path.join(arguments.generate, "t.csv"), arguments.rows, arguments.channels)
        write_mat(os.path.join(arguments.generate, "dsres.mat"), arguments.rows, arguments.channels)
        return 0
    work = arguments.work or tempfile.mkdtemp(prefix="dsres-bench-")
    os.makedirs(work, exist_ok=True)
    python = sys.executable
    try:
        table, mat = os.path.join(work, "t.csv"), os.path.join(work, "dsres.mat")
        # In a child of its own: what this process holds would count in the
        # peak of every child it starts (a fork's pages, before the exec).
        subprocess.run([python, __file__, "--generate", work, "--rows", str(arguments.rows), "--channels",
                        str(arguments.channels), "--dsres", arguments.dsres], check=True)
        out = os.path.join(work, "out.csv")

        def baseline(script, path, output):
            return [python, "-c", script, path, output, str(arguments.channels), str(arguments.rows)]

        cases = [("table", table, TABLE_BASELINE), ("dsres.mat", mat, MAT_BASELINE)]
        print(f"{arguments.rows} rows x {arguments.channels} channels")
        print(f"{'file':10} {'MB':>7} {'command':9} {'s':>7} {'baseline s':>10} {'time ratio':>10} "
              f"{'peak MB':>8} {'memory/file':>11}")
        failed = []
        for name, path, script in cases:
            size = os.path.getsize(path)
            for command, output in ((["list", path], "-"), (["csv", path, "-o", out], out)):
                base_seconds, _ = measure(baseline(script, path, output))
                seconds, peak = measure([arguments.dsres] + command)
                ratio, memory = seconds / base_seconds, peak / size
                print(f"{name:10} {size / 1e6:7.1f} {command[0]:9} {seconds:7.2f} {base_seconds:10.2f} "
                      f"{ratio:10.2f} {peak / 1e6:8.1f} {memory:11.2f}")
                if ratio > TIME_GOAL or memory > MEMORY_GOAL:
                    failed.append(f"{name} {command[0]}")
        print(f"goals: time within {TIME_GOAL}x the baseline, memory at most {MEMORY_GOAL}x the file: "
              + ("met" if not failed else "missed by " + ", ".join(failed)))
        return 1 if failed else 0
    finally:
        if not arguments.work:
            shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
