"""nettal-collect with the real daemon in socket mode, in a sandbox: real
traffic through an NFQUEUE rule, the periods the daemon hands over stored
with exactly the flows the dump model of test_dump expects; a daemon that
starts after the collector; and a full disk under the spool and under the
database.
"""

import os
import shutil
import signal
import sqlite3

import pytest

import harness
import packets
from collect_support import COLLECT, address, needs_kill_points, postgresql_server, spool_files
from test_dump import PORT, TCP_B, UDP_A, ECHO_C, pass_through, period, queue_pairs

SOCKPATH = harness.sockpath(PORT)
FIRST, SECOND = [UDP_A, TCP_B, UDP_A], [ECHO_C, TCP_B]


@pytest.fixture
def sb(sandbox):
    return sandbox


def collector(sb):
    """The collector's path inside the sandbox: a build under one of its
    private directories (a checkout in /tmp) is copied in at the same path."""
    real = os.path.realpath(COLLECT)
    for private in harness.PRIVATE_DIRS:
        if real.startswith(private + "/"):
            copy = sb.path(real)
            if not copy.exists():
                copy.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(real, copy)
            return real
    return COLLECT


def expected_rows(p):
    """(src, dst, packets, bytes) of a test_dump period."""
    return sorted((flow[0], flow[1], n, size) for flow, n, size in p.listing())


def collect_in(sb, *args, timeout=20):
    return sb.run([collector(sb), "-p", PORT, "-H", "sandbox", *args], timeout=timeout)


def sqlite_rows(db):
    with sqlite3.connect(db) as c:
        periods = c.execute("SELECT id, whole, flows, packets, bytes, overflow_packets, "
                            "overflow_bytes FROM periods ORDER BY id").fetchall()
        return [(p[1:], sorted((address(s), address(d), n, b) for s, d, n, b in c.execute(
            "SELECT src, dst, packets, bytes FROM flows WHERE period_id = ?", (p[0],))))
            for p in periods]


@pytest.mark.parametrize("args", [[], ["-c", "-v", "-w"]], ids=["plain", "cvw"])
def test_every_period_of_the_daemon_is_stored(sb, args):
    queue_pairs(sb, FIRST + SECOND)
    sb.start_daemon(["-p", PORT, "-s", "-m", "2", *args])
    verbose = "-v" in args
    expected = []
    for datagrams in (FIRST, SECOND, []):
        if datagrams:
            pass_through(sb, datagrams)
        result = collect_in(sb, "--once", "-D", "/tmp/c.db", "-S", "/tmp/spool")
        assert result.returncode == 0, result.stderr
        expected.append(period(datagrams, verbose=verbose, threshold=2))
    got = sqlite_rows(sb.path("/tmp/c.db"))
    want = []
    for p in expected:
        n, size = p.totals
        rows = expected_rows(p)
        want.append(((1, len(rows), n, size, p.overflow[0], p.overflow[1]), rows))
    assert got == want
    assert spool_files(sb.path("/tmp/spool")) == []


def test_with_postgresql_from_outside_the_sandbox(sb, tmp_path):
    """The collector on the host, the daemon's socket reached through the
    sandbox's private /tmp."""
    server = postgresql_server()
    try:
        db = server.create_database("daemon")
        queue_pairs(sb, FIRST)
        sb.start_daemon(["-p", PORT, "-s", "-v"])
        pass_through(sb, FIRST)
        result = harness.subprocess.run(
            [COLLECT, "-p", str(PORT), "--once", "--socket", str(sb.path(SOCKPATH)), "-D", db, "-S",
             str(tmp_path / "spool"), "-H", "sandbox"], capture_output=True, text=True, timeout=20)
        assert result.returncode == 0, result.stderr
        rows = server.psql("SELECT host(src), sport, host(dst), dport, proto_name, packets, bytes"
                           " FROM flows", "daemon")
        want = [[f[0], str(f[2]), f[1], str(f[3]), {17: "udp", 6: "tcp"}[f[4]], str(n), str(size)]
                for f, n, size in period(FIRST, verbose=True).listing()]
        assert sorted(rows) == sorted(want)
    finally:
        server.remove()


def test_a_daemon_that_starts_later(sb):
    looping = sb.spawn([collector(sb), "-p", PORT, "-H", "sandbox", "--every", "1", "-D",
                        "/tmp/c.db", "-S", "/tmp/spool"])
    harness.wait_for(lambda: "can't connect to /tmp/nettal/nettal.8000" in looping.stderr, 5,
                     "the collector to find no daemon")
    queue_pairs(sb, FIRST)
    sb.start_daemon(["-p", PORT, "-s"])
    pass_through(sb, FIRST)
    want = expected_rows(period(FIRST))

    def stored():
        try:
            return any(rows == want for _, rows in sqlite_rows(sb.path("/tmp/c.db")))
        except sqlite3.Error:
            return False
    harness.wait_for(stored, 10, "the period to be stored")
    looping.popen.send_signal(signal.SIGTERM)
    assert looping.wait(10) == 0, looping.stderr


def fill(sb, directory):
    """Fills the file system of `directory` inside the sandbox."""
    sb.run(["sh", "-c", f"cat /dev/zero > {directory}/filler"], timeout=10)


def test_disk_full_under_the_spool_and_under_the_database(sb):
    for d in ("/tmp/full", "/tmp/room"):
        sb.run(["mkdir", "-p", d], check=True)
    sb.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", "/tmp/full"], check=True)
    queue_pairs(sb, FIRST + SECOND)
    sb.start_daemon(["-p", PORT, "-s"])

    # No room for the spool file: the period goes straight to the database.
    sb.run(["mkdir", "-m", "0700", "/tmp/full/spool"], check=True)
    fill(sb, "/tmp/full")
    pass_through(sb, FIRST)
    result = collect_in(sb, "--once", "-D", "/tmp/room/c.db", "-S", "/tmp/full/spool")
    assert result.returncode == 0, result.stderr
    assert "No space left on device; period" in result.stderr and "held in memory" in result.stderr
    assert [rows for _, rows in sqlite_rows(sb.path("/tmp/room/c.db"))] == [
        expected_rows(period(FIRST))]

    # No room to make the database: no period is taken, it waits in the daemon.
    pass_through(sb, SECOND)
    result = collect_in(sb, "--once", "-D", "/tmp/full/c.db", "-S", "/tmp/room/spool")
    assert result.returncode == 1
    assert result.stderr.startswith("nettal-collect: database /tmp/full/c.db: ")
    assert spool_files(sb.path("/tmp/room/spool")) == []
    sb.run(["rm", "/tmp/full/filler"], check=True)
    result = collect_in(sb, "--once", "-D", "/tmp/full/c.db", "-S", "/tmp/room/spool")
    assert result.returncode == 0, result.stderr
    assert spool_files(sb.path("/tmp/room/spool")) == []
    # The tmpfs is the sandbox's; the test reads the database through it.
    query = sb.run(["/usr/bin/python3", "-c",
                    "import sqlite3; c = sqlite3.connect('/tmp/full/c.db');"
                    "print(c.execute('SELECT count(*), sum(flows) FROM periods').fetchone())"],
                   check=True)
    assert query.stdout.strip() == f"(1, {len(expected_rows(period(SECOND)))})"


@needs_kill_points
def test_collector_killed_in_the_middle_of_a_real_dump(sb):
    """The daemon's table is gone once it accepted; what the collector had
    read when it was killed is stored, marked short, and nothing twice.
    Datagrams the daemon had not counted yet at the request fall into the
    next period, which is whole."""
    many = [packets.udp("127.1.0.1", "127.2.0.1", 1024 + n, 9, length=100) for n in range(3000)]
    sb.iptables(f"-A OUTPUT -o lo -s 127.1.0.1 -d 127.2.0.1 -j NFQUEUE --queue-num {PORT}")
    sb.start_daemon(["-p", PORT, "-s", "-v"])
    sb.send(many)
    args = ["--once", "-D", "/tmp/c.db", "-S", "/tmp/spool"]
    # The daemon writes many lines at a time: the first read, of 64 KiB at
    # most, holds a first part of the dump's 100 kB.
    killed = sb.run([collector(sb), "-p", PORT, "-H", "sandbox", *args],
                    env={"NETTAL_COLLECT_KILL_AT": "reading@1"}, timeout=20)
    assert killed.returncode == -signal.SIGKILL
    again = collect_in(sb, *args)
    assert again.returncode == 0, again.stderr
    [(first, _), (second, _)] = sqlite_rows(sb.path("/tmp/c.db"))
    assert first[0] == 0 and 0 < first[1] < 3000   # short: a first part
    assert second[0] == 1                          # the next period, whole
    with sqlite3.connect(sb.path("/tmp/c.db")) as c:
        ports = [p for (p,) in c.execute("SELECT sport FROM flows")]
    # Each datagram its own flow, stored once at most.
    assert len(set(ports)) == len(ports) and set(ports) <= set(range(1024, 4024))
