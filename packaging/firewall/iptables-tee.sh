#!/bin/sh
# Tee: copies of all forwarded IPv4 traffic to nettald -t -p 8000 on NFLOG
# group 8000. The firewall passes each packet on by itself, so the daemon
# never delays one; while no daemon reads the group, traffic passes
# uncounted, and copies the daemon cannot take in time are lost (logged).
iptables -A FORWARD -j NFLOG --nflog-group 8000
