"""Exactly once from packet to database: steady traffic through the
daemon's queue for a minute while a looping collector is killed again and
again, at random moments and at each of its steps, with the database
locked (SQLite) or stopped (PostgreSQL) for a stretch in the middle; and
the same while the daemon's dump writers are killed instead, at random
moments and at each of theirs. At the end the periods stored, plus the
daemon's final dump at its stop, hold exactly the packets and bytes that
the rule's counter saw, and no period is short; and, for the collectors
killed, the roll-ups hold each period exactly once: its own sums, and each
level's buckets built so far with the periods' own sums after them, add up
to what the periods hold (the buckets' building under its kills:
test_collect_buckets).

The random moments come from a seeded generator (NETTAL_SEED, printed with
pytest -s), so that a failing run can be repeated."""

import os
import random
import re
import signal
import sqlite3
import subprocess
import tempfile
import time

import pytest

import harness
import protocol
from collect_support import COLLECT, clickhouse_server, needs_kill_points, postgresql_server
from test_conservation import RECEIVER, SENDER, all_of, rule_counter

PORT = 8000
SOCKPATH = harness.sockpath(PORT)
DUMP = f"/var/log/nettal.{PORT}"
UNACKED = protocol.set_aside_directory(PORT)
FLOWS = 2000
SECONDS = 60
RATE = 1500  # datagrams a second
RECEIVER_ADDRESS = "127.2.0.1"
# How long the collectors may go on being killed after the traffic's end,
# until each point has had its kill: on a loaded machine a round of the
# schedule takes longer, and a point whose turn falls while the database is
# down is not reached then.
OVERTIME = 180
MATCH = f"-s 127.1.0.0/16 -d {RECEIVER_ADDRESS} -p udp --dport 9"
# Who kills each collector in turn: the test at a random moment, or the
# collector itself at one of its steps (its kill points). A kill while it
# reads leaves a period set aside, which the next one is killed storing.
SCHEDULE = ["random", "connected", "random", "reading", "unacked-stored", "random", "read",
            "random", "spool-written", "random", "spool-durable", "random", "in-transaction",
            "random", "committed", "random", "acknowledged"]
# Holds the database's write lock for as long as it runs (until SIGTERM).
LOCKER = r"""
import signal, sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
signal.sigwait([signal.SIGTERM])
"""


# The periods' bytes, packets and flow records, then the same as the
# periods' own roll-ups and each level of buckets hold them (what the
# addresses sent).
ROLL_UPS = [
    "SELECT coalesce(sum(bytes), 0), coalesce(sum(packets), 0), coalesce(sum(flows), 0) FROM periods",
    "SELECT coalesce(sum(sent_bytes), 0), coalesce(sum(sent_packets), 0), coalesce(sum(sent_flows), 0)"
    " FROM period_hosts",
] + [f"SELECT coalesce(sum(sent_bytes), 0), coalesce(sum(sent_packets), 0), coalesce(sum(sent_flows), 0)"
     f" FROM host_buckets WHERE level = {level}" for level in (3600, 86400)]
# Where the buckets are tables built once they close (SQLite, PostgreSQL):
# each level's built buckets with the periods' own roll-ups after its mark,
# as the reports read them.
BUILT_ROLL_UPS = ROLL_UPS[:2] + [
    f"SELECT coalesce(sum(b), 0), coalesce(sum(p), 0), coalesce(sum(f), 0) FROM"
    f" (SELECT sent_bytes AS b, sent_packets AS p, sent_flows AS f FROM host_buckets WHERE level = {level}"
    f" UNION ALL SELECT h.sent_bytes, h.sent_packets, h.sent_flows FROM period_hosts h"
    f" JOIN periods p ON p.id = h.period_id WHERE NOT EXISTS (SELECT 1 FROM rollup_built r"
    f" WHERE r.level = {level} AND p.ended < r.up_to)) x" for level in (3600, 86400)]


class sqlite_engine:
    """The database in the sandbox, the collectors there too; "down" (for
    20 s from 20 s on) is a process holding its write lock, longer than the
    store's busy wait, so that opens and commits fail and periods wait."""

    failure = "database is locked"

    def __init__(self, sb, tmp_path):
        self.sb, self.locker = sb, None
        self.args = ["-D", "/tmp/c.db", "-S", "/tmp/spool"]
        self.spool = sb.path("/tmp/spool")

    def spawn(self, args, env):
        proc = self.sb.spawn([COLLECT, *args], env=env)
        return proc.popen, lambda: proc.stderr

    def down(self):
        self.locker = self.sb.spawn([harness.PYTHON, "-c", LOCKER, "/tmp/c.db"])
        harness.wait_for(lambda: "locked" in self.locker.stdout or self.locker.poll() is not None,
                         harness.WAIT, "the database lock")

    def up(self):
        if self.locker is not None and self.locker.poll() is None:
            self.locker.popen.send_signal(signal.SIGTERM)
            self.locker.wait(5)

    def totals(self):
        """(short periods, (packets, bytes) of all)."""
        with sqlite3.connect(self.sb.path("/tmp/c.db")) as c:
            short, packets, size = c.execute(
                "SELECT count(*) FILTER (WHERE whole = 0), coalesce(sum(packets + overflow_packets), 0),"
                " coalesce(sum(bytes + overflow_bytes), 0) FROM periods").fetchone()
        return short, (packets, size)

    def roll_ups(self):
        with sqlite3.connect(self.sb.path("/tmp/c.db")) as c:
            return [tuple(r) for q in BUILT_ROLL_UPS for r in c.execute(q).fetchall()]

    def close(self):
        self.up()


class postgresql_engine:
    """A PostgreSQL server of the test's own on the host, the collectors on
    the host too, reaching the sandbox's socket and set-aside directory
    through their host paths; "down" is the server stopped."""

    failure = "nettal-collect: database "

    def __init__(self, sb, tmp_path):
        self.sb = sb
        self.server = postgresql_server()
        self.spool = tmp_path / "spool"
        self.args = ["-D", self.server.create_database("once"), "-S", self.spool, "--socket",
                     sb.path(SOCKPATH), "--unacked", sb.path(UNACKED)]

    def spawn(self, args, env):
        err = tempfile.TemporaryFile()
        proc = subprocess.Popen([COLLECT, *map(str, args)], stdout=subprocess.DEVNULL, stderr=err,
                                env={**os.environ, **(env or {})})

        def stderr():
            err.seek(0)
            text = err.read().decode(errors="replace")
            err.close()
            return text
        return proc, stderr

    def down(self):
        self.server.stop()

    def up(self):
        if self.server.proc is None:
            self.server.start()

    def totals(self):
        [[short, packets, size]] = self.server.psql(
            "SELECT count(*) FILTER (WHERE NOT whole), coalesce(sum(packets + overflow_packets), 0),"
            " coalesce(sum(bytes + overflow_bytes), 0) FROM periods", "once")
        return int(short), (int(packets), int(size))

    def roll_ups(self):
        return [tuple(int(v) for v in r) for q in BUILT_ROLL_UPS for r in self.server.psql(q, "once")]

    def close(self):
        self.server.remove()


class clickhouse_engine(postgresql_engine):
    """As PostgreSQL, with a ClickHouse server of the test's own: "down" is
    the server stopped, and the collectors read its credentials file."""

    def __init__(self, sb, tmp_path):
        self.sb = sb
        self.server = clickhouse_server()
        self.spool = tmp_path / "spool"
        self.args = ["-D", self.server.url("once"), "-S", self.spool, "--socket",
                     sb.path(SOCKPATH), "--unacked", sb.path(UNACKED)]

    def spawn(self, args, env):
        return super().spawn(args, {**self.server.env, **(env or {})})

    def totals(self):
        [[short, packets, size]] = self.server.sql(
            "SELECT countIf(whole = 0), sum(packets + overflow_packets), sum(bytes + overflow_bytes)"
            " FROM periods", "once")
        return int(short), (int(packets), int(size))

    def roll_ups(self):
        return [tuple(int(v) for v in r) for q in ROLL_UPS for r in self.server.sql(q, "once")]


@needs_kill_points
@pytest.mark.parametrize("engine", [sqlite_engine, postgresql_engine, clickhouse_engine],
                         ids=["sqlite", "postgresql", "clickhouse"])
def test_every_packet_in_exactly_one_period_whatever_is_killed(sandbox, tmp_path, engine):
    sb = sandbox
    seed = int(os.environ.get("NETTAL_SEED", "23"))
    rng = random.Random(seed)
    sb.iptables(f"-A OUTPUT {MATCH} -j NFQUEUE --queue-num {PORT}")
    sb.iptables(f"-A INPUT {MATCH}")
    sb.start_daemon(["-p", PORT, "-s"])
    db = engine(sb, tmp_path)
    try:
        run_a_minute(sb, rng, seed, db)
    finally:
        db.close()


def run_a_minute(sb, rng, seed, db):
    receiver = sb.spawn([harness.PYTHON, "-c", RECEIVER, RECEIVER_ADDRESS])
    harness.wait_for(lambda: receiver.stdout.startswith("ready\n"), harness.WAIT, "the receiver")
    sender = sb.spawn([harness.PYTHON, "-c", SENDER, 0, FLOWS, SECONDS, RATE, RECEIVER_ADDRESS])
    args = ["-p", PORT, "-H", "sandbox", *db.args]

    started = time.monotonic()
    downed = None  # when the database went down
    kills = {point: 0 for point in SCHEDULE}
    turn = 0
    failures = 0
    while sender.poll() is None or (not all(kills.values())
                                    and time.monotonic() - started < SECONDS + OVERTIME):
        elapsed = time.monotonic() - started
        # Down for 20 s from the first turn at 20 s or later, however long
        # the turn before took.
        if downed is None and elapsed >= 20:
            db.down()
            downed = elapsed
        if downed is not None and elapsed >= downed + 20:
            db.up()
        point = SCHEDULE[turn % len(SCHEDULE)]
        turn += 1
        env = None
        if point != "random":
            at = 1 if point == "unacked-stored" else rng.randint(1, 3)
            env = {"NETTAL_COLLECT_KILL_AT": f"{point}@{at}"}
        proc, stderr = db.spawn([*args, "--every", "1"], env)
        try:
            status = proc.wait(rng.uniform(0.05, 3.0) if point == "random" else 15)
        except subprocess.TimeoutExpired:
            status = None  # still running: the random moment, or a point not reached
        if status is None:
            proc.kill()
            proc.wait(5)
        elif status == -signal.SIGKILL:
            kills[point] += 1
        if point == "random" and status is None:
            kills["random"] += 1
        failures += stderr().count(db.failure)
    assert sender.wait(10) == 0, sender.stderr
    db.up()
    harness.wait_for(lambda: rule_counter(sb, "INPUT") == rule_counter(sb, "OUTPUT"), harness.WAIT,
                     "every queued datagram to pass")
    print(f"seed {seed}; {sender.stdout.strip()} datagrams; kills: {kills};"
          f" {failures} database failures")
    assert all(kills.values()), kills
    assert failures > 0, "the database never failed"

    # The last collector, unharmed, takes a period and everything left
    # over: once no dump child is left, nothing can be set aside any more.
    harness.wait_for(lambda: not sb.children(), 70, "the dump children to end")

    def settled():
        proc, _ = db.spawn([*args, "--once"], None)
        return (proc.wait(60) == 0 and not os.listdir(sb.path(UNACKED))
                and not os.listdir(db.spool))
    harness.wait_for(settled, 60, "the collector to store everything")
    sb.signal(signal.SIGTERM)
    assert sb.wait_gone() == 0

    short, stored = db.totals()
    final = all_of(sb.path(DUMP).read_text())
    rule = rule_counter(sb, "OUTPUT")
    print(f"{stored} in the periods stored, {final} in the final dump; rule {rule}")
    assert short == 0
    assert (stored[0] + final[0], stored[1] + final[1]) == rule
    sums = db.roll_ups()
    assert sums[0][0] > 0 and sums == [sums[0]] * len(ROLL_UPS), sums
    assert [r.text for r in sb.logs if "cut short" in r.text or "can't set aside" in r.text] == []
    receiver.popen.send_signal(signal.SIGTERM)
    receiver.wait(5)


# Where the writers of some periods kill themselves (the daemon's kill
# points): before the frame's first line, halfway through it, with the
# frame written, and once the collector's acknowledgement is in.
WRITER_POINTS = ["before-write", "writing", "written", "acknowledged"]
# The share of the other writers the test kills, each at a random moment
# of its life: at once, or within the time a period takes to be read,
# stored and acknowledged.
KILL_SHARE = 0.25


def written_bytes(pid):
    """What the process has written so far (its wchar), or None once gone."""
    try:
        with open(f"/proc/{pid}/io") as f:
            return int(re.search(r"^wchar: (\d+)", f.read(), re.M).group(1))
    except (OSError, AttributeError):
        return None


@needs_kill_points
def test_every_packet_in_exactly_one_period_whatever_writer_is_killed(sandbox, tmp_path):
    sb = sandbox
    seed = int(os.environ.get("NETTAL_SEED", "23"))
    rng = random.Random(seed)
    sb.iptables(f"-A OUTPUT {MATCH} -j NFQUEUE --queue-num {PORT}")
    sb.iptables(f"-A INPUT {MATCH}")
    # The writers of a random quarter of the periods die at a point drawn at
    # random, each point at least twice over the minute.
    points = {n: rng.choice(WRITER_POINTS) for n in range(3, 50) if rng.random() < 0.25}
    for k, point in enumerate(WRITER_POINTS * 2):
        if list(points.values()).count(point) < 2:
            points[50 + k] = point
    kill_at = ",".join(f"{point}@{n}" for n, point in sorted(points.items()))
    pid = sb.start_daemon(["-p", PORT, "-s"], env={"NETTALD_KILL_AT": kill_at})
    db = sqlite_engine(sb, tmp_path)
    receiver = sb.spawn([harness.PYTHON, "-c", RECEIVER, RECEIVER_ADDRESS])
    harness.wait_for(lambda: receiver.stdout.startswith("ready\n"), harness.WAIT, "the receiver")
    sender = sb.spawn([harness.PYTHON, "-c", SENDER, 0, FLOWS, SECONDS, RATE, RECEIVER_ADDRESS])
    args = ["-p", PORT, "-H", "sandbox", *db.args]
    collecting, collector_err = db.spawn([*args, "--every", "1"], None)

    seen, due = set(), {}  # writer -> when the test kills it
    kills = {"before its first write": 0, "after it": 0}
    while sender.poll() is None:
        now = time.monotonic()
        for writer in sb.children(pid):
            if writer not in seen:
                seen.add(writer)
                if rng.random() < KILL_SHARE:
                    due[writer] = now + rng.choice([0, rng.uniform(0, 0.05)])
        for writer, when in list(due.items()):
            if when <= now:
                del due[writer]
                wrote = written_bytes(writer)
                if wrote is None:
                    continue
                try:
                    os.kill(writer, signal.SIGKILL)
                except ProcessLookupError:  # it ended and was reaped meanwhile
                    continue
                kills["before its first write" if wrote == 0 else "after it"] += 1
        time.sleep(0.001)
    assert sender.wait(10) == 0, sender.stderr
    harness.wait_for(lambda: rule_counter(sb, "INPUT") == rule_counter(sb, "OUTPUT"), harness.WAIT,
                     "every queued datagram to pass")
    # Every period taken: no writer at work, none set aside, none spooled.
    harness.wait_for(lambda: not sb.children(pid) and not os.listdir(sb.path(UNACKED))
                     and not os.listdir(db.spool), 90, "the collector to store everything")
    collecting.send_signal(signal.SIGTERM)
    collecting.wait(30)
    sb.signal(signal.SIGTERM)
    assert sb.wait_gone() == 0

    logs = [r.text for r in sb.logs]
    held = [t for t in logs if "held for another writer" in t]
    print(f"seed {seed}; {sender.stdout.strip()} datagrams; {len(seen)} writers; killed at their"
          f" points: {kill_at}; by the test: {kills}; {len(held)} periods written again")
    short, stored = db.totals()
    final = all_of(sb.path(DUMP).read_text())
    rule = rule_counter(sb, "OUTPUT")
    print(f"{stored} in the periods stored, {final} in the final dump; rule {rule}")
    assert short == 0
    assert (stored[0] + final[0], stored[1] + final[1]) == rule
    assert sum(kills.values()) > 0
    # Every point's writer and most of those the test killed (a writer may
    # end of itself before its kill lands) left their period to another.
    assert len(held) >= len(points) + sum(kills.values()) // 2
    assert [t for t in logs if "cut short" in t or "can't set aside" in t or "lost" in t] == []
    receiver.popen.send_signal(signal.SIGTERM)
    receiver.wait(5)
