"""Nothing lost, nothing counted twice, under load: several senders of both
families over thousands of flows each as fast as the machine lets them,
periods ended every 200 ms (SIGHUP, or a client of the dump-request socket),
and a threshold that the periods overrun. At the end the records of all
dumps together, plus their threshold lines, hold exactly the packets and
bytes that the rules' counters saw, IPv4 and IPv6 together; in divert mode
also exactly what reached the receiver. Each family's records alone never
exceed its own rule's count (the threshold lines do not tell families
apart).

Under NFQUEUE a local sender cannot outrun the daemon: a queued packet is
charged to its sender's socket until its verdict, so a sender waits once it
has a socket buffer's worth queued, and the daemon's receive buffer never
overruns. NFLOG copies hold up no one, so the tee case keeps its senders to
a rate the daemon follows (overload is another test's concern).

Each run prints the packets sent, the rate and the dumps made (pytest -s)."""

import re
import signal
import time

import pytest

import harness
from test_event_loop import wait_drained

PORT = 8000
DUMP = f"/var/log/nettal.{PORT}"
SOCKET = harness.sockpath(PORT)
FLOWS = 5000
THRESHOLD = 4000
SENDERS = 4
SECONDS = 6
PERIOD = 0.2
RECEIVER_ADDRESS = "127.2.0.1"
RECEIVER_ADDRESS6 = "2001:db8:2::1"
MATCH = {4: f"-s 127.1.0.0/16 -d {RECEIVER_ADDRESS} -p udp --dport 9",
         6: f"-s 2001:db8:1::/48 -d {RECEIVER_ADDRESS6} -p udp --dport 9"}
TABLES = {4: "iptables", 6: "ip6tables"}

# Inside the sandbox: sends UDP datagrams of FLOWS flows (source addresses
# 127.1.x.y, or 2001:db8:1::x:y) through a raw socket for a number of
# seconds, at most `rate` a second when rate is not 0; prints how many it
# sent. The kernel fills in the IPv4 header's checksum; the UDP checksum 0
# means none (IPv4), and is put right for IPv6, which requires one.
SENDER = r"""
import socket, struct, sys, time
first, flows, seconds, rate = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
family = int(sys.argv[6]) if len(sys.argv) > 6 else 4
def checksum(data):
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF or 0xFFFF
datagrams = []
if family == 4:
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
else:
    s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW)
    to6 = socket.inet_pton(socket.AF_INET6, sys.argv[5])
for k in range(flows):
    n = (first + k) % flows
    length = 40 + n % 50
    if family == 4:
        header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, length, 0, 0, 64, 17, 0,
                             bytes([127, 1, n // 250, n % 250 + 1]), socket.inet_aton(sys.argv[5]))
        datagrams.append(header + struct.pack("!HHHH", 1024 + n % 1000, 9, length - 20, 0)
                         + bytes(length - 28))
    else:
        length += 20
        src = socket.inet_pton(socket.AF_INET6, f"2001:db8:1::{n // 250:x}:{n % 250 + 1:x}")
        body = bytes(length - 48)
        udp = struct.pack("!HHHH", 1024 + n % 1000, 9, length - 40, 0) + body
        sum_ = checksum(src + to6 + struct.pack("!IxxxB", len(udp), 17) + udp + bytes(len(udp) % 2))
        udp = udp[:6] + struct.pack("!H", sum_) + udp[8:]
        datagrams.append(struct.pack("!IHBB16s16s", 6 << 28, length - 40, 17, 64, src, to6) + udp)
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

# Inside the sandbox: counts the datagrams and bytes (IP and UDP headers
# included) that reach port 9 of the IPv4 address and, when given, of the
# IPv6 one, and prints both, per family, when told to end with SIGTERM.
RECEIVER = r"""
import select, signal, socket, sys
sockets = {}
targets = [(socket.AF_INET, sys.argv[1], 28)] + [(socket.AF_INET6, a, 48) for a in sys.argv[2:3]]
for family, address, overhead in targets:
    r = socket.socket(family, socket.SOCK_DGRAM)
    r.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
    r.bind((address, 9))
    r.setblocking(False)
    sockets[r] = [overhead, 0, 0]
def end(*_):
    print(*[n for c in sockets.values() for n in c[1:]], flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, end)
print("ready", flush=True)
while True:
    for r in select.select(list(sockets), [], [])[0]:
        try:
            while True:
                size = len(r.recv(65536))
                sockets[r][1] += 1
                sockets[r][2] += size + sockets[r][0]
        except BlockingIOError:
            pass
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


def rule_counter(sb, chain, family=4):
    """(packets, bytes) of the first rule of `chain` of one family."""
    shown = sb.run([TABLES[family], "-nvxL", chain], check=True).stdout.splitlines()
    words = shown[2].split()
    return int(words[0]), int(words[1])


RECORD = {4: re.compile(r"127\.1\.\d+\.\d+\t127\.2\.0\.1\t(\d+)\t(\d+)\n"),
          6: re.compile(r"2001:db8:1:[0-9a-f:]+\t2001:db8:2::1\t(\d+)\t(\d+)\n")}


def totals(text, families=(4, 6)):
    """(packets, bytes) of a listing's records of `families`, and of its
    threshold lines, the lines of the normal statistic; every line must be
    whole."""
    records, over = [0, 0], [0, 0]
    for line in text.splitlines(keepends=True):
        threshold = re.fullmatch(
            r"Accounting threshold exceeded for (\d+) packet\(s\) and (\d+) byte\(s\)\n", line)
        record = {f: RECORD[f].fullmatch(line) for f in RECORD}
        assert threshold or any(record.values()), f"not a line of a listing: {line!r}"
        if threshold:
            over = [over[0] + int(threshold.group(1)), over[1] + int(threshold.group(2))]
        for family in families:
            if record[family]:
                records = [records[0] + int(record[family].group(2)),
                           records[1] + int(record[family].group(1))]
    return tuple(records), tuple(over)


def both_rules(sb, chain):
    """(packets, bytes) of the first rules of `chain` of both families."""
    counts = [rule_counter(sb, chain, family) for family in TABLES]
    return sum(c[0] for c in counts), sum(c[1] for c in counts)


def within_each_family(sb, *listings):
    """Each family's records of all `listings` at most its rule's count."""
    for family in TABLES:
        packets_ = sum(totals(text, (family,))[0][0] for text in listings)
        assert 0 < packets_ <= rule_counter(sb, "OUTPUT", family)[0], family


def all_of(*listings):
    """(packets, bytes) of records and threshold lines of all `listings`."""
    packets_ = bytes_ = 0
    for records, over in map(totals, listings):
        packets_ += records[0] + over[0]
        bytes_ += records[1] + over[1]
    return packets_, bytes_


def logged_sum(sb):
    """(packets, bytes) of every dump, its threshold line's included, as logged."""
    found = dumped(sb)
    return sum(p for p, _ in found), sum(b for _, b in found)


def start_traffic(sb, rule, rate=0):
    """The receiver and SENDERS senders, the families taking turns."""
    sb.run(["ip", "-6", "addr", "add", f"{RECEIVER_ADDRESS6}/128", "dev", "lo", "nodad"], check=True)
    target = (f"-j NFQUEUE --queue-num {PORT}" if rule == "queue" else f"-j NFLOG --nflog-group {PORT}")
    for family, table in TABLES.items():
        sb.run([table, *f"-A OUTPUT {MATCH[family]} {target}".split()], check=True)
        sb.run([table, *f"-A INPUT {MATCH[family]}".split()], check=True)
    receiver = sb.spawn([harness.PYTHON, "-c", RECEIVER, RECEIVER_ADDRESS, RECEIVER_ADDRESS6])
    harness.wait_for(lambda: receiver.stdout.startswith("ready\n"), harness.WAIT, "the receiver")
    senders = []
    for i in range(SENDERS):
        family = 4 if i % 2 == 0 else 6
        senders.append(sb.spawn([harness.PYTHON, "-c", SENDER, i * FLOWS // SENDERS, FLOWS, SECONDS,
                                 rate / SENDERS, RECEIVER_ADDRESS if family == 4 else RECEIVER_ADDRESS6,
                                 family]))
    return receiver, senders


def end_traffic(sb, receiver, senders):
    """Wait for the senders to end; the packets they sent, and (count,
    bytes) as the receiver got them once the queue has let everything out."""
    sent = 0
    for sender in senders:
        assert sender.wait(SECONDS + 30) == 0, sender.stderr
        sent += int(sender.stdout)
    harness.wait_for(lambda: both_rules(sb, "INPUT") == both_rules(sb, "OUTPUT"), harness.WAIT,
                     "every queued datagram to pass")
    receiver.popen.send_signal(signal.SIGTERM)
    assert receiver.wait(5) == 0
    count4, size4, count6, size6 = map(int, receiver.stdout.split()[1:])
    return sent, (count4 + count6, size4 + size6)


# mode: daemon options, rule, rate of all senders together (0: as fast as
# they can), how periods end
MODES = {
    "divert": ([], "queue", 0, "signal"),
    "tee": (["-t"], "log", 40000, "signal"),
    "socket": (["-s"], "queue", 0, "socket"),
}


@pytest.mark.parametrize("mode", MODES)
def test_every_packet_in_exactly_one_dump_with_a_period_every_200_ms(sandbox, mode):
    options, rule, rate, trigger = MODES[mode]
    pid = sandbox.start_daemon(["-p", PORT, "-m", THRESHOLD, *options])
    if trigger == "socket":
        client = sandbox.spawn([harness.PYTHON, "-c", CLIENT, SOCKET, "/var/tmp/received", PERIOD])
    started = time.monotonic()
    receiver, senders = start_traffic(sandbox, rule, rate)
    hups = 0
    while trigger == "signal" and any(s.poll() is None for s in senders):
        time.sleep(PERIOD)
        sandbox.signal(signal.SIGHUP)
        hups += 1
    elapsed = time.monotonic() - started
    sent, received = end_traffic(sandbox, receiver, senders)
    rule_count = both_rules(sandbox, "OUTPUT")

    if trigger == "signal":
        if mode == "tee":
            wait_drained(sandbox)
        sandbox.signal(signal.SIGHUP)
        hups += 1
        harness.wait_for(lambda: len(dumped(sandbox)) == hups, harness.WAIT, f"{hups} dumps")
        print(f"{mode}: {sent} sent in {elapsed:.1f} s ({sent / elapsed:.0f}/s), {hups} dumps")
        listings = [sandbox.path(DUMP).read_text()]
        assert pid in sandbox.processes()
    else:
        client.popen.send_signal(signal.SIGTERM)
        assert client.wait(10) == 0, client.stderr
        connections = int(client.stdout)
        mark = sandbox.log_mark()
        sandbox.signal(signal.SIGTERM)
        assert sandbox.wait_gone(pid) == 0
        sandbox.wait_log("accounting stopped", after=mark)
        print(f"{mode}: {sent} sent, {connections} dumps through the socket")
        assert connections >= SECONDS / PERIOD / 2
        assert len(dumped(sandbox)) == connections + 1
        listings = [sandbox.path("/var/tmp/received").read_text(), sandbox.path(DUMP).read_text()]

    assert rule_count[0] == sent == received[0]
    assert all_of(*listings) == rule_count == received
    assert logged_sum(sandbox) == rule_count
    within_each_family(sandbox, *listings)
    if mode == "divert":
        assert totals(listings[0])[1] != (0, 0), "the threshold was never reached"
        assert not [r for r in sandbox.logs if "receive:" in r.text or "fork" in r.text]
    if mode == "tee":
        assert not [r for r in sandbox.logs if "receive:" in r.text]


def dumped(sb):
    """(packets, bytes) of every dump logged so far."""
    found = [re.search(r"accounting dumped to .* \((\d+) packets, (\d+) bytes[,)]", r.text)
             for r in sb.logs]
    return [(int(m.group(1)), int(m.group(2))) for m in found if m]
