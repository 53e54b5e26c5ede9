#!/bin/sh
# Divert: all forwarded IPv6 traffic through nettald -p 8000, beside the IPv4
# of iptables-divert.sh on the same queue; the daemon counts both families.
# Without --queue-bypass nothing passes while no daemon holds queue 8000:
# what the rule matches is dropped, so nothing goes uncounted.
ip6tables -A FORWARD -j NFQUEUE --queue-num 8000
