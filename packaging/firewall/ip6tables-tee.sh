#!/bin/sh
# Tee: copies of all forwarded IPv6 traffic to nettald -t -p 8000 on NFLOG
# group 8000, beside the IPv4 of iptables-tee.sh. The firewall passes each
# packet on by itself; while no daemon reads the group, traffic passes
# uncounted, and copies the daemon cannot take in time are lost (logged).
ip6tables -A FORWARD -j NFLOG --nflog-group 8000
