"""Loopback UDP for the divert probe: sends a bounded number of datagrams
to a receiver of its own on 127.0.0.1 (or ::1) and reports how many came
through. Never sends anywhere else.

traffic.py COUNT SIZES [--family 4|6] [--port 9999] [--wait SECONDS] [--gap SECONDS]

SIZES is a UDP payload size, or a comma-separated list of them taken in
turn.
"""
import argparse
import socket
import time

parser = argparse.ArgumentParser()
parser.add_argument("count", type=int)
parser.add_argument("sizes")
parser.add_argument("--family", type=int, default=4, choices=(4, 6))
parser.add_argument("--port", type=int, default=9999)
parser.add_argument("--wait", type=float, default=2.0)
parser.add_argument("--gap", type=float, default=0.0)
args = parser.parse_args()
assert 0 < args.count <= 1_000_000

family, host = (socket.AF_INET, "127.0.0.1") if args.family == 4 else (socket.AF_INET6, "::1")
receiver = socket.socket(family, socket.SOCK_DGRAM)
# Several senders may run side by side; the kernel spreads datagrams over
# their receivers, so only the sum of "received" means anything then.
receiver.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
# As root, past rmem_max: the receiver reads only after the last send.
receiver.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 1 << 28)
receiver.bind((host, args.port))
sender = socket.socket(family, socket.SOCK_DGRAM)
sender.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 26)

payloads = [bytes(int(size)) for size in args.sizes.split(",")]
print("traffic: sending", flush=True)
send_errors = 0
for i in range(args.count):
    try:
        sender.sendto(payloads[i % len(payloads)], (host, args.port))
    except OSError:
        send_errors += 1
    if args.gap:
        time.sleep(args.gap)

received = 0
sizes = set()
deadline = time.monotonic() + args.wait
while received < args.count:
    left = deadline - time.monotonic()
    if left <= 0:
        break
    receiver.settimeout(left)
    try:
        data = receiver.recv(70000)
    except socket.timeout:
        break
    received += 1
    sizes.add(len(data))
print(f"traffic: sent {args.count} x {args.sizes} (errors {send_errors}), received {received}, sizes {sorted(sizes)}")
