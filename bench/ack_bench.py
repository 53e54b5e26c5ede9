#!/usr/bin/python3
"""The cost of acknowledged dumps, per period: the daemon in socket mode in
a sandbox of the system tests' harness (a network namespace and private
directories of its own), a table of FLOWS flows before every dump, and in
each round, in turn:

  plain    a client of the old kind: connect, read to end of file;
  framed   hello, read to the last line, acknowledge at once, wait for the
           daemon's close: the framing and the acknowledgement alone;
  collect  nettal-collect --once into SQLite (spooled, committed, then
           acknowledged), against the daemon with its set-aside directory
           and against one whose directory is unfit, which answers plain.

For plain and framed it prints the client's time to its last line and to
the daemon's close (the dump child's end); for collect the collector's
wall time and the dump child's lifetime, seen by polling the daemon's
children every millisecond. Medians over the rounds. Run as root after a
build (-c plain alone also runs against a daemon without framing):

    bench/ack_bench.py [-r rounds] [-n flows] [-c plain,framed,collect] [build directory]
"""

import argparse
import os
import statistics
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "system"))
import harness  # noqa: E402
import packets  # noqa: E402
import protocol  # noqa: E402

PORT = 8000
SOCKPATH = harness.sockpath(PORT)

# One client in the sandbox: prints the seconds to the last line and to
# the daemon's close.
CLIENT = (f"HELLO, END, ACK = {protocol.HELLO!r}, {protocol.END.encode()!r}, {protocol.ACK.encode()!r}\n"
          + r"""
import socket, sys, time
framed = sys.argv[2] == "framed"
start = time.monotonic()
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
if framed:
    s.sendall(HELLO)
data = b""
while True:
    chunk = s.recv(1 << 16)
    if not chunk:
        break
    data += chunk
    if framed and data.endswith(b"\n") and data[data.rfind(b"\n", 0, -1) + 1:].startswith(END):
        break
last = time.monotonic()
if framed:
    head = data.split(b"\n", 1)[0].split(b"\t")
    s.sendall(ACK + head[2] + b"\t" + head[3] + b"\n")
    assert s.recv(1) == b""
closed = time.monotonic()
print(last - start, closed - start, len(data))
""")


def fill(sb, flows):
    """FLOWS datagrams of as many flows, all counted when it returns."""
    datagrams = [packets.udp("127.1.0.1", "127.2.0.1", 1024 + n % 60000, 9 + n // 60000, length=60)
                 for n in range(flows)]
    sb.send(datagrams)
    sentinel = packets.udp("127.1.0.1", "127.2.0.1", 1, 1, length=60)
    leaving = sb.capture()
    try:
        sb.send(sentinel)
        leaving.wait(1, lambda raw: getattr(packets.parse(raw), "sport", None) == 1)
    finally:
        leaving.stop()


class child_watch:
    """The lifetimes of the daemon's children while it runs, polled."""

    def __init__(self, sb):
        self.sb, self.seen, self.done = sb, {}, threading.Event()
        self.thread = threading.Thread(target=self._poll)
        self.thread.start()

    def _poll(self):
        while not self.done.is_set():
            now = time.monotonic()
            for pid in self.sb.children():
                self.seen.setdefault(pid, [now, now])[1] = now
            time.sleep(0.001)

    def stop(self):
        self.done.set()
        self.thread.join()
        return max((end - start for start, end in self.seen.values()), default=0.0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-r", "--rounds", type=int, default=5)
    parser.add_argument("-n", "--flows", type=int, default=10000)
    parser.add_argument("-c", "--cases", default="plain,framed,collect")
    parser.add_argument("build", nargs="?", default=str(HERE.parent / "build"))
    args = parser.parse_args()
    nettald = Path(args.build) / "nettald"
    collect = Path(args.build) / "collect" / "nettal-collect"
    times = {}
    for unfit in (False, True) if "collect" in args.cases else (False,):
        with harness.sandbox("ack-bench", nettald=nettald) as sb:
            if unfit:
                sb.path(protocol.set_aside_directory(PORT)).mkdir(mode=0o755)
                os.chmod(sb.path(protocol.set_aside_directory(PORT)), 0o755)
            sb.iptables(f"-A OUTPUT -o lo -s 127.1.0.1 -d 127.2.0.1 -j NFQUEUE --queue-num {PORT}")
            sb.start_daemon(["-p", PORT, "-s", "-v"])
            sb.run(["mkdir", "-m", "0700", "/tmp/spool"], check=True)
            for _ in range(args.rounds):
                cases = [c for c in args.cases.split(",") if not unfit or c == "collect"]
                for case in cases:
                    fill(sb, args.flows)
                    key = f"{case} ({'plain daemon' if unfit else 'framing daemon'})" if case == "collect" \
                        else case
                    if case == "collect":
                        watch = child_watch(sb)
                        start = time.monotonic()
                        sb.run([collect, "-p", PORT, "--once", "-D", "/tmp/c.db", "-S", "/tmp/spool",
                                "-H", "bench"], check=True, timeout=120)
                        took = time.monotonic() - start
                        times.setdefault(key, []).append((took, watch.stop()))
                    else:
                        out = sb.python(CLIENT, SOCKPATH, case, check=True, timeout=60).stdout.split()
                        times.setdefault(key, []).append((float(out[0]), float(out[1])))
            sb.signal(15)
            sb.wait_gone(timeout=30)
    print(f"{args.flows} flows a period, {args.rounds} rounds, medians in ms:")
    for key, runs in times.items():
        columns = list(zip(*runs))
        shown = ", ".join(f"{statistics.median(c) * 1000:.1f}" for c in columns)
        what = "collector's wall time, dump child's life" if key.startswith("collect") \
            else "last line, close"
        print(f"  {key:30} {shown}  ({what})")


if __name__ == "__main__":
    main()
