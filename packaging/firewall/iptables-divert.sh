#!/bin/sh
# Count all forwarded traffic through nettald on queue 8000 (divert mode).
# Without --queue-bypass nothing passes while no daemon holds the queue.
iptables -A FORWARD -j NFQUEUE --queue-num 8000
# To let traffic pass uncounted while the daemon is down instead:
# iptables -A FORWARD -j NFQUEUE --queue-num 8000 --queue-bypass
