"""An SQLite database made before IPv6 was stored (and before the
roll-ups), opened by this collector: it is brought up to date in place on
first open, in one transaction, its rows as they were; the roll-ups of its
periods are made afterwards, a period a transaction, exactly once even
when the collector is killed in the middle, and its reports are then what
they were; IPv6 periods go in beside them. A database of a newer version
is refused, not written.
"""

import signal
import sqlite3

import pytest

from collect_support import collect_once


def once(place, env=None):
    """One round; the old periods (of 2026) are kept whatever today is."""
    return collect_once(place, "--keep-flows", "5000d", "--keep-rollups", "5000d", env=env)

from collect_support import (collect, collector_place, dump_of, fake_daemon, needs_kill_points,
                             spool_files, sqlite_flows)

PORT = 8000

# The schema exactly as the collector before IPv6 made it (its
# sqlite_master), and rows as it stored them: addresses as integers.
OLD_SCHEMA = [
    "CREATE TABLE periods (id INTEGER PRIMARY KEY, period_key TEXT NOT NULL UNIQUE, host TEXT NOT NULL,"
    " port INTEGER NOT NULL, ended INTEGER NOT NULL, source TEXT NOT NULL, whole INTEGER NOT NULL,"
    " flows INTEGER NOT NULL, packets INTEGER NOT NULL, bytes INTEGER NOT NULL, overflow_packets"
    " INTEGER NOT NULL, overflow_bytes INTEGER NOT NULL, bad_lines INTEGER NOT NULL)",
    "CREATE TABLE flows (period_id INTEGER NOT NULL, src INTEGER NOT NULL, sport INTEGER, dst INTEGER"
    " NOT NULL, dport INTEGER, proto INTEGER, proto_name TEXT, packets INTEGER NOT NULL, bytes INTEGER"
    " NOT NULL, first_seen INTEGER)",
    "CREATE INDEX periods_ended ON periods (ended)",
    "CREATE INDEX periods_host ON periods (host, port, ended)",
    "CREATE INDEX flows_period ON flows (period_id)",
    "CREATE INDEX flows_src ON flows (src, period_id)",
    "CREATE INDEX flows_dst ON flows (dst, period_id)",
]
T0 = 1767225600
OLD_PERIODS = [(1, "old-1", "host-a", PORT, T0, "/tmp/nettal/nettal.8000", 1, 2, 15, 5700, 0, 0, 0),
               (2, "old-2", "host-a", PORT, T0 + 300, "/tmp/nettal/nettal.8000", 1, 1, 1, 60, 0, 0, 0)]
OLD_FLOWS = [(1, 0x0a000001, 1025, 0x0a000002, 80, 6, "tcp", 3, 300, None),
             (1, 0xc0000201, 1025, 0xc6336407, 80, 6, "tcp", 12, 5400, None),
             (2, 0x0a000009, 1025, 0x0a000002, 80, 6, "tcp", 1, 60, None)]
DUAL = [("2001:db8:0:1:a::1", "2001:db8:ff::10", 5, 6000), ("10.0.0.1", "10.0.0.2", 2, 200)]


def old_database(path):
    with sqlite3.connect(path) as c:
        c.execute("PRAGMA journal_mode=WAL")
        for sql in OLD_SCHEMA:
            c.execute(sql)
        c.executemany(f"INSERT INTO periods VALUES ({', '.join('?' * 13)})", OLD_PERIODS)
        c.executemany(f"INSERT INTO flows VALUES ({', '.join('?' * 10)})", OLD_FLOWS)
    c.close()
    return path


def contents(path):
    """Version, schema and every row with its storage types."""
    with sqlite3.connect(path) as c:
        version = c.execute("PRAGMA user_version").fetchone()[0]
        schema = c.execute("SELECT type, name, sql FROM sqlite_master ORDER BY name").fetchall()
        periods = c.execute("SELECT * FROM periods ORDER BY id").fetchall()
        flows = c.execute("SELECT *, typeof(src), typeof(dst) FROM flows ORDER BY rowid").fetchall()
    c.close()
    return version, schema, periods, flows


@pytest.fixture
def place(tmp_path):
    return collector_place(tmp_path, db=old_database(tmp_path / "old.db"))


def report(place, *args):
    """The report as CSV, in the columns the collector before IPv6 had
    (they come first)."""
    result = collect("report", "-D", place.db, *args, "--csv", env={"TZ": "UTC"})
    assert result.returncode == 0, result.stderr
    head = result.stdout.split("\n", 1)[0].split(",")
    old = head.index("flows") + 1 if head[0] != "host" else head.index("bad_lines") + 1
    return "".join(",".join(line.split(",")[:old]) + "\n" for line in result.stdout.splitlines())


# What the collector before IPv6 reported on that database.
OLD_REPORTS = [
    (["top", "--prefix", "24"],
     "source,bytes,packets,flows\n"
     "192.0.2.0/24,5400,12,1\n"
     "10.0.0.0/24,360,4,2\n"),
    (["top", "--per", "pair"],
     "source,destination,bytes,packets,flows\n"
     "192.0.2.1,198.51.100.7,5400,12,1\n"
     "10.0.0.1,10.0.0.2,300,3,1\n"
     "10.0.0.9,10.0.0.2,60,1,1\n"),
    (["periods"],
     "host,port,ended,dump,flows,packets,bytes,over_packets,over_bytes,bad_lines\n"
     "host-a,8000,2026-01-01T00:00:00Z,whole,2,15,5700,0,0,0\n"
     "host-a,8000,2026-01-01T00:05:00Z,whole,1,1,60,0,0,0\n"),
]


# The roll-ups the old periods must get: per period and address, what it
# sent and received (bytes, packets, flow records).
OLD_HOSTS = [(1, 0x0a000001, 300, 3, 1, 0, 0, 0), (1, 0x0a000002, 0, 0, 0, 300, 3, 1),
             (1, 0xc0000201, 5400, 12, 1, 0, 0, 0), (1, 0xc6336407, 0, 0, 0, 5400, 12, 1),
             (2, 0x0a000002, 0, 0, 0, 60, 1, 1), (2, 0x0a000009, 60, 1, 1, 0, 0, 0)]


def roll_ups(path):
    """The old periods' roll-ups, their day bucket summed, and what waits."""
    with sqlite3.connect(path) as c:
        hosts = c.execute("SELECT * FROM period_hosts WHERE period_id <= 2 ORDER BY 1, 2").fetchall()
        day = c.execute("SELECT address, sent_bytes, sent_packets, sent_flows, received_bytes,"
                        " received_packets, received_flows FROM host_buckets WHERE level = 86400 AND"
                        " start = ? AND address < 4294967296 ORDER BY 1", (T0,)).fetchall()
        pending = c.execute("SELECT period_id FROM rollup_pending").fetchall()
    c.close()
    return hosts, day, pending


def day_of(hosts):
    sums = {}
    for h in hosts:
        sums[h[1]] = tuple(a + b for a, b in zip(sums.get(h[1], (0,) * 6), h[2:]))
    return sorted((a, *v) for a, v in sums.items())


def test_an_old_database_is_brought_up_to_date_and_keeps_its_rows(place):
    before = contents(place.db)
    assert before[0] == 0
    # Read only, a report cannot bring it up to date; it says what to do.
    refused = collect("report", "-D", place.db, "top")
    assert refused.returncode == 1 and "made by an older nettal-collect" in refused.stderr, refused.stderr
    with fake_daemon(place.sock, [dump_of(DUAL)]):
        result = once(place)
    assert result.returncode == 0, result.stderr
    assert "making the roll-ups of 2 periods stored before them" in result.stderr
    assert "roll-ups of 2 stored periods made" in result.stderr
    version, schema, periods, flows = contents(place.db)
    # In place: the old tables and their rows as they were, the periods with
    # their start and run and what the stop before their run lost beside
    # the old columns (none known for the old rows), without the indexes on
    # the flows' addresses; beside them the roll-ups' and the export's tables.
    assert version == 5
    added = ", started INTEGER, run TEXT, lost_run TEXT, lost_packets INTEGER, lost_bytes INTEGER)"
    kept = [(kind, name, sql[:-1] + added if name == "periods" else sql)
            for kind, name, sql in before[1] if name not in ("flows_src", "flows_dst")]
    assert [t for t in schema if t[1] in {k[1] for k in before[1]}] == kept
    assert sorted(t[1] for t in schema if t[1] not in {k[1] for k in before[1]} and
                  not t[1].startswith("sqlite_autoindex")) == [
        "expired", "host_buckets", "ipfix_exports", "ipfix_streams", "period_hosts", "period_services",
        "rollup_built", "rollup_pending", "service_buckets"]
    assert periods[:2] == [row + (None,) * 5 for row in before[2]] and flows[:3] == before[3]
    assert sqlite_flows(place.db, periods[2][0]) == sorted(DUAL)
    hosts, day, pending = roll_ups(place.db)
    assert hosts == OLD_HOSTS and pending == []
    assert day == day_of(OLD_HOSTS)
    for args, text in OLD_REPORTS:
        assert report(place, *args, "--to", f"@{T0 + 600}") == text, args
    for args, text in OLD_REPORTS[:2]:
        assert report(place, *args, "--src", "0.0.0.0/0", "--to", f"@{T0 + 600}") == text, args
    assert report(place, "top", "--src", "::/0") == "source,bytes,packets,flows\n2001:db8:0:1:a::1,6000,5,1\n"
    # Opened again, nothing more is done to it.
    with fake_daemon(place.sock, [b""]):
        assert once(place).returncode == 0
    assert contents(place.db)[:2] == (version, schema)
    assert roll_ups(place.db)[:2] == (hosts, day)


@needs_kill_points
def test_killed_while_making_roll_ups_each_period_is_summed_once(place):
    """Killed in the second period's transaction: the first's roll-ups are
    kept, the second's are made by the next run, none twice."""
    with fake_daemon(place.sock, [dump_of(DUAL), b""]):
        killed = once(place, env={"NETTAL_COLLECT_KILL_AT": "rollups-built@2"})
        assert killed.returncode == -signal.SIGKILL, killed.stderr
        hosts, _, pending = roll_ups(place.db)
        assert [h[0] for h in hosts] == [1] * 4 and pending == [(2,)]
        again = once(place)
        assert again.returncode == 0, again.stderr
    hosts, day, pending = roll_ups(place.db)
    assert hosts == OLD_HOSTS and pending == []
    assert day == day_of(OLD_HOSTS)


@needs_kill_points
def test_killed_in_the_upgrade_the_database_is_as_it_was(place):
    before = contents(place.db)
    with fake_daemon(place.sock, [dump_of(DUAL)]) as daemon:
        killed = once(place, env={"NETTAL_COLLECT_KILL_AT": "schema"})
        assert killed.returncode == -signal.SIGKILL, killed.stderr
        assert contents(place.db) == before
        # The database is opened before anything is asked of the daemon.
        assert daemon.served == 0
        again = once(place)
        assert again.returncode == 0, again.stderr
        assert daemon.served == 1
    version, _, periods, _ = contents(place.db)
    assert version == 5 and [p[7] for p in periods] == [2, 1, 2]
    assert sqlite_flows(place.db, periods[2][0]) == sorted(DUAL)


def test_a_newer_database_is_refused_and_left_alone(place):
    with sqlite3.connect(place.db) as c:
        c.execute("PRAGMA user_version = 6")
    c.close()
    before = contents(place.db)
    with fake_daemon(place.sock, [dump_of(DUAL)]) as daemon:
        result = once(place)
        assert daemon.served == 0  # the period waits in the daemon
    assert result.returncode == 1
    assert "schema version 6 is newer than this collector's 5" in result.stderr, result.stderr
    assert contents(place.db) == before
    assert spool_files(place.spool) == []


def test_an_import_makes_the_roll_ups_too(place, tmp_path):
    """A database brought up to date by an import gets its roll-ups there,
    without waiting for a collector."""
    f = tmp_path / "nettal.8000.0"
    f.write_text("10.0.0.1\t1025\t10.0.0.2\t80\ttcp\t200\t2\n")
    result = collect("import", "-D", place.db, "-H", "host-a", "-p", PORT, f)
    assert result.returncode == 0, result.stderr
    assert "roll-ups of 2 stored periods made" in result.stderr
    hosts, day, pending = roll_ups(place.db)
    assert hosts == OLD_HOSTS and day == day_of(OLD_HOSTS) and pending == []
