"""Summary of a run of run.sh: medians over the rounds, and ratios taken
within each round before their median is taken, so that a round the
machine ran slow in does not tilt them.

summary.py RESULTS.tsv    (block, round, case, rate, counted, delivered, cpu_ns)
"""
import statistics
import sys
from collections import defaultdict

rows = defaultdict(dict)  # (block, case) -> {round: row}
for line in open(sys.argv[1]):
    block, rnd, case, rate, counted, delivered, cpu = line.split()
    rows[block, case][int(rnd)] = (float(rate), int(counted), int(delivered), int(cpu))


def median(values):
    values = list(values)
    return statistics.median(values) if values else float("nan")


def ratio(block, case, other, scale=1.0):
    """Median over the rounds that have both of case / other / scale."""
    a, b = rows[block, case], rows[block, other]
    return median(a[r][0] / b[r][0] / scale for r in a if r in b and b[r][0] > 0)


def conserved(block, case):
    return all(c == d for _, c, d, _ in rows[block, case].values())


def show(title, header, lines):
    print(title)
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for line in lines:
        print("| " + " | ".join(line) + " |")
    print()


def per_round(block, case):
    return ", ".join(f"{rows[block, case][r][0] / 1000:.0f}k" for r in sorted(rows[block, case]))


cases = sorted(case for block, case in rows if block == "queue")
if cases:
    show("64-byte UDP through one queue (packets/s delivered; ratios within each round)",
         ["case", "median pps", "per round", "x (a)", "x (b)", "x (m)", "loop CPU ns per packet",
          "counted == delivered, every round"],
         [[case, f"{median(r[0] for r in rows['queue', case].values()):,.0f}", per_round("queue", case),
           f"{ratio('queue', case, 'a_select_one'):.2f}",
           f"{ratio('queue', case, 'b_read_all_batch'):.2f}",
           f"{ratio('queue', case, 'm_recvmmsg_batch'):.2f}",
           f"{median(cpu / d for _, _, d, cpu in rows['queue', case].values() if d):,.0f}",
           "yes" if conserved("queue", case) else "NO"] for case in cases])
    if ("queue", "o_no_queue") in rows:
        offered = rows["queue", "o_no_queue"]
        loops = [c for c in cases if c != "o_no_queue"]
        rounds = sorted(offered)
        saturated = [r for r in rounds
                     if all(offered[r][0] > rows["queue", c][r][0] for c in loops if r in rows["queue", c])]
        print(f"The sender offers (no queue rule) {median(offered[r][0] for r in rounds):,.0f} packets/s; "
              f"more than every loop delivered in {len(saturated)} of {len(rounds)} rounds.")
        print()

tee = []
for block, case in rows:
    if block != "tee":
        continue
    values = rows[block, case].values()
    per_copy = median(cpu / counted for _, counted, _, cpu in values if counted)
    other = case.replace("nettald", "@").replace("uacctd", "nettald").replace("@", "uacctd")
    cpu_ratio = median(
        (rows[block, case][r][3] / rows[block, case][r][1]) /
        (rows[block, other][r][3] / rows[block, other][r][1])
        for r in rows[block, case] if r in rows[block, other] and rows[block, other][r][1]
        and rows[block, case][r][1])
    tee.append([case, f"{median(r[0] for r in values):,.0f}",
                f"{median(c / d for _, c, d, _ in values if d):.4f}",
                f"{per_copy:,.0f}", f"{cpu_ratio:.2f}"])
if tee:
    show("Tee mode and uacctd on the same NFLOG rule (4 senders, 4000 flows)",
         ["case", "copies/s matched", "counted / matched (median)", "CPU ns per counted copy",
          "CPU per copy x the other"], sorted(tee))

if ("tcp", "none") in rows:
    tcp_cases = [c for c in ("none", "bare_meta", "bare_batch", "nettald") if ("tcp", c) in rows]
    show("One iperf3 TCP stream over loopback (Gbit/s)",
         ["case", "median Gbit/s", "per round", "x no queue", "x bare batch loop", "loop CPU ns per packet"],
         [[case, f"{median(r[0] for r in rows['tcp', case].values()):.2f}",
           ", ".join(f"{rows['tcp', case][r][0]:.1f}" for r in sorted(rows["tcp", case])),
           f"{ratio('tcp', case, 'none'):.2f}",
           f"{ratio('tcp', case, 'bare_batch'):.2f}" if ("tcp", "bare_batch") in rows else "",
           f"{median(cpu / d for _, _, d, cpu in rows['tcp', case].values() if d):,.0f}" if case != "none" else ""]
          for case in tcp_cases])

cores = sorted(case for block, case in rows if block == "cores")
if cores:
    show("Several daemons behind one --queue-balance rule (12 senders, 4008 flows)",
         ["daemons", "median pps", "x N x one daemon", "sum of dumps == delivered, every round"],
         [[case.split("_")[1], f"{median(r[0] for r in rows['cores', case].values()):,.0f}",
           f"{ratio('cores', case, 'daemons_1', int(case.split('_')[1])):.2f}",
           "yes" if conserved("cores", case) else "NO"] for case in cores])
