#!/bin/sh
# Divert: all forwarded IPv4 traffic through nettald -p 8000, which counts
# each packet and hands it back. Without --queue-bypass nothing passes while
# no daemon holds queue 8000: what the rule matches is dropped, so nothing
# goes uncounted (iptables-divert-bypass.sh is the other choice).
iptables -A FORWARD -j NFQUEUE --queue-num 8000
