#!/usr/bin/python3
"""Throughput of one iperf3 TCP flow over loopback, with the flow's client
direction queued through nettald and with no queue at all, in rounds that
alternate between the two; prints each round and the medians. Runs as root,
each round in a sandbox of the system tests (private network namespace),
so that no traffic leaves it.

    bench/tcp_throughput.py [--rounds 5] [--seconds 3] [--nettald build/nettald]
"""
import argparse
import contextlib
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
import harness  # noqa: E402
import tcp_stream  # noqa: E402

PORT = 8000


def one_round(nettald, seconds, queued):
    # The sandbox prints what it saw when it closes: not wanted here.
    with open(os.devnull, "w") as quiet, contextlib.redirect_stdout(quiet), \
            harness.sandbox("tcp-throughput", nettald=nettald) as sb:
        if queued:
            sb.iptables(f"-A OUTPUT -o lo -s {tcp_stream.CLIENT} -d {tcp_stream.SERVER}"
                        f" -j NFQUEUE --queue-num {PORT}")
            sb.start_daemon(["-p", PORT])
        return tcp_stream.gbit_per_second(tcp_stream.iperf3(sb, "--time", str(seconds),
                                                            timeout=seconds + 30))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=3)
    parser.add_argument("--nettald", default=harness.NETTALD)
    args = parser.parse_args()
    results = {False: [], True: []}
    for i in range(args.rounds):
        for queued in (False, True):
            results[queued].append(one_round(args.nettald, args.seconds, queued))
            print(f"round {i + 1} {'through nettald' if queued else 'no queue'}:"
                  f" {results[queued][-1]:.1f} Gbit/s", flush=True)
    for queued in (False, True):
        print(f"median {'through nettald' if queued else 'no queue'}:"
              f" {statistics.median(results[queued]):.1f} Gbit/s")


if __name__ == "__main__":
    main()
