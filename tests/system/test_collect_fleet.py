"""A fleet into one ClickHouse server: three gateways, each a network
namespace of its own with the daemon in socket mode and its collector,
send traffic at once; every packet each gateway's firewall counted is in
that gateway's periods exactly once, and the reports per gateway and across
all of them add up to the same.
"""

import csv
import io
import json
import signal

import pytest

import harness
import protocol
from collect_support import clickhouse_server, collect, spawn_collect
from test_conservation import RECEIVER, SENDER, all_of, rule_counter

PORT = 8000
SOCKPATH = harness.sockpath(PORT)
DUMP = f"/var/log/nettal.{PORT}"
UNACKED = protocol.set_aside_directory(PORT)
RECEIVER_ADDRESS = "127.2.0.1"
MATCH = f"-s 127.1.0.0/16 -d {RECEIVER_ADDRESS} -p udp --dport 9"
GATEWAYS = 3
FLOWS = 300
SECONDS = 6
RATE = 500


@pytest.fixture
def server():
    s = clickhouse_server()
    yield s
    s.remove()


def report(server, db, *args):
    result = collect("report", "-D", db, *args, env=server.env)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_three_gateways_into_one_server(make_sandbox, server, tmp_path):
    db = server.url("fleet")
    gateways = []
    for n in range(GATEWAYS):
        sb = make_sandbox()
        sb.iptables(f"-A OUTPUT {MATCH} -j NFQUEUE --queue-num {PORT}")
        sb.iptables(f"-A INPUT {MATCH}")
        sb.start_daemon(["-p", PORT, "-s"])
        receiver = sb.spawn([harness.PYTHON, "-c", RECEIVER, RECEIVER_ADDRESS])
        harness.wait_for(lambda: receiver.stdout.startswith("ready\n"), harness.WAIT, "the receiver")
        args = ["-p", PORT, "--socket", sb.path(SOCKPATH), "--unacked", sb.path(UNACKED), "-D", db,
                "-S", tmp_path / f"spool{n}", "-H", f"gw-{n}"]
        gateways.append((sb, receiver, args))
    collectors = [spawn_collect(*args, "--every", "1", env=server.env) for _, _, args in gateways]
    senders = [sb.spawn([harness.PYTHON, "-c", SENDER, n * 256, FLOWS, SECONDS, RATE, RECEIVER_ADDRESS])
               for n, (sb, _, _) in enumerate(gateways)]
    for sender in senders:
        assert sender.wait(SECONDS + harness.WAIT) == 0, sender.stderr
    for sb, _, _ in gateways:
        harness.wait_for(lambda: rule_counter(sb, "INPUT") == rule_counter(sb, "OUTPUT"), harness.WAIT,
                         "every queued datagram to pass")
    for proc in collectors:
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
    expected = {}
    for n, (sb, receiver, args) in enumerate(gateways):
        # One more period takes what is left; the daemon's stop writes none.
        last = collect(*args, "--once", env=server.env, timeout=60)
        assert last.returncode == 0, last.stderr
        sb.signal(signal.SIGTERM)
        assert sb.wait_gone() == 0
        assert all_of(sb.path(DUMP).read_text()) == (0, 0)
        expected[f"gw-{n}"] = rule_counter(sb, "OUTPUT")
        receiver.popen.send_signal(signal.SIGTERM)
        receiver.wait(5)
    assert all(packets > 0 for packets, _ in expected.values()), expected

    stored = {host: (int(p), int(b)) for host, p, b in server.sql(
        "SELECT host, sum(packets + overflow_packets), sum(bytes + overflow_bytes) FROM periods"
        " GROUP BY host", "fleet")}
    assert stored == expected
    assert server.sql("SELECT count() FROM periods WHERE whole = 0", "fleet") == [["0"]]
    # Per gateway, its sources hold its every packet; across all, the
    # receiver's share is every byte.
    for n in range(GATEWAYS):
        host = f"gw-{n}"
        rows = list(csv.DictReader(io.StringIO(report(
            server, db, "top", "--host", host, "--limit", str(FLOWS + 1), "--format", "csv"))))
        assert len(rows) == FLOWS
        assert sum(int(r["bytes"]) for r in rows) == expected[host][1]
        assert sum(int(r["packets"]) for r in rows) == expected[host][0]
    every = json.loads(report(server, db, "top", "--per", "dst", "--format", "json"))
    assert every["totals"]["bytes"] == sum(b for _, b in expected.values())
    assert every["rows"][0]["destination"] == RECEIVER_ADDRESS
    assert every["rows"][0]["bytes"] == every["totals"]["bytes"]
    assert every["rows"][0]["flows"] == every["totals"]["flows"]
    hosts = json.loads(report(server, db, "periods", "--by", "day", "--format", "json"))
    assert sum(r["bytes"] for r in hosts["rows"]) == every["totals"]["bytes"]
