#!/bin/bash
# Runs the divert probe against the real kernel, as root, in a network
# namespace made here and removed on any exit; all traffic stays on that
# namespace's loopback. Prints what each case saw, for a person to read.
#
#   bench/divert_probe/run.sh [probe-binary]    (default: builds /tmp/nd-probe)
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
probe=${1:-}
ns=nd-probe-$$
out=$(mktemp -d /tmp/nd-probe-out.XXXXXX)
started=()

cleanup() {
    for pid in "${started[@]}"; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    ip netns del "$ns" 2>/dev/null
    rm -rf "$out"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

if [ -z "$probe" ]; then
    probe=/tmp/nd-probe
    g++ -std=c++20 -O2 -Wall -Wextra -fno-exceptions -fno-rtti -I"$root/src" -I"$root/common" \
        "$root/src/divert.cpp" "$here/probe.cpp" \
        $(pkg-config --cflags --libs libmnl libnetfilter_queue libnetfilter_log) -o "$probe" || exit 1
fi

ip netns add "$ns" || exit 1
ip netns exec "$ns" ip link set lo up || exit 1

in_ns() { ip netns exec "$ns" "$@"; }
traffic() { in_ns timeout 60 /usr/bin/python3 "$here/traffic.py" "$@"; }
rules() {
    in_ns iptables -F OUTPUT
    in_ns ip6tables -F OUTPUT
    for rule in "$@"; do
        in_ns $rule || exit 1
    done
}

# Waits, bounded, until file $1 has a line matching $2.
wait_for() {
    for _ in $(seq 100); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "timed out waiting for '$2' in $1"
    return 1
}

# start_probe NAME ARGS...: runs the probe in the background until it binds.
start_probe() {
    local name=$1
    shift
    in_ns timeout 60 "$probe" "$@" >"$out/$name" 2>&1 &
    echo $! >"$out/$name.pid"
    started+=("$!")
    wait_for "$out/$name" '^bound\|^bind:'
}

finish_probe() {
    wait "$(cat "$out/$1.pid")"
    echo "probe exit $?"
    grep -v '^datagram:' "$out/$1"
    if grep -q '^datagram:' "$out/$1"; then
        grep '^datagram:' "$out/$1" | sort | uniq -c | sed 's/^/  /' | head -20
    fi
}

queue_rule="iptables -A OUTPUT -p udp --dport 9999 -j NFQUEUE --queue-num 7"
log_rule="iptables -A OUTPUT -p udp --dport 9999 -j NFLOG --nflog-group 7"

echo "== queue, nobody bound: every packet dropped"
rules "$queue_rule"
traffic 20 100 --wait 1

echo "== queue, probe bound: every packet passes and is handed out once"
start_probe q2 -i 1500
in_ns cat /proc/net/netfilter/nfnetlink_queue
traffic 1000 100
traffic 200 1400
finish_probe q2

echo "== queue, a second bind of the same queue"
start_probe q3a -i 1500
in_ns timeout 10 "$probe" -i 100
echo "second probe exit $?"
finish_probe q3a

echo "== queue, large datagrams"
start_probe q4 -i 1500 -v
traffic 3 60000
traffic 3 65507
finish_probe q4

echo "== queue, IPv6 on the same queue number: handed out as IPv6"
rules "$queue_rule" "ip6tables -A OUTPUT -p udp --dport 9999 -j NFQUEUE --queue-num 7"
start_probe q5 -i 1500
traffic 20 100 --family 6
traffic 5 100
finish_probe q5
rules "$queue_rule"

echo "== queue, overrun: tiny buffer, stalled reader, then normal traffic"
start_probe q6 -b 4096 -s 1500 -i 2000
traffic 300 100 --wait 0.2
wait_for "$out/q6" '^receive:'
traffic 200 100 --gap 0.002
finish_probe q6

# The sender is held back by its own send buffer while its packets wait,
# so what the buffer holds here is a lower bound.
echo "== queue, backlog a stalled reader holds with the default buffer (nothing read for 5 s)"
start_probe q7a -s 5000 -i 1000
traffic 150000 64 --wait 0
finish_probe q7a
start_probe q7b -s 5000 -i 1000
traffic 60000 1400 --wait 0
finish_probe q7b

echo "== queue, binding while three senders flood (5 rounds)"
for round in $(seq 5); do
    floods=()
    for sender in 1 2 3; do
        traffic 60000 64 --wait 3 >"$out/flood.$round.$sender" &
        floods+=("$!")
        started+=("$!")
    done
    for sender in 1 2 3; do
        wait_for "$out/flood.$round.$sender" sending
    done
    start_probe q7.$round -i 5000
    wait "${floods[@]}"
    # Still bound here: queued now, dropped at the queue since the bind.
    queue=$(in_ns awk '{print "queued now " $3 ", dropped at the queue " $6}' /proc/net/netfilter/nfnetlink_queue)
    wait "$(cat "$out/q7.$round.pid")"
    received=$(cat "$out"/flood.$round.* | grep -o 'received [0-9]*' | awk '{n += $2} END {print n}')
    echo "round $round: $(grep -o 'pending after bind: .' "$out/q7.$round"), probe $(grep -o 'datagrams [0-9]*' "$out/q7.$round"), receivers got $received, $queue"
done

echo "== log, nobody bound: packets pass (NFLOG only copies)"
rules "$log_rule"
traffic 20 100 --wait 1

echo "== log, probe bound, one packet per message"
start_probe l2 -l -i 1500
in_ns cat /proc/net/netfilter/nfnetlink_log
traffic 1000 100
traffic 200 1400
finish_probe l2

echo "== log, IPv6 on the same group: handed out as IPv6"
rules "$log_rule" "ip6tables -A OUTPUT -p udp --dport 9999 -j NFLOG --nflog-group 7"
start_probe l2b -l -i 1500
traffic 20 100 --family 6
traffic 5 100
finish_probe l2b
rules "$log_rule"

echo "== log, a second bind of the same group"
start_probe l3a -l -i 1500
in_ns timeout 10 "$probe" -l -i 100
echo "second probe exit $?"
finish_probe l3a

echo "== log, rule asks for batches of 5 (--nflog-threshold 5)"
rules "iptables -A OUTPUT -p udp --dport 9999 -j NFLOG --nflog-group 7 --nflog-threshold 5"
start_probe l4 -l -i 1500
traffic 1003 100
traffic 1003 1400
finish_probe l4

# The layer's own threshold wins over any rule's, so batches of 10 need a copy
# of the layer built with that one, for this case only.
echo "== log, layer copy with threshold 10: every message of a batch handed out"
sed 's/NFULA_CFG_QTHRESH, htonl(log_batch)/NFULA_CFG_QTHRESH, htonl(10)/' "$root/src/divert.cpp" >"$out/divert_batch.cpp"
grep -q 'htonl(10)' "$out/divert_batch.cpp" || exit 1
g++ -std=c++20 -O2 -fno-exceptions -fno-rtti -I"$root/src" -I"$root/common" "$out/divert_batch.cpp" "$here/probe.cpp" \
    $(pkg-config --cflags --libs libmnl libnetfilter_queue libnetfilter_log) -o "$out/probe_batch" || exit 1
rules "$log_rule"
in_ns timeout 60 strace -qq -e trace=recvfrom,recvmmsg -o "$out/l4b.strace" "$out/probe_batch" -l -i 1500 >"$out/l4b" 2>&1 &
echo $! >"$out/l4b.pid"
started+=("$!")
wait_for "$out/l4b" '^bound'
traffic 1003 100
traffic 1003 1400
traffic 200 65507,30000,30000,30000,30000
finish_probe l4b
# A read is one recvmmsg of up to 32 of the kernel's datagrams; msg_len is
# the length of each.
echo "reads: $(grep -c '^recv' "$out/l4b.strace"), largest: $(grep -o 'msg_len=[0-9]*' "$out/l4b.strace" | cut -d= -f2 | sort -n | tail -1)"

echo "== log, same copy with a 69631-byte buffer: a cut read says EMSGSIZE"
sed 's/receive_size = [^;]*;/receive_size = 65535 + 4096;/' "$out/divert_batch.cpp" >"$out/divert_cut.cpp"
grep -q 'receive_size = 65535 + 4096;' "$out/divert_cut.cpp" || exit 1
g++ -std=c++20 -O2 -fno-exceptions -fno-rtti -I"$root/src" -I"$root/common" "$out/divert_cut.cpp" "$here/probe.cpp" \
    $(pkg-config --cflags --libs libmnl libnetfilter_queue libnetfilter_log) -o "$out/probe_cut" || exit 1
in_ns timeout 60 "$out/probe_cut" -l -i 1500 >"$out/l4c" 2>&1 &
echo $! >"$out/l4c.pid"
started+=("$!")
wait_for "$out/l4c" '^bound'
traffic 200 65507,30000,30000,30000,30000
finish_probe l4c >"$out/l4c.summary"
sort "$out/l4c.summary" | uniq -c

echo "== log, large datagrams"
start_probe l5 -l -i 1500 -v
traffic 3 60000
traffic 3 65507
finish_probe l5

echo "== log, backlog a stalled reader holds with the default buffer (nothing read for 5 s)"
start_probe l7a -l -s 5000 -i 1000
traffic 40000 64 --wait 0
finish_probe l7a
start_probe l7b -l -s 5000 -i 1000
traffic 12000 1400 --wait 0
finish_probe l7b

echo "== log, overrun: tiny buffer, stalled reader, then normal traffic"
rules "$log_rule"
start_probe l6 -l -b 4096 -s 1500 -i 2000
traffic 300 100 --wait 0.2
wait_for "$out/l6" '^receive:'
traffic 200 100
finish_probe l6

rules
echo "== done; rules left: $(in_ns iptables -S OUTPUT | grep -c -- '-A') + $(in_ns ip6tables -S OUTPUT | grep -c -- '-A')"
