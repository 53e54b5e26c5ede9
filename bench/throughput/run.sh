#!/bin/bash
# The throughput benchmark: nettald against bare NFQUEUE loops, pmacct's
# uacctd, a TCP stream and several daemons behind one queue-balance rule,
# in a network namespace made here and removed on any exit. All traffic
# stays on that namespace's loopback. Rounds alternate the cases; the
# summary gives medians, and each ratio is taken within a round first.
#
#   bench/throughput/run.sh [-r rounds] [-d seconds] [-o results.tsv] [-b blocks]
#
# blocks: a comma-separated choice of queue, tee, tcp, cores (default all).
#
# As root, from a clone: installs what is missing, builds a release build
# in build-bench/, and prints one line per case and round, then the summary.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rounds=5
seconds=3
results=
blocks=queue,tee,tcp,cores
while getopts "r:d:o:b:" opt; do
    case $opt in
    r) rounds=$OPTARG ;;
    d) seconds=$OPTARG ;;
    o) results=$OPTARG ;;
    b) blocks=$OPTARG ;;
    *) echo "usage: $0 [-r rounds] [-d seconds] [-o results.tsv] [-b blocks]" >&2; exit 2 ;;
    esac
done
chosen() { case ",$blocks," in *",$1,"*) return 0 ;; esac; return 1; }

"$root/scripts/install-deps" || exit 1
build=$root/build-bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null || exit 1
cmake --build "$build" -j "$(nproc)" --target nettald bench_sender bench_bare_loop >/dev/null || exit 1
nettald=$build/nettald
sender=$build/bench/throughput/bench_sender
bare=$build/bench/throughput/bench_bare_loop

ns=nd-bench-$$
out=$(mktemp -d /tmp/nd-bench.XXXXXX)
cgroups=/sys/fs/cgroup/cpuacct/nd-bench-$$
[ -n "$results" ] || results=$out/results.tsv
: >"$results"
started=()

cleanup() {
    for pid in "${started[@]}"; do
        kill -KILL "$pid" 2>/dev/null
    done
    for pid in "${started[@]}"; do
        wait "$pid" 2>/dev/null
    done
    ip netns del "$ns" 2>/dev/null
    for dir in "$cgroups"/*/; do
        [ -d "$dir" ] && rmdir "$dir" 2>/dev/null
    done
    rmdir "$cgroups" 2>/dev/null
    case $results in "$out"/*) cp "$results" /tmp/nd-bench-last.tsv ;; esac
    rm -rf "$out"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

in_ns() { ip netns exec "$ns" "$@"; }
ip netns add "$ns" || exit 1
in_ns ip link set lo up || exit 1
mkdir "$cgroups" || exit 1

# The sender's datagrams leave from ports 40000 upwards. What passes the
# queue is counted at POSTROUTING and dropped as it comes back in, so that
# no receive path or ICMP answer runs on the daemon's CPU.
udp="-p udp --sport 40000:40999"
in_ns iptables -t mangle -A POSTROUTING $udp
in_ns iptables -t mangle -A POSTROUTING -p tcp --dport 5201
in_ns iptables -t raw -A PREROUTING $udp -j DROP

output_rule() {
    in_ns iptables -F OUTPUT
    [ $# -gt 0 ] && in_ns iptables -A OUTPUT "$@"
}
zero() { in_ns iptables -t mangle -Z POSTROUTING; in_ns iptables -Z OUTPUT; }
delivered() {  # packets that passed OUTPUT, by protocol number: udp (default) or tcp
    in_ns iptables -t mangle -L POSTROUTING -v -x -n | awk -v p="${1:-17}" '$3 == p {print $1; exit}'
}
matched() { in_ns iptables -L OUTPUT -v -x -n | awk 'NR > 2 {print $1; exit}'; }

# run_in_cgroup NAME CMD...: CMD in the namespace, in a cpuacct group of its
# own, its output in $out/NAME.out; the pid is in $last.
run_in_cgroup() {
    local name=$1
    shift
    mkdir -p "$cgroups/$name"
    bash -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' _ "$cgroups/$name" \
        ip netns exec "$ns" "$@" >"$out/$name.out" 2>&1 &
    last=$!
    started+=("$last")
}
cpu_ns() { cat "$cgroups/$1/cpuacct.usage"; }

# Waits until the kernel shows the queue or group PORT bound.
wait_bound() {
    local table=$1 port=$2
    for _ in $(seq 200); do
        in_ns awk -v p="$port" '$1 == p {found = 1} END {exit !found}' \
            "/proc/net/netfilter/nfnetlink_$table" && return 0
        sleep 0.02
    done
    echo "queue or group $port never bound" >&2
    exit 1
}

# Waits until our queues hold no packet any more.
wait_queues_empty() {
    for _ in $(seq 500); do
        in_ns awk '{n += $3} END {exit n != 0}' /proc/net/netfilter/nfnetlink_queue && return 0
        sleep 0.02
    done
}

# start_nettald NAME PORT ARGS...: a daemon bound to PORT; its pid in $last.
start_nettald() {
    local name=$1 port=$2
    shift 2
    rm -f "$out/$name.dump"
    run_in_cgroup "$name" "$nettald" -d -p "$port" -f "$out/$name.dump" -r "$out/$name.pid" "$@"
    case " $* " in *" -t "*) wait_bound log "$port" ;; *) wait_bound queue "$port" ;; esac
}

# dump_and_stop NAME PID: the packets of one dump (threshold line too), the
# daemon stopped and its writer done.
dump_and_stop() {
    local name=$1 pid=$2
    kill -HUP "$pid"
    for _ in $(seq 500); do [ -e "$out/$name.dump" ] && break; sleep 0.01; done
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null
    for _ in $(seq 1000); do
        busy=0
        for p in $(ip netns pids "$ns"); do
            [ "$(cat "/proc/$p/comm" 2>/dev/null)" = nettald ] && busy=1
        done
        [ $busy = 0 ] && break
        sleep 0.01
    done
    awk '/^Accounting threshold/ {n += $5; next} {n += $NF} END {print n + 0}' "$out/$name.dump"
}

send() { in_ns "$sender" -d "$seconds" "$@" >/dev/null; }
rate() { echo "$1 $seconds" | awk '{printf "%.0f", $1 / $2}'; }
record() { printf '%s\n' "$*" | tr ' ' '\t' | tee -a "$results"; }
rotate() {  # rotate N WORDS...: the words, starting at the N-th
    local n=$1
    shift
    local words=("$@") i
    for ((i = 0; i < ${#words[@]}; i++)); do
        echo "${words[(i + n) % ${#words[@]}]}"
    done
}

# --- (a), (b), (c), (e): one queue, 64-byte datagrams ------------------------

queue_case() {
    local round=$1 case=$2 flows=4000 before pid counted args layout=spread
    output_rule $udp -j NFQUEUE --queue-num 100
    case $case in
    o_no_queue) output_rule ;;
    a_select_one) run_in_cgroup "$case" "$bare" one 100; wait_bound queue 100 ;;
    b_read_all_batch) run_in_cgroup "$case" "$bare" batch 100; wait_bound queue 100 ;;
    m_recvmmsg_batch) run_in_cgroup "$case" "$bare" mmsg 100; wait_bound queue 100 ;;
    c_nettald) start_nettald "$case" 100 ;;
    e_verbose_100k_spread) flows=100000; start_nettald "$case" 100 -v -m 200000 ;;
    e_verbose_30k_bucket0) flows=30000; layout=bucket0; start_nettald "$case" 100 -v -m 200000 ;;
    esac
    pid=$last
    zero
    local cpu=0
    [ "$case" = o_no_queue ] || cpu=$(cpu_ns "$case")
    send -t 4 -f $((flows / 4)) -l "$layout"
    before=$(delivered)
    wait_queues_empty
    [ "$case" = o_no_queue ] || cpu=$(($(cpu_ns "$case") - cpu))
    case $case in
    o_*) counted=$before ;;
    [abm]_*) kill -TERM "$pid"; wait "$pid" 2>/dev/null
            counted=$(awk '/^counted/ {print $2}' "$out/$case.out") ;;
    *) counted=$(dump_and_stop "$case" "$pid") ;;
    esac
    record queue "$round" "$case" "$(rate "$before")" "$counted" "$(delivered)" "$cpu"
}

# --- (d): tee mode beside uacctd on the same NFLOG rule ----------------------

cat >"$out/uacctd.conf" <<EOF
daemonize: false
uacctd_group: 100
uacctd_nl_size: 2097152
snaplen: 128
plugins: print
aggregate: src_host, dst_host
print_output: csv
print_output_file: $out/uacctd.csv
print_output_file_append: true
print_refresh_time: 1
EOF

tee_case() {
    local round=$1 who=$2 pps=$3 pid cpu counted
    output_rule $udp -j NFLOG --nflog-group 100
    if [ "$who" = nettald ]; then
        start_nettald "tee_$who" 100 -t
    else
        rm -f "$out/uacctd.csv"
        run_in_cgroup "tee_$who" uacctd -f "$out/uacctd.conf"
        wait_bound log 100
    fi
    pid=$last
    zero
    cpu=$(cpu_ns "tee_$who")
    send -t 4 -f 1000 -r $((pps / 4))
    sleep 1  # what the kernel delivered is read by now at these rates
    cpu=$(($(cpu_ns "tee_$who") - cpu))
    if [ "$who" = nettald ]; then
        counted=$(dump_and_stop "tee_$who" "$pid")
    else
        sleep 2  # the print plugin writes its cache every second
        counted=$(awk -F, 'NR == 1 {for (i = 1; i <= NF; i++) if ($i == "PACKETS") c = i; next}
                           $1 != "SRC_IP" {n += $c} END {print n + 0}' "$out/uacctd.csv" 2>/dev/null)
        # uacctd does not end on SIGTERM while its plugin waits: end both.
        for p in $(ip netns pids "$ns"); do kill -KILL "$p"; done
        wait "$pid" 2>/dev/null
    fi
    local m
    m=$(matched)
    record tee "$round" "${who}_at_$pps" "$(rate "$m")" "$counted" "$m" "$cpu"
}

# --- TCP: one iperf3 stream with and without the daemon ---------------------

tcp_case() {
    local round=$1 case=$2 pid server gbits counted=0 name=tcp_$2
    if [ "$case" = nettald ]; then
        output_rule -p tcp --dport 5201 -j NFQUEUE --queue-num 100
        start_nettald tcp_nettald 100
        pid=$last
    elif [ "$case" = bare_batch ] || [ "$case" = bare_meta ]; then
        output_rule -p tcp --dport 5201 -j NFQUEUE --queue-num 100
        run_in_cgroup "$name" "$bare" "${case#bare_}" 100
        wait_bound queue 100
        pid=$last
    else
        output_rule
    fi
    local cpu=0
    [ "$case" = none ] || cpu=$(cpu_ns "$name")
    in_ns iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
    server=$!
    started+=("$server")
    for _ in $(seq 100); do in_ns ss -ltn | grep -q ':5201 ' && break; sleep 0.02; done
    zero
    gbits=$(in_ns iperf3 -c 127.0.0.1 -p 5201 -t "$seconds" -J |
        /usr/bin/python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e9))')
    wait "$server" 2>/dev/null
    [ "$case" = none ] || cpu=$(($(cpu_ns "$name") - cpu))
    [ "$case" = nettald ] && counted=$(dump_and_stop tcp_nettald "$pid")
    case $case in bare_*)
        kill -TERM "$pid"; wait "$pid" 2>/dev/null
        counted=$(awk '/^counted/ {print $2}' "$out/$name.out") ;;
    esac
    record tcp "$round" "$case" "$gbits" "$counted" "$(delivered 6)" "$cpu"
}

# --- several daemons behind one queue-balance rule ---------------------------

cores_case() {
    local round=$1 n=$2 i pids=() counted=0 before
    if [ "$n" = 1 ]; then
        output_rule $udp -j NFQUEUE --queue-num 100
    else
        output_rule $udp -j NFQUEUE --queue-balance "100:$((100 + n - 1))" --queue-cpu-fanout
    fi
    for ((i = 0; i < n; i++)); do
        start_nettald "cores_$i" $((100 + i))
        pids+=("$last")
    done
    zero
    send -t 12 -f 334
    before=$(delivered)
    wait_queues_empty
    for ((i = 0; i < n; i++)); do
        counted=$((counted + $(dump_and_stop "cores_$i" "${pids[$i]}")))
    done
    record cores "$round" "daemons_$n" "$(rate "$before")" "$counted" "$(delivered)" 0
}

echo "# $(uname -r), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# block round case rate counted delivered cpu_ns"
for ((round = 1; round <= rounds; round++)); do
    chosen queue && for case in $(rotate "$round" o_no_queue a_select_one b_read_all_batch \
        m_recvmmsg_batch c_nettald e_verbose_100k_spread e_verbose_30k_bucket0); do
        queue_case "$round" "$case"
    done
    chosen tee && for pps in 50000 150000; do
        for who in $(rotate "$round" nettald uacctd); do
            tee_case "$round" "$who" "$pps"
        done
    done
    chosen tcp && for case in $(rotate "$round" none bare_batch bare_meta nettald); do
        tcp_case "$round" "$case"
    done
    chosen cores && for n in $(rotate "$round" 1 2 4); do
        cores_case "$round" "$n"
    done
done
echo "# load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
echo
/usr/bin/python3 "$here/summary.py" "$results"
