#!/usr/bin/python3
"""Throughput of a gateway as operators run one (tests/system/gateway.py:
client, gateway and server namespaces over veth pairs with their default
offloads, MTU 1500), forwarding iperf3 TCP (several streams, each family in
turn) with no queue, through nettald in divert mode, in tee mode, and
through the bare NFQUEUE loop bound as the daemon binds (bench_bare_loop
gso). Rounds alternate between the modes, each in a fresh sandbox. For
each it prints the offered rate (what iperf3 sent) and the delivered rate
(what the server received), the packets and bytes the FORWARD rule counted
against the daemon's dump, and the reader's CPU time per packet; then the
medians and, from this run alone, the ratios to no queue (each round's
against its own no-queue case, the median of those) and whether the
targets are met (divert at least 0.7x, tee at least 0.9x, both exact).
With --balance a fifth mode runs four daemons behind --queue-balance, the
client on four addresses with an iperf3 of its own each.

    bench/gateway/run.py [--rounds 3] [--seconds 4] [--streams 4] [--balance]
                         [--nettald build/nettald] [--build build]
    bench/gateway/run.py --probe     # what NFQUEUE and NFLOG say of GSO packets

Runs as root; no traffic leaves the sandbox's namespaces.
"""
import argparse
import contextlib
import os
import signal
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))
import gateway  # noqa: E402
import harness  # noqa: E402

PORT = 8000
TOOLS = {4: "iptables", 6: "ip6tables"}
TARGETS = {"divert": f"-j NFQUEUE --queue-num {PORT}", "tee": f"-j NFLOG --nflog-group {PORT}",
           "bare": f"-j NFQUEUE --queue-num {PORT}", "spin": f"-j NFQUEUE --queue-num {PORT}", "none": "",
           "balance": f"-j NFQUEUE --queue-balance {PORT}:{PORT + 3}"}
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / TICKS


def dump_totals(sb, port):
    """(packets, bytes) of the period a SIGHUP ends, both families."""
    path = sb.path(f"/var/log/nettal.{port}")
    before = path.read_text() if path.exists() else ""
    mark = sb.log_mark()
    os.kill(sb.daemons[port], signal.SIGHUP)
    sb.wait_log(f"(port {port}) accounting dumped", after=mark)
    packets = bytes_ = 0
    for line in path.read_text()[len(before):].splitlines():
        fields = line.split("\t")
        packets += int(fields[-1])
        bytes_ += int(fields[-2])
    return packets, bytes_


def target(mode):
    """loop-Q-R[-spin]: Q queues (by CPU when Q > 1), verdicts per R reads;
    any mode@4: the load of balance (four client addresses, an iperf3 each)."""
    mode = mode.split("@")[0].split("~")[0]
    if mode.startswith("loop-"):
        queues = int(mode.split("-")[1])
        return (f"-j NFQUEUE --queue-num {PORT}" if queues == 1 else
                f"-j NFQUEUE --queue-balance {PORT}:{PORT + queues - 1} --queue-cpu-fanout")
    return TARGETS[mode]


def start_readers(sb, net, mode, args):
    """The rules and the readers of a mode; the pids whose CPU time counts."""
    for tool in TOOLS.values():
        gateway.rules(sb, f"{tool} -w -A FORWARD {target(mode)}")
    sb.daemons = {}
    mode = mode.split("@")[0].split("~")[0]
    if mode in ("divert", "tee"):
        sb.start_daemon(["-p", PORT] + (["-t"] if mode == "tee" else []))
        sb.daemons[PORT] = sb.daemon_pid
    elif mode == "balance":
        for port in range(PORT, PORT + 4):
            sb.start_daemon(["-p", port])
            sb.daemons[port] = sb.daemon_pid
    elif mode.startswith("loop-"):
        _, queues, reads, *spin = mode.split("-")
        proc = sb.spawn([os.path.join(args.build, "bench", "gateway", "bench_queue_loop"), PORT, queues, reads,
                         *spin])
        harness.wait_for(lambda: "bound" in proc.stdout or proc.poll() is not None, harness.WAIT,
                         "the loop to bind")
        return [proc.pid]
    elif mode in ("bare", "spin"):
        loop = "gso" if mode == "bare" else "spin"
        proc = sb.spawn([os.path.join(args.build, "bench", "throughput", "bench_bare_loop"), loop, PORT])
        harness.wait_for(lambda: "bound" in proc.stdout or proc.poll() is not None, harness.WAIT,
                         "the bare loop to bind")
        return [proc.pid]
    return list(sb.daemons.values())


def one_round(args, mode, family):
    base = mode.split("@")[0]
    nettald = args.variant.split(",")[int(base.rsplit("~", 1)[1]) - 1] if "~" in base else args.nettald
    with open(os.devnull, "w") as quiet, contextlib.redirect_stdout(quiet), \
            harness.sandbox(f"gateway-{mode}", nettald=nettald) as sb, gateway.topology(sb) as net:
        # Four client addresses, an iperf3 each: the queue hash spreads
        # their pairs over the four queues.
        spread = mode == "balance" or mode.endswith("@4")
        clients = net.add_client_addresses(3) if spread else None
        ends = None
        pids = start_readers(sb, net, mode, args)
        net.zero_counters()
        cpu = cpu_seconds(pids)
        if spread:
            offered, delivered = net.iperf3_from(clients[family], ipv6=family == 6, seconds=args.seconds,
                                                 streams=max(1, args.streams // 4))
        else:
            end = net.iperf3(ipv6=family == 6, seconds=args.seconds, streams=args.streams)["end"]
            offered, delivered = end["sum_sent"]["bits_per_second"], end["sum_received"]["bits_per_second"]
            ends = (end["cpu_utilization_percent"]["host_total"], end["cpu_utilization_percent"]["remote_total"])
        cpu = cpu_seconds(pids) - cpu
        rule = net.rule_counters(TOOLS[family])
        counted = None
        if sb.daemons:
            net.settle(list(sb.daemons.values()))
            sums = [dump_totals(sb, port) for port in sb.daemons]
            counted = (sum(s[0] for s in sums), sum(s[1] for s in sums))
        return {"offered": offered / 1e9, "delivered": delivered / 1e9, "rule": rule, "counted": counted,
                "us_per_packet": 1e6 * cpu / rule[0] if pids and rule[0] else None,
                "cpu": cpu / args.seconds if pids else None, "ends": ends}


def load():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def probe(args):
    """NFQUEUE with and without NFQA_CFG_F_GSO and NFLOG, each under one
    iperf3 run per family, default offloads and BIG TCP."""
    binary = os.path.join(args.build, "bench", "gateway", "bench_gso_probe")
    for big in (False, True):
        for kind in ("queue", "queue-plain", "log"):
            for family in (4, 6):
                with open(os.devnull, "w") as quiet, contextlib.redirect_stdout(quiet), \
                        harness.sandbox("gso-probe", nettald=args.nettald) as sb, gateway.topology(sb) as net:
                    if big:
                        net.big_tcp()
                    target = TARGETS["tee" if kind == "log" else "divert"]
                    gateway.rules(sb, f"{TOOLS[family]} -w -A FORWARD {target}")
                    proc = sb.spawn([binary, kind, PORT])
                    harness.wait_for(lambda: "bound" in proc.stdout, harness.WAIT, "the probe to bind")
                    net.iperf3(ipv6=family == 6, amount="20M", streams=1)
                    rule = net.rule_counters(TOOLS[family])
                    proc.popen.send_signal(signal.SIGTERM)
                    proc.wait(10)
                    text = proc.stdout
                print(f"== {kind} IPv{family} {'BIG TCP 185000' if big else 'default offloads'}; "
                      f"rule {rule[0]} packets {rule[1]} bytes")
                print("\n".join("   " + line for line in text.splitlines()[1:]), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=4)
    parser.add_argument("--streams", type=int, default=4)
    parser.add_argument("--balance", action="store_true")
    parser.add_argument("--probe", action="store_true")
    parser.add_argument("--modes", help="e.g. none,divert,spin (spin: the bare loop never sleeping)")
    parser.add_argument("--nettald", default=harness.NETTALD)
    parser.add_argument("--variant", help="other nettalds, A,B,...: divert~1 or tee~2 run the first or second")
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    args = parser.parse_args()
    if args.probe:
        probe(args)
        return
    modes = (args.modes.split(",") if args.modes else
             ["none", "divert", "tee", "bare"] + (["none@4", "divert@4", "balance"] if args.balance else []))
    results = {(m, f): [] for m in modes for f in (4, 6)}
    for i in range(args.rounds):
        print(f"round {i + 1}: {load()}", flush=True)
        for family in (4, 6):
            for mode in modes:
                r = one_round(args, mode, family)
                results[mode, family].append(r)
                exact = "" if r["counted"] is None else \
                    f"  dump {'==' if r['counted'] == r['rule'] else '!='} rule"
                cpu = "" if r["cpu"] is None else \
                    f"  reader CPU {100 * r['cpu']:.0f} % {r['us_per_packet']:.2f} us/packet"
                if r["ends"] is not None:
                    cpu += f"  iperf3 CPU {r['ends'][0]:.0f} % / {r['ends'][1]:.0f} %"
                print(f"  IPv{family} {mode:8} offered {r['offered']:6.2f} delivered {r['delivered']:6.2f} Gbit/s"
                      f"  rule {r['rule'][0]} packets {r['rule'][1]} bytes"
                      f" ({r['rule'][1] / max(1, r['rule'][0]):.0f} B/packet){exact}{cpu}", flush=True)
    print(f"after: {load()}")
    print("medians (Gbit/s); ratio: the median over rounds of the delivered rate against no queue's"
          " in the same round, this run:")
    met = True
    for family in (4, 6):
        for mode in modes:
            rs = results[mode, family]
            spread = mode == "balance" or mode.endswith("@4")
            base = results["none@4" if spread and ("none@4", family) in results else "none", family]
            offered = statistics.median(r["offered"] for r in rs)
            delivered = statistics.median(r["delivered"] for r in rs)
            ratio = statistics.median(r["delivered"] / b["delivered"] for r, b in zip(rs, base))
            exact = all(r["counted"] == r["rule"] for r in rs) if rs[0]["counted"] is not None else None
            us = [r["us_per_packet"] for r in rs if r["us_per_packet"] is not None]
            # The sender is the saturated side: its rate per core of its own
            # CPU time tells what the path costs it even when the machine's
            # other load took some of that core.
            per_core = [(r["delivered"] / r["ends"][0]) / (b["delivered"] / b["ends"][0])
                        for r, b in zip(rs, base) if r["ends"] and b["ends"] and r["ends"][0] and b["ends"][0]]
            line = (f"  IPv{family} {mode:8} offered {offered:6.2f} delivered {delivered:6.2f} ratio {ratio:.2f}"
                    + (f" per sender core {statistics.median(per_core):.2f}" if per_core else "")
                    + ("" if exact is None else f" exact {'yes' if exact else 'NO'}")
                    + (f" {statistics.median(us):.2f} us/packet" if us else ""))
            target = {"divert": 0.7, "tee": 0.9}.get(mode)
            if target is not None:
                ok = ratio >= target and exact
                met = met and ok
                line += f"  target >= {target}x and exact: {'met' if ok else 'NOT MET'}"
            print(line)
    if "divert" in modes and "tee" in modes:
        print("targets met" if met else "targets NOT met")


if __name__ == "__main__":
    main()
