#!/usr/bin/env python3
"""What live clients cost the host cycle of gatehost --serve: runs of the
bundled model in real time (one cycle per 10 ms) with no client and with
CLIENTS clients each streaming TRENDS channels, taking turns, and each run's
cycle time (mean and 99.9th percentile, from gatehost's closing line) and
the process's CPU time. Ratios are within this one run.

  live_bench.py GATEHOST DSIN [--seconds S] [--rounds N] [--clients C] [--trends T]"""
import argparse
import http.client
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.parse


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def client(port, token, channels, stop, received):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    query = urllib.parse.urlencode({"token": token, "channels": ",".join(map(str, channels))})
    connection.request("GET", "/api/stream?" + query)
    response = connection.getresponse()
    while not stop.is_set():
        line = response.fp.readline()
        if not line:
            break
        if line.startswith(b"data: "):
            received[0] += 1
    connection.close()


def run(gatehost, dsin, seconds, clients, trends):
    gatehost = os.path.abspath(gatehost)
    folder = tempfile.mkdtemp(prefix="live-bench-")
    shutil.copy(dsin, os.path.join(folder, "dsin.txt"))
    process = subprocess.Popen([gatehost, "--generate", "p.ini", "--serve", "0"], cwd=folder,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    match = re.search(r":(\d+)/\?token=([0-9a-f]+)", process.stdout.readline())
    port, token = int(match.group(1)), match.group(2)
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("GET", "/api/channels?token=" + token)
    numbers = [c["number"] for c in json.loads(connection.getresponse().read())["channels"]]
    connection.close()
    channels = (numbers * (trends // max(1, len(numbers)) + 1))[:trends]
    stop = threading.Event()
    received = [0]
    threads = [threading.Thread(target=client, args=(port, token, channels, stop, received)) for _ in range(clients)]
    for thread in threads:
        thread.start()
    time.sleep(1.0)  # clients connected, pace settled
    received[0] = 0
    cpu_start = cpu_seconds(process.pid)
    time.sleep(seconds)
    cpu = cpu_seconds(process.pid) - cpu_start
    pushes = received[0]
    process.terminate()
    _, err = process.communicate(timeout=30)
    stop.set()
    for thread in threads:
        thread.join(timeout=10)
    shutil.rmtree(folder, ignore_errors=True)
    figures = re.search(r"took ([\d.]+) us on average, ([\d.]+) us at most, and 99\.9% of them less than (\d+) us", err)
    return {"mean": float(figures.group(1)), "p999": float(figures.group(3)), "cpu": cpu / seconds,
            "pushes": pushes}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("gatehost")
    parser.add_argument("dsin")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--clients", type=int, default=10)
    parser.add_argument("--trends", type=int, default=20)
    args = parser.parse_args()
    results = {"none": [], "clients": []}
    for _ in range(args.rounds):
        results["none"].append(run(args.gatehost, args.dsin, args.seconds, 0, args.trends))
        results["clients"].append(run(args.gatehost, args.dsin, args.seconds, args.clients, args.trends))
    mean = lambda key, what: sum(r[what] for r in results[key]) / len(results[key])
    print(f"{'':28}{'no client':>12}{f'{args.clients} clients':>14}{'ratio':>8}")
    for what, label in (("mean", "cycle, mean (us)"), ("p999", "cycle, 99.9th percentile (us)")):
        none, some = mean("none", what), mean("clients", what)
        print(f"{label:28}{none:12.1f}{some:14.1f}{some / none:8.3f}")
    cpu_none, cpu_some = mean("none", "cpu"), mean("clients", "cpu")
    print(f"{'CPU of gatehost (cores)':28}{cpu_none:12.4f}{cpu_some:14.4f}")
    print(f"web side's CPU per client: {(cpu_some - cpu_none) / args.clients * 100:.2f}% of a core "
          f"({mean('clients', 'pushes') / args.seconds / args.clients:.1f} pushes a second each, "
          f"{args.trends} channels)")


if __name__ == "__main__":
    main()
