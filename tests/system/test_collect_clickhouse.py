"""nettal-collect into a real ClickHouse server that the tests start for
themselves (collect_support.clickhouse_server): the same reports as SQLite
and PostgreSQL byte for byte, a period stored once whatever is killed or
stopped, and a password that is never shown.
"""

import csv
import io
import os
import random
import signal

import pytest

import harness
import protocol
from collect_support import (CLICKHOUSE_PASSWORD, clickhouse_server, collect, collect_once,
                             collector_place, dump_of, fake_daemon, needs_kill_points,
                             postgresql_server, spawn_collect, spool_files)

PORT = 8000
FLOWS_A = [("10.0.0.1", "10.0.0.2", 3, 300), ("192.0.2.1", "198.51.100.7", 12, 5400)]
FLOWS_B = [("10.0.0.9", "10.0.0.2", 1, 60)]


@pytest.fixture(scope="module")
def server():
    s = clickhouse_server()
    yield s
    s.remove()


@pytest.fixture
def db(server, request):
    name = "t_" + request.node.name.replace("[", "_").replace("]", "").replace("-", "_").lower()
    return server.url(name[:60])


def dbname(url):
    return url.rsplit("/", 1)[1]


@pytest.fixture
def place(tmp_path):
    return collector_place(tmp_path)


def ch(server, *args, **kw):
    return collect(*args, env=server.env, **kw)


def periods(server, db):
    """The periods a reader sees: (key, host, flows, packets, bytes)."""
    return server.sql("SELECT period_key, host, flows, packets, bytes FROM periods ORDER BY id",
                      dbname(db))


def flows(server, db, key):
    rows = server.sql("SELECT f.packets, f.bytes FROM flows f JOIN periods p ON p.id = f.period_id"
                      f" WHERE p.period_key = '{key}'", dbname(db))
    return sorted((int(p), int(b)) for p, b in rows)


def stored_count(server, db):
    try:
        return len(periods(server, db))
    except AssertionError:  # no schema yet
        return 0


# Dump files of two gateways over three days, IPv4 and IPv6 (an IPv4-mapped
# one too), with and without ports and times; each file's time is its end.
def dump_files(directory):
    rng = random.Random(31)
    start = 1_700_000_000 - 1_700_000_000 % 86400
    files = []
    for n in range(14):
        flows = []
        for _ in range(rng.randint(20, 60)):
            if rng.random() < 0.25:
                src = f"2001:db8:{rng.randint(0, 3):x}::{rng.randint(1, 40):x}"
                dst = rng.choice(["2001:db8:ff::10", "::ffff:192.0.2.1", f"2001:db8:1::{rng.randint(1, 9):x}"])
            else:
                src = f"10.{rng.randint(0, 2)}.{rng.randint(0, 3)}.{rng.randint(1, 30)}"
                dst = rng.choice(["192.0.2.7", "198.51.100.7", f"203.0.113.{rng.randint(1, 20)}"])
            flows.append((src, dst, rng.randint(1, 50), rng.randint(40, 90000)))
        data = dump_of(flows, verbose=n % 3 != 2, timestamps=n % 2 == 0)
        path = directory / f"dump{n:02d}"
        path.write_bytes(data)
        ended = start + n * 5 * 3600 + rng.randint(0, 3000)
        os.utime(path, (ended, ended))
        files.append((path, "gw-a" if n % 4 else "gw-b", 8000 + n % 2))
    return files, start


REPORTS = [
    ["top"], ["top", "--per", "dst"], ["top", "--per", "pair"], ["top", "--per", "host"],
    ["top", "--per", "proto"], ["top", "--per", "service"], ["top", "--by", "packets"],
    ["top", "--per", "host", "--by", "flows", "--limit", "30"],
    ["top", "--prefix", "16", "--prefix6", "48"], ["top", "--per", "dst", "--prefix", "24", "--prefix6", "64"],
    ["top", "--per", "host", "--prefix", "0", "--prefix6", "0"],
    ["top", "--src", "10.1.0.0/16"], ["top", "--per", "dst", "--src", "10.0.0.0/8"],
    ["top", "--per", "pair", "--net", "2001:db8::/32"], ["top", "--dst", "::/0"],
    ["top", "--per", "host", "--net", "192.0.2.0/24"], ["top", "--per", "service", "--src", "10.0.0.0/8"],
    ["top", "--host", "gw-b"], ["top", "--port", "8001", "--per", "host"],
    ["periods"], ["periods", "--by", "hour"], ["periods", "--by", "day"], ["periods", "--by", "month"],
    ["periods", "--host", "gw-a", "--by", "day"],
    ["chart", "--net", "10.0.0.0/8"], ["chart", "--net", "2001:db8::/32", "--by", "packets"],
]


def test_reports_agree_on_all_three_engines(server, db, tmp_path):
    files, start = dump_files(tmp_path)
    pg = postgresql_server()
    try:
        targets = [str(tmp_path / "same.db"), pg.create_database("three"), db]
        for target in targets:
            for path, host, port in files:
                result = ch(server, "import", "-D", target, "-H", host, "-p", port, path)
                assert result.returncode == 0 and "stored: " in result.stderr, result.stderr
        ranges = [[], ["--from", str(start + 86400), "--to", str(start + 2 * 86400 + 7200)]]
        compared = 0
        for query in REPORTS + [["html", "--net", "10.0.0.0/8"]]:
            # A chart's SVG alone, or into a file beside its table; the page
            # on standard output.
            if query[0] == "html":
                variants = [["--out", "-"]]
            else:
                variants = [["--format", f] for f in ("table", "csv", "json")]
            if query[0] == "chart":
                variants = [["--out", "-"]] + [v + ["--out", "{svg}"] for v in variants]
            for span in ranges:
                for variant in variants:
                    got, svgs = [], []
                    for n, t in enumerate(targets):
                        svg = tmp_path / f"chart{n}.svg"
                        args = [a.replace("{svg}", str(svg)) for a in variant]
                        got.append(ch(server, "report", "-D", t, *query, *span, *args))
                        svgs.append(svg.read_text() if "{svg}" in variant else "")
                    assert [g.returncode for g in got] == [0, 0, 0], [g.stderr for g in got]
                    assert got[0].stdout.count("\n") >= 2, (query, got[0].stdout)
                    assert got[2].stdout == got[0].stdout, (query, span, variant)
                    assert got[1].stdout == got[0].stdout, (query, span, variant)
                    assert svgs[2] == svgs[1] == svgs[0], (query, span, variant)
                    compared += 1
        assert compared == (len(REPORTS) * 3 + 2 + 1) * len(ranges)
    finally:
        pg.remove()


def framed(run, number, started, ended, flows):
    """A period as the daemon frames it: its run, number, start and end."""
    lines = dump_of(flows, verbose=True).decode()
    packets, size = sum(f[2] for f in flows), sum(f[3] for f in flows)
    return protocol.frame(PORT, run, number, started, ended, lines, len(flows), packets, size).encode()


def test_framed_periods_agree_on_all_three_engines(server, db, tmp_path):
    """Periods with the start and run their daemon gave them: a run, a gap,
    a restart, the same reports on every engine."""
    t = 1_798_700_000
    first, second = f"{t - 5000}.000000001", f"{t + 1000}.000000002"
    dumps = [framed(first, 1, t, t + 300, FLOWS_A), framed(first, 2, t + 300, t + 600, FLOWS_B),
             framed(first, 3, t + 900, t + 1200, FLOWS_A + FLOWS_B),
             framed(second, 1, t + 1000, t + 1500, FLOWS_B), framed(second, 2, t + 1500, t + 1800, FLOWS_A)]
    pg = postgresql_server()
    try:
        targets = [str(tmp_path / "framed.db"), pg.create_database("framed"), db]
        for n, target in enumerate(targets):
            place = collector_place(tmp_path / f"c{n}")
            (tmp_path / f"c{n}").mkdir(mode=0o700)
            with fake_daemon(place.sock, list(dumps)):
                for _ in dumps:
                    result = collect_once(place, db=target, env=server.env)
                    assert result.returncode == 0, result.stderr
        for query in (["periods"], ["periods", "--by", "hour"], ["top", "--per", "host"],
                      ["chart", "--net", "10.0.0.0/8", "--out", "-"], ["html", "--out", "-"]):
            formats = [[]] if "--out" in query else [["--format", f] for f in ("table", "csv", "json")]
            for fmt in formats:
                got = [ch(server, "report", "-D", t_, *query, *fmt) for t_ in targets]
                assert [g.returncode for g in got] == [0, 0, 0], [g.stderr for g in got]
                assert got[0].stdout.count("\n") >= 2, (query, got[0].stdout)
                assert got[2].stdout == got[0].stdout == got[1].stdout, (query, fmt)
        rows = list(csv.DictReader(io.StringIO(
            ch(server, "report", "-D", db, "periods", "--format", "csv").stdout)))
        assert [(r["gap_seconds"], r["restart"]) for r in rows] == [
            ("0", ""), ("0", ""), ("300", ""), ("0", "yes"), ("0", "")]
    finally:
        pg.remove()


def test_import_stores_each_period_once(server, db, tmp_path):
    f = tmp_path / "nettal.8000"
    f.write_bytes(dump_of(FLOWS_A, packets_first=True))
    for expected in ("stored: 2 flows", "imported before, nothing new"):
        result = ch(server, "import", "-D", db, "-H", "host-a", f)
        assert result.returncode == 0 and expected in result.stderr, result.stderr
    [p] = periods(server, db)
    assert p[1:] == ["host-a", "2", "15", "5700"]
    assert flows(server, db, p[0]) == [(3, 300), (12, 5400)]
    # Partitioned by month, ordered by host, port and time.
    [engine] = server.sql("SELECT partition_key, sorting_key FROM system.tables"
                          f" WHERE database = '{dbname(db)}' AND name = 'flow_rows'")
    assert engine == ["toYYYYMM(toDateTime(toUInt32(ended)))", "host, port, ended, period_id"]


@needs_kill_points
@pytest.mark.parametrize("point", ["in-transaction", "committed"])
def test_killed_around_the_mark(server, db, place, point):
    """Killed before the mark, the rows written are orphans no reader sees
    and the period goes in again; killed after it, it is not stored twice."""
    with fake_daemon(place.sock, [dump_of(FLOWS_A), dump_of(FLOWS_B)]):
        killed = collect_once(place, db=db, env={**server.env, "NETTAL_COLLECT_KILL_AT": point})
        assert killed.returncode == -signal.SIGKILL
        again = collect_once(place, db=db, env=server.env)
        assert again.returncode == 0, again.stderr
    stored = periods(server, db)
    assert [flows(server, db, p[0]) for p in stored] == [[(3, 300), (12, 5400)], [(1, 60)]]
    written = server.sql("SELECT count() FROM flow_rows", dbname(db))
    assert written == [["5" if point == "in-transaction" else "3"]]
    report = ch(server, "report", "-D", db, "top", "--per", "host", "--format", "csv")
    assert report.returncode == 0, report.stderr
    assert "\n10.0.0.2,360,4,2," in report.stdout, report.stdout


# The reports that read the hour and day buckets, over the whole range and
# over a part.
BUCKET_REPORTS = [["top", "--per", "host", "--format", "csv"], ["top", "--per", "service", "--format", "csv"],
                  ["periods", "--by", "hour", "--format", "csv"], ["periods", "--by", "day"],
                  ["chart", "--net", "10.0.0.0/8", "--out", "-"]]


def assert_bucket_reports_agree(server, reference, db, start):
    for query in BUCKET_REPORTS:
        for span in [[], ["--from", str(start + 86400), "--to", str(start + 2 * 86400 + 7200)]]:
            want = ch(server, "report", "-D", reference, *query, *span)
            got = ch(server, "report", "-D", db, *query, *span)
            assert want.returncode == got.returncode == 0, (want.stderr, got.stderr)
            assert got.stdout == want.stdout, (query, span)


@needs_kill_points
def test_closed_buckets_are_folded_once_whatever_is_killed(server, db, tmp_path):
    """A closed bucket's sums are folded into rows of their own under a mark:
    a fold killed before its mark is never read and is made again; a fold
    made twice is read once; a period stored late into a folded bucket is
    counted from its own roll-ups until the bucket is folded again. The
    reports stay those of SQLite throughout."""
    files, start = dump_files(tmp_path)
    reference = str(tmp_path / "same.db")
    killed = 0
    for path, host, port in files:
        assert ch(server, "import", "-D", reference, "-H", host, "-p", port, path).returncode == 0
        env = {"NETTAL_COLLECT_KILL_AT": "bucket-rows"} if not killed else {}
        result = collect("import", "-D", db, "-H", host, "-p", port, path, env={**server.env, **env})
        if result.returncode == -signal.SIGKILL:
            killed += 1
            result = ch(server, "import", "-D", db, "-H", host, "-p", port, path)
        assert result.returncode == 0, result.stderr
    assert killed == 1
    name = dbname(db)
    orphans = server.sql("SELECT count() FROM host_bucket_rows"
                         " WHERE fold_id NOT IN (SELECT fold_id FROM bucket_folds)", name)
    assert int(orphans[0][0]) > 0
    [[folds, current]] = server.sql("SELECT (SELECT count() FROM bucket_folds),"
                                    " (SELECT count() FROM current_folds)", name)
    assert int(folds) == int(current) > 10
    assert_bucket_reports_agree(server, reference, db, start)

    # Each fold again, as when a fold's mark went in but its answer was lost.
    for table in ("host_bucket_rows", "service_bucket_rows", "bucket_folds"):
        columns = [c for [c] in server.sql(f"SELECT name FROM system.columns WHERE database = '{name}'"
                                           f" AND table = '{table}'")]
        copied = ", ".join("fold_id + 1" if c == "fold_id" else c for c in columns)
        server.sql(f"INSERT INTO {table} SELECT {copied} FROM {table}", name)
    assert_bucket_reports_agree(server, reference, db, start)

    # A period late into the first, folded, day: read from its own roll-ups;
    # the next period of its gateway folds the day again.
    late = tmp_path / "late"
    late.write_bytes(dump_of(FLOWS_A))
    os.utime(late, (start + 7200, start + 7200))
    path, host, port = max(files, key=lambda f: f[0].stat().st_mtime)
    for target in (reference, db):
        assert ch(server, "import", "-D", target, "-H", host, "-p", port, late).returncode == 0
    assert_bucket_reports_agree(server, reference, db, start)
    stale = server.sql("SELECT count() FROM unfolded WHERE ended = " + str(start + 7200), name)
    assert stale == [["2"]]
    later = tmp_path / "later"
    later.write_bytes(dump_of(FLOWS_B))
    ended = int(path.stat().st_mtime) + 7200
    os.utime(later, (ended, ended))
    for target in (reference, db):
        assert ch(server, "import", "-D", target, "-H", host, "-p", port, later).returncode == 0
    assert server.sql("SELECT count() FROM unfolded WHERE ended = " + str(start + 7200), name) == [["0"]]
    assert_bucket_reports_agree(server, reference, db, start)


def test_server_down_periods_wait_in_the_spool(server, db, place):
    with fake_daemon(place.sock, [dump_of(FLOWS_A), dump_of(FLOWS_B)]) as daemon:
        proc = spawn_collect("-p", PORT, "--socket", place.sock, "-D", db, "-S", place.spool,
                             "-H", "host-a", "--every", "1", env=server.env)
        try:
            harness.wait_for(lambda: stored_count(server, db) >= 1, harness.WAIT, "the first period stored")
            server.stop()
            try:
                harness.wait_for(lambda: len(spool_files(place.spool)) >= 2, harness.WAIT,
                                 "two periods spooled while the server is down")
            finally:
                server.start()
            harness.wait_for(lambda: not spool_files(place.spool) and daemon.served >= 3, 30,
                             "the spooled periods stored")
        finally:
            proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=30)
        assert proc.returncode == 0, err
    assert CLICKHOUSE_PASSWORD not in err
    stored = periods(server, db)
    assert len({p[0] for p in stored}) == len(stored) == daemon.served
    assert [flows(server, db, p[0]) for p in stored] == (
        [[(3, 300), (12, 5400)], [(1, 60)]] + [[]] * (daemon.served - 2))


def test_credentials_come_from_the_file_alone(server, db, tmp_path):
    f = tmp_path / "nettal.8000"
    f.write_bytes(dump_of(FLOWS_B))
    wrong = tmp_path / "wrong"
    wrong.write_text("user nettal\npassword not-the-password\n")
    wrong.chmod(0o644)
    bad_line = tmp_path / "bad"
    bad_line.write_text(f"nettal {CLICKHOUSE_PASSWORD}\n")
    bad_line.chmod(0o600)
    cases = [
        ({}, "Unknown user default"),  # no file: the default user, which this server lacks
        ({"NETTAL_CLICKHOUSE_CREDENTIALS": str(wrong)}, "can be read by others"),
        ({"NETTAL_CLICKHOUSE_CREDENTIALS": str(bad_line)}, 'neither "user NAME" nor "password SECRET"'),
        ({"NETTAL_CLICKHOUSE_CREDENTIALS": str(tmp_path / "none")}, "No such file"),
    ]
    for env, expected in cases:
        env = {"NETTAL_CLICKHOUSE_CREDENTIALS": "", **env}
        result = collect("import", "-D", db, "-H", "host-a", f, env=env)
        assert result.returncode != 0 and expected in result.stderr, (env, result.stderr)
        assert CLICKHOUSE_PASSWORD not in result.stderr + result.stdout
    url = db.replace("://", f"://nettal:{CLICKHOUSE_PASSWORD}@")
    result = ch(server, "import", "-D", url, "-H", "host-a", f)
    assert result.returncode != 0 and "no user or password in the URL" in result.stderr
    assert CLICKHOUSE_PASSWORD not in result.stderr
    # From the unit's credential when no file is named.
    (tmp_path / "clickhouse").write_text(server.credentials.read_text())
    result = collect("import", "-D", db, "-H", "host-a", f,
                     env={"NETTAL_CLICKHOUSE_CREDENTIALS": "", "CREDENTIALS_DIRECTORY": str(tmp_path)})
    assert result.returncode == 0 and "stored: 1 flows" in result.stderr, result.stderr


def test_a_report_makes_nothing_in_the_database(server, db):
    result = ch(server, "report", "-D", db, "top")
    assert result.returncode == 1 and result.stdout == ""
    assert "nothing has been stored in it yet" in result.stderr, result.stderr
    assert server.sql(f"SELECT count() FROM system.databases WHERE name = '{dbname(db)}'") == [["0"]]


def test_metrics_read_through_the_store(server, db, place, tmp_path):
    metrics = tmp_path / "metrics"
    with fake_daemon(place.sock, [dump_of(FLOWS_A)]):
        result = collect_once(place, "--metrics-file", metrics, db=db, env=server.env)
        assert result.returncode == 0, result.stderr
    samples = dict(line.replace('{port="8000"}', "").rsplit(" ", 1)
                   for line in metrics.read_text().splitlines() if line.startswith("nettal_collect_"))
    assert samples["nettal_collect_periods_stored_total"] == "1"
    assert samples["nettal_collect_bytes_stored_total"] == "5700"
    assert samples["nettal_collect_last_period_flows"] == "2"
    assert int(samples["nettal_collect_database_size_bytes"]) > 0
    [[ended]] = server.sql("SELECT ended FROM periods", dbname(db))
    assert samples["nettal_collect_oldest_period_end_timestamp_seconds"] == ended


def test_ipfix_export_is_refused_at_the_start(server, db, place):
    result = collect_once(place, "--ipfix", "127.0.0.1:4739", db=db, env=server.env)
    assert result.returncode == 1 and "--ipfix: not with a ClickHouse database" in result.stderr
    assert server.sql(f"SELECT count() FROM system.databases WHERE name = '{dbname(db)}'") == [["0"]]


def test_server_down_at_the_start_periods_wait_in_the_spool(server, db, place):
    with fake_daemon(place.sock, [dump_of(FLOWS_A), dump_of(FLOWS_B)]) as daemon:
        server.stop()
        proc = spawn_collect("-p", PORT, "--socket", place.sock, "-D", db, "-S", place.spool,
                             "-H", "host-a", "--every", "1", env=server.env)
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
    assert err.startswith(f"nettal-collect: database {db}: ClickHouse: Failed to connect")
    assert "; periods are spooled until it is back\n" in err
    stored = periods(server, db)
    assert len({p[0] for p in stored}) == len(stored) == daemon.served
    assert [flows(server, db, p[0]) for p in stored][:2] == [[(3, 300), (12, 5400)], [(1, 60)]]


# What waiting cannot mend ends the collector at once, with the reason, and
# takes no period from the daemon: a password the server refuses, a user in
# the URL, a database name that is not one.
@pytest.mark.parametrize("how, message", [
    ("password", "Wrong password for user nettal"),
    ("url", "no user or password in the URL"),
    ("name", "the database's name in letters, digits and _"),
], ids=["password", "user in the URL", "database name"])
def test_a_database_set_up_wrong_ends_the_collector(server, db, place, tmp_path, how, message):
    wrong = tmp_path / "wrong"
    wrong.write_text("user nettal\npassword not-it\n")
    wrong.chmod(0o600)
    env = {**server.env, "NETTAL_CLICKHOUSE_CREDENTIALS": str(wrong)} if how == "password" else server.env
    target = {"password": db, "url": db.replace("://", "://nettal:x@"), "name": db + "-x"}[how]
    with fake_daemon(place.sock, [dump_of(FLOWS_A)]) as daemon:
        result = collect_once(place, db=target, env=env)
        assert result.returncode == 1 and message in result.stderr, result.stderr
        assert result.stderr.count("nettal-collect:") == 1, result.stderr
        assert daemon.served == 0 and spool_files(place.spool) == []
    assert "nettal:x@" not in result.stderr


def test_a_database_made_before_the_stops_losses_gets_their_columns(server, db, place):
    """A database whose periods did not yet keep what the stop of the run
    before lost gets the columns in place: the old row reads as not known,
    a new period's frame is stored with its loss, and the reports read it."""
    name = dbname(db)
    server.sql(f"CREATE DATABASE {name}")
    server.sql("CREATE TABLE period_marks (id Int64, period_key String, host String, port Int32,"
               " ended Int64, source String, whole UInt8, flows UInt64, packets UInt64, bytes UInt64,"
               " overflow_packets UInt64, overflow_bytes UInt64, bad_lines UInt64, started Nullable(Int64),"
               " run Nullable(String)) ENGINE = MergeTree() PARTITION BY toYYYYMM(toDateTime(toUInt32(ended)))"
               " ORDER BY (host, port, ended, id)", name)
    server.sql("CREATE VIEW periods AS SELECT id, period_key, host, port, ended, source, whole, flows,"
               " packets, bytes, overflow_packets, overflow_bytes, bad_lines, started, run FROM period_marks"
               " ORDER BY period_key, id LIMIT 1 BY period_key", name)
    t = 1_798_700_000
    server.sql(f"INSERT INTO period_marks VALUES (1, 'old', 'host-a', {PORT}, {t}, 'old', 1, 0, 0, 0, 0, 0, 0,"
               f" {t - 300}, '{t - 1000}.000000001')", name)
    lost = f"{protocol.LOST}{t - 1000}.000000001\t24\t1344\n".encode()
    head, rest = framed(f"{t + 100}.000000002", 1, t + 100, t + 400, FLOWS_A).split(b"\n", 1)
    with fake_daemon(place.sock, [head + b"\n" + lost + rest]):
        result = collect_once(place, db=db, env=server.env)
        assert result.returncode == 0, result.stderr
    assert server.sql("SELECT period_key, lost_run, lost_packets, lost_bytes FROM periods ORDER BY id", name) == [
        ["old", "\\N", "\\N", "\\N"], [f"host-a:{PORT}:{t + 100}.000000002-1", f"{t - 1000}.000000001", "24", "1344"]]
    rows = list(csv.DictReader(io.StringIO(ch(server, "report", "-D", db, "periods", "--csv", "--from",
                                              f"@{t - 600}", "--to", f"@{t + 500}").stdout)))
    assert [(r["restart"], r["lost_packets"], r["lost_bytes"]) for r in rows] == [("", "", ""),
                                                                                ("yes", "24", "1344")]
