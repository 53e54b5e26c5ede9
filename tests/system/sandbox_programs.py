"""The small programs a sandbox runs with /usr/bin/python3 beside the
daemon: the raw sender, the capture of what leaves loopback, and the client
of the dump-request socket; and the reader of a capture, which the test
holds. harness.py's sandbox starts them."""

from waiting import WAIT, wait_for

# Run inside a sandbox: sends each hex line of standard input as one IPv4
# datagram through a raw socket, and prints "ok" or the errno name per line.
_SENDER = r"""
import errno, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
s6 = None
for line in sys.stdin:
    family, text = line.split()
    data = bytes.fromhex(text)
    try:
        if family == "6":
            # IPPROTO_RAW takes the IPv6 header as built, too.
            s6 = s6 or socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW)
            sent = s6.sendto(data, (socket.inet_ntop(socket.AF_INET6, data[24:40]), 0))
        else:
            sent = s.sendto(data, (socket.inet_ntoa(data[16:20]), 0))
        print("ok" if sent == len(data) else "short %d" % sent)
    except OSError as e:
        print(errno.errorcode.get(e.errno, str(e.errno)))
"""

# Run inside a sandbox: prints every IPv4 datagram leaving through lo, as
# hex, one a line, after a first line "ready". A datagram is leaving lo
# only once netfilter's OUTPUT and POSTROUTING hooks have let it pass.
# The socket takes each datagram twice (leaving and arriving), and the ICMP
# error that answers it too: its default buffer held 64 datagrams of a
# burst that came while the capture did not run, which on a loaded machine
# may be a while.
_CAPTURE = r"""
import socket, sys
ETH_P_ALL, ETH_P_IP = 3, int(sys.argv[1]) if len(sys.argv) > 1 else 0x0800
# Only an ETH_P_ALL socket sees what a device sends.
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
s.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
s.bind(("lo", ETH_P_ALL))
print("ready", flush=True)
while True:
    data, address = s.recvfrom(1 << 18)
    if address[1] == ETH_P_IP and address[2] == socket.PACKET_OUTGOING:
        print(data.hex(), flush=True)
"""


# Run inside a sandbox: connects to the stream socket argv[1], sends the
# bytes given in hex as argv[2], says "connected" on standard error, then
# either copies what it reads to standard output until end of file, or,
# with argv[3] == "stall", never reads and waits for its end. A peer that
# closes with bytes of ours unread ends the stream with a reset instead of
# end of file: that is said on standard error as "reset".
_DUMP_CLIENT = r"""
import signal, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
# The daemon never reads: a dump that is over at once may have closed the
# connection before the client sends.
try:
    s.sendall(bytes.fromhex(sys.argv[2]))
except (BrokenPipeError, ConnectionResetError):
    pass
print("connected", file=sys.stderr, flush=True)
if sys.argv[3] == "stall":
    signal.pause()
out = sys.stdout.buffer
try:
    while data := s.recv(65536):
        out.write(data)
except ConnectionResetError:
    print("reset", file=sys.stderr)
out.flush()
"""


class capture:
    """The IPv4 datagrams that left loopback since the capture started."""

    def __init__(self, proc):
        self.proc = proc

    def packets(self):
        """Every datagram captured so far, as bytes."""
        # The last piece may be a line still being written.
        lines = self.proc.stdout.split("\n")[1:-1]
        return [bytes.fromhex(line) for line in lines]

    def wait(self, count, match=None, timeout=WAIT):
        """Wait until at least `count` captured datagrams satisfy match(bytes)
        (every datagram counts when match is None); those datagrams."""
        __tracebackhide__ = True
        def matching():
            found = [p for p in self.packets() if match is None or match(p)]
            return found if len(found) >= count else None
        return wait_for(matching, timeout, f"{count} captured packets")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.popen.kill()
        self.proc.wait()
