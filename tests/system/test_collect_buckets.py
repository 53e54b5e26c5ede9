"""The hour and day buckets are built once each, after they close, from
the periods' own roll-ups (a day from its hours), a bucket a transaction
with its level's mark: killed in the middle of the building, again and
again, every bucket still holds each of its periods exactly once; a period
stored after its bucket was built (set aside, or imported late) is added
to it in its own transaction, once; reports read the same numbers before
and after; and retention removes the periods' own roll-ups only once the
buckets hold them. On SQLite and PostgreSQL, whose buckets are tables (on
ClickHouse they are views of the periods' roll-ups)."""

import os
import signal
import sqlite3
import time
from collections import defaultdict

import pytest

from collect_support import collect, collect_once, collector_place, fake_daemon, needs_kill_points
from collect_support import postgresql_server

HOUR, DAY = 3600, 86400
NOW = int(time.time())
# Ten days ago at midnight (UTC): periods from 22:00 the day before to
# 01:35, so that two days and three hours have periods, and one hour none
# (23:00 to 00:00) between them.
MIDNIGHT = (NOW // DAY - 10) * DAY
ENDS = [MIDNIGHT - 2 * HOUR + 300 * k for k in range(1, 12)] + \
       [MIDNIGHT + 300 * k for k in range(0, 20)]
HOSTS = "sent_bytes, sent_packets, sent_flows, received_bytes, received_packets, received_flows"
SERVICES = "bytes, packets, flows"


def dump(k):
    return "".join(f"10.0.{(k + i) % 3}.1\t{1024 + i}\t192.0.2.{(k * i) % 4}\t{(443, 53)[i % 2]}\t"
                   f"{('tcp', 'udp')[i % 2]}\t{100 + k + i}\t{1 + (k + i) % 3}\n" for i in range(4))


def files_for(tmp_path, ends, name="p"):
    files = []
    for k, ended in enumerate(ends):
        f = tmp_path / f"{name}.{k}"
        f.write_text(dump(k))
        os.utime(f, (ended, ended))
        files.append(f)
    return files


class sqlite_engine:
    def __init__(self, tmp_path):
        self.place = collector_place(tmp_path)
        self.target = self.place.db

    def rows(self, sql):
        with sqlite3.connect(self.target) as c:
            rows = [tuple(r) for r in c.execute(sql).fetchall()]
        c.close()
        return rows

    def close(self):
        pass


class postgresql_engine:
    def __init__(self, tmp_path):
        self.place = collector_place(tmp_path)
        self.server = postgresql_server()
        self.target = self.server.create_database("buckets")

    def rows(self, sql):
        return [tuple(int(v) if v.lstrip("-").isdigit() else v for v in r)
                for r in self.server.psql(sql, "buckets")]

    def close(self):
        self.server.remove()


@pytest.fixture(params=[sqlite_engine, postgresql_engine], ids=["sqlite", "postgresql"])
def db(request, tmp_path):
    engine = request.param(tmp_path)
    yield engine
    engine.close()


def imported(db, files, env=None):
    return collect("import", "-D", db.target, "-H", "gw", "-p", "8000", *files, env=env, timeout=120)


def expected(db, table, source, key, columns):
    """Each bucket as it must be: the sums of the periods that end in it,
    from their own roll-ups, only those below the level's mark."""
    marks = dict(db.rows("SELECT level, up_to FROM rollup_built"))
    sums = defaultdict(lambda: [0] * len(columns.split(", ")))
    own = ", ".join("h." + c for c in columns.split(", "))
    for row in db.rows(f"SELECT p.ended, p.host, p.port, {key}, {own} FROM {source} h"
                       f" JOIN periods p ON p.id = h.period_id"):
        ended, rest = row[0], row[1:]
        nkey = 2 + len(key.split(", "))
        for level in (HOUR, DAY):
            start = ended // level * level
            if marks[level] is not None and marks[level] != "" and start < marks[level]:
                s = sums[(level, start) + rest[:nkey]]
                for i, v in enumerate(rest[nkey:]):
                    s[i] += v
    return sorted(k + tuple(v) for k, v in sums.items())


def stored(db, table, key, columns):
    return sorted(db.rows(f"SELECT level, start, host, port, {key}, {columns} FROM {table}"))


def check_buckets(db):
    """Every built bucket is exactly its periods; the marks are past them."""
    hosts = stored(db, "host_buckets", "address", HOSTS)
    services = stored(db, "service_buckets", "protocol, service, code", SERVICES)
    assert hosts == expected(db, "host_buckets", "period_hosts", "h.address", HOSTS)
    assert services == expected(db, "service_buckets", "period_services", "h.protocol, h.service, h.code",
                                SERVICES)
    return hosts, services


def report(db, *args):
    result = collect("report", "-D", db.target, *args, "--csv", env={"TZ": "UTC"})
    assert result.returncode == 0, result.stderr
    return result.stdout


QUESTIONS = [["top", "--per", "host"], ["top", "--per", "service"], ["periods", "--by", "hour"],
             ["periods", "--by", "day"], ["top", "--per", "src", "--from", f"@{MIDNIGHT - HOUR}",
                                          "--to", f"@{MIDNIGHT + HOUR + 600}"]]


@needs_kill_points
def test_buckets_built_once_under_kills_and_late_periods_added_once(db, tmp_path):
    # Killed at the first bucket: every period is stored, no bucket built;
    # the reports read the periods' own roll-ups.
    files = files_for(tmp_path, ENDS)
    killed = imported(db, files, env={"NETTAL_COLLECT_KILL_AT": "buckets-built@1"})
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert db.rows("SELECT count(*) FROM periods") == [(len(ENDS),)]
    assert db.rows("SELECT count(*) FROM host_buckets") == [(0,)]
    assert sorted(db.rows("SELECT level, up_to FROM rollup_built")) in ([(HOUR, None), (DAY, None)],
                                                                        [(HOUR, ""), (DAY, "")])
    before = [report(db, *q) for q in QUESTIONS]
    # Killed again and again further on: what was built stays, once.
    for n in (2, 3, 2):
        again = imported(db, files, env={"NETTAL_COLLECT_KILL_AT": f"buckets-built@{n}"})
        assert again.returncode == -signal.SIGKILL, again.stderr
        check_buckets(db)
    done = imported(db, files)
    assert done.returncode == 0, done.stderr
    hosts, services = check_buckets(db)
    # Both days and the three hours with periods are there; the marks went
    # on past the empty hours to those that have closed.
    assert sorted({(h[0], h[1]) for h in hosts}) == sorted(
        [(HOUR, MIDNIGHT - 2 * HOUR), (HOUR, MIDNIGHT), (HOUR, MIDNIGHT + HOUR),
         (DAY, MIDNIGHT - DAY), (DAY, MIDNIGHT)])
    marks = dict(db.rows("SELECT level, up_to FROM rollup_built"))
    assert marks[HOUR] == (NOW - 900) // HOUR * HOUR or marks[HOUR] == (int(time.time()) - 900) // HOUR * HOUR
    assert marks[DAY] == marks[HOUR] // DAY * DAY
    assert [report(db, *q) for q in QUESTIONS] == before
    # Nothing more to build: a run more changes nothing.
    assert imported(db, files).returncode == 0
    assert check_buckets(db) == (hosts, services)

    # A late period, into built buckets (22:00 to 23:00 and its day): killed
    # in its transaction it is not there; stored, it is in them once.
    late = files_for(tmp_path, [MIDNIGHT - 2 * HOUR + 30], name="late")
    killed = imported(db, late, env={"NETTAL_COLLECT_KILL_AT": "in-transaction"})
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert check_buckets(db) == (hosts, services)
    for _ in range(2):
        assert imported(db, late).returncode == 0
        grown = check_buckets(db)
    assert db.rows("SELECT count(*) FROM periods") == [(len(ENDS) + 1,)]
    assert grown[0] != hosts
    total = db.rows(f"SELECT sum(sent_bytes) FROM host_buckets WHERE level = {DAY}")
    assert total == db.rows("SELECT sum(bytes) FROM periods")


def test_retention_waits_for_the_buckets(db, tmp_path):
    """The periods' own roll-ups expire with their flow detail, and only
    once the buckets hold them: the old hours and days still hold every
    old period's traffic, and a period whose hour has not closed keeps its
    own roll-ups however short --keep-flows is."""
    recent = NOW - 60
    assert imported(db, files_for(tmp_path, ENDS + [recent])).returncode == 0
    with fake_daemon(db.place.sock, [b""]):
        result = collect_once(db.place, "--keep-flows", "1s", "--keep-rollups", "400d", db=db.target,
                              host="gw")
    assert result.returncode == 0, result.stderr
    assert "expired flow detail and roll-ups per period" in result.stderr, result.stderr
    own = f"SELECT count(*) FROM period_hosts h JOIN periods p ON p.id = h.period_id WHERE p.ended "
    assert db.rows(own + f"< {MIDNIGHT + DAY}") == [(0,)]
    assert db.rows(own + f"= {recent}") != [(0,)]
    for level in (HOUR, DAY):
        assert db.rows(f"SELECT sum(sent_bytes), sum(received_packets) FROM host_buckets WHERE level = {level}"
                       f" AND start < {MIDNIGHT + DAY}") == \
            db.rows(f"SELECT sum(bytes), sum(packets) FROM periods WHERE ended < {MIDNIGHT + DAY}")


def as_previous_version(db, recent):
    """The database as the collector before built buckets left it: every
    period added into its hour and day as it was stored, the open ones
    too, and no marks."""
    for level in (HOUR, DAY):
        for table, key, columns in (("host_buckets", "address", HOSTS),
                                    ("service_buckets", "protocol, service, code", SERVICES)):
            own = ", ".join("h." + c for c in (key + ", " + columns).split(", "))
            sql = (f"INSERT INTO {table} (level, start, host, port, {key}, {columns}) SELECT {level},"
                   f" {recent // level * level}, p.host, p.port, {own} FROM"
                   f" {table.replace('_buckets', 's').replace('host', 'period_host').replace('service', 'period_service')} h"
                   f" JOIN periods p ON p.id = h.period_id WHERE p.ended = {recent}")
            if isinstance(db, sqlite_engine):
                with sqlite3.connect(db.target) as c:
                    c.execute(sql)
                c.close()
            else:
                db.server.psql(sql, "buckets")
    if isinstance(db, sqlite_engine):
        with sqlite3.connect(db.target) as c:
            c.execute("DROP TABLE rollup_built")
            # Nor had version 3 the columns of what a stop lost, which came later.
            for column in ("lost_run", "lost_packets", "lost_bytes"):
                c.execute(f"ALTER TABLE periods DROP COLUMN {column}")
            c.execute("PRAGMA user_version = 3")
        c.close()
    else:
        db.server.psql("DROP TABLE rollup_built", "buckets")


@needs_kill_points
def test_a_database_of_the_previous_version_is_brought_up_to_date(db, tmp_path):
    """Its closed buckets are kept as they are, the open ones (the newest
    period's hour and day) dropped to be built when they close; nothing is
    counted twice, and the reports are what they were."""
    recent = NOW - 60
    assert imported(db, files_for(tmp_path, ENDS + [recent])).returncode == 0
    # Up to the recent period: the collector's own (empty) ones come after.
    questions = [q + ["--to", f"@{recent + 1}"] for q in QUESTIONS[:4]] + [
        ["top", "--per", "host", "--from", f"@{MIDNIGHT - DAY}", "--to", f"@{recent + 1}"]]
    before = [report(db, *q) for q in questions]
    closed = check_buckets(db)
    as_previous_version(db, recent)
    refused = collect("report", "-D", db.target, "top")
    assert refused.returncode == 1 and "made by an older nettal-collect" in refused.stderr, refused.stderr
    with fake_daemon(db.place.sock, [b"", b""]):
        killed = collect_once(db.place, db=db.target, host="gw", env={"NETTAL_COLLECT_KILL_AT": "schema"})
        if isinstance(db, sqlite_engine):  # the upgrade's one transaction
            assert killed.returncode == -signal.SIGKILL, killed.stderr
            assert db.rows("PRAGMA user_version") == [(3,)]
            assert db.rows("SELECT count(*) FROM sqlite_master WHERE name = 'rollup_built'") == [(0,)]
        result = collect_once(db.place, "--keep-flows", "5000d", "--keep-rollups", "5000d", db=db.target,
                              host="gw")
    assert result.returncode == 0, result.stderr
    if isinstance(db, sqlite_engine):
        assert db.rows("PRAGMA user_version") == [(5,)]
    assert check_buckets(db) == closed
    marks = dict(db.rows("SELECT level, up_to FROM rollup_built"))
    assert marks[HOUR] <= recent // HOUR * HOUR and marks[DAY] <= recent // DAY * DAY
    assert db.rows(f"SELECT count(*) FROM host_buckets WHERE start >= {recent // HOUR * HOUR}") == [(0,)]
    assert [report(db, *q) for q in questions] == before
