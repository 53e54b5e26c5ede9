"""The collector's exports against the real programs of the field, all in a
sandbox on its loopback: IPFIX to nfdump's nfcapd and pmacct's nfacctd,
metrics to Prometheus. The flows, packets and bytes each program keeps
must be exactly those the database holds; periods go out after their
commit, once, with sequence numbers that run on across the collector's
restarts; a kill between the commit and the export neither skips nor
doubles a period.
"""

import signal
import socket
import sqlite3
import subprocess
from pathlib import Path

import pytest

import harness
import protocol
import packets
from collect_support import COLLECT, address, fake_daemon, kill_points, needs_kill_points, postgresql_server
from flow_collectors import METRICS_PORT, NFACCTD_PORT, NFCAPD_PORT, nfacctd, nfcapd, prometheus

PORT = 8000
HERE = Path(__file__).resolve().parent
RULES = HERE.parent.parent / "packaging" / "prometheus" / "nettal-collect.rules.yml"
NFCAPD = f"127.0.0.1:{NFCAPD_PORT}"
NFACCTD = f"127.0.0.1:{NFACCTD_PORT}"


def dump(first, count, layout, overflow=(0, 0), ipv6=False):
    """A dump of `count` flows numbered from `first`: in verbose layouts a
    mix of TCP, UDP, ICMP (type and code in the port fields), GRE and a
    protocol by number; first seen times with w. With ipv6, every other
    flow is IPv6, its ICMP ICMPv6."""
    verbose, stamped = "v" in layout, "w" in layout
    lines = []
    for n in range(first, first + count):
        six = ipv6 and n % 2
        if six:
            src, dst = f"2001:db8::{n:x}", f"2001:db8:0:1::{n % 200:x}"
        else:
            src, dst = f"10.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}", f"192.0.2.{n % 200}"
        fields = [src, dst]
        if verbose:
            icmp = ("ipv6-icmp", [128, 129, 1, 135][n % 4], n % 4) if six else \
                ("icmp", [0, 3, 8, 11][n % 4], n % 4)
            proto, sport, dport = [("tcp", 1024 + n % 60000, 443), ("udp", 5353, 53 + n % 7),
                                   icmp, ("gre", 0, 0), ("253", 0, 0)][n % 5]
            fields = [src, str(sport), dst, str(dport), proto]
        fields += [str(100 * n + 40), str(n % 1000 + 1)]  # bytes, packets
        if stamped:
            fields.append(str(1700000000 + n))
        lines.append("\t".join(fields) + "\n")
    if overflow != (0, 0):
        lines.append(f"Accounting threshold exceeded for {overflow[0]} packet(s) and "
                     f"{overflow[1]} byte(s)\n")
    return "".join(lines).encode()


def flow_number(row):
    """The number dump() gave the flow of a row."""
    a, b, c, d = map(int, row[0].split("."))
    return b << 16 | c << 8 | d


def database_flows(db):
    """What the database holds, as the flow collectors should show it:
    (src, sport, dst, dport, proto, packets, bytes, start, end) with times
    in milliseconds, a period starting when its frame says (else where the
    one before it ended), and
    each period's threshold counts as a flow from 0.0.0.0 to 0.0.0.0. db is
    an SQLite path, or a (postgresql_server, database) pair."""
    if isinstance(db, tuple):
        server, name = db
        periods = [tuple(map(int, r)) for r in server.psql(
            "SELECT id, ended, overflow_packets, overflow_bytes, COALESCE(started, -1) FROM periods"
            " ORDER BY id", name)]
        flows = server.psql("SELECT period_id, host(src), sport, host(dst), dport, proto, packets,"
                            " bytes, first_seen FROM flows", name)
        number = lambda text: int(text) if text else None
        flows = [(int(r[0]), r[1], number(r[2]), r[3], number(r[4]), number(r[5]), int(r[6]),
                  int(r[7]), number(r[8])) for r in flows]
    else:
        with sqlite3.connect(db) as c:
            periods = c.execute("SELECT id, ended, overflow_packets, overflow_bytes, COALESCE(started, -1)"
                                " FROM periods ORDER BY id").fetchall()
            flows = [(r[0], address(r[1]), r[2], address(r[3]), *r[4:]) for r in c.execute(
                "SELECT period_id, src, sport, dst, dport, proto, packets, bytes, first_seen"
                " FROM flows")]
    rows, start, begun = [], None, {}
    for pid, ended, over_packets, over_bytes, started in periods:
        begun[pid] = ((started if started >= 0 else ended if start is None else start) * 1000, ended * 1000)
        if (over_packets, over_bytes) != (0, 0):
            rows.append(("0.0.0.0", 0, "0.0.0.0", 0, 0, over_packets, over_bytes, *begun[pid]))
        start = ended
    for pid, s, sp, d, dp, proto, pk, by, seen in flows:
        first, end = begun[pid]
        rows.append((s, sp or 0, d, dp or 0, proto or 0, pk, by,
                     first if seen is None else seen * 1000, end))
    return sorted(rows)


class world:
    """A sandbox with a fake daemon serving `dumps` on its socket and a
    collector run that stores into /tmp/c.db and exports."""

    def __init__(self, sb, dumps):
        self.sb = sb
        # The daemon's socket where the collector looks for it, in a
        # directory of root's alone.
        sb.path(protocol.SOCKET_DIRECTORY).mkdir(mode=0o700)
        self.daemon = fake_daemon(sb.path(harness.sockpath(PORT)), dumps)
        self.db = sb.path("/tmp/c.db")

    def once(self, *args, env=None):
        return self.sb.run([COLLECT, "-p", PORT, "-H", "sandbox", "-D", "/tmp/c.db",
                            "-S", "/tmp/spool", "--once", *args], env=env, timeout=60)

    def close(self):
        self.daemon.close()


@pytest.fixture
def make_world(sandbox):
    made = []

    def make(dumps):
        made.append(world(sandbox, dumps))
        return made[-1]
    yield make
    for w in made:
        w.close()


@pytest.mark.parametrize("layout", ["v", "-", "vw", "cvw"])
def test_nfcapd_holds_exactly_the_stored_flows(sandbox, make_world, layout):
    """Two periods of several thousand flows, each from a collector process
    of its own: nfdump lists every flow once with its ports, protocol,
    counts and times, and counts no sequence failure across the restart."""
    w = make_world([dump(0, 3000, layout, overflow=(5, 700)), dump(3000, 2500, layout)])
    cap = nfcapd(sandbox)
    for _ in range(2):
        result = w.once("--ipfix", NFCAPD)
        assert result.returncode == 0, result.stderr
        assert "not sent" not in result.stderr
    cap.stop()
    want = database_flows(w.db)
    assert len(want) == 3000 + 1 + 2500
    assert cap.flows() == want
    assert cap.exporters() == (0, len(want))


def test_nfacctd_agrees(sandbox, make_world):
    w = make_world([dump(0, 2000, "vw", overflow=(3, 300)), dump(2000, 2000, "-")])
    acct = nfacctd(sandbox)
    for _ in range(2):
        result = w.once("--ipfix", NFACCTD)
        assert result.returncode == 0, result.stderr
    want = database_flows(w.db)
    # The print plugin writes what it holds every second.
    harness.wait_for(lambda: len(acct.flows()) >= len(want), 30, "nfacctd to write the flows")
    acct.stop()
    assert acct.flows() == want


@needs_kill_points
@pytest.mark.parametrize("point, killed_exported, message", [
    # Killed after the commit, before anything of the export: the next run
    # sends the period, once.
    ("committed", True, None),
    # Killed after the export was recorded: the period is not sent again;
    # the sequence numbers it took leave a gap that nfcapd counts.
    ("ipfix-reserved", False, "was interrupted; the collector may hold part of it"),
])
def test_a_kill_between_commit_and_export(sandbox, make_world, point, killed_exported, message):
    w = make_world([dump(0, 500, "v"), dump(500, 1500, "v"), dump(2000, 1000, "v")])
    cap = nfcapd(sandbox)
    assert w.once("--ipfix", NFCAPD).returncode == 0
    killed = w.once("--ipfix", NFCAPD, env={"NETTAL_COLLECT_KILL_AT": point})
    assert killed.returncode == -signal.SIGKILL
    again = w.once("--ipfix", NFCAPD)
    assert again.returncode == 0, again.stderr
    if message:
        assert message in again.stderr
    else:
        assert "interrupted" not in again.stderr
    cap.stop()
    with sqlite3.connect(w.db) as c:
        assert c.execute("SELECT count(*) FROM periods").fetchone() == (3,)
    stored = database_flows(w.db)
    if killed_exported:
        assert cap.flows() == stored
        assert cap.exporters() == (0, 3000)
    else:
        assert cap.flows() == [r for r in stored if not 500 <= flow_number(r) < 2000]
        failures, flows = cap.exporters()
        assert failures >= 1 and flows == 1500


def test_from_postgresql(sandbox, make_world):
    """The export's state and the flows read back from PostgreSQL. The
    server's socket is on the host, so the collector runs there, in the
    sandbox's network only, where nfcapd listens."""
    w = make_world([dump(0, 1500, "vw", overflow=(1, 60), ipv6=True), dump(1500, 1000, "v")])
    cap = nfcapd(sandbox)
    server = postgresql_server()
    try:
        db = server.create_database("export")
        for _ in range(2):
            result = subprocess.run(
                ["nsenter", f"--target={sandbox.holder.pid}", "--net", "--", COLLECT, "-p", str(PORT),
                 "-H", "sandbox", "--once", "--socket", str(w.daemon.path), "-D", db, "-S",
                 str(sandbox.path("/tmp/spool")), "--ipfix", NFCAPD],
                capture_output=True, text=True, timeout=60)
            assert result.returncode == 0, result.stderr
        cap.stop()
        want = database_flows((server, "export"))
        assert len(want) == 2501
        assert cap.flows() == want
        assert cap.exporters() == (0, 2501)
        assert server.psql("SELECT collector, domain, sequence FROM ipfix_streams", "export") == [
            [NFCAPD, str(PORT), "2501"]]
    finally:
        server.remove()


def test_a_collector_started_after_the_exporter(sandbox, make_world):
    """The first period goes out to no one; nfcapd, started then, decodes
    the second from its templates on, and sees no sequence failure."""
    w = make_world([dump(0, 800, "v"), dump(800, 700, "v")])
    first = w.once("--ipfix", NFCAPD)
    assert first.returncode == 0, first.stderr
    cap = nfcapd(sandbox)
    second = w.once("--ipfix", NFCAPD)
    assert second.returncode == 0, second.stderr
    cap.stop()
    stored = database_flows(w.db)
    assert cap.flows() == [r for r in stored if flow_number(r) >= 800]
    assert cap.exporters() == (0, 700)
    with sqlite3.connect(w.db) as c:
        # The sequence of the stream runs on over both periods.
        assert c.execute("SELECT sequence FROM ipfix_streams").fetchall() == [(1500,)]


def test_a_collector_added_later_gets_only_what_comes_after(sandbox, make_world):
    w = make_world([dump(0, 300, "v"), dump(300, 200, "v")])
    assert w.once().returncode == 0
    cap = nfcapd(sandbox)
    result = w.once("--ipfix", NFCAPD)
    assert result.returncode == 0, result.stderr
    cap.stop()
    assert len(cap.flows()) == 200


@pytest.mark.parametrize("args, message", [
    (["--ipfix", "127.0.0.1"], "--ipfix 127.0.0.1: give host:port"),
    (["--ipfix", "::1:4739"], "--ipfix ::1:4739: give host:port"),
    (["--ipfix", "127.0.0.1:4739", "--ipfix", "127.0.0.1:4739"], "named twice"),
    (["--metrics", "127.0.0.1:99999"], "--metrics 127.0.0.1:99999: give host:port"),
    (["--metrics", "no.such.name:9100"], "--metrics no.such.name:9100:"),
    (["--ipfix-mtu", "100"], "usage:"),
    # The daemon has no port 0 to ask.
    (["-p", "0"], "usage:"),
])
def test_bad_options_fail_at_start(sandbox, make_world, args, message):
    w = make_world([dump(0, 1, "v")])
    result = w.once(*args)
    assert result.returncode == 1
    assert message in result.stderr
    assert w.daemon.served == 0


def promtool_check_metrics(sb, text):
    result = sb.run(["promtool", "check", "metrics"], input=text, timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr


def samples(text):
    """{name: value} of the exposition text's samples (all have one label)."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            assert name.endswith('{port="8000"}'), line
            out[name.split("{")[0]] = float(value)
    return out


def database_totals(db):
    with sqlite3.connect(db) as c:
        return c.execute("SELECT count(*), sum(packets), sum(bytes), sum(1 - whole),"
                         " sum(overflow_packets), sum(overflow_bytes) FROM periods").fetchone()


def test_the_metrics_file_and_endpoint(sandbox, make_world):
    w = make_world([dump(0, 400, "v", overflow=(2, 200)), (dump(400, 300, "v")[:-5], "cut")])
    # A link planted at the file's name is replaced, not written through;
    # the node exporter, another user, can read the file whatever the umask.
    victim, textfile = sandbox.path("/tmp/victim"), sandbox.path("/tmp/m.prom")
    victim.write_text("keep\n")
    textfile.symlink_to("/tmp/victim")
    result = sandbox.run(["sh", "-c", 'umask 077; exec "$@"', "sh", COLLECT, "-p", PORT, "-H",
                          "sandbox", "-D", "/tmp/c.db", "-S", "/tmp/spool", "--once",
                          "--metrics-file", "/tmp/m.prom"], timeout=60)
    assert result.returncode == 0, result.stderr
    assert victim.read_text() == "keep\n"
    assert not textfile.is_symlink() and textfile.stat().st_mode & 0o777 == 0o644
    text = textfile.read_text()
    promtool_check_metrics(sandbox, text)
    got = samples(text)
    assert got["nettal_collect_periods_stored_total"] == 1
    assert got["nettal_collect_last_period_flows"] == 400

    # The endpoint of a collector that keeps running: its totals are those
    # of the periods it stored, the cut one counted short.
    looping = sandbox.spawn([COLLECT, "-p", PORT, "-H", "sandbox", "-D", "/tmp/c2.db",
                             "-S", "/tmp/spool2", "--every",
                             "1", "--metrics", f"127.0.0.1:{METRICS_PORT}"])
    w.daemon.dumps[:] = [dump(0, 400, "v", overflow=(2, 200)), (dump(400, 300, "v")[:-5], "cut")]
    harness.wait_for(lambda: w.daemon.served >= 3, 20, "three requests")
    fetch = ("import sys, urllib.request, urllib.error\n"
             "r = urllib.request.Request('http://127.0.0.1:%d' + sys.argv[1], method=sys.argv[2])\n"
             "try:\n"
             "    with urllib.request.urlopen(r, timeout=5) as f:\n"
             "        print(f.status, f.headers['Content-Type']); print(f.read().decode(), end='')\n"
             "except urllib.error.HTTPError as e:\n"
             "    print(e.code)\n" % METRICS_PORT)
    page = sandbox.python(fetch, "/metrics", "GET", check=True).stdout
    head, text = page.split("\n", 1)
    assert head == "200 text/plain; version=0.0.4; charset=utf-8"
    promtool_check_metrics(sandbox, text)
    periods, pk, by, short, over_pk, over_by = database_totals(sandbox.path("/tmp/c2.db"))
    got = samples(text)
    assert (periods, short) == (got["nettal_collect_periods_stored_total"],
                                got["nettal_collect_short_periods_total"]) and short == 1
    assert (pk, by, over_pk, over_by) == (
        got["nettal_collect_packets_stored_total"], got["nettal_collect_bytes_stored_total"],
        got["nettal_collect_overflow_packets_total"], got["nettal_collect_overflow_bytes_total"])
    assert got["nettal_collect_spooled_periods"] == 0
    assert got["nettal_collect_store_errors_total"] == 0
    assert "nettal_collect_ipfix_messages_sent_total" not in got
    for path, method, status in [("/", "GET", "404"), ("/metrics", "POST", "405")]:
        assert sandbox.python(fetch, path, method, check=True).stdout.strip() == status
    looping.popen.send_signal(signal.SIGTERM)
    assert looping.wait(10) == 0, looping.stderr


# Opens argv[1] connections to the endpoint from 127.0.0.2 and keeps each
# in its request's headers, one more line a second (slowloris), until
# killed.
SLOW_SCRAPERS = r"""
import socket, sys, time
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    s.connect(("127.0.0.1", int(sys.argv[2])))
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
    held.append(s)
print("holding", len(held), file=sys.stderr, flush=True)
while True:
    time.sleep(1)
    for s in held:
        try:
            s.sendall(b"X-a: b\r\n")
        except OSError:
            pass
"""


def test_a_peer_holding_connections_blinds_neither_the_endpoint_nor_the_store(sandbox, make_world):
    """One peer opens more connections than the endpoint serves at once and
    never ends their requests: another peer still scrapes, and the
    periods are still stored."""
    w = make_world(lambda n: dump(n * 10, 10, "v"))
    looping = sandbox.spawn([COLLECT, "-p", PORT, "-H", "sandbox", "-D", "/tmp/c.db",
                             "-S", "/tmp/spool", "--every", "1", "--metrics", f"127.0.0.1:{METRICS_PORT}"])
    harness.wait_for(lambda: w.daemon.served >= 1, 20, "a request")
    slow = sandbox.spawn([harness.PYTHON, "-c", SLOW_SCRAPERS, "100", str(METRICS_PORT)])
    harness.wait_for(lambda: "holding" in slow.stderr, 20, "the connections")
    served = w.daemon.served
    fetch = ("import urllib.request\n"
             "with urllib.request.urlopen('http://127.0.0.1:%d/metrics', timeout=5) as f:\n"
             "    print(f.status); print(f.read().decode(), end='')\n" % METRICS_PORT)
    status, text = sandbox.python(fetch, check=True, timeout=20).stdout.split("\n", 1)
    assert status == "200" and samples(text)["nettal_collect_periods_stored_total"] >= 1
    harness.wait_for(lambda: w.daemon.served >= served + 3, 20, "three more requests")
    assert slow.poll() is None  # still holding
    slow.popen.kill()
    looping.popen.send_signal(signal.SIGTERM)
    assert looping.wait(10) == 0, looping.stderr


# An unprivileged user's slowloris from many addresses of both families:
# argv[1] the port, argv[2] the seconds to go on, the rest the addresses to
# bind, each of which connects to itself (the endpoint listens on all of
# them). Each address keeps 8 connections in their request's headers, one
# byte more every 2 s, and opens a new one for each the endpoint closes.
# Ends with the number of connections opened and the longest time one
# was held before the endpoint closed it.
SLOWLORIS = r"""
import select, socket, sys, time
port, until, sources = int(sys.argv[1]), time.monotonic() + float(sys.argv[2]), sys.argv[3:]
held, opened, longest = [], 0, 0.0
def connect(source):
    s = socket.socket(socket.AF_INET6 if ":" in source else socket.AF_INET)
    s.settimeout(1)
    try:
        s.bind((source, 0))
        s.connect((source, port))
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
    except OSError:
        s.close()
        return
    held.append((s, source, time.monotonic()))
while time.monotonic() < until:
    for source in sources:
        for _ in range(8 - sum(1 for h in held if h[1] == source)):
            connect(source)
            opened += 1
    print("holding", len(held), flush=True)
    time.sleep(2)
    readable = select.select([h[0] for h in held], [], [], 0)[0]
    for h in list(held):
        try:
            if h[0] in readable and not h[0].recv(1):
                raise ConnectionResetError
            h[0].send(b"X")
        except OSError:
            longest = max(longest, time.monotonic() - h[2])
            h[0].close()
            held.remove(h)
print("opened", opened, "longest", round(longest, 1), flush=True)
"""

SCRAPES = r"""
import sys, urllib.request
answered = 0
for n in range(int(sys.argv[1])):
    host = "127.0.0.1" if n % 2 else "[::1]"
    try:
        with urllib.request.urlopen("http://%s:%s/metrics" % (host, sys.argv[2]), timeout=5) as f:
            answered += f.status == 200 and b"nettal_collect_periods_stored_total" in f.read()
    except OSError as e:
        print(host, e, flush=True)
print("answered", answered)
"""


def test_an_unprivileged_user_from_many_addresses_blinds_no_scraper(sandbox, make_world):
    """Loopback is one network to the endpoint, each IPv4 /24 and IPv6 /64
    another: a user of uid 65534 who holds every connection it can from 8
    loopback addresses and 12 networks of each family, and trickles its
    headers, neither keeps a connection past the request's deadline nor
    keeps a scraper out."""
    make_world(lambda n: dump(n * 10, 10, "v"))
    sources = [f"127.0.0.{n}" for n in range(2, 10)]
    for n in range(12):
        sandbox.run(["ip", "addr", "add", f"198.18.{n}.1/32", "dev", "lo"], check=True)
        sandbox.run(["ip", "-6", "addr", "add", f"2001:db8:0:{n}::1/128", "dev", "lo", "nodad"], check=True)
        sources += [f"198.18.{n}.1", f"2001:db8:0:{n}::1"]
    looping = sandbox.spawn([COLLECT, "-p", PORT, "-H", "sandbox", "-D", "/tmp/c.db", "-S",
                             "/tmp/spool", "--every", "1", "--metrics", f"[::]:{METRICS_PORT}"])
    harness.wait_for(lambda: "nettal_collect" in sandbox.run(
        ["curl", "-s", f"http://127.0.0.1:{METRICS_PORT}/metrics"]).stdout, 20, "the endpoint")
    attacker = sandbox.spawn(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              harness.PYTHON, "-c", SLOWLORIS, str(METRICS_PORT), "24", *sources])

    def established():
        out = sandbox.run(["ss", "-Htn", "state", "established", f"( sport = :{METRICS_PORT} )"]).stdout
        return len(out.splitlines())
    harness.wait_for(lambda: established() >= 56, 20, "the attacker to hold the endpoint's connections")
    scrapes = sandbox.python(SCRAPES, "20", str(METRICS_PORT), timeout=150)
    assert scrapes.stdout.splitlines()[-1] == "answered 20", scrapes.stdout
    assert attacker.wait(60) == 0, attacker.stderr
    words = attacker.stdout.splitlines()[-1].split()
    assert words[0] == "opened" and int(words[1]) > 8 * len(sources), attacker.stdout
    # Closed by the deadline (5 s) or to make room, never held for long.
    assert float(words[3]) < 10, attacker.stdout
    looping.popen.send_signal(signal.SIGTERM)
    assert looping.wait(10) == 0, looping.stderr


# One connection alone, its request trickled a byte a second: closed at
# the request's deadline, though it is never idle for the idle time-out.
TRICKLE = r"""
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1)
start = time.monotonic()
s.sendall(b"GET /metrics HTTP/1.1\r\n")
try:
    while time.monotonic() - start < 30:
        s.sendall(b"X")
        try:
            if s.recv(1) == b"":
                break
        except socket.timeout:
            pass
except OSError:
    pass
print(round(time.monotonic() - start, 1))
"""


def test_a_trickled_request_is_closed_at_its_deadline(sandbox, make_world):
    make_world([])
    # The deadline shortened from 5 s where the build lets it be.
    deadline = 2 if kill_points() else 5
    looping = sandbox.spawn([COLLECT, "-p", PORT, "-H", "sandbox", "-D", "/tmp/c.db", "-S",
                             "/tmp/spool", "--every", "3600", "--metrics", f"127.0.0.1:{METRICS_PORT}"],
                            env=harness.shortened(request_seconds=deadline))
    harness.wait_for(lambda: "nettal_collect" in sandbox.run(
        ["curl", "-s", f"http://127.0.0.1:{METRICS_PORT}/metrics"]).stdout, 20, "the endpoint")
    held = float(sandbox.python(TRICKLE, str(METRICS_PORT), check=True, timeout=60).stdout)
    assert deadline - 1 <= held <= deadline + 3, held
    looping.popen.send_signal(signal.SIGTERM)
    assert looping.wait(10) == 0, looping.stderr


def test_a_period_the_database_does_not_take_counts_as_an_error_and_waits(sandbox, make_world):
    w = make_world([b"", dump(0, 10, "v"), dump(10, 10, "v")])
    args = [COLLECT, "-p", PORT, "-H", "sandbox", "-D", "/tmp/c.db", "-S", "/tmp/spool",
            "--once", "--metrics-file", "/tmp/m.prom"]
    assert sandbox.run(args, timeout=60).returncode == 0
    # From now on the database refuses every flow.
    with sqlite3.connect(w.db) as c:
        c.execute("CREATE TRIGGER refuse BEFORE INSERT ON flows BEGIN SELECT RAISE(ABORT, 'refused'); END")
    # The second run tries the spooled period at its start and again after
    # its own request: two attempts, two periods waiting.
    for want_errors, want_spooled in [(1, 1), (2, 2)]:
        result = sandbox.run(args, timeout=60)
        assert result.returncode == 1 and "refused" in result.stderr
        got = samples(sandbox.path("/tmp/m.prom").read_text())
        assert (got["nettal_collect_store_errors_total"], got["nettal_collect_spooled_periods"],
                got["nettal_collect_periods_stored_total"]) == (want_errors, want_spooled, 0)
    assert "nettal_collect_last_period_end_timestamp_seconds" not in got


def test_the_alert_rules(sandbox):
    result = sandbox.run(["promtool", "check", "rules", RULES], timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr
    result = sandbox.run(["promtool", "test", "rules", HERE / "nettal-collect.rules.test.yml"],
                         cwd=RULES.parent, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("layout", ["v", "-"])
def test_ipv6_flows_beside_ipv4_ones(sandbox, make_world, layout):
    """A dual-stack period: IPv6 flows go out in templates of their own,
    ICMPv6 with its type and code; nfcapd, reached over IPv6, and nfacctd
    hold them exactly."""
    w = make_world([dump(0, 2000, layout, overflow=(2, 90), ipv6=True)])
    cap, acct = nfcapd(sandbox, address="::1"), nfacctd(sandbox)
    result = w.once("--ipfix", f"[::1]:{NFCAPD_PORT}", "--ipfix", NFACCTD)
    assert result.returncode == 0, result.stderr
    want = database_flows(w.db)
    assert sum(":" in r[0] for r in want) == 1000
    harness.wait_for(lambda: len(acct.flows()) >= len(want), 30, "nfacctd to write the flows")
    cap.stop()
    acct.stop()
    assert cap.flows() == want
    assert acct.flows() == want


def test_daemon_collector_and_the_field_agree(sandbox):
    """The whole road: real traffic counted by the daemon in socket mode,
    periods stored by the collector and exported to nfcapd and nfacctd,
    its metrics scraped by Prometheus. Flows, packets and bytes agree
    exactly among the database, nfdump, nfacctd and Prometheus."""
    sb = sandbox
    sb.iptables(f"-A OUTPUT -o lo -s 127.1.0.1 -d 127.2.0.1 -j NFQUEUE --queue-num {PORT}")
    sb.start_daemon(["-p", PORT, "-s", "-v"])
    cap, acct = nfcapd(sb), nfacctd(sb)
    batches = [
        [packets.udp("127.1.0.1", "127.2.0.1", 1024 + n, 9, length=60 + n % 200) for n in range(2500)]
        + [packets.icmp("127.1.0.1", "127.2.0.1", seq=n) for n in range(5)],
        [packets.tcp("127.1.0.1", "127.2.0.1", 20000 + n, 80, length=40 + n % 100) for n in range(2000)]
        + [packets.icmp("127.1.0.1", "127.2.0.1", type=13) for n in range(2)],
    ]
    exports = ["--ipfix", NFCAPD, "--ipfix", NFACCTD]
    args = [COLLECT, "-p", PORT, "-H", "sandbox", "-D", "/tmp/c.db", "-S", "/tmp/spool", *exports]

    # A first period from a run of its own, then one from a collector that
    # stays, serving its metrics; its next request is an hour away.
    sb.send(batches[0])
    first = sb.run([*args, "--once"], timeout=60)
    assert first.returncode == 0, first.stderr
    sb.send(batches[1])
    prom = prometheus(sb)
    staying = sb.spawn([*args, "--every", "3600", "--metrics", f"127.0.0.1:{METRICS_PORT}"])
    db = sb.path("/tmp/c.db")

    def periods():
        try:
            with sqlite3.connect(db) as c:
                return c.execute("SELECT count(*) FROM periods").fetchone()[0]
        except sqlite3.Error:
            return 0
    harness.wait_for(lambda: periods() == 2, 20, "the second period")
    with sqlite3.connect(db) as c:
        [(flows, pk, by)] = c.execute("SELECT flows, packets, bytes FROM periods WHERE id = 2")
        assert c.execute("SELECT sum(packets) FROM flows").fetchone() == (2505 + 2002,)
    assert flows == 2000 + 1  # the echo requests of the second batch are one flow

    want = database_flows(db)
    harness.wait_for(lambda: len(acct.flows()) >= len(want), 30, "nfacctd to write the flows")

    def scraped():
        got = prom.query('{__name__=~"nettal_collect_.*_total|nettal_collect_last_period_flows"}')
        return {dict(k)["__name__"]: v for k, v in got.items()} or None
    harness.wait_for(lambda: (scraped() or {}).get("nettal_collect_ipfix_records_sent_total") == 2 * (flows),
                     30, "Prometheus to scrape the stored period")
    got = scraped()
    assert got["nettal_collect_periods_stored_total"] == 1
    assert (got["nettal_collect_packets_stored_total"], got["nettal_collect_bytes_stored_total"]) == (pk, by)
    assert got["nettal_collect_last_period_flows"] == flows
    assert got["nettal_collect_store_errors_total"] == 0
    labels = next(iter(prom.query("nettal_collect_periods_stored_total")))
    assert ("port", str(PORT)) in labels

    staying.popen.send_signal(signal.SIGTERM)
    assert staying.wait(10) == 0, staying.stderr
    cap.stop()
    acct.stop()
    prom.stop()
    assert cap.flows() == want
    assert acct.flows() == want
    assert cap.exporters() == (0, len(want))
