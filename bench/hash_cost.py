#!/usr/bin/python3
"""What the index's keyed hash costs the flow table: flow_table_bench (the
table as built, SipHash-1-3) against flow_table_bench_multiply (the same
code and the same cases, but for the multiply-and-xor hash the index had
before, which an attacker makes collide), in alternating rounds. Each
round runs one of them and then the other (which goes first alternates),
REPS repetitions of every case selected; the medians of the repetitions
are printed per round with the load average, then per case the median
over the rounds of each build and the median (range) of the in-round
ratios keyed over multiply. Both programs are built with the rest
(cmake --build build). Run on an idle machine where one is to be had:

    bench/hash_cost.py [-r rounds] [-n reps] [-f case_regex] [build directory]

The default cases are the loop's runs of 32, the target of the hash's
cost; -f . takes every case, one packet at a time too.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

BUILDS = ("multiply", "keyed")


def run(program, cases, reps):
    """The median ns per packet of each case, by its name."""
    out = subprocess.run(
        [program, f"--benchmark_filter={cases}", f"--benchmark_repetitions={reps}",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            # The counter is a rate inverted: seconds per packet.
            medians[b["run_name"].split("/")[-1]] = b["ns_per_packet"] * 1e9
    return medians


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-r", "--rounds", type=int, default=3)
    parser.add_argument("-n", "--reps", type=int, default=5)
    parser.add_argument("-f", "--filter", default="_runs$")
    parser.add_argument("build", nargs="?", default="build")
    args = parser.parse_args()
    bench = Path(args.build) / "bench"
    programs = {"multiply": bench / "flow_table_bench_multiply", "keyed": bench / "flow_table_bench"}
    for p in programs.values():
        if not os.access(p, os.X_OK):
            sys.exit(f"{p}: not built (cmake --build {args.build})")

    figures = {b: {} for b in BUILDS}  # build -> case -> [median per round]
    ratios = {}
    for r in range(args.rounds):
        order = BUILDS if r % 2 == 0 else BUILDS[::-1]
        this_round = {}
        for b in order:
            load = os.getloadavg()[0]
            this_round[b] = run(programs[b], args.filter, args.reps)
            print(f"round {r + 1} {b:8} load {load:5.1f}: " +
                  ", ".join(f"{c} {ns:.2f}" for c, ns in this_round[b].items()), flush=True)
        for case, ns in this_round["keyed"].items():
            base = this_round["multiply"][case]
            for b in BUILDS:
                figures[b].setdefault(case, []).append(this_round[b][case])
            ratios.setdefault(case, []).append(ns / base)

    print("\n| case, ns per packet | multiply | keyed | keyed / multiply |\n|---|---|---|---|")
    for case, rs in ratios.items():
        cells = [", ".join(f"{ns:.3g}" for ns in figures[b][case]) for b in BUILDS]
        print(f"| `{case}` | {cells[0]} | {cells[1]} | "
              f"{statistics.median(rs):.2f} ({min(rs):.2f}-{max(rs):.2f}) |")
    # The attacker's class against random keys, in each build's own rounds.
    for suffix in ("", "_runs"):
        attack, random = f"attack_keys_65k_v{suffix}", f"random_keys_65k_v{suffix}"
        for b in BUILDS:
            if attack in figures[b] and random in figures[b]:
                rs = [a / n for a, n in zip(figures[b][attack], figures[b][random])]
                print(f"{b}: {attack} / {random} {statistics.median(rs):.2f} ({min(rs):.2f}-{max(rs):.2f})")


if __name__ == "__main__":
    main()
