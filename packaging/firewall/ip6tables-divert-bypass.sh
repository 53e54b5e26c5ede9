#!/bin/sh
# Divert with bypass: as ip6tables-divert.sh, but while no daemon holds queue
# 8000 the IPv6 traffic passes uncounted instead of being dropped. Packets
# already queued when the daemon stops are dropped all the same.
ip6tables -A FORWARD -j NFQUEUE --queue-num 8000 --queue-bypass
