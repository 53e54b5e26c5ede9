"""Retention: the collector removes, in its loop, the flow rows (and each
period's own roll-ups) of periods older than --keep-flows, and the periods
and their hour and day buckets older than --keep-rollups (whole days),
logging what went, and nothing else; the file's freed pages go back to the
file system. Reports over the range then say that flow detail expired and
count the rest from the roll-ups; the metrics show the database's size and
its oldest period."""

import os
import re
import sqlite3
import time

import pytest

from collect_support import collect, collect_once, collector_place, fake_daemon

DAY = 86400
NOW = int(time.time())
# Three periods of one host: one past both retentions, one past the
# flows' only, one kept whole. Each has many flows, so that their removal
# frees pages. RECENT's day has closed long enough to be built, at any
# time of day.
OLD, MIDDLE, RECENT = NOW - 50 * DAY, NOW - 32 * DAY, NOW - DAY - 1800
FLOWS = 3000


def dump(n):
    return "".join(f"10.{n}.{i >> 8}.{i & 255}\t{1024 + i}\t192.0.2.{n}\t443\ttcp\t{100 + i}\t2\n"
                   for i in range(FLOWS))


def tables(db):
    with sqlite3.connect(db) as c:
        counts = {t: c.execute(f"SELECT count(*) FROM {t}").fetchone()[0]
                  for t in ("periods", "flows", "period_hosts", "period_services", "host_buckets",
                            "service_buckets")}
        ended = [r[0] for r in c.execute("SELECT ended FROM periods ORDER BY ended")]
        per_period = dict(c.execute("SELECT p.ended, count(f.period_id) FROM periods p LEFT JOIN flows f"
                                    " ON f.period_id = p.id GROUP BY p.id").fetchall())
        buckets = sorted({r[0] for r in c.execute("SELECT start FROM host_buckets WHERE level = 86400")})
        pages = c.execute("PRAGMA page_count").fetchone()[0], c.execute("PRAGMA freelist_count").fetchone()[0]
    c.close()
    return counts, ended, per_period, buckets, pages


def report(db, *args):
    result = collect("report", "-D", db, *args, "--csv", env={"TZ": "UTC"})
    assert result.returncode == 0, result.stderr
    return result


def test_expiry_removes_what_it_should_and_nothing_else(tmp_path):
    place = collector_place(tmp_path)
    files = []
    for n, ended in enumerate((OLD, MIDDLE, RECENT)):
        f = tmp_path / f"nettal.8000.{n}"
        f.write_text(dump(n))
        os.utime(f, (ended, ended))
        files.append(f)
    imported = collect("import", "-D", place.db, "-H", "host-a", "-p", "8000", *files)
    assert imported.returncode == 0, imported.stderr
    counts, ended, per_period, buckets, (pages, _) = tables(place.db)
    assert ended == [OLD, MIDDLE, RECENT] and counts["flows"] == 3 * FLOWS
    before_top = report(place.db, "top", "--per", "src", "--prefix", "16", "--from", f"@{MIDDLE - DAY}").stdout

    with fake_daemon(place.sock, [b""]):
        result = collect_once(place, "--keep-flows", "30d", "--keep-rollups", "40d", "--metrics-file",
                              tmp_path / "m.prom")
    assert result.returncode == 0, result.stderr
    logged = [line for line in result.stderr.splitlines() if "expired" in line]
    assert len(logged) == 2, result.stderr
    assert re.search(r"expired periods ended before \S+ 00:00:00 UTC and their roll-ups: 1 periods", logged[0])
    assert f"expired flow detail and roll-ups per period of periods ended before" in logged[1]
    assert f": 1 periods, {FLOWS} flow rows" in logged[1]

    counts, ended, per_period, buckets, (pages_after, free) = tables(place.db)
    # OLD went whole; MIDDLE keeps its row and its buckets, not its flows
    # nor its own roll-ups; RECENT and the collector's new (empty) period
    # keep everything.
    assert ended[:2] == [MIDDLE, RECENT] and len(ended) == 3
    assert per_period[MIDDLE] == 0 and per_period[RECENT] == FLOWS
    assert counts["flows"] == FLOWS
    assert counts["period_hosts"] == FLOWS + 1  # RECENT's sources and its one destination
    assert buckets == sorted({MIDDLE // DAY * DAY, RECENT // DAY * DAY})
    # The freed pages are handed back.
    assert free == 0 and pages_after < pages

    # The roll-ups still answer for MIDDLE's day: the same top sources as
    # before expiry (the rate aside: MIDDLE's start went with OLD); a
    # report that needs flows says what it lacks.
    whole_days = report(place.db, "top", "--per", "src", "--prefix", "16", "--from", f"@{MIDDLE // DAY * DAY}")
    assert "expired" not in whole_days.stderr
    first_five = lambda text: [line.split(",")[:5] for line in text.splitlines()]
    assert first_five(whole_days.stdout) == first_five(before_top)
    assert [line[0] for line in first_five(whole_days.stdout)[1:]] == ["10.1.0.0/16", "10.2.0.0/16"]
    # From a time inside MIDDLE's hour, whose own roll-up is gone: said.
    edge = report(place.db, "top", "--from", f"@{MIDDLE // 3600 * 3600 + 1}")
    assert "before then only whole hours count" in edge.stderr, edge.stderr
    pairs = report(place.db, "top", "--per", "pair")
    assert "the flow detail of periods that ended before" in pairs.stderr, pairs.stderr
    assert {line.split(",")[1] for line in pairs.stdout.splitlines()[1:]} == {"192.0.2.2"}

    metrics = (tmp_path / "m.prom").read_text()
    size = int(re.search(r'^nettal_collect_database_size_bytes\{port="8000"\} (\d+)$', metrics, re.M)[1])
    assert size == pages_after * 4096
    assert f'nettal_collect_oldest_period_end_timestamp_seconds{{port="8000"}} {MIDDLE}\n' in metrics

    # Run again, nothing more goes.
    with fake_daemon(place.sock, [b""]):
        again = collect_once(place, "--keep-flows", "30d", "--keep-rollups", "40d")
    assert again.returncode == 0 and "expired" not in again.stderr, again.stderr
    assert tables(place.db)[1][:2] == [MIDDLE, RECENT]


def test_retention_options_are_checked(tmp_path):
    place = collector_place(tmp_path)
    for args, text in [
        (["--keep-flows", "10x"], "--keep-flows 10x: give a number and s, m, h, d or w"),
        (["--keep-rollups", "0"], "--keep-rollups 0: give a number and s, m, h, d or w"),
        (["--keep-flows", "30d", "--keep-rollups", "2w"], "--keep-flows is longer than --keep-rollups"),
    ]:
        result = collect_once(place, *args)
        assert result.returncode == 1 and text in result.stderr, (args, result.stderr)


# A single round's upkeep is the whole of it, wherever the clock stands: a
# run one second before a five-minute boundary (the clock moved there with
# libfaketime) still expires what is past its time.
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


@pytest.mark.skipif(not os.path.exists(FAKETIME), reason="needs libfaketime")
def test_a_single_round_just_before_a_boundary_still_expires(tmp_path):
    place = collector_place(tmp_path)
    f = tmp_path / "nettal.8000.0"
    f.write_text(dump(0))
    os.utime(f, (OLD, OLD))
    imported = collect("import", "-D", place.db, "-H", "host-a", "-p", "8000", f)
    assert imported.returncode == 0, imported.stderr
    ahead = 300 - int(time.time()) % 300 - 1
    with fake_daemon(place.sock, [b""]):
        result = collect_once(place, "--keep-flows", "30d", "--keep-rollups", "40d",
                              env={"LD_PRELOAD": FAKETIME, "FAKETIME": f"{ahead:+d}"})
    assert result.returncode == 0, result.stderr
    assert re.search(r"expired periods ended before \S+ 00:00:00 UTC and their roll-ups: 1 periods",
                     result.stderr), result.stderr
    counts, ended, *_ = tables(place.db)
    assert OLD not in ended and counts["flows"] == 0
