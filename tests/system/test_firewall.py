"""The firewall recipes of packaging/firewall/, applied as they stand in their
files, with FORWARD (iptables) or the forward hook (nft) swapped for OUTPUT,
since the sandbox's traffic is local. Each rule then matches all IPv4 leaving
through loopback, the kernel's answers included, so the tests look for their
own flows' lines in the dumps rather than at whole dumps.

For every recipe: what happens to the traffic while no daemon reads (dropped
or passed), and that once the daemon runs the traffic is passed and found in
its dump with exact counts. For the balance recipes: four daemons, and every
flow in exactly one daemon's dump.
"""

import gzip
import signal
from pathlib import Path

import pytest

import harness
import packets
from test_event_loop import receive_queue

RECIPES = Path(__file__).resolve().parent.parent.parent / "packaging" / "firewall"
PORT = 8000

FLOW = packets.udp("127.0.0.1", "127.0.0.2", 4000, 9, length=100)
SENTINEL = packets.udp("127.0.0.1", "127.0.0.3", 4000, 9, length=60)


def heading_to(destination):
    return lambda raw: packets.parse(raw).dst == destination


def kernel_lacks_nft_queue():
    try:
        config = gzip.decompress(Path("/proc/config.gz").read_bytes()).decode()
    except OSError:
        return False
    return "# CONFIG_NFT_QUEUE is not set" in config.splitlines()


def apply(sb, name):
    """Load recipe `name` into the sandbox, on the OUTPUT path."""
    text = (RECIPES / name).read_text()
    if name.endswith(".sh"):
        local = text.replace(" FORWARD ", " OUTPUT ")
        assert local != text, "the recipe names no FORWARD chain"
        sb.run(["/bin/sh", "-c", local], check=True)
        return
    local = text.replace("hook forward", "hook output")
    assert local != text, "the recipe names no forward hook"
    sb.path("/tmp/recipe.nft").write_text(local)
    loaded = sb.run(["nft", "-f", "/tmp/recipe.nft"])
    if loaded.returncode != 0 and "queue" in text and kernel_lacks_nft_queue():
        # The parser took the file; only the kernel has no queue expression.
        assert "syntax error" not in loaded.stderr, loaded.stderr
        assert "Could not process rule: No such file or directory" in loaded.stderr
        pytest.skip("this kernel is built without CONFIG_NFT_QUEUE")
    assert loaded.returncode == 0, loaded.stderr


def wait_drained(sb, pid):
    # A copy (NFLOG) may still wait in the socket after its packet has left.
    harness.wait_for(lambda: receive_queue(sb, pid) == 0, 5, "an empty socket queue")


def dump_lines(sb, pid, port=PORT):
    mark = sb.log_mark()
    sb.signal(signal.SIGHUP, pid)
    sb.wait_log(f"(port {port}) accounting dumped to /var/log/nettal.{port} ", after=mark)
    return sb.path(f"/var/log/nettal.{port}").read_text().splitlines()


# recipe, daemon options, what the rule does with traffic while no daemon reads
RECIPE_CASES = [
    ("iptables-divert.sh", [], "drops"),
    ("iptables-divert-bypass.sh", [], "passes"),
    ("iptables-tee.sh", ["-t"], "passes"),
    ("nftables-divert.nft", [], "drops"),
    ("nftables-divert-bypass.nft", [], "passes"),
    ("nftables-tee.nft", ["-t"], "passes"),
]


@pytest.mark.parametrize("recipe, options, without_daemon", RECIPE_CASES,
                         ids=[case[0] for case in RECIPE_CASES])
def test_recipe_counts_its_traffic(sandbox, recipe, options, without_daemon):
    apply(sandbox, recipe)
    leaving = sandbox.capture()
    outcomes = sandbox.send(FLOW, count=3, check=False)
    assert set(outcomes) == {None}, "a queue without reader drops silently, or passes"
    if without_daemon == "passes":
        leaving.wait(3, heading_to("127.0.0.2"))

    pid = sandbox.start_daemon([*options, "-p", PORT])
    # What went before the sentinel has been passed or dropped by now.
    sandbox.send(SENTINEL)
    leaving.wait(1, heading_to("127.0.0.3"))
    before = len([p for p in leaving.packets() if heading_to("127.0.0.2")(p)])
    assert before == (3 if without_daemon == "passes" else 0)

    sandbox.send(FLOW, count=5)
    leaving.wait(before + 5, heading_to("127.0.0.2"))
    wait_drained(sandbox, pid)
    lines = dump_lines(sandbox, pid)
    # Only what the daemon read is counted: nothing from before it ran.
    assert "127.0.0.1\t127.0.0.2\t500\t5" in lines
    assert "127.0.0.1\t127.0.0.3\t60\t1" in lines


BALANCE_PORTS = range(8000, 8004)


def balance_traffic():
    """(datagram, copies) for eight address pairs, UDP and TCP each."""
    traffic = []
    for host in range(2, 10):
        dst = f"127.0.0.{host}"
        traffic.append((packets.udp("127.0.0.1", dst, 4000 + host, 9, length=100), 3))
        traffic.append((packets.tcp("127.0.0.1", dst, 5000 + host, 80, flags="A", length=60), 2))
    return traffic


def record_key(datagram):
    p = packets.parse(datagram)
    return (p.src, str(p.sport), p.dst, str(p.dport), {6: "tcp", 17: "udp"}[p.proto])


@pytest.mark.parametrize("recipe", ["iptables-balance.sh", "nftables-balance.nft"])
def test_balance_recipe_puts_every_flow_in_one_daemon(sandbox, recipe):
    apply(sandbox, recipe)
    pids = {port: sandbox.start_daemon(["-v", "-p", port]) for port in BALANCE_PORTS}
    leaving = sandbox.capture()
    traffic = balance_traffic()
    for datagram, copies in traffic:
        sandbox.send(datagram, count=copies)
    ours = {packets.parse(d).dst for d, _ in traffic}
    leaving.wait(sum(copies for _, copies in traffic),
                 lambda raw: packets.parse(raw).src == "127.0.0.1" and packets.parse(raw).dst in ours)

    found = {}  # key -> [(port, bytes, packets)]
    for port, pid in pids.items():
        for line in dump_lines(sandbox, pid, port):
            fields = line.split("\t")
            found.setdefault(tuple(fields[:5]), []).append((port, fields[5], fields[6]))
    for datagram, copies in traffic:
        records = found.get(record_key(datagram), [])
        size = packets.parse(datagram).length
        assert len(records) == 1, (record_key(datagram), records)
        assert records[0][1:] == (str(size * copies), str(copies))
    # The hash spreads eight address pairs over more than one queue.
    assert len({records[0][0] for key, records in found.items()
                if key[0] == "127.0.0.1" and key[2] in ours}) > 1


def test_every_recipe_is_tested():
    tested = {case[0] for case in RECIPE_CASES} | {"iptables-balance.sh", "nftables-balance.nft"}
    assert {p.name for p in RECIPES.iterdir()} == tested
