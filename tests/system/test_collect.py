"""nettal-collect against a fake daemon and SQLite files: every period the
daemon hands over is stored once, whole or marked short, whatever fails or
whenever the collector is killed. The fake daemon (collect_support) serves
canned dumps on a Unix socket of the test's own, so these tests need no
namespace; the tests with the real daemon are in test_collect_daemon.py.
"""

import fcntl
import gzip
import os
import random
import signal
import sqlite3
import subprocess
import time

import pytest

import harness
import protocol
from collect_support import collect_once as once
from collect_support import (COLLECT, collect, collector_place, dump_of, fake_daemon, ip, needs_kill_points,
                             spawn_collect, spool_files, sqlite_flows, sqlite_periods)

PORT = 8000
FLOWS_A = [("10.0.0.1", "10.0.0.2", 3, 300), ("192.0.2.1", "198.51.100.7", 12, 5400)]
FLOWS_B = [("10.0.0.9", "10.0.0.2", 1, 60)]


@pytest.fixture
def place(tmp_path):
    return collector_place(tmp_path)


def stored(place):
    """(whole, flows) of every stored period, oldest first."""
    return [(p["whole"], sqlite_flows(place.db, p["id"])) for p in sqlite_periods(place.db)]


@pytest.mark.parametrize("layout", ["", "c", "v", "w", "cv", "cw", "vw", "cvw"])
def test_a_period_in_each_layout(place, layout):
    dump = dump_of(FLOWS_A, "c" in layout, "v" in layout, "w" in layout)
    dump += b"Accounting threshold exceeded for 4 packet(s) and 400 byte(s)\n"
    with fake_daemon(place.sock, [dump]):
        before = int(time.time())
        result = once(place)
        after = int(time.time())
    assert result.returncode == 0, result.stderr
    [p] = sqlite_periods(place.db)
    assert (p["host"], p["port"], p["source"], p["whole"]) == ("host-a", PORT, str(place.sock), 1)
    assert before <= p["ended"] <= after
    assert (p["flows"], p["packets"], p["bytes"]) == (2, 15, 5700)
    assert (p["overflow_packets"], p["overflow_bytes"], p["bad_lines"]) == (4, 400, 0)
    assert sqlite_flows(place.db, p["id"]) == sorted(FLOWS_A)
    with sqlite3.connect(place.db) as c:
        rows = c.execute("SELECT sport, dport, proto, proto_name, first_seen FROM flows").fetchall()
    verbose = (1025, 80, 6, "tcp") if "v" in layout else (None,) * 4
    assert set(rows) == {verbose + ((1700000000,) if "w" in layout else (None,))}
    assert spool_files(place.spool) == []


DUAL_STACK = [("2001:db8::1", "2001:db8:0:1::7", 3, 260), ("10.0.0.1", "10.0.0.2", 3, 300),
              ("::ffff:192.0.2.1", "64:ff9b::c633:6407", 4, 320)]


@pytest.mark.parametrize("layout", ["", "cvw"])
def test_a_dual_stack_period(place, layout):
    """IPv4 addresses stay the integers they always were; IPv6 ones are
    their 16 bytes, so that both sort and range in one column."""
    with fake_daemon(place.sock, [dump_of(DUAL_STACK, "c" in layout, "v" in layout, "w" in layout)]):
        result = once(place)
    assert result.returncode == 0 and "fits no layout" not in result.stderr, result.stderr
    [p] = sqlite_periods(place.db)
    assert (p["flows"], p["packets"], p["bytes"], p["bad_lines"]) == (3, 10, 880, 0)
    assert sqlite_flows(place.db, p["id"]) == sorted(DUAL_STACK)
    with sqlite3.connect(place.db) as c:
        kinds = c.execute("SELECT typeof(src), typeof(dst), count(*), max(length(src)) FROM flows"
                          " GROUP BY 1, 2 ORDER BY 1").fetchall()
    assert kinds[0] == ("blob", "blob", 2, 16) and kinds[1][:3] == ("integer", "integer", 1)


def test_an_empty_dump_is_a_period(place):
    with fake_daemon(place.sock, [b""]):
        assert once(place).returncode == 0
    [p] = sqlite_periods(place.db)
    assert (p["whole"], p["flows"], p["packets"], p["bytes"]) == (1, 0, 0, 0)


def test_periods_under_a_long_host_name_are_each_stored(place):
    """The key of a period names its host whole, the moment of its request
    and random bits after it: a long -H must not cut those off, or every
    period after the first would seem stored already."""
    host = "collector." * 40
    with fake_daemon(place.sock, [dump_of(FLOWS_A), dump_of(FLOWS_B)]) as daemon:
        for _ in range(2):
            result = once(place, host=host)
            assert result.returncode == 0 and "stored before" not in result.stderr, result.stderr
        assert daemon.served == 2
    assert [p["host"] for p in sqlite_periods(place.db)] == [host, host]
    assert stored(place) == [(1, sorted(FLOWS_A)), (1, sorted(FLOWS_B))]
    assert spool_files(place.spool) == []


# A line that is not one of the daemon's is reported by its number and
# left out; the period's other lines are stored.
BAD_LINES = {
    "too few fields": (dump_of(FLOWS_A) + b"10.0.0.1\t10.0.0.2\t300\n" + dump_of(FLOWS_B), (),
                       FLOWS_A + FLOWS_B),
    "another layout than --layout": (dump_of(FLOWS_A, packets_first=True) + dump_of(FLOWS_B),
                                     ("--layout", "c"), FLOWS_A),
    # inet_pton would read the address up to the NUL.
    "a NUL in an address": (dump_of(FLOWS_A) + b"10.6.6.6\0junk\t10.7.7.7\t999999999\t1\n" +
                            dump_of(FLOWS_B), (), FLOWS_A + FLOWS_B),
}


@pytest.mark.parametrize("case", BAD_LINES)
def test_a_line_that_fits_no_layout_is_reported_and_stored_nowhere(place, case):
    dump, options, flows = BAD_LINES[case]
    with fake_daemon(place.sock, [dump]):
        result = once(place, *options)
    assert result.returncode == 0, result.stderr
    assert ": line 3: fits no layout, not stored" in result.stderr
    [p] = sqlite_periods(place.db)
    assert (p["whole"], p["bad_lines"], p["flows"]) == (1, 1, len(flows))
    assert sqlite_flows(place.db, p["id"]) == sorted(flows)


@pytest.mark.parametrize("how", ["cut", "stall"])
def test_a_dump_cut_in_a_line_is_stored_short(place, how):
    dump = dump_of(FLOWS_A) + b"10.0.0.5\t10.0"
    with fake_daemon(place.sock, [(dump, how)]):
        result = once(place, "--timeout", "1")
    assert result.returncode == 0, result.stderr
    assert "dump cut short" in result.stderr
    [p] = sqlite_periods(place.db)
    assert (p["whole"], p["bad_lines"]) == (0, 1)
    assert sqlite_flows(place.db, p["id"]) == sorted(FLOWS_A)


def test_a_silent_daemon_gives_a_short_period_after_the_timeout(place):
    # Whole lines, then silence: only the time-out tells the dump is not over.
    with fake_daemon(place.sock, [(dump_of(FLOWS_A), "stall")]):
        result = once(place, "--timeout", "1")
    assert "no data for 1 s, dump cut short" in result.stderr
    assert stored(place) == [(0, sorted(FLOWS_A))]


def test_no_daemon_no_period_then_one(place):
    result = once(place)
    assert result.returncode == 1
    assert "can't connect to" in result.stderr
    assert not place.db.exists() or sqlite_periods(place.db) == []
    assert spool_files(place.spool) == []
    with fake_daemon(place.sock, [dump_of(FLOWS_A)]):
        assert once(place).returncode == 0
    assert stored(place) == [(1, sorted(FLOWS_A))]


# A database file that another holds locked when the collector starts (a
# report's long read, a backup) is waited out: the periods go to the spool
# and are stored, each once and in order, when the lock goes.
def test_a_database_locked_at_the_start_is_waited_out(place):
    holder = subprocess.Popen([harness.PYTHON, "-c", LOCK_HOLDER, str(place.db)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        with fake_daemon(place.sock, [dump_of(FLOWS_A), dump_of(FLOWS_B)]) as daemon:
            # Each store waits 1 s for the lock (10 s in a release build).
            proc = spawn_collect("-p", PORT, "--socket", place.sock, "-D", place.db, "-S", place.spool,
                                 "-H", "host-a", "--every", "1", env=harness.shortened(busy_wait_ms=1000))
            try:
                harness.wait_for(lambda: daemon.served >= 2 or proc.poll() is not None, 60,
                                 "two periods taken while the database is locked")
                assert proc.poll() is None, proc.communicate()[1]
                assert len(spool_files(place.spool)) >= 1
                holder.stdin.close()
                assert holder.wait(timeout=10) == 0
                harness.wait_for(lambda: not spool_files(place.spool) and len(stored(place)) >= 2, 60,
                                 "the spooled periods stored")
            finally:
                proc.send_signal(signal.SIGTERM)
                _, err = proc.communicate(timeout=60)
            assert proc.returncode == 0, err
    finally:
        holder.kill()
        holder.wait()
    assert err.startswith(f"nettal-collect: database {place.db}: database is locked;"
                          " periods are spooled until it is back\n")
    assert stored(place) == [(1, sorted(FLOWS_A)), (1, sorted(FLOWS_B))] + [(1, [])] * (daemon.served - 2)


# Holds an SQLite file locked (an exclusive transaction in the default
# journal mode keeps out readers and writers) until standard input ends.
LOCK_HOLDER = """
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
sys.stdin.read()
c.rollback()
"""


# A database that cannot be opened at the start, or a target that names no
# database the collector knows, is told once, and no period is taken from
# the daemon for it: the period goes on there until the collector can
# store it.
@pytest.mark.parametrize("target, message", [
    ("directory", "unable to open database file"),
    ("/nonexistent/nettal.db", "unable to open database file"),
    ("mysql://db.example/nettal", "unknown scheme mysql://: give postgresql:// (or postgres://), "
     "key=value words, clickhouse://, or an SQLite file's path"),
    ("sqlite:///var/lib/nettal.db", "unknown scheme sqlite://: give postgresql:// (or postgres://), "
     "key=value words, clickhouse://, or an SQLite file's path"),
], ids=["unopenable file", "no such directory", "mysql URL", "sqlite URL"])
def test_a_database_that_cannot_be_opened_takes_no_period(place, tmp_path, target, message):
    if target == "directory":
        place.db.mkdir()  # where the database file should be
        target = place.db
    with fake_daemon(place.sock, [dump_of(FLOWS_A)]) as daemon:
        result = collect("-p", PORT, "--socket", place.sock, "-D", target, "-S", place.spool,
                         "-H", "host-a", "--once")
        assert (result.returncode, result.stderr) == (1, f"nettal-collect: database {target}: {message}\n")
        assert daemon.served == 0
        assert not place.spool.exists()  # made by no run that failed
        assert not list(tmp_path.glob("mysql*")) and not list(tmp_path.glob("sqlite*"))
        if place.db.is_dir():
            place.db.rmdir()
        result = once(place)
        assert result.returncode == 0, result.stderr
    assert stored(place) == [(1, sorted(FLOWS_A))]


# A path longer than the daemon takes (common/protocol.h) is refused by
# name, as the daemon refuses its own, before anything is asked for; a
# PostgreSQL connection string is no path.
@pytest.mark.parametrize("option", ["-D", "-S", "--socket", "--unacked", "--metrics-file"])
def test_a_path_past_1024_characters_is_refused(place, option):
    path = "/tmp/" + "".join("d" * 250 + "/" for _ in range(4)) + "p" * 16
    assert len(path) == 1025
    args = {"-D": place.db, "-S": place.spool, "--socket": place.sock}
    args[option] = path
    with fake_daemon(place.sock, [dump_of(FLOWS_A)]) as daemon:
        result = collect("-p", PORT, "-H", "host-a", "--once", *[w for kv in args.items() for w in kv])
        assert (result.returncode, result.stderr) == (
            1, f"nettal-collect: {option} {path}: longer than 1024 characters\n")
        assert daemon.served == 0
        result = collect("-p", PORT, "-H", "host-a", "--once", "-D", f"dbname=x options={'o' * 1100}",
                         "-S", place.spool, "--socket", "/nonexistent/nettal.sock")
        assert "longer than" not in result.stderr


def numbered_flows(index, n=5000):
    """The flows of period `index` of a stream: its number in the destination."""
    return sorted((ip(i), f"10.254.{index >> 8}.{index & 255}", 1, 100 + i) for i in range(n))


# Where a kill falls, and what the restart must find of period A: stored
# once, whole or short, with all its flows or a first part of them; or not
# at all when nothing of it was read (an empty trace could not be told
# from a framed period that the daemon keeps).
KILL_POINTS = {
    "begun": (None, "unasked"),    # the spool file made, no request yet
    "connected": (None, "none"),   # requested, nothing read yet: no period
    "reading": (0, "part"),        # in the middle of the dump
    "read": (0, "all"),            # read to its end, not yet durable
    "spool-written": (0, "all"),   # durable, not yet under its final name
    "spool-durable": (1, "all"),
    "in-transaction": (1, "all"),  # rolled back by the kill
    "committed": (1, "all"),       # stored; the spool file not yet removed
}


@needs_kill_points
@pytest.mark.parametrize("point", KILL_POINTS)
def test_killed_at_any_point_no_period_is_lost_or_doubled(place, point):
    flows_a = [(ip(i), "10.255.0.1", 1, 100 + i) for i in range(20000)]  # some 600 kB
    whole, part = KILL_POINTS[point]
    with fake_daemon(place.sock, [dump_of(flows_a), dump_of(FLOWS_B)]) as daemon:
        killed = once(place, env={"NETTAL_COLLECT_KILL_AT": point})
        assert killed.returncode == -signal.SIGKILL, killed.stderr
        again = once(place)
        assert again.returncode == 0, again.stderr
        assert daemon.served == (1 if part == "unasked" else 2)
    if part in ("unasked", "none"):
        # The spool file held no byte of a period: gone, and said so.
        assert "left no data, not stored" in again.stderr
        expected_b = sorted(flows_a) if part == "unasked" else sorted(FLOWS_B)
        assert stored(place) == [(1, expected_b)]
        assert spool_files(place.spool) == []
        return
    [(got_whole, got_a), b] = stored(place)
    assert got_whole == whole
    assert b == (1, sorted(FLOWS_B))
    if part == "all":
        assert got_a == sorted(flows_a)
    else:
        assert 0 < len(got_a) < len(flows_a) and set(got_a) <= set(flows_a)
    assert spool_files(place.spool) == []


@needs_kill_points
def test_killed_at_random_times_in_a_loop(place):
    """Kills at random moments over a stream of periods, each with flows of
    its own; then every period stored is one that was served, at most once,
    whole ones complete; and only periods in flight at a kill are missing
    or short."""
    rng = random.Random(13)
    kills = 0
    with fake_daemon(place.sock, lambda n: dump_of(numbered_flows(n))) as daemon:
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            proc = spawn_collect("-p", PORT, "--socket", place.sock, "-D", place.db, "-S",
                                 place.spool, "--every", "1", "-H", "host-a")
            time.sleep(rng.uniform(0.0, 0.1))  # the random moment of the kill
            proc.kill()
            proc.communicate()
            kills += 1
        served = daemon.served
        final = once(place)
        assert final.returncode == 0, final.stderr
    periods = stored(place)
    seen = set()
    for whole, flows in periods:
        if not flows:
            assert whole == 0
            continue
        octets = flows[0][1].split(".")
        index = int(octets[2]) * 256 + int(octets[3])
        assert index not in seen, "a period stored twice"
        seen.add(index)
        expected = numbered_flows(index)
        if whole:
            assert flows == expected
        else:
            assert set(flows) <= set(expected)
    # Every period served was stored, save those a kill caught in flight.
    assert len(periods) <= served + 1
    lost_or_short = served + 1 - sum(1 for w, _ in periods if w)
    assert lost_or_short <= kills


def test_import_waits_for_the_writer_and_stores_a_file_once(place, tmp_path):
    dump = tmp_path / "nettal.8000"
    dump.write_bytes(dump_of(FLOWS_A))
    with open(dump, "ab") as writer:
        fcntl.flock(writer, fcntl.LOCK_EX)
        proc = spawn_collect("import", "-D", place.db, "-H", "host-a", "-p", PORT, dump)
        harness.wait_for(lambda: "locks_lock" in open(f"/proc/{proc.pid}/wchan").read()
                         or proc.poll() is not None, harness.WAIT, "the import to wait for the lock")
        assert proc.poll() is None
        writer.write(dump_of(FLOWS_B))
        writer.flush()
        fcntl.flock(writer, fcntl.LOCK_UN)
    out, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, err
    again = collect("import", "-D", place.db, "-H", "host-a", "-p", PORT, dump)
    assert again.returncode == 0 and "imported before, nothing new" in again.stderr
    [p] = sqlite_periods(place.db)
    assert (p["source"], p["port"], p["whole"]) == (f"file:{dump}", PORT, 1)
    assert p["ended"] == int(os.stat(dump).st_mtime)
    assert sqlite_flows(place.db, p["id"]) == sorted(FLOWS_A + FLOWS_B)


def test_import_one_period_per_file(place, tmp_path):
    files = []
    for n, flows in enumerate([FLOWS_A, FLOWS_B, [], FLOWS_B]):
        f = tmp_path / f"nettal.8000.{n}"
        f.write_bytes(dump_of(flows, packets_first=True, verbose=True))
        files.append(f)
    result = collect("import", "-D", place.db, *files, tmp_path / "missing")
    assert result.returncode == 1 and "missing: No such file or directory" in result.stderr
    assert f"{files[2]}: no whole line, nothing to import" in result.stderr
    # Two files of the same content are two periods; the port is the name's.
    assert [flows for _, flows in stored(place)] == [sorted(FLOWS_A), sorted(FLOWS_B), sorted(FLOWS_B)]
    assert {p["port"] for p in sqlite_periods(place.db)} == {8000}


def test_an_imported_framed_period_keeps_its_start_and_run(place, tmp_path):
    """A framed period (a set-aside file, a saved dump) imported from a file
    has the start and the run the collector stores when it reads the same
    bytes from the daemon; a plain dump has neither."""
    run, started = "1798700000.000000001", 1798700120
    lines = dump_of(FLOWS_A).decode()
    packets, size = sum(f[2] for f in FLOWS_A), sum(f[3] for f in FLOWS_A)
    framed = protocol.frame(PORT, run, 2, started, 1798700180, lines, len(FLOWS_A), packets, size).encode()
    with fake_daemon(place.sock, [framed]):
        assert once(place).returncode == 0
    files = tmp_path / "files"
    files.mkdir()
    (files / f"{run}-2").write_bytes(framed)
    (files / "nettal.8000").write_bytes(dump_of(FLOWS_B))
    imported = collector_place(files)
    import_files(imported, files / f"{run}-2", files / "nettal.8000", port=("-p", PORT))
    [collected] = sqlite_periods(place.db)
    framed_file, plain = sqlite_periods(imported.db)
    assert (collected["started"], collected["run"]) == (started, run)
    assert (framed_file["started"], framed_file["run"]) == (started, run)
    assert (plain["started"], plain["run"]) == (None, None)
    assert sqlite_flows(imported.db, framed_file["id"]) == sorted(FLOWS_A)


def import_files(place, *files, port=()):
    result = collect("import", "-D", place.db, "-H", "host-a", *port, *files)
    assert result.returncode == 0, result.stderr
    return result.stderr


def totals(place):
    with sqlite3.connect(place.db) as c:
        return c.execute("SELECT count(*), sum(packets), sum(bytes) FROM flows").fetchone()[1:]


# What an earlier import stored is never stored again: not when the file
# has grown, nor under a new name, nor compressed by a rotation; only the
# new lines are. An unfinished last line waits for a later import.
def test_import_stores_only_what_no_earlier_import_did(place, tmp_path):
    live = tmp_path / "nettal.8000"
    live.write_bytes(dump_of(FLOWS_A))
    import_files(place, live)
    with open(live, "ab") as f:
        f.write(dump_of(FLOWS_B) + b"10.0.0.7\t10.0")
    assert "last line unfinished" in import_files(place, live)
    assert [flows for _, flows in stored(place)] == [sorted(FLOWS_A), sorted(FLOWS_B)]
    with open(live, "ab") as f:
        f.write(b".0.8\t70\t1\n")
    rotated = tmp_path / "nettal.8000.1"
    live.rename(rotated)
    compressed = tmp_path / "nettal.8000.2.gz"
    compressed.write_bytes(gzip.compress(rotated.read_bytes()))
    said = import_files(place, rotated, compressed)
    assert said.count("imported before, nothing new") == 1  # the rest of the line came first
    assert [flows for _, flows in stored(place)] == [
        sorted(FLOWS_A), sorted(FLOWS_B), [("10.0.0.7", "10.0.0.8", 1, 70)]]
    rotated.unlink()
    assert "imported before, nothing new" in import_files(place, compressed)
    assert len(stored(place)) == 3


# What import says names the file, and a line by its number in the file,
# counted from its start however much an earlier import took of it.
def test_import_names_the_file_and_the_lines_number_in_it(place, tmp_path):
    live = tmp_path / "nettal.8000"
    live.write_bytes(dump_of(FLOWS_A))
    import_files(place, live)
    with open(live, "ab") as f:
        f.write(b"10.0.0.1\t10.0.0.2\t300\n" + dump_of(FLOWS_B) + b"not a line\n")
    said = import_files(place, live).splitlines()
    assert said == [f"nettal-collect: {live}: line 3: fits no layout, not stored",
                    f"nettal-collect: {live}: line 5: fits no layout, not stored",
                    f"nettal-collect: {live}: stored: 1 flows, 1 packets, 60 bytes"]
    assert [(p["flows"], p["bad_lines"]) for p in sqlite_periods(place.db)] == [(2, 0), (1, 2)]


# A file that an earlier version imported (its key: the host, "file:" and
# its path, a hash of its whole content) and that has not changed since is
# not stored again.
def test_import_knows_a_file_stored_under_the_earlier_key(place, tmp_path):
    old = tmp_path / "nettal.8000.1"
    old.write_bytes(dump_of(FLOWS_A))
    other = tmp_path / "nettal.8000.2"
    other.write_bytes(dump_of(FLOWS_B))
    import_files(place, other)  # makes the schema
    data = old.read_bytes()
    a, b = 0xcbf29ce484222325, 0x84222325cbf29ce4
    for c in data:
        a = ((a ^ c) * 0x100000001b3) % 2**64
        b = ((b ^ c) * 0x100000001b3) % 2**64
        b ^= b >> 29
    key = f"host-a:file:{old}:{a:016x}{b:016x}"
    with sqlite3.connect(place.db) as c:
        c.execute("INSERT INTO periods (period_key, host, port, ended, source, whole, flows, packets,"
                  " bytes, overflow_packets, overflow_bytes, bad_lines) VALUES"
                  " (?, 'host-a', 8000, 0, ?, 1, 2, 15, 5700, 0, 0, 0)", (key, f"file:{old}"))
    c.close()
    assert "imported before, nothing new" in import_files(place, old)
    assert len(sqlite_periods(place.db)) == 2


def test_import_takes_the_port_from_a_default_name_or_from_p(place, tmp_path):
    names = {"nettal.8001": 8001, "nettal.8002.3": 8002, "nettal.8003.4.gz": 8003,
             "nettald/8004/20261231-120000": 8004}
    for name, port in names.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        data = dump_of([(f"10.0.{port % 256}.1", "10.0.0.2", 1, 60)])
        path.write_bytes(gzip.compress(data) if name.endswith(".gz") else data)
        import_files(place, path)
    assert sorted(p["port"] for p in sqlite_periods(place.db)) == sorted(names.values())
    other = tmp_path / "dump.txt"
    other.write_bytes(dump_of(FLOWS_A))
    result = collect("import", "-D", place.db, other)
    assert (result.returncode, result.stderr) == (
        1, f"nettal-collect: {other}: no port in the file's name: give -p\n")
    import_files(place, other, port=("-p", "8005"))
    assert sorted(p["port"] for p in sqlite_periods(place.db))[-1] == 8005


# The manual's example run after every rotation of a directory rotated as
# the packaged logrotate file does (compress, delaycompress), with dumps
# appended between: the totals stored are what was dumped, every line once.
def test_import_over_a_rotated_directory_stores_every_dump_once(place, tmp_path):
    logs = tmp_path / "log"
    logs.mkdir()
    live = logs / "nettal.8000"
    config = tmp_path / "logrotate.conf"
    config.write_text(f"{live} {{\n    rotate 24\n    missingok\n    notifempty\n    nocreate\n"
                      "    compress\n    delaycompress\n}\n")
    dumped = [0, 0]
    for round_ in range(5):
        for n in range(2):
            flows = [(ip(round_ * 100 + n * 10 + i), "10.9.9.9", 1 + i, 100 + i) for i in range(3)]
            dumped[0] += sum(f[2] for f in flows)
            dumped[1] += sum(f[3] for f in flows)
            with open(live, "ab") as f:
                f.write(dump_of(flows))
        subprocess.run(["logrotate", "-f", "-s", str(tmp_path / "state"), str(config)], check=True)
        import_files(place, *sorted(logs.glob("nettal.8000.*")))
    assert sorted(p.name for p in logs.iterdir()) == (
        ["nettal.8000.1"] + [f"nettal.8000.{n}.gz" for n in range(2, 6)])
    assert totals(place) == tuple(dumped)


def test_requests_after_the_first_come_on_the_clock(place):
    """The first request is made at the start, the later ones at the
    multiples of --every seconds since the epoch (300: :00, :05, ...), as
    the dump timer's, whenever the collector started."""
    # A second past a boundary: requests counted from the start would
    # never fall on one.
    harness.wait_for(lambda: int(time.time()) % 3 == 1, 5, "a second past a boundary")
    with fake_daemon(place.sock) as daemon:
        looping = spawn_collect("-p", PORT, "--socket", place.sock, "-D", place.db, "-S", place.spool,
                                "--every", "3", "-H", "host-a")
        try:
            harness.wait_for(lambda: daemon.served >= 3, 15, "three requests")
        finally:
            looping.send_signal(signal.SIGTERM)
            looping.communicate(timeout=30)
    with sqlite3.connect(place.db) as c:
        ends = [e for (e,) in c.execute("SELECT ended FROM periods ORDER BY id")]
    c.close()
    assert len(ends) >= 3 and ends[0] % 3 != 0, ends
    assert [e % 3 for e in ends[1:]] == [0] * (len(ends) - 1), ends
    assert [b - a for a, b in zip(ends[1:], ends[2:])] == [3] * (len(ends) - 2), ends


def test_one_collector_per_spool(place):
    with fake_daemon(place.sock, [dump_of(FLOWS_A)]) as daemon:
        first = spawn_collect("-p", PORT, "--socket", place.sock, "-D", place.db, "-S",
                              place.spool, "--every", "100")
        try:
            def stored_one():
                try:
                    return sqlite_periods(place.db)
                except sqlite3.Error:  # not made yet
                    return None
            harness.wait_for(stored_one, harness.WAIT, "the first collector to store its period")
            second = once(place)
            assert second.returncode == 1
            assert (f"spool {place.spool}: in use by another nettal-collect (one collector per spool; "
                    "-S gives this one its own)\n") in second.stderr
            first.send_signal(signal.SIGTERM)
            first.communicate(timeout=10)
            assert first.returncode == 0
        finally:
            if first.poll() is None:
                first.kill()
                first.communicate()
    assert daemon.served == 1


def test_a_file_in_the_spool_that_is_no_period_is_left_alone(place):
    place.spool.mkdir(mode=0o700)
    (place.spool / "junk.whole").write_text("not a header\n")
    with fake_daemon(place.sock, [dump_of(FLOWS_A)]):
        result = once(place)
    assert result.returncode == 0, result.stderr
    assert "spool junk.whole: not a spooled period, left alone" in result.stderr
    assert stored(place) == [(1, sorted(FLOWS_A))]
    assert spool_files(place.spool) == ["junk.whole"]


# --- refusals: each says what was wrong, exits 1 and makes nothing ---------------

USAGE = collect("--help").stdout
REFUSALS = {
    "port not a number": (["-p", "abc"], "-p abc: not a port number from 1 to 65535"),
    "port 0": (["-p", "0"], "-p 0: not a port number from 1 to 65535"),
    "--every 0": (["-p", "8000", "--every", "0"], "--every 0: not a number of seconds from 1 to 31622400"),
    "--timeout a word": (["-p", "8000", "--timeout", "soon"],
                         "--timeout soon: not a number of seconds from 1 to 86400"),
    "--spool-max 0": (["-p", "8000", "--spool-max", "0"], "--spool-max 0: not a number of MiB from 1 to 1048576"),
    "--ipfix-mtu too small": (["-p", "8000", "--ipfix-mtu", "100"],
                              "--ipfix-mtu 100: not a number of bytes from 256 to 65507"),
    "no -p": (["--once"], "give -p PORT: the port of the daemon to collect from"),
    "an operand": (["-p", "8000", "extra"], "extra operand 'extra'"),
    "an unknown command": (["frobnicate", "-p", "8000"],
                           "no command 'frobnicate': give import, report, or the collector's options"),
    "import without files": (["import", "-p", "8000"], "import: give the dump files to import"),
    "import, -p not a number": (["import", "-p", "x", "nettal.8000"], "-p x: not a port number from 1 to 65535"),
}


@pytest.mark.parametrize("args, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_a_refused_command_line_says_what_was_wrong(tmp_path, args, message):
    result = subprocess.run([COLLECT, *args, "-D", tmp_path / "c.db", "-S", tmp_path / "spool"],
                            capture_output=True, text=True, timeout=30, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"nettal-collect: {message}\n" + USAGE
    assert os.listdir(tmp_path) == []


def test_help_names_every_choice():
    """What the parsers take and the help once left out."""
    [import_usage] = [line for line in USAGE.split("nettal-collect ") if line.startswith("import ")]
    assert "[--timeout seconds]" in import_usage
    assert "--per src|dst|pair|host|proto|service|port " in collect("report", "--help").stdout


# A command that fails leaves no database and no spool behind.
@pytest.mark.parametrize("args", [
    ["import", "-D", "{tmp}/c.db", "/nonexistent.8000"],
    ["import", "-D", "{tmp}/c.db", "{tmp}/empty-name"],
    ["import", "-D", "mysql://db.example/nettal", "{tmp}/nettal.8000"],
    ["-p", "8000", "--once", "-D", "mysql://db.example/nettal", "-S", "{tmp}/spool"],
    ["-p", "8000", "--once", "-D", "{tmp}/missing/c.db", "-S", "{tmp}/spool"],
], ids=["import of a missing file", "import of a file without a port", "import into mysql",
        "collect into mysql", "collect into a missing directory"])
def test_a_failing_command_makes_nothing(tmp_path, args):
    (tmp_path / "nettal.8000").write_bytes(dump_of(FLOWS_A))
    (tmp_path / "empty-name").write_bytes(dump_of(FLOWS_A))
    before = sorted(os.listdir(tmp_path))
    result = collect(*[a.replace("{tmp}", str(tmp_path)) for a in args])
    assert result.returncode == 1 and result.stderr.startswith("nettal-collect: "), result.stderr
    assert sorted(os.listdir(tmp_path)) == before


def test_a_second_collector_on_one_spool_is_told_the_spool_is_in_use(place):
    place.spool.mkdir(mode=0o700)
    held = os.open(place.spool, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)  # as the first collector holds it
        with fake_daemon(place.sock, [dump_of(FLOWS_A)]) as daemon:
            result = once(place)
            assert daemon.served == 0
    finally:
        os.close(held)
    assert (result.returncode, result.stderr) == (1, (
        f"nettal-collect: spool {place.spool}: in use by another nettal-collect (one collector per spool; "
        "-S gives this one its own)\n"))
