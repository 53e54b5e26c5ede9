#!/bin/sh
# Several cores for IPv6, beside iptables-balance.sh: four daemons,
# nettald -p 8000 to nettald -p 8003, share the forwarded traffic. The kernel
# picks the queue by a hash of the address pair and the protocol, the same in
# both directions, so all packets of a flow reach one daemon; add the dumps
# of all four by key. Add --queue-bypass to let traffic pass while a daemon
# is down (uncounted); without it that daemon's share is dropped.
ip6tables -A FORWARD -j NFQUEUE --queue-balance 8000:8003
