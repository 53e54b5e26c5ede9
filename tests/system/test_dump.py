"""The record listing and the accounting dump, end to end: real datagrams
go through an NFQUEUE rule to the daemon, which hands them back and counts
them; SIGHUP makes it write the period to the dump file. Every test compares
the file with the exact lines that the traffic it sent must give.

The expected lines come from a small model of the table kept here: the key
of a datagram under either statistic, the bucket of a key, the listing's
order (bucket, then creation) and the threshold. Rules match only the
(source, destination) pairs a test sends, so the kernel's answers (port
unreachable, RST, echo reply), which travel the other way, stay out of the
queue and the traffic the daemon sees is exactly what the test sent.
The dump file itself (a lock on it, its names, a file that cannot be
opened) is test_dump_file's.
"""

import errno
import ipaddress
import os
import re
import signal
import stat
import syslog
import time

import pytest

import harness
import packets
import tcp_stream

# Run once more against the sanitized daemon by scripts/check.
pytestmark = pytest.mark.sanitized

PORT = 8000
DUMP = f"/var/log/nettal.{PORT}"
PIDFILE = f"/run/nettald.{PORT}"

PROTOCOL_NAMES = {0: "ip", packets.IPPROTO_ICMP: "icmp", packets.IPPROTO_TCP: "tcp",
                  packets.IPPROTO_UDP: "udp", packets.IPPROTO_GRE: "gre"}
UNNAMED_PROTOCOL = 253  # no entry in /etc/protocols


# --- the model ------------------------------------------------------------

def flow_of(datagram, verbose):
    """The key of a datagram: (src, dst) or (src, dst, sport, dport, proto)."""
    p = packets.parse(datagram)
    if not verbose:
        return (p.src, p.dst)
    if p.proto in (packets.IPPROTO_TCP, packets.IPPROTO_UDP):
        sport, dport = p.sport, p.dport
    elif p.proto == packets.IPPROTO_ICMP:
        sport, dport = p.icmp_type, p.icmp_code
    else:
        sport = dport = 0
    return (p.src, p.dst, sport, dport, p.proto)


def _little(raw):
    return int.from_bytes(raw, "little")


def bucket(flow):
    """The listing's bucket of a key: address words and port halves read
    little-endian from the key's bytes (ports stored in network order)."""
    src, dst, sport, dport = (flow + (0, 0))[:4]
    a = _little(ipaddress.IPv4Address(src).packed)
    b = _little(ipaddress.IPv4Address(dst).packed)
    p = _little(sport.to_bytes(2, "big"))
    q = _little(dport.to_bytes(2, "big"))
    return ((a ^ b) + p + q) & 0x3FFF


def all_destinations(flow):
    """The key of a source's record for all other destinations."""
    return (flow[0], "0.0.0.0", 0, 0, 0) if len(flow) == 5 else (flow[0], "0.0.0.0")


class period:
    """What one accounting period holds after `datagrams`, in arrival order.
    In the threshold's last tenth a new flow of a source that holds more
    than its share (the mean of the sources, or half while it is alone)
    goes to the source's record for all other destinations."""

    def __init__(self, datagrams, verbose=False, threshold=30000):
        self.records = {}  # flow -> [packets, bytes], in creation order
        self.overflow = [0, 0]
        for d in datagrams:
            flow, length = flow_of(d, verbose), packets.parse(d).length
            if flow not in self.records and self.over_share(flow[0], threshold):
                flow = all_destinations(flow)
            if flow in self.records:
                counts = self.records[flow]
            elif len(self.records) >= threshold:
                counts = self.overflow
            else:
                counts = self.records[flow] = [0, 0]
            counts[0] += 1
            counts[1] += length

    def over_share(self, source, threshold):
        if threshold < 10 or len(self.records) < threshold - threshold // 10:
            return False
        held = sum(1 for flow in self.records if flow[0] == source)
        sources = len({flow[0] for flow in self.records})
        return held * max(sources, 2) > len(self.records)

    def listing(self):
        """(flow, packets, bytes) in listing order: buckets, then creation."""
        ordered = sorted(self.records.items(), key=lambda item: bucket(item[0]))
        return [(flow, n, size) for flow, (n, size) in ordered]

    @property
    def totals(self):
        return (sum(n for n, _ in self.records.values()),
                sum(size for _, size in self.records.values()))


def render(expected, packets_first=False, stamps=None):
    """The dump text of a `period`; `stamps` gives the first-seen times."""
    text = ""
    for i, (flow, n, size) in enumerate(expected.listing()):
        if len(flow) == 5:
            src, dst, sport, dport, proto = flow
            fields = [src, str(sport), dst, str(dport), PROTOCOL_NAMES.get(proto, str(proto))]
        else:
            fields = [flow[0], flow[1]]
        fields += [str(n), str(size)] if packets_first else [str(size), str(n)]
        if stamps is not None:
            fields.append(str(stamps[i]))
        text += (" " if packets_first else "") + "\t".join(fields) + "\n"
    n, size = expected.overflow
    if n:
        text += f"Accounting threshold exceeded for {n} packet(s) and {size} byte(s)\n"
    return text


# --- traffic ----------------------------------------------------------------

def queue_pairs(sb, datagrams):
    """Send every (source, destination) pair of `datagrams` to the queue."""
    pairs = []
    for d in datagrams:
        p = packets.parse(d)
        if (p.src, p.dst) not in pairs:
            pairs.append((p.src, p.dst))
    for src, dst in pairs:
        assert (dst, src) not in pairs, "answers of the kernel would be queued too"
        sb.iptables(f"-A OUTPUT -o lo -s {src} -d {dst} -j NFQUEUE --queue-num {PORT}")


def pass_through(sb, datagrams):
    """Send `datagrams` and wait until the daemon has handed all back."""
    sent = [packets.parse(d) for d in datagrams]
    wanted = {(p.src, p.dst) for p in sent}
    leaving = sb.capture()
    try:
        sb.send(datagrams)
        leaving.wait(len(datagrams), lambda raw: (packets.parse(raw).src,
                                                 packets.parse(raw).dst) in wanted)
    finally:
        leaving.stop()


def dumped_text(name, totals):
    """The dump's log line: `totals` is (packets, bytes) of a period without
    a threshold line, or a `period`, whose whole the line gives."""
    if isinstance(totals, period):
        (n, size), (over, over_size) = totals.totals, totals.overflow
        if over:
            return (f"(port {PORT}) accounting dumped to {name} ({n + over} packets,"
                    f" {size + over_size} bytes, {over} packets and {over_size} bytes of them in the"
                    " threshold line)")
        totals = (n, size)
    return f"(port {PORT}) accounting dumped to {name} ({totals[0]} packets, {totals[1]} bytes)"


def dump(sb, name=DUMP, totals=None):
    """SIGHUP, then the "accounting dumped" record, checked against `totals`."""
    mark = sb.log_mark()
    sb.signal(signal.SIGHUP)
    record = sb.wait_log("accounting dumped", after=mark)
    if totals is not None:
        assert record.text == dumped_text(name, totals)
        assert record.level == syslog.LOG_NOTICE
    return record


def stop(sb):
    sb.signal(signal.SIGTERM)
    return sb.wait_gone()


def mode_of(host_path):
    return stat.S_IMODE(os.lstat(host_path).st_mode)


def open_files(pid):
    """The names of the files process `pid` has open, as it sees them."""
    names = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            names.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except FileNotFoundError:
            pass
    return names


UDP_A = packets.udp("127.1.0.1", "127.2.0.1", 4000, 9, length=100)
TCP_A = packets.tcp("127.1.0.1", "127.2.0.1", 40001, 443, flags="A", length=52)
RAW_A = packets.raw("127.1.0.1", "127.2.0.1", UNNAMED_PROTOCOL, length=40,
                    payload=b"\x12\x34\x56\x78")
TCP_B = packets.tcp("127.0.0.5", "127.0.0.9", 40000, 80, length=60)
GRE_B = packets.gre("127.0.0.5", "127.0.0.9", length=76)
BIG_B = packets.udp("127.0.0.5", "127.0.0.9", 1234, 53, length=65000)
ECHO_C = packets.icmp("127.0.0.1", "127.0.0.2", type=8, code=0, length=84)
UNREACH_C = packets.icmp("127.0.0.1", "127.0.0.2", type=3, code=3, length=56)
# IP options move the transport header: ports and ICMP fields follow IHL.
UDP_OPT_C = packets.udp("127.0.0.1", "127.0.0.2", 5353, 7, length=72,
                        options=packets.record_route(2))
EXCEEDED_OPT_C = packets.icmp("127.0.0.1", "127.0.0.2", type=11, code=1, length=64,
                              options=packets.record_route(1))

MIXED = [UDP_A, TCP_B, ECHO_C, UDP_A, GRE_B, UDP_OPT_C, UNREACH_C, TCP_B, RAW_A,
         EXCEEDED_OPT_C, UDP_A, BIG_B, TCP_A, ECHO_C]


def many_flows(count):
    """`count` UDP flows of one 60-byte datagram each, one a source port."""
    return [packets.udp("127.1.0.1", "127.2.0.1", 10000 + i, 9, length=60) for i in range(count)]


# --- the listing ---------------------------------------------------------------

LAYOUTS = {
    "normal": ([], False, False, False),
    "verbose": (["-v"], True, False, False),
    "packets first": (["-c"], False, True, False),
    "first seen": (["-w"], False, False, True),
    "verbose, packets first, first seen": (["-v", "-c", "-w"], True, True, True),
}


@pytest.mark.parametrize("args, verbose, packets_first, stamped", LAYOUTS.values(),
                         ids=LAYOUTS.keys())
def test_dump_lists_each_flow_in_bucket_order(sb, args, verbose, packets_first, stamped):
    expected = period(MIXED, verbose)
    flows = list(expected.records)
    assert [flow for flow, _, _ in expected.listing()] != flows, "order must differ"
    queue_pairs(sb, MIXED)
    sb.start_daemon(["-p", PORT, *args])
    began = harness.daemon_clock()
    pass_through(sb, MIXED)
    ended = int(time.time())
    dump(sb, totals=expected)

    host = sb.path(DUMP)
    text = host.read_text()
    stamps = None
    if stamped:
        stamps = [int(line.rsplit("\t", 1)[1]) for line in text.splitlines()]
        assert all(began <= s <= ended for s in stamps), (began, stamps, ended)
    assert text == render(expected, packets_first, stamps)
    assert mode_of(host) == 0o600 and stat.S_ISREG(os.lstat(host).st_mode)
    assert stop(sb) == 0


def delivered_to(sb, destination):
    """Packets to `destination` that INPUT has seen, by its counting rule."""
    listing = sb.run(["iptables", "-L", "INPUT", "-v", "-n", "-x"], check=True).stdout
    return sum(int(line.split()[0]) for line in listing.splitlines()
               if line.split()[-1:] == [destination])


def test_listing_order_survives_the_growth_of_the_table(sb):
    # 2100 flows to one destination from sources spread over 64 buckets:
    # the table grows past 2048 records while every chain is long. Too many
    # for the capture to keep up: INPUT counts what was handed back.
    sink = "127.255.0.1"
    flows = [packets.udp(f"127.{i % 64}.{i // 64}.1", sink, 1024 + i, 9, length=28 + i % 100)
             for i in range(2100)]
    again = flows[:50] + flows[-50:]
    sb.iptables(f"-A OUTPUT -o lo -d {sink} -j NFQUEUE --queue-num {PORT}")
    sb.iptables(f"-A INPUT -i lo -d {sink}")
    sb.start_daemon(["-p", PORT])
    batches = [flows[start:start + 500] for start in range(0, len(flows), 500)] + [again]
    sent = 0
    for batch in batches:
        sb.send(batch)
        sent += len(batch)
        harness.wait_for(lambda: delivered_to(sb, sink) == sent, harness.WAIT,
                         f"{sent} packets handed back")
    expected = period(flows + again)
    assert len(expected.records) == 2100
    assert len({bucket(flow) for flow in expected.records}) == 64
    dump(sb, totals=expected)
    assert sb.path(DUMP).read_text() == render(expected)
    assert stop(sb) == 0


def counted_by(sb, chain, source, destination):
    """(packets, bytes) that the counting rule of `chain` for the pair saw."""
    listing = sb.run(["iptables", "-L", chain, "-v", "-n", "-x"], check=True).stdout
    rows = [line.split() for line in listing.splitlines()[2:]]
    [row] = [r for r in rows if r[-2:] == [source, destination]]
    return int(row[0]), int(row[1])


def test_tcp_flow_past_2_32_bytes_is_reported_and_dumped_whole(sb):
    # The status report's parser lives with its tests, which import this file.
    from test_status import reports, status

    # Only the client's direction is queued; a counting rule just ahead of
    # the queue's counts what it queues, GSO packets whole as the daemon
    # does (INPUT would see some of them cut into segments on the way: the
    # loopback device segments packets past its limits after OUTPUT). Four
    # GiB of payload take the flow past 2^32 bytes of IP total lengths,
    # whatever the speed.
    client, server = tcp_stream.CLIENT, tcp_stream.SERVER
    sb.iptables(f"-A OUTPUT -o lo -s {client} -d {server}")
    sb.iptables(f"-A OUTPUT -o lo -s {client} -d {server} -j NFQUEUE --queue-num {PORT}")
    sb.start_daemon(["-p", PORT])
    report = tcp_stream.iperf3(sb, "--bytes", "4G")
    print(f"{tcp_stream.gbit_per_second(report):.1f} Gbit/s through the queue")

    delivered = counted_by(sb, "OUTPUT", client, server)
    assert delivered[1] > 2**32
    status(sb)
    [shown] = reports(sb)
    assert re.fullmatch(rf"{client}\t{server}\t{delivered[1]}\t{delivered[0]}\t\d+\n", shown["listing"])
    assert (int(shown["packets"]), int(shown["bytes"])) == delivered
    dump(sb, totals=delivered)
    assert sb.path(DUMP).read_text() == f"{client}\t{server}\t{delivered[1]}\t{delivered[0]}\n"
    assert stop(sb) == 0


# --- periods ----------------------------------------------------------------

def test_each_dump_appends_only_its_own_period(sb):
    first = [UDP_A, TCP_B, UDP_A]
    second = [ECHO_C, UDP_A, GRE_B]
    queue_pairs(sb, first + second)
    daemon = sb.start_daemon(["-p", PORT, "-v"])
    host = sb.path(DUMP)

    # An empty period still makes the file, empty and private.
    dump(sb, totals=(0, 0))
    assert host.read_bytes() == b""
    assert mode_of(host) == 0o600
    assert DUMP not in open_files(daemon)

    pass_through(sb, first)
    expected_first = period(first, verbose=True)
    dump(sb, totals=expected_first)
    assert host.read_text() == render(expected_first)

    pass_through(sb, second)
    expected_second = period(second, verbose=True)
    dump(sb, totals=expected_second)
    assert host.read_text() == render(expected_first) + render(expected_second)

    dump(sb, totals=(0, 0))
    assert host.read_text() == render(expected_first) + render(expected_second)
    assert mode_of(host) == 0o600
    assert DUMP not in open_files(daemon)
    assert stop(sb) == 0


# --- threshold ----------------------------------------------------------------

def test_threshold_line_belongs_to_its_period(sb):
    flow_a = packets.udp("127.0.0.1", "127.0.0.2", 1000, 9, length=40)
    flow_b = packets.udp("127.1.0.1", "127.2.0.1", 1000, 9, length=50)
    flow_c = packets.udp("127.3.0.1", "127.4.0.1", 1000, 9, length=70)
    flow_d = packets.udp("127.5.0.1", "127.6.0.1", 1000, 9, length=90)
    # The third flow finds the table full; the first two keep counting.
    first = [flow_a, flow_b, flow_c, flow_a, flow_c, flow_b, flow_c]
    second = [flow_c, flow_d, flow_c]
    queue_pairs(sb, first + second)
    sb.start_daemon(["-p", PORT, "-m", 2])
    host = sb.path(DUMP)

    pass_through(sb, first)
    expected_first = period(first, threshold=2)
    assert expected_first.overflow == [3, 210]
    mark = sb.log_mark()
    # A status report lists the threshold line too, but the warning is the
    # dump's: logged once, by the daemon, where the period ends.
    sb.signal(signal.SIGUSR2)
    sb.wait_log("Nettald dump finished", after=mark)
    dump(sb, totals=expected_first)
    assert host.read_text() == render(expected_first)
    [warning] = [r for r in sb.logs[mark:] if "threshold exceeded" in r.text]
    assert warning.text == (f"(port {PORT}) accounting threshold exceeded for 3 packet(s) "
                            "and 210 byte(s)")
    assert (warning.level, warning.pid) == (syslog.LOG_WARNING, sb.daemon_pid)

    pass_through(sb, second)
    expected_second = period(second, threshold=2)
    assert expected_second.overflow == [0, 0]
    mark = sb.log_mark()
    dump(sb, totals=expected_second)
    assert host.read_text() == render(expected_first) + render(expected_second)
    assert not [r for r in sb.logs[mark:] if "threshold" in r.text]
    assert stop(sb) == 0


FLOODS = {
    # One source, one-packet flows by source port, then by destination.
    "verbose": (["-v"], True, [packets.udp("127.1.0.1", "127.2.0.1", 10000 + i, 9, length=60)
                               for i in range(150)]),
    "normal": ([], False, [packets.udp("127.1.0.1", f"127.2.0.{1 + i}", 10000, 9, length=60)
                           for i in range(150)]),
}


@pytest.mark.parametrize("args, verbose, flood", FLOODS.values(), ids=FLOODS.keys())
def test_a_flooding_source_leaves_room_for_the_others(sb, args, verbose, flood):
    """A source floods a table of 100 records with one-packet flows; in the
    last tenth it gets no more records of its own, its flows go to its
    record for all other destinations, and a download from another host
    that starts after the flood has its own line. The totals are exact."""
    download = [packets.udp("127.0.0.5", "127.0.0.9", 1234, 53, length=60000)] * 20
    other = packets.tcp("127.0.0.5", "127.0.0.10", 40000, 80, length=60)
    traffic = flood + download + [other]
    sb.iptables(f"-A OUTPUT -o lo -s 127.1.0.1 -d 127.2.0.0/24 -j NFQUEUE --queue-num {PORT}")
    queue_pairs(sb, download + [other])
    sb.start_daemon(["-p", PORT, "-m", 100, *args])
    pass_through(sb, traffic)
    expected = period(traffic, verbose, threshold=100)
    assert expected.overflow == [0, 0]
    everyone = all_destinations(flow_of(flood[0], verbose))
    assert expected.records[everyone] == [60, 3600]
    assert expected.records[flow_of(download[0], verbose)] == [20, 1200000]
    assert len(expected.records) == 93
    dump(sb, totals=(len(traffic), 150 * 60 + 20 * 60000 + 60))
    assert sb.path(DUMP).read_text() == render(expected)
    assert stop(sb) == 0


# --- stop -----------------------------------------------------------------------

def test_sigterm_writes_no_dump_outside_socket_mode(sb):
    queue_pairs(sb, [UDP_A])
    sb.start_daemon(["-p", PORT])
    pass_through(sb, [UDP_A, UDP_A])
    mark = sb.log_mark()
    assert stop(sb) == 0
    assert sb.wait_log("accounting stopped", after=mark).text == f"(port {PORT}) accounting stopped"
    assert not [r for r in sb.logs[mark:] if "dumped" in r.text]
    assert list(sb.path("/var/log").iterdir()) == []
    assert not sb.path(PIDFILE).exists()


@pytest.mark.parametrize("usable", [True, False], ids=["file", "missing directory"])
def test_socket_mode_dumps_at_stop(sb, usable):
    name = DUMP if usable else "/var/log/missing/nettal"
    traffic = [UDP_A, TCP_B, UDP_A]
    queue_pairs(sb, traffic)
    sb.path("/var/log/missing").mkdir()  # removed after the start, which checks it
    daemon = sb.start_daemon(["-p", PORT, "-s", "-f", name])
    if not usable:
        sb.path("/var/log/missing").rmdir()
    assert sb.path(PIDFILE).read_text() == f"{daemon}\n"
    pass_through(sb, traffic)
    mark = sb.log_mark()
    status = stop(sb)
    if usable:
        expected = period(traffic)
        assert status == 0
        dumped = sb.wait_log("accounting dumped", after=mark)
        assert dumped.text == dumped_text(name, expected)
        assert dumped.pid == daemon
        stopped = sb.wait_log("accounting stopped", after=mark)
        texts = [r.text for r in sb.logs[mark:]]
        assert texts.index(dumped.text) < texts.index(stopped.text)
        assert sb.path(name).read_text() == render(expected)
        assert mode_of(sb.path(name)) == 0o600
        assert not sb.path(PIDFILE).exists()
    else:
        assert status == 1
        failed = sb.wait_log("can't open", after=mark)
        texts = [r.text for r in sb.logs[mark:]]
        assert failed.text == f"(port {PORT}) can't open {name}: {os.strerror(errno.ENOENT)}"
        assert not [t for t in texts if "stopped" in t or "dumped" in t]
        assert sb.path(PIDFILE).read_text() == f"{daemon}\n"


# --- a fork that fails ---------------------------------------------------------

class pids_limit:
    """A pids cgroup of its own for one process, so that its forks can be
    made to fail; removed again on exit."""

    def __init__(self, pid, name):
        roots = [p for p in ("/sys/fs/cgroup/pids", "/sys/fs/cgroup")
                 if os.path.exists(f"{p}/cgroup.procs")
                 and (p.endswith("pids") or "pids" in open(f"{p}/cgroup.subtree_control").read())]
        if not roots:
            pytest.skip("no pids cgroup controller to make fork fail")
        self.root, self.pid = roots[0], pid
        self.path = f"{self.root}/{name}-{os.getpid()}"

    def __enter__(self):
        os.mkdir(self.path)
        with open(f"{self.path}/cgroup.procs", "w") as f:
            f.write(str(self.pid))
        return self

    def allow(self, count):
        with open(f"{self.path}/pids.max", "w") as f:
            f.write(str(count))

    def __exit__(self, *exc):
        with open(f"{self.root}/cgroup.procs", "w") as f:
            f.write(str(self.pid))
        harness.wait_for(lambda: not open(f"{self.path}/cgroup.procs").read().strip(), harness.WAIT,
                         "the cgroup to empty")
        os.rmdir(self.path)


# No writer, no lost period: the records stay for the next dump.
def test_failed_fork_keeps_the_records_for_the_next_dump(sb):
    first, second = [UDP_A, TCP_B, UDP_A], [TCP_B, ECHO_C]
    queue_pairs(sb, first + second)
    pid = sb.start_daemon(["-p", PORT])
    pass_through(sb, first)
    with pids_limit(pid, "nettald-fork") as limit:
        limit.allow(1)
        mark = sb.log_mark()
        sb.signal(signal.SIGHUP)
        record = sb.wait_log("fork", after=mark)
        assert record.text == f"(port {PORT}) fork: {os.strerror(errno.EAGAIN)}"
        assert (record.level, record.pid) == (syslog.LOG_ERR, pid)
        limit.allow("max")
        pass_through(sb, second)
        both = period(first + second)
        dump(sb, totals=both)
    assert sb.path(DUMP).read_text() == render(both)
    assert DUMP not in open_files(pid)
    assert stop(sb) == 0
