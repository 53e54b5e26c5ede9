"""Exactly once from packet to database: steady traffic through the
daemon's queue for a minute while a looping collector is killed again and
again, at random moments and at each of its steps, with the database
locked for a stretch in the middle. At the end the periods stored, plus the
daemon's final dump at its stop, hold exactly the packets and bytes that
the rule's counter saw, and no period is short.

The random moments come from a seeded generator (NETTAL_SEED, printed with
pytest -s), so that a failing run can be repeated."""

import os
import random
import signal
import sqlite3
import time

import harness
from collect_support import needs_kill_points
from test_collect_daemon import collector
from test_conservation import RECEIVER, SENDER, all_of, rule_counter

PORT = 8000
DUMP = f"/var/log/nettal.{PORT}"
UNACKED = f"/var/lib/nettald/unacked.{PORT}"
FLOWS = 2000
SECONDS = 60
RATE = 1500  # datagrams a second
RECEIVER_ADDRESS = "127.2.0.1"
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


def database_totals(db):
    with sqlite3.connect(db) as c:
        whole, short = c.execute("SELECT count(*) FILTER (WHERE whole = 1),"
                                 " count(*) FILTER (WHERE whole = 0) FROM periods").fetchone()
        packets, size = c.execute("SELECT coalesce(sum(packets + overflow_packets), 0),"
                                  " coalesce(sum(bytes + overflow_bytes), 0) FROM periods").fetchone()
    return whole, short, (packets, size)


@needs_kill_points
def test_every_packet_in_exactly_one_period_whatever_is_killed(sandbox):
    sb = sandbox
    seed = int(os.environ.get("NETTAL_SEED", "23"))
    rng = random.Random(seed)
    sb.iptables(f"-A OUTPUT {MATCH} -j NFQUEUE --queue-num {PORT}")
    sb.iptables(f"-A INPUT {MATCH}")
    sb.start_daemon(["-p", PORT, "-s"])
    receiver = sb.spawn([harness.PYTHON, "-c", RECEIVER, RECEIVER_ADDRESS])
    harness.wait_for(lambda: receiver.stdout.startswith("ready\n"), 5, "the receiver")
    sender = sb.spawn([harness.PYTHON, "-c", SENDER, 0, FLOWS, SECONDS, RATE, RECEIVER_ADDRESS])
    args = ["-p", PORT, "-H", "sandbox", "-D", "/tmp/c.db", "-S", "/tmp/spool"]

    started = time.monotonic()
    locker = None
    kills = {point: 0 for point in SCHEDULE}
    turn = 0
    failures = 0
    while sender.poll() is None:
        elapsed = time.monotonic() - started
        # The database locked from 20 s to 40 s: longer than the store's
        # busy wait, so that commits fail and periods wait.
        if locker is None and 20 <= elapsed < 40:
            locker = sb.spawn([harness.PYTHON, "-c", LOCKER, "/tmp/c.db"])
            harness.wait_for(lambda: "locked" in locker.stdout or locker.poll() is not None, 10,
                             "the database lock")
        if locker is not None and locker.poll() is None and elapsed >= 40:
            locker.popen.send_signal(signal.SIGTERM)
            locker.wait(5)
        point = SCHEDULE[turn % len(SCHEDULE)]
        turn += 1
        env = None
        if point != "random":
            at = 1 if point == "unacked-stored" else rng.randint(1, 3)
            env = {"NETTAL_COLLECT_KILL_AT": f"{point}@{at}"}
        proc = sb.spawn([collector(sb), *args, "--every", "1"], env=env)
        try:
            status = proc.wait(rng.uniform(0.05, 3.0) if point == "random" else 15)
        except AssertionError:
            status = None  # still running: the random moment, or a point not reached
        if status is None:
            proc.popen.kill()
            proc.wait(5)
        elif status == -signal.SIGKILL:
            kills[point] += 1
        if point == "random" and status is None:
            kills["random"] += 1
        failures += proc.stderr.count("database is locked")
    assert sender.wait(10) == 0, sender.stderr
    if locker is not None and locker.poll() is None:
        locker.popen.send_signal(signal.SIGTERM)
        locker.wait(5)
    harness.wait_for(lambda: rule_counter(sb, "INPUT") == rule_counter(sb, "OUTPUT"), 10,
                     "every queued datagram to pass")
    print(f"seed {seed}; {sender.stdout.strip()} datagrams; kills: {kills};"
          f" {failures} commits failed")
    assert all(kills.values()), kills
    assert failures > 0, "the database was never found locked"

    # The last collector, unharmed, takes a period and everything left
    # over: once no dump child is left, nothing can be set aside any more.
    harness.wait_for(lambda: not sb.children(), 70, "the dump children to end")

    def settled():
        result = sb.run([collector(sb), *args, "--once"], timeout=60)
        return (result.returncode == 0 and not os.listdir(sb.path(UNACKED))
                and not os.listdir(sb.path("/tmp/spool")))
    harness.wait_for(settled, 60, "the collector to store everything")
    sb.signal(signal.SIGTERM)
    assert sb.wait_gone() == 0

    whole, short, stored = database_totals(sb.path("/tmp/c.db"))
    final = all_of(sb.path(DUMP).read_text())
    rule = rule_counter(sb, "OUTPUT")
    print(f"{whole} periods stored, {stored} in them, {final} in the final dump; rule {rule}")
    assert short == 0
    assert (stored[0] + final[0], stored[1] + final[1]) == rule
    assert [r.text for r in sb.logs if "cut short" in r.text or "can't set aside" in r.text] == []
    receiver.popen.send_signal(signal.SIGTERM)
    receiver.wait(5)
