"""nettal-collect with the real daemon in socket mode, in a sandbox: real
traffic through an NFQUEUE rule, the periods the daemon hands over stored
with exactly the flows the dump model of test_dump expects; a daemon that
starts after the collector; and a full disk under the spool and under the
database.
"""

import csv
import io
import os
import re
import signal
import sqlite3
import syslog

import pytest

import harness
import protocol
import packets
from collect_support import COLLECT, PG_PORT, address, needs_kill_points, postgresql_server, spool_files
from test_dump import PORT, TCP_B, UDP_A, ECHO_C, pass_through, period, queue_pairs

SOCKPATH = harness.sockpath(PORT)
FIRST, SECOND = [UDP_A, TCP_B, UDP_A], [ECHO_C, TCP_B]


def expected_rows(p):
    """(src, dst, packets, bytes) of a test_dump period."""
    return sorted((flow[0], flow[1], n, size) for flow, n, size in p.listing())


def collect_in(sb, *args, timeout=20):
    return sb.run([COLLECT, "-p", PORT, "-H", "sandbox", *args], timeout=timeout)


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


def _no_daemon(sb):
    pass


def _killed_in_socket_mode(sb):
    pid = sb.start_daemon(["-p", PORT, "-s"])
    sb.signal(signal.SIGKILL, pid)
    sb.wait_gone(pid)


# Without a period, the collector says what keeps it from one: no daemon,
# a daemon outside socket mode (the kernel's lists show its queue or group
# bound), or a socket left by a daemon that was killed.
@pytest.mark.parametrize("daemon, why", [
    (_no_daemon, f"No such file or directory: nettald -p {PORT} is not running"),
    (lambda sb: sb.start_daemon(["-p", PORT]),
     f"No such file or directory: nettald -p {PORT} runs, but not in socket mode (-s)"),
    (lambda sb: sb.start_daemon(["-p", PORT, "-t"]),
     f"No such file or directory: nettald -p {PORT} runs, but not in socket mode (-s)"),
    (_killed_in_socket_mode,
     f"Connection refused: the socket is a leftover, nettald -p {PORT} no longer runs"),
], ids=["none", "outside socket mode", "outside socket mode, -t", "killed, its socket left"])
def test_the_collector_tells_why_there_is_no_daemon(sb, daemon, why):
    daemon(sb)
    result = collect_in(sb, "--once", "-D", "/tmp/c.db", "-S", "/tmp/spool")
    assert result.returncode == 1
    assert f"nettal-collect: can't connect to {SOCKPATH}: {why}\n" in result.stderr, result.stderr


def test_a_daemon_that_starts_later(sb):
    looping = sb.spawn([COLLECT, "-p", PORT, "-H", "sandbox", "--every", "1", "-D",
                        "/tmp/c.db", "-S", "/tmp/spool"])
    harness.wait_for(lambda: "can't connect to /tmp/nettal/nettal.8000" in looping.stderr, harness.WAIT,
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
    harness.wait_for(stored, harness.WAIT, "the period to be stored")
    looping.popen.send_signal(signal.SIGTERM)
    assert looping.wait(10) == 0, looping.stderr


def test_a_collector_started_while_postgresql_is_down(sb, tmp_path):
    """The daemon frames its periods; the collector starts while its server
    is down, so that it can acknowledge none: each goes to its spool, and
    the daemon sets it aside. Once the server is back every period is
    stored once: the stored totals are the traffic's, and nothing is left
    in the spool or set aside."""
    server = postgresql_server()
    looping = None
    try:
        db = server.create_database("outage")
        server.stop()
        queue_pairs(sb, FIRST + SECOND)
        sb.start_daemon(["-p", PORT, "-s", "-v"])
        spool = tmp_path / "spool"
        looping = harness.subprocess.Popen(
            [COLLECT, "-p", str(PORT), "--every", "1", "--socket", str(sb.path(SOCKPATH)), "-D", db,
             "-S", str(spool), "--unacked", str(sb.path(protocol.set_aside_directory(PORT))), "-H", "sandbox"],
            stderr=harness.subprocess.PIPE, text=True)
        for datagrams in (FIRST, SECOND):
            pass_through(sb, datagrams)
            taken = len(spool_files(spool))
            harness.wait_for(lambda: len(spool_files(spool)) > taken or looping.poll() is not None,
                             harness.WAIT, "a period spooled while the server is down")
            assert looping.poll() is None, looping.communicate()[1]
        server.start()
        want = [period(FIRST, verbose=True).totals, period(SECOND, verbose=True).totals]
        want = (sum(n for n, _ in want), sum(size for _, size in want))

        def stored():
            try:
                rows = server.psql("SELECT SUM(packets), SUM(bytes) FROM periods", "outage")
            except harness.subprocess.CalledProcessError:
                return False
            return rows[0] == [str(want[0]), str(want[1])] and not spool_files(spool) and not os.listdir(
                sb.path(protocol.set_aside_directory(PORT)))
        harness.wait_for(stored, 30, "every period stored")
        looping.terminate()
        _, err = looping.communicate(timeout=30)
        assert looping.returncode == 0, err
        assert err.startswith(f"nettal-collect: database host={server.dir} port={PG_PORT} dbname=outage"
                              " user=postgres: connection to server")
        assert "; periods are spooled until it is back\n" in err
        assert server.psql("SELECT SUM(packets), SUM(bytes) FROM periods", "outage") == [
            [str(want[0]), str(want[1])]]
        flows = server.psql("SELECT host(src), host(dst), SUM(packets), SUM(bytes) FROM flows"
                            " GROUP BY 1, 2", "outage")
        traffic = {}
        for p in (period(FIRST, verbose=True), period(SECOND, verbose=True)):
            for flow, n, size in p.listing():
                got = traffic.get((flow[0], flow[1]), (0, 0))
                traffic[(flow[0], flow[1])] = (got[0] + n, got[1] + size)
        assert sorted((s, d, int(n), int(b)) for s, d, n, b in flows) == sorted(
            (s, d, n, b) for (s, d), (n, b) in traffic.items())
    finally:
        if looping is not None and looping.poll() is None:
            looping.kill()
            looping.wait()
        server.remove()


def fill(sb, directory):
    """Fills the file system of `directory` inside the sandbox."""
    sb.run(["sh", "-c", f"cat /dev/zero > {directory}/filler"])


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
    """The daemon's table is gone once it accepted, but the period is not
    acknowledged: the dump child sets it aside whole, and the restarted
    collector stores it whole and once, and removes it. Datagrams the
    daemon had not counted yet at the request fall into the next period."""
    many = [packets.udp("127.1.0.1", "127.2.0.1", 1024 + n, 9, length=100) for n in range(3000)]
    sb.iptables(f"-A OUTPUT -o lo -s 127.1.0.1 -d 127.2.0.1 -j NFQUEUE --queue-num {PORT}")
    sb.start_daemon(["-p", PORT, "-s", "-v"])
    sb.send(many)
    args = ["--once", "-D", "/tmp/c.db", "-S", "/tmp/spool"]
    mark = sb.log_mark()
    killed = sb.run([COLLECT, "-p", PORT, "-H", "sandbox", *args],
                    env={"NETTAL_COLLECT_KILL_AT": "reading@1"}, timeout=20)
    assert killed.returncode == -signal.SIGKILL
    aside = sb.wait_log("set aside", after=mark)
    assert aside.level == syslog.LOG_NOTICE
    # Not read whole, or all in the connection's buffer but not acknowledged.
    assert re.search(rf"(not read whole|not acknowledged): set aside in /var/lib/nettald/unacked"
                     rf"\.{PORT} \(3000 packets, 300000 bytes\)$", aside.text), aside.text
    again = collect_in(sb, *args)
    assert again.returncode == 0, again.stderr
    [(first, _), (second, _)] = sqlite_rows(sb.path("/tmp/c.db"))
    assert first[:4] == (1, 3000, 3000, 300000)    # whole, from the set-aside copy
    assert second[0] == 1                          # the next period, whole
    with sqlite3.connect(sb.path("/tmp/c.db")) as c:
        ports = [p for (p,) in c.execute("SELECT sport FROM flows")]
    # Each datagram its own flow, stored once.
    assert sorted(ports) == list(range(1024, 4024))
    assert os.listdir(sb.path(protocol.set_aside_directory(PORT))) == []


# Both families through one queue: UDP datagrams of known sizes between
# fixed ports, ICMPv6 echo requests, and a TCP exchange whose segments only
# the firewall's counters know. Each datagram is awaited at its receiver,
# so all of them have passed the daemon when the script ends.
DUAL_STACK_TRAFFIC = """
import socket, struct, sys
sizes = [10, 200, 1000]
for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
    receiver = socket.socket(family, socket.SOCK_DGRAM)
    receiver.bind((host, 9))
    receiver.settimeout(5)
    sender = socket.socket(family, socket.SOCK_DGRAM)
    sender.bind((host, 40009))
    for size in sizes:
        sender.sendto(b"x" * size, (host, 9))
        assert len(receiver.recv(2048)) == size
    server = socket.socket(family, socket.SOCK_STREAM)
    server.bind((host, 10))
    server.listen(1)
    client = socket.socket(family, socket.SOCK_STREAM)
    client.settimeout(5)
    client.bind((host, 40010))
    client.connect((host, 10))
    peer, _ = server.accept()
    client.sendall(b"y" * 5000)
    got = b""
    while len(got) < 5000:
        got += peer.recv(65536)
    client.close()
    peer.close()
ping = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
ping.settimeout(5)
for n in range(2):
    ping.sendto(struct.pack("!BBHHH", 128, 0, 0, 7, n) + b"z" * 56, ("::1", 0))
    while ping.recv(2048)[0] != 129:
        pass
print("done")
"""


def firewall_counts(sb, command):
    """(packets, bytes) the NFQUEUE rules of OUTPUT counted."""
    out = sb.run([command, "-L", "OUTPUT", "-v", "-x", "-n"], check=True).stdout
    rows = [line.split() for line in out.splitlines() if "NFQUEUE" in line]
    return sum(int(r[0]) for r in rows), sum(int(r[1]) for r in rows)


def report_totals(target, net):
    """(packets, bytes) of the flows whose source lies in net, as the top
    report adds them up."""
    report = harness.subprocess.run([COLLECT, "report", "-D", str(target), "top", "--src", net,
                                     "--limit", "1000", "--csv"], capture_output=True, text=True,
                                    timeout=20)
    assert report.returncode == 0, report.stderr
    rows = list(csv.DictReader(io.StringIO(report.stdout)))
    return sum(int(r["packets"]) for r in rows), sum(int(r["bytes"]) for r in rows)


@pytest.mark.parametrize("args,engine", [(["-v"], "sqlite"), (["-c", "-w"], "sqlite"),
                                         (["-v"], "postgresql")], ids=["verbose", "cw", "postgresql"])
def test_a_dual_stack_period_equals_the_firewall_counters(sb, args, engine):
    for command in ("iptables", "ip6tables"):
        for rule in ("-p udp --dport 9", "-p tcp --dport 10"):
            sb.run([command, "-A", "OUTPUT", "-o", "lo", *rule.split(), "-j", "NFQUEUE",
                    "--queue-num", str(PORT)], check=True)
    sb.run(["ip6tables", "-A", "OUTPUT", "-o", "lo", "-p", "ipv6-icmp", "--icmpv6-type",
            "echo-request", "-j", "NFQUEUE", "--queue-num", str(PORT)], check=True)
    sb.start_daemon(["-p", PORT, "-s", *args])
    assert sb.python(DUAL_STACK_TRAFFIC, check=True).stdout == "done\n"
    ipv4, ipv6 = firewall_counts(sb, "iptables"), firewall_counts(sb, "ip6tables")
    assert ipv4[0] > 3 and ipv6[0] > 5
    server = postgresql_server() if engine == "postgresql" else None
    try:
        if server:
            target = server.create_database("dual")
            result = harness.subprocess.run(
                [COLLECT, "-p", str(PORT), "--once", "--socket", str(sb.path(SOCKPATH)), "-D", target,
                 "-S", str(sb.path("/tmp/spool")), "-H", "sandbox"], capture_output=True, text=True,
                timeout=20)
        else:
            target = sb.path("/tmp/c.db")
            result = collect_in(sb, "--once", "-D", "/tmp/c.db", "-S", "/tmp/spool")
        assert result.returncode == 0 and "fits no layout" not in result.stderr, result.stderr
        # Each family's flows add up to what its firewall counted, stored and reported.
        assert (report_totals(target, "0.0.0.0/0"), report_totals(target, "::/0")) == (ipv4, ipv6)
        if server:
            stored = server.psql("SELECT family(src), sum(packets), sum(bytes) FROM flows GROUP BY 1"
                                 " ORDER BY 1", "dual")
            assert stored == [["4", str(ipv4[0]), str(ipv4[1])], ["6", str(ipv6[0]), str(ipv6[1])]]
            rows = server.psql("SELECT host(src), sport, host(dst), dport, proto_name, packets, bytes"
                               " FROM flows WHERE proto_name IN ('udp', 'ipv6-icmp')", "dual")
            got = sorted((s, int(sp), d, int(dp), name, int(n), int(b)) for s, sp, d, dp, name, n, b in rows)
        else:
            assert family_totals(target) == (ipv4, ipv6)
            [(period, rows)] = sqlite_rows(target)
            assert period[:4] == (1, len(rows), ipv4[0] + ipv6[0], ipv4[1] + ipv6[1])
            with sqlite3.connect(target) as c:
                got = sorted((address(s), sp, address(d), dp, name, n, b) for s, sp, d, dp, name, n, b in
                             c.execute("SELECT src, sport, dst, dport, proto_name, packets, bytes FROM"
                                       " flows WHERE proto_name IN ('udp', 'ipv6-icmp')"))
            c.close()
    finally:
        if server:
            server.remove()
    # The UDP and ICMPv6 flows exactly: 20 or 40 bytes of IP header.
    assert got == (sorted([("127.0.0.1", 40009, "127.0.0.1", 9, "udp", 3, 3 * (20 + 8) + 1210),
                           ("::1", 40009, "::1", 9, "udp", 3, 3 * (40 + 8) + 1210),
                           ("::1", 128, "::1", 0, "ipv6-icmp", 2, 2 * (40 + 8 + 56))])
                   if "-v" in args else [])


def family_totals(db):
    """(packets, bytes) stored per family: integers are IPv4, blobs IPv6."""
    with sqlite3.connect(db) as c:
        rows = dict(((kind, (n, b)) for kind, n, b in c.execute(
            "SELECT typeof(src), sum(packets), sum(bytes) FROM flows GROUP BY 1")))
    c.close()
    return rows.get("integer", (0, 0)), rows.get("blob", (0, 0))


# Where no /var/lib/nettald stands yet (a fresh /var/lib of a nested mount
# namespace), each program makes it as the other does: root's alone.
STATE_MADE_BY = {
    "daemon": f'"$1" -d -s -p {PORT} & daemon=$!\n'
              f"for i in $(seq 2000); do [ -d {protocol.set_aside_directory(PORT)} ] && break; sleep 0.01; done\n"
              'kill -TERM "$daemon"; wait "$daemon"\n',
    "collector": f'"$2" -p {PORT} --once --socket /tmp/nowhere/nettal.sock || :\n',
}


@pytest.mark.parametrize("program", STATE_MADE_BY)
def test_the_state_directory_is_made_alike(sb, program):
    script = ("set -e\nmount -t tmpfs -o mode=0755 tmpfs /var/lib\n" + STATE_MADE_BY[program] +
              "stat -c '%a %u' /var/lib/nettald\n")
    result = sb.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                     sb.nettald, COLLECT], timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "700 0"


def test_protocol_names_as_long_as_a_dump_line_holds(sb):
    """/etc/protocols may name a protocol at any length; a dump line holds
    31 characters of it. The daemon writes the number in place of a longer
    name, and the collector stores every line it writes."""
    longest, longer = "p" * 31, "q" * 32
    sb.path("/tmp/protocols").write_text(
        open("/etc/protocols").read() + f"{longest}\t254\n{longer}\t253\n")
    sb.run(["mount", "--bind", "/tmp/protocols", "/etc/protocols"], check=True)
    datagrams = [packets.raw("127.1.0.1", "127.2.0.1", 254, length=40),
                 packets.raw("127.1.0.1", "127.2.0.1", 253, length=40)]
    queue_pairs(sb, datagrams)
    sb.start_daemon(["-p", PORT, "-s", "-v"])
    pass_through(sb, datagrams)
    result = collect_in(sb, "--once", "-D", "/tmp/c.db", "-S", "/tmp/spool")
    assert result.returncode == 0, result.stderr
    assert "fits no layout" not in result.stderr
    with sqlite3.connect(sb.path("/tmp/c.db")) as c:
        rows = c.execute("SELECT proto, proto_name, packets FROM flows ORDER BY proto").fetchall()
    assert rows == [(253, "253", 1), (254, longest, 1)]
