"""Nothing lost, nothing counted twice, under load: several senders over
thousands of flows as fast as the machine lets them, periods ended every
200 ms (SIGHUP, or a client of the dump-request socket), and a threshold
that the periods overrun. At the end the records of all dumps together, plus
their threshold lines, hold exactly the packets and bytes that the rule's
counter saw; in divert mode also exactly what reached the receiver.

Under NFQUEUE a local sender cannot outrun the daemon: a queued packet is
charged to its sender's socket until its verdict, so a sender waits once it
has a socket buffer's worth queued, and the daemon's receive buffer never
overruns. NFLOG copies hold up no one, so the tee test keeps its senders to
a rate the daemon follows (overload is another test's concern).

Each run prints the packets sent, the rate and the dumps made (pytest -s)."""

import re
import signal
import time

import harness
from test_event_loop import wait_drained

PORT = 8000
DUMP = f"/var/log/nettal.{PORT}"
SOCKET = f"/tmp/nettal/nettal.{PORT}"
FLOWS = 5000
THRESHOLD = 4000
SENDERS = 4
SECONDS = 6
PERIOD = 0.2
RECEIVER_ADDRESS = "127.2.0.1"
MATCH = f"-s 127.1.0.0/16 -d {RECEIVER_ADDRESS} -p udp --dport 9"

# Inside the sandbox: sends UDP datagrams of FLOWS flows (source addresses
# 127.1.x.y) through a raw socket for a number of seconds, at most `rate`
# a second when rate is not 0; prints how many it sent. The kernel fills in
# the header's checksum; the UDP checksum 0 means none.
SENDER = r"""
import socket, struct, sys, time
first, flows, seconds, rate = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
datagrams = []
for k in range(flows):
    n = (first + k) % flows
    length = 40 + n % 50
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, length, 0, 0, 64, 17, 0,
                         bytes([127, 1, n // 250, n % 250 + 1]), socket.inet_aton(sys.argv[5]))
    datagrams.append(header + struct.pack("!HHHH", 1024 + n % 1000, 9, length - 20, 0)
                     + bytes(length - 28))
to = (sys.argv[5], 0)
chunks = [datagrams[k:k + 100] for k in range(0, flows, 100)]
sent = 0
start = time.monotonic()
while time.monotonic() < start + seconds:
    for d in chunks[sent // 100 % len(chunks)]:
        s.sendto(d, to)
    sent += 100
    if rate and sent / rate > time.monotonic() - start:
        time.sleep(sent / rate - (time.monotonic() - start))
print(sent)
"""

# Inside the sandbox: counts the datagrams and bytes that reach port 9,
# and prints both when told to end with SIGTERM.
RECEIVER = r"""
import signal, socket, sys
r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
r.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
r.bind((sys.argv[1], 9))
count = size = 0
def end(*_):
    print(count, size, flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, end)
print("ready", flush=True)
while True:
    size += len(r.recv(65536)) + 28
    count += 1
"""

# Inside the sandbox: asks for a dump through the socket every `period`
# seconds until SIGTERM, and appends what each connection brought to a file.
CLIENT = r"""
import signal, socket, sys, time
out = open(sys.argv[2], "ab")
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
dumps = 0
while not stop:
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.connect(sys.argv[1])
    while True:
        piece = c.recv(1 << 16)
        if not piece:
            break
        out.write(piece)
    c.close()
    dumps += 1
    time.sleep(float(sys.argv[3]))
out.close()
print(dumps, flush=True)
"""


def rule_counter(sb, chain):
    """(packets, bytes) of the first rule of `chain`."""
    shown = sb.run(["iptables", "-nvxL", chain], check=True).stdout.splitlines()
    words = shown[2].split()
    return int(words[0]), int(words[1])


def totals(text):
    """(packets, bytes) of a listing's records, and of its threshold lines,
    the lines of the normal statistic; every line must be whole."""
    records, over = [0, 0], [0, 0]
    for line in text.splitlines(keepends=True):
        threshold = re.fullmatch(
            r"Accounting threshold exceeded for (\d+) packet\(s\) and (\d+) byte\(s\)\n", line)
        record = re.fullmatch(r"127\.1\.\d+\.\d+\t127\.2\.0\.1\t(\d+)\t(\d+)\n", line)
        assert threshold or record, f"not a line of a listing: {line!r}"
        if threshold:
            over = [over[0] + int(threshold.group(1)), over[1] + int(threshold.group(2))]
        else:
            records = [records[0] + int(record.group(2)), records[1] + int(record.group(1))]
    return tuple(records), tuple(over)


def all_of(*listings):
    """(packets, bytes) of records and threshold lines of all `listings`."""
    packets_ = bytes_ = 0
    for records, over in map(totals, listings):
        packets_ += records[0] + over[0]
        bytes_ += records[1] + over[1]
    return packets_, bytes_


def logged_sum(sb):
    """(packets, bytes) of the records of every dump, as logged."""
    found = dumped(sb)
    return sum(p for p, _ in found), sum(b for _, b in found)


def start_traffic(sb, mode, rate=0):
    rule = (f"-j NFQUEUE --queue-num {PORT}" if mode == "divert" else f"-j NFLOG --nflog-group {PORT}")
    sb.iptables(f"-A OUTPUT {MATCH} {rule}")
    sb.iptables(f"-A INPUT {MATCH}")
    receiver = sb.spawn([harness.PYTHON, "-c", RECEIVER, RECEIVER_ADDRESS])
    harness.wait_for(lambda: receiver.stdout.startswith("ready\n"), 5, "the receiver")
    senders = [sb.spawn([harness.PYTHON, "-c", SENDER, i * FLOWS // SENDERS, FLOWS, SECONDS,
                         rate / SENDERS, RECEIVER_ADDRESS])
               for i in range(SENDERS)]
    return receiver, senders


def end_traffic(sb, receiver, senders):
    """Wait for the senders to end; the packets they sent, and (count,
    bytes) as the receiver got them once the queue has let everything out."""
    sent = 0
    for sender in senders:
        assert sender.wait(SECONDS + 30) == 0, sender.stderr
        sent += int(sender.stdout)
    harness.wait_for(lambda: rule_counter(sb, "INPUT") == rule_counter(sb, "OUTPUT"), 10,
                     "every queued datagram to pass")
    receiver.popen.send_signal(signal.SIGTERM)
    assert receiver.wait(5) == 0
    count, size = map(int, receiver.stdout.split()[1:])
    return sent, (count, size)


def test_divert_under_load_with_a_period_every_200_ms(sandbox):
    pid = sandbox.start_daemon(["-p", PORT, "-m", THRESHOLD])
    started = time.monotonic()
    receiver, senders = start_traffic(sandbox, "divert")
    hups = 0
    while any(s.poll() is None for s in senders):
        time.sleep(PERIOD)
        sandbox.signal(signal.SIGHUP)
        hups += 1
    elapsed = time.monotonic() - started
    sent, received = end_traffic(sandbox, receiver, senders)
    sandbox.signal(signal.SIGHUP)
    hups += 1
    harness.wait_for(lambda: len(dumped(sandbox)) == hups, 10, f"{hups} dumps")
    rule = rule_counter(sandbox, "OUTPUT")
    print(f"divert: {sent} sent in {elapsed:.1f} s ({sent / elapsed:.0f}/s), {hups} dumps")
    assert rule[0] == sent
    text = sandbox.path(DUMP).read_text()
    assert all_of(text) == rule == received
    assert totals(text)[0] == logged_sum(sandbox)
    assert totals(text)[1] != (0, 0), "the threshold was never reached"
    assert not [r for r in sandbox.logs if "receive:" in r.text or "fork" in r.text]
    assert pid in sandbox.processes()


def test_tee_with_a_period_every_200_ms(sandbox):
    sandbox.start_daemon(["-p", PORT, "-t", "-m", THRESHOLD])
    receiver, senders = start_traffic(sandbox, "tee", rate=40000)
    hups = 0
    while any(s.poll() is None for s in senders):
        time.sleep(PERIOD)
        sandbox.signal(signal.SIGHUP)
        hups += 1
    sent, received = end_traffic(sandbox, receiver, senders)
    wait_drained(sandbox)
    sandbox.signal(signal.SIGHUP)
    hups += 1
    harness.wait_for(lambda: len(dumped(sandbox)) == hups, 10, f"{hups} dumps")
    print(f"tee: {sent} sent, {hups} dumps")
    text = sandbox.path(DUMP).read_text()
    assert all_of(text) == rule_counter(sandbox, "OUTPUT") == received
    assert totals(text)[0] == logged_sum(sandbox)
    assert received[0] == sent
    assert not [r for r in sandbox.logs if "receive:" in r.text]


def test_socket_mode_with_a_client_every_200_ms(sandbox):
    pid = sandbox.start_daemon(["-p", PORT, "-s", "-m", THRESHOLD])
    client = sandbox.spawn([harness.PYTHON, "-c", CLIENT, SOCKET, "/var/tmp/received", PERIOD])
    receiver, senders = start_traffic(sandbox, "divert")
    sent, received = end_traffic(sandbox, receiver, senders)
    client.popen.send_signal(signal.SIGTERM)
    assert client.wait(10) == 0, client.stderr
    connections = int(client.stdout)
    mark = sandbox.log_mark()
    sandbox.signal(signal.SIGTERM)
    assert sandbox.wait_gone(pid) == 0
    sandbox.wait_log("accounting stopped", after=mark)
    print(f"socket: {sent} sent, {connections} dumps through the socket")
    assert connections >= SECONDS / PERIOD / 2
    assert len(dumped(sandbox)) == connections + 1
    through_socket = sandbox.path("/var/tmp/received").read_text()
    at_stop = sandbox.path(DUMP).read_text()
    assert all_of(through_socket, at_stop) == rule_counter(sandbox, "OUTPUT") == received
    records = [totals(through_socket)[0], totals(at_stop)[0]]
    assert (records[0][0] + records[1][0], records[0][1] + records[1][1]) == logged_sum(sandbox)
    assert received[0] == sent


def dumped(sb):
    """(packets, bytes) of every dump logged so far."""
    found = [re.search(r"accounting dumped to .* \((\d+) packets, (\d+) bytes\)", r.text)
             for r in sb.logs]
    return [(int(m.group(1)), int(m.group(2))) for m in found if m]
