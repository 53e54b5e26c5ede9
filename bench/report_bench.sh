#!/usr/bin/env bash
# Times each report on an SQLite database of four periods of 250,000
# verbose flows each (1,000,000 rows, client ports spread, five services),
# made once in a scratch directory by importing generated dump files.
# Usage: bench/report_bench.sh [build dir]; prints seconds and peak memory.
set -euo pipefail
build=$(realpath "${1:-build}")
collect="$build/collect/nettal-collect"
work=$(mktemp -d /tmp/nettal-report-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work" <<'PY'
import os, random, sys
random.seed(1)
t0 = 1767225600
for n in range(4):
    name = os.path.join(sys.argv[1], f"nettal.8000.{n}")
    with open(name, "w") as f:
        for i in range(250000):
            dport = random.choice([443, 80, 53, 22, 8080])
            f.write(f"10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}\t{1024 + (i * 7 + n) % 60000}\t"
                    f"192.0.2.{i % 200}\t{dport}\t{'udp' if dport == 53 else 'tcp'}\t{100 + i % 1400}\t"
                    f"{1 + i % 10}\n")
    os.utime(name, (t0 + 300 * n, t0 + 300 * n))
PY
"$collect" import -D "$work/r.db" -H bench -p 8000 "$work"/nettal.8000.* 2>/dev/null
for report in "top" "top --per pair" "top --per host" "top --per service" "periods" "periods --by day" \
              "chart --net 10.0.0.0/16 --out $work/c.svg" "html --net 10.0.0.0/16 --out $work/html"; do
    # shellcheck disable=SC2086
    /usr/bin/time -f "%es %MkB  report $report" "$collect" report -D "$work/r.db" $report >/dev/null
done 2>&1 | sed "s|$work/||"
