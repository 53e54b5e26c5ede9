"""nettal-collect into a real PostgreSQL server that the tests start for
themselves (collect_support.postgresql_server): the same periods, rows and
reports as in SQLite, addresses as inet, and exactly once across a server
that goes down and a collector killed in the transaction or after it.
"""

import contextlib
import csv
import io
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

import harness
import protocol
from collect_support import (PG_PORT, collect, collect_once, collector_place, dump_of, fake_daemon,
                             needs_kill_points, postgresql_server, spawn_collect, spool_files)

PORT = 8000
FLOWS_A = [("10.0.0.1", "10.0.0.2", 3, 300), ("192.0.2.1", "198.51.100.7", 12, 5400)]
FLOWS_B = [("10.0.0.9", "10.0.0.2", 1, 60)]


@pytest.fixture(scope="module")
def server():
    s = postgresql_server()
    yield s
    s.remove()


@pytest.fixture
def db(server, request):
    name = "t_" + request.node.name.replace("[", "_").replace("]", "").replace("-", "_").lower()
    return server.create_database(name[:60])


@pytest.fixture
def place(tmp_path):
    return collector_place(tmp_path)


def once(place, db, *extra, env=None, host="host-a"):
    return collect_once(place, *extra, db=db, host=host, env=env)


def periods(server, db):
    return server.psql("SELECT id, host, whole, flows, packets, bytes FROM periods ORDER BY id",
                       db.rsplit("=", 1)[1])


def flows(server, db, period_id):
    rows = server.psql(f"SELECT host(src), host(dst), packets, bytes FROM flows"
                       f" WHERE period_id = {period_id}", db.rsplit("=", 1)[1])
    return sorted((s, d, int(p), int(b)) for s, d, p, b in rows)


def test_periods_and_flows_with_inet_addresses(server, db, place):
    with fake_daemon(place.sock, [dump_of(FLOWS_A, verbose=True, timestamps=True),
                                  dump_of(FLOWS_B)]):
        for _ in range(2):
            result = once(place, db)
            assert result.returncode == 0, result.stderr
    [a, b] = periods(server, db)
    assert a[1:] == ["host-a", "t", "2", "15", "5700"]
    assert flows(server, db, a[0]) == sorted(FLOWS_A)
    assert flows(server, db, b[0]) == sorted(FLOWS_B)
    name = db.rsplit("=", 1)[1]
    assert server.psql("SELECT pg_typeof(src)::text, sport, dport, proto, proto_name, first_seen"
                       f" FROM flows WHERE period_id = {a[0]} LIMIT 1", name) == [
        ["inet", "1025", "80", "6", "tcp", "1700000000"]]
    # Ranges are the engine's own: <<= on inet.
    assert server.psql("SELECT count(*) FROM flows WHERE src <<= '10.0.0.0/8'", name) == [["2"]]


def report_rows(result):
    """A report's CSV rows but for the rates: the two databases were filled
    at different times, so their periods' lengths differ."""
    lines = [line.split(",") for line in result.stdout.splitlines()]
    keep = [i for i, name in enumerate(lines[0]) if name != "bits_per_second"]
    return [[line[i] for i in keep] for line in lines]


def test_reports_agree_with_sqlite(server, db, place, tmp_path):
    dumps = [dump_of(FLOWS_A + FLOWS_B, verbose=True), dump_of(FLOWS_A)]
    sqlite = tmp_path / "same.db"
    for target in (db, sqlite):
        with fake_daemon(place.sock, list(dumps)):
            for _ in dumps:
                assert once(place, target).returncode == 0
    for query in (["top"], ["top", "--per", "pair", "--prefix", "24", "--by", "packets"],
                  ["top", "--per", "port"], ["top", "--src", "10.0.0.0/8", "--per", "dst"],
                  ["top", "--per", "host"], ["top", "--per", "service"], ["periods", "--by", "day"]):
        got = [collect("report", "-D", target, *query, "--csv") for target in (db, sqlite)]
        assert got[0].returncode == got[1].returncode == 0, got[0].stderr + got[1].stderr
        assert report_rows(got[0]) == report_rows(got[1]), query
        assert len(report_rows(got[0])) >= 2, got[0].stdout


def stored_count(server, db):
    """The periods stored so far; 0 before the collector made the schema."""
    try:
        return len(periods(server, db))
    except subprocess.CalledProcessError:
        return 0


def stored_once(server, db, served):
    """Every period the fake daemon served is stored, once, in order: A, B,
    then the empty ones it serves after its list."""
    stored = periods(server, db)
    assert [flows(server, db, p[0]) for p in stored] == [sorted(FLOWS_A), sorted(FLOWS_B)] + [[]] * (served - 2)


# A server down when the collector starts is an outage like any other: the
# periods are taken from the daemon into the spool, and go in, each once
# and in order, when it is back. So is one that goes down while it runs.
def test_server_down_at_the_start_periods_wait_in_the_spool(server, db, place):
    with fake_daemon(place.sock, [dump_of(FLOWS_A), dump_of(FLOWS_B)]) as daemon:
        server.stop()
        proc = spawn_collect("-p", PORT, "--socket", place.sock, "-D", db, "-S", place.spool,
                             "-H", "host-a", "--every", "1")
        try:
            try:
                harness.wait_for(lambda: len(spool_files(place.spool)) >= 2 or proc.poll() is not None,
                                 harness.WAIT, "two periods spooled while the server is down")
                assert proc.poll() is None, proc.communicate()[1]
            finally:
                server.start()
            harness.wait_for(lambda: not spool_files(place.spool) and stored_count(server, db) >= 2,
                             harness.WAIT, "the spooled periods stored")
        finally:
            proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=30)
        assert proc.returncode == 0, err
    name = db.rsplit("=", 1)[1]
    assert err.startswith(f"nettal-collect: database host={server.dir} port={PG_PORT} dbname={name}"
                          " user=postgres: connection to server")
    assert "; periods are spooled until it is back\n" in err
    stored_once(server, db, daemon.served)
    assert spool_files(place.spool) == []


def test_server_down_meanwhile_periods_wait_in_the_spool(server, db, place):
    with fake_daemon(place.sock, [dump_of(FLOWS_A), dump_of(FLOWS_B)]) as daemon:
        proc = spawn_collect("-p", PORT, "--socket", place.sock, "-D", db, "-S", place.spool,
                             "-H", "host-a", "--every", "1")
        try:
            harness.wait_for(lambda: stored_count(server, db) >= 1, harness.WAIT,
                             "the first period stored")
            server.stop()
            try:
                harness.wait_for(lambda: len(spool_files(place.spool)) >= 2, harness.WAIT,
                                 "two periods spooled while the server is down")
            finally:
                server.start()
            harness.wait_for(lambda: not spool_files(place.spool) and daemon.served >= 3, 15,
                             "the spooled periods stored")
        finally:
            proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=30)
        assert proc.returncode == 0, err
    stored_once(server, db, daemon.served)
    assert spool_files(place.spool) == []


# What waiting cannot mend ends the collector at once, with the reason, and
# takes no period from the daemon: a database the server does not have, a
# user it does not know, a connection string libpq cannot read.
@pytest.mark.parametrize("conninfo, message", [
    ("user=postgres dbname=t_no_such_database", 'database "t_no_such_database" does not exist'),
    ("user=no_such_user dbname=postgres", 'role "no_such_user" does not exist'),
    ("dbname=postgres no_such_word=1", "its text is not shown, since it may hold a password"),
], ids=["database", "user", "connection string"])
def test_a_database_set_up_wrong_ends_the_collector(server, place, conninfo, message):
    target = f"host={server.dir} port={PG_PORT} {conninfo}"
    with fake_daemon(place.sock, [dump_of(FLOWS_A)]) as daemon:
        result = once(place, target)
        assert result.returncode == 1
        assert result.stderr.startswith("nettal-collect: database ")
        assert message in result.stderr
        assert result.stderr.count("nettal-collect:") == 1
        assert daemon.served == 0 and spool_files(place.spool) == []


@needs_kill_points
@pytest.mark.parametrize("point", ["in-transaction", "committed"])
def test_killed_around_the_commit(server, db, place, point):
    with fake_daemon(place.sock, [dump_of(FLOWS_A), dump_of(FLOWS_B)]):
        killed = once(place, db, env={"NETTAL_COLLECT_KILL_AT": point})
        assert killed.returncode == -signal.SIGKILL
        assert once(place, db).returncode == 0
    stored = periods(server, db)
    assert [flows(server, db, p[0]) for p in stored] == [sorted(FLOWS_A), sorted(FLOWS_B)]


def test_many_collectors_make_the_schema_and_share_the_database(server, db, tmp_path):
    """Collectors of several hosts start at once on an empty database."""
    with contextlib.ExitStack() as daemons:
        procs = []
        for n in range(4):
            sock = tmp_path / f"sock{n}"
            daemons.enter_context(fake_daemon(sock, [dump_of(FLOWS_A)]))
            procs.append(spawn_collect("-p", PORT, "--socket", sock, "-D", db, "-S",
                                       tmp_path / f"spool{n}", "-H", f"host-{n}", "--once"))
        for proc in procs:
            out, err = proc.communicate(timeout=30)
            assert proc.returncode == 0, err
    assert sorted(p[1] for p in periods(server, db)) == ["host-0", "host-1", "host-2", "host-3"]


def test_import_into_postgresql(server, db, tmp_path):
    f = tmp_path / "nettal.8000"
    f.write_bytes(dump_of(FLOWS_A, packets_first=True))
    for expected in ("stored: 2 flows", "imported before, nothing new"):
        result = collect("import", "-D", db, "-H", "host-a", f)
        assert result.returncode == 0 and expected in result.stderr, result.stderr
    [p] = periods(server, db)
    assert flows(server, db, p[0]) == sorted(FLOWS_A)


DUAL = [("2001:db8:0:1:a::1", "2001:db8:ff::10", 5, 6000), ("2001:db8:0:1:b::2", "2001:db8:ff::10", 4, 4000),
        ("10.0.0.1", "192.0.2.10", 10, 5000), ("::ffff:192.0.2.1", "2001:db8:0:1:a::1", 13, 5000),
        ("2001:db8:ff::10", "2001:db8:0:1:a::1", 6, 9000)]


def test_dual_stack_rows_and_reports_agree_with_sqlite(server, db, place, tmp_path):
    dumps = [dump_of(DUAL, verbose=True), dump_of(DUAL[:2] + FLOWS_B)]
    sqlite = tmp_path / "same.db"
    for target in (db, sqlite):
        with fake_daemon(place.sock, list(dumps)):
            for _ in dumps:
                result = once(place, target)
                assert result.returncode == 0 and "fits no layout" not in result.stderr, result.stderr
    [a, _] = periods(server, db)
    assert flows(server, db, a[0]) == sorted(DUAL)
    name = db.rsplit("=", 1)[1]
    assert server.psql("SELECT family(src), count(*) FROM flows GROUP BY 1 ORDER BY 1", name) == [
        ["4", "2"], ["6", "6"]]
    for query in (["top"], ["top", "--prefix6", "64"], ["top", "--prefix", "20", "--prefix6", "60"],
                  ["top", "--per", "host", "--prefix", "0", "--prefix6", "0"],
                  ["top", "--per", "pair", "--prefix", "24", "--prefix6", "48", "--by", "packets"],
                  ["top", "--src", "2001:db8::/32", "--per", "dst"], ["top", "--dst", "::/0"],
                  ["top", "--net", "10.0.0.0/8", "--per", "pair"], ["top", "--per", "port"]):
        got = [collect("report", "-D", target, *query, "--csv") for target in (db, sqlite)]
        assert got[0].returncode == got[1].returncode == 0, got[0].stderr + got[1].stderr
        assert report_rows(got[0]) == report_rows(got[1]), query
        assert got[0].stdout.count("\n") >= 2, got[0].stdout


def test_a_report_makes_nothing_in_the_database(server, db):
    """Reports only read: on an empty database they say it holds no
    periods, and leave it empty, where they used to make the schema."""
    for what in ("top", "periods", "chart --net 10.0.0.0/8 --out -"):
        result = collect("report", "-D", db, *what.split())
        assert (result.returncode, result.stdout) == (1, "")
        # The database named by its label (host, port, dbname, user).
        assert re.fullmatch(r"nettal-collect: database [^\n]*dbname=\S+[^\n]*: no periods: nothing has been "
                            r"stored in it yet\n", result.stderr), result.stderr
    name = db.rsplit("=", 1)[1]
    assert server.psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'", name) == [["0"]]


def test_chart_rows_are_the_traffic_of_their_own_period(server, db, tmp_path):
    """Periods of one host and port ending in the same second (files
    imported with the same time): each row of the chart's table holds the
    traffic of the period whose times it shows, in both engines, whichever
    way each returns the tie. The first of the tie starts where the period
    before ended; the others, of no length, are drawn a second long."""
    t0, ties = 1767225600, 20
    files = []
    for n, (ended, sent) in enumerate([(t0 - 300, 1000)] + [(t0, 11 + i) for i in range(ties)]):
        f = tmp_path / f"nettal.8000.{n}"
        f.write_text(f"10.0.0.1\t1025\t192.0.2.10\t80\ttcp\t{sent}\t1\n")
        os.utime(f, (ended, ended))
        files.append(f)
    def utc(t):
        return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))

    want = sorted([(utc(t0 - 600), utc(t0 - 300), "1000"), (utc(t0 - 300), utc(t0), "11")] +
                  [(utc(t0 - 1), utc(t0), str(12 + i)) for i in range(ties - 1)])
    for target in (db, tmp_path / "same.db"):
        result = collect("import", "-D", target, "-H", "host-a", "-p", "8000", *files)
        assert result.returncode == 0, result.stderr
        chart = collect("report", "-D", target, "chart", "--net", "10.0.0.0/24", "--csv",
                        "--out", tmp_path / "c.svg", env={"TZ": "UTC"})
        assert chart.returncode == 0, chart.stderr
        rows = list(csv.DictReader(io.StringIO(chart.stdout)))
        assert sorted((r["started"], r["ended"], r["sent"]) for r in rows) == want, target


SECRET = "pw-S3cret-9x"


@pytest.fixture(scope="module")
def password_role(server):
    """A role that must give its password, beside the trusted postgres."""
    server.psql(f"CREATE ROLE pwuser LOGIN PASSWORD '{SECRET}'")
    hba = server.data / "pg_hba.conf"
    hba.write_text("local all pwuser scram-sha-256\n" + hba.read_text())
    server.psql("SELECT pg_reload_conf()")
    return "pwuser"


@pytest.fixture
def pw_db(server, db, password_role):
    """db, owned by the role, and its connection string without a password."""
    name = db.rsplit("=", 1)[1]
    server.psql(f"ALTER DATABASE {name} OWNER TO {password_role}")
    return f"host={server.dir} port={PG_PORT} user={password_role} dbname={name}"


def password_file(tmp_path, password=SECRET):
    f = tmp_path / "pgpass"
    f.write_text(f"*:*:*:pwuser:{password}\n")
    f.chmod(0o600)
    return f


# The password from a file, as the unit gives it (PGPASSFILE from
# /etc/default/nettal-collect, or a credential named by passfile=): the
# collector stores, and its command line, which every local user reads,
# holds no password; nor do its messages.
@pytest.mark.parametrize("how", ["PGPASSFILE", "passfile"])
def test_the_password_from_a_file_end_to_end(server, pw_db, place, tmp_path, how):
    pgpass = password_file(tmp_path)
    target = pw_db + (f" passfile={pgpass}" if how == "passfile" else "")
    env = {"PGPASSFILE": str(pgpass)} if how == "PGPASSFILE" else {}
    with fake_daemon(place.sock, [dump_of(FLOWS_A)] * 3) as daemon:
        proc = spawn_collect("-p", PORT, "--socket", place.sock, "-D", target, "-S", place.spool,
                             "-H", "host-a", "--every", "1", env=env)
        try:
            harness.wait_for(lambda: daemon.served >= 2, harness.WAIT, "two requests")
            command_line = Path(f"/proc/{proc.pid}/cmdline").read_bytes()
        finally:
            proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=30)
        assert proc.returncode == 0, err
    assert b"pwuser" in command_line and SECRET.encode() not in command_line
    assert SECRET not in err and "warning" not in err, err
    name = pw_db.rsplit("=", 1)[1]
    assert [flows(server, pw_db, p[0]) for p in periods(server, pw_db)][:2] == [sorted(FLOWS_A)] * 2
    assert server.psql("SELECT DISTINCT tableowner FROM pg_tables WHERE tablename = 'periods'",
                       name) == [["pwuser"]]
    report = collect("report", "-D", target, "top", env=env)
    assert report.returncode == 0 and "10.0.0.1" in report.stdout, report.stderr


# Every way of failing to connect, in each command that connects: the
# messages name host, port, database and user, never the password, and a
# password given inside -D is warned of.
def failing_targets(server, pw_db, tmp_path):
    name = pw_db.rsplit("=", 1)[1]
    wrong = password_file(tmp_path, "not-" + SECRET)
    return [
        ("in the words", f"{pw_db} password=not-{SECRET}", {}, True),
        ("in the URL", f"postgresql://pwuser:not-{SECRET}@/{name}?host={server.dir}&port={PG_PORT}",
         {}, True),
        ("a wrong password file", pw_db, {"PGPASSFILE": str(wrong)}, False),
        ("words libpq cannot read", f"{pw_db} password not-{SECRET}", {}, False),
    ]


def test_a_failing_connection_says_no_password(server, pw_db, place, tmp_path):
    name = pw_db.rsplit("=", 1)[1]
    dump = tmp_path / "nettal.8000"
    dump.write_bytes(dump_of(FLOWS_A))
    with fake_daemon(place.sock, []):
        for case, target, env, warned in failing_targets(server, pw_db, tmp_path):
            for command in (["-p", PORT, "--socket", place.sock, "-S", place.spool, "--once", "-D", target],
                            ["import", "-D", target, dump], ["report", "-D", target, "top"]):
                result = collect(*command, env=env)
                where = (case, command[0])
                assert result.returncode == 1, where
                assert "not-" + SECRET not in result.stderr + result.stdout, where
                assert ("warning: database" in result.stderr) == warned, (where, result.stderr)
                if case != "words libpq cannot read":
                    assert (f"database host={server.dir} port={PG_PORT} dbname={name} user=pwuser: "
                            in result.stderr), (where, result.stderr)
                    assert 'password authentication failed for user "pwuser"' in result.stderr, where
    assert stored_count(server, pw_db) == 0


# The tables and indexes as the collector before the roll-ups made them.
OLD_SCHEMA = [
    "CREATE TABLE periods (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, period_key text NOT NULL"
    " UNIQUE, host text NOT NULL, port integer NOT NULL, ended bigint NOT NULL, source text NOT NULL,"
    " whole boolean NOT NULL, flows bigint NOT NULL, packets bigint NOT NULL, bytes bigint NOT NULL,"
    " overflow_packets bigint NOT NULL, overflow_bytes bigint NOT NULL, bad_lines bigint NOT NULL)",
    "CREATE TABLE flows (period_id bigint NOT NULL, src inet NOT NULL, sport integer, dst inet NOT NULL,"
    " dport integer, proto smallint, proto_name text, packets bigint NOT NULL, bytes bigint NOT NULL,"
    " first_seen bigint)",
    "CREATE INDEX flows_period ON flows (period_id)",
    "CREATE INDEX flows_src ON flows (src, period_id)",
    "CREATE INDEX flows_dst ON flows (dst, period_id)",
    "INSERT INTO periods (period_key, host, port, ended, source, whole, flows, packets, bytes,"
    " overflow_packets, overflow_bytes, bad_lines) VALUES ('old-1', 'host-a', 8000, 1767225600, 's', true,"
    " 2, 15, 5700, 0, 0, 0)",
    "INSERT INTO flows VALUES (1, '10.0.0.1', 1025, '10.0.0.2', 80, 6, 'tcp', 3, 300, NULL),"
    " (1, '192.0.2.1', 1025, '198.51.100.7', 80, 6, 'tcp', 12, 5400, NULL)",
]


def test_an_older_database_gets_its_roll_ups(server, db, place):
    """Without the roll-ups' tables, the collector makes them, drops the
    flows' address indexes, and sums the stored periods once."""
    name = db.rsplit("=", 1)[1]
    for sql in OLD_SCHEMA:
        server.psql(sql, name)
    with fake_daemon(place.sock, [b"", b""]):
        first = once(place, db, "--keep-flows", "5000d", "--keep-rollups", "5000d")
        assert first.returncode == 0, first.stderr
        assert "roll-ups of 1 stored periods made" in first.stderr
        again = once(place, db, "--keep-flows", "5000d", "--keep-rollups", "5000d")
        assert again.returncode == 0 and "roll-ups" not in again.stderr, again.stderr
    indexes = {r[0] for r in server.psql("SELECT indexname FROM pg_indexes WHERE tablename = 'flows'", name)}
    assert indexes == {"flows_period"}
    assert server.psql("SELECT host(address), sent_bytes, sent_flows, received_bytes, received_flows"
                       " FROM period_hosts WHERE period_id = 1 ORDER BY address", name) == [
        ["10.0.0.1", "300", "1", "0", "0"], ["10.0.0.2", "0", "0", "300", "1"],
        ["192.0.2.1", "5400", "1", "0", "0"], ["198.51.100.7", "0", "0", "5400", "1"]]
    assert server.psql("SELECT level, sum(sent_bytes), sum(received_flows) FROM host_buckets"
                       " WHERE start <= 1767225600 GROUP BY level ORDER BY level", name) == [
        ["3600", "5700", "2"], ["86400", "5700", "2"]]
    assert server.psql("SELECT count(*) FROM rollup_pending", name) == [["0"]]


def test_a_database_made_before_the_stops_losses_gets_their_columns(server, db, place):
    """The periods of a database made before they kept what the stop of the
    run before lost get the columns in place, NULL (not known) in the rows
    there; a frame's loss is then stored and reported at its restart."""
    name = db.rsplit("=", 1)[1]
    with fake_daemon(place.sock, [dump_of(FLOWS_A)]):
        assert once(place, db).returncode == 0
    server.psql("ALTER TABLE periods DROP COLUMN lost_run, DROP COLUMN lost_packets, DROP COLUMN lost_bytes",
                name)
    run = int(time.time()) + 5
    lines = dump_of(FLOWS_B).decode()
    framed = protocol.frame(8000, f"{run}.000000001", 1, run, run + 60, lines, len(FLOWS_B),
                            sum(f[2] for f in FLOWS_B), sum(f[3] for f in FLOWS_B),
                            lost=f"{run - 100}.000000002\t24\t1344")
    with fake_daemon(place.sock, [framed.encode()]):
        result = once(place, db)
        assert result.returncode == 0, result.stderr
    assert server.psql("SELECT lost_run, lost_packets, lost_bytes FROM periods ORDER BY id", name) == [
        ["", "", ""], [f"{run - 100}.000000002", "24", "1344"]]
    rows = list(csv.DictReader(io.StringIO(collect("report", "-D", db, "periods", "--csv", "--to",
                                                   f"@{run + 3600}").stdout)))
    assert [(r["restart"], r["lost_packets"], r["lost_bytes"]) for r in rows] == [("", "", ""),
                                                                                ("yes", "24", "1344")]
