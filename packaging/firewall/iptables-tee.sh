#!/bin/sh
# Copies of all forwarded traffic to nettald -t on NFLOG group 8000.
iptables -A FORWARD -j NFLOG --nflog-group 8000
