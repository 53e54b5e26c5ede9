#!/bin/sh
# Divert with bypass: as iptables-divert.sh, but while no daemon holds queue
# 8000 the traffic passes uncounted instead of being dropped. Packets
# already queued when the daemon stops are dropped all the same.
iptables -A FORWARD -j NFQUEUE --queue-num 8000 --queue-bypass
