"""The daemon on a gateway as operators run one (gateway.py: client, gateway
and server namespaces over veth pairs with their default offloads, MTU
1500), reading a FORWARD rule of both families in divert and in tee mode.
Its dump must hold exactly what the rule counted, packets and bytes: TCP
whose packets reach the rule as GSO packets of up to 64 KiB, UDP datagrams
that the client's kernel fragments, crafted fragments in every order, and
in tee mode datagrams whose length field a sender forged.
"""

import re
import signal
import struct

import pytest

import gateway
import harness
import packets as P
from gateway import CLIENT4, CLIENT6, SERVER4, SERVER6

PORT = 8000
DUMP = f"/var/log/nettal.{PORT}"
TARGETS = {"divert": f"-j NFQUEUE --queue-num {PORT}", "tee": f"-j NFLOG --nflog-group {PORT}"}
FLAGS = {"divert": [], "tee": ["-t"]}
TOOLS = {4: "iptables", 6: "ip6tables"}


@pytest.fixture
def net(sandbox):
    with gateway.topology(sandbox) as topology:
        yield topology


def start(sb, mode, match="", verbose=False):
    """The rule of both families, then the daemon on it."""
    for tool in TOOLS.values():
        gateway.rules(sb, f"{tool} -w -A FORWARD {match} {TARGETS[mode]}")
    sb.start_daemon(["-p", PORT, *FLAGS[mode], *(["-v"] if verbose else [])])


def dump(sb, net):
    """The lines of the period that a SIGHUP ends once every packet sent
    has reached the daemon, by family: {4: [...], 6: [...]}, each line's
    fields split."""
    net.settle([sb.daemon_pid])
    before = sb.path(DUMP).read_text() if sb.path(DUMP).exists() else ""
    mark = sb.log_mark()
    sb.signal(signal.SIGHUP)
    sb.wait_log("accounting dumped", after=mark)
    lines = {4: [], 6: []}
    for line in sb.path(DUMP).read_text()[len(before):].splitlines():
        fields = line.split("\t")
        assert not line.startswith("Accounting threshold"), line
        lines[6 if ":" in fields[0] else 4].append(fields)
    return lines


def totals(lines):
    """(packets, bytes) of dump lines in the plain or the -v layout."""
    return sum(int(f[-1]) for f in lines), sum(int(f[-2]) for f in lines)


def by_flow(lines):
    """{(src, sport, dst, dport, protocol): (packets, bytes)} of -v lines."""
    return {tuple(f[:5]): (int(f[-1]), int(f[-2])) for f in lines}


@pytest.mark.parametrize("mode", ["divert", "tee"])
def test_tcp_through_the_gateway_counts_what_the_rule_counts(sb, net, mode):
    start(sb, mode)
    assert {"tcp-segmentation-offload", "generic-segmentation-offload"} <= net.offloads()
    for family in (4, 6):
        net.zero_counters()
        report = net.iperf3(ipv6=family == 6, amount="60M", streams=4)
        assert report["end"]["sum_sent"]["bytes"] >= 60 << 20
        rule = net.rule_counters(TOOLS[family])
        lines = dump(sb, net)
        assert totals(lines[family]) == rule
        assert lines[4 if family == 6 else 6] == []
        # The rule saw packets of several segments each: GSO reached it.
        assert rule[1] / rule[0] > 3000, rule


# BIG TCP: packets past 64 KiB, whose length fields say 0 (a rule ahead of
# the daemon's counts those). The queue says how long each is; NFLOG does
# not, so tee mode reports them unknown.
LENGTH_ZERO = {4: '-p tcp -m u32 --u32 "0&0xFFFF=0"', 6: '-p tcp -m u32 --u32 "4>>16=0"'}


@pytest.mark.parametrize("mode", ["divert", "tee"])
def test_big_tcp_packets_count_their_whole_length(sb, net, mode):
    net.big_tcp()
    for family, tool in TOOLS.items():
        gateway.rules(sb, f"{tool} -w -A FORWARD {LENGTH_ZERO[family]}")
    start(sb, mode)
    for family in (4, 6):
        net.zero_counters()
        net.iperf3(ipv6=family == 6, amount="60M", streams=4)
        big = net.rule_counters(TOOLS[family], rule=1)
        rule = net.rule_counters(TOOLS[family], rule=2)
        assert big[0] > 0, "no BIG TCP packet reached the rule"
        report = status(sb, net)
        packets, bytes_ = totals(dump(sb, net)[family])
        if mode == "divert":
            assert (packets, bytes_) == rule
            assert "unknown length" not in report
        else:
            assert f"\tTotal number of packets of unknown length: {big[0]} (not accounted)\n" in report
            assert packets + big[0] == rule[0]
            assert bytes_ + big[1] == rule[1]


# 4,000 bytes of UDP payload over an MTU of 1500: three fragments each.
DATAGRAMS, PAYLOAD = 40, 4000


@pytest.mark.parametrize("mode", ["divert", "tee"])
def test_fragmented_datagrams_are_billed_to_their_flow(sb, net, mode):
    for family, client in ((4, CLIENT4), (6, CLIENT6)):
        gateway.rules(sb, f"{TOOLS[family]} -w -A FORWARD -s {client} {TARGETS[mode]}")
    sb.start_daemon(["-p", PORT, *FLAGS[mode], "-v"])
    for family, client, server in ((4, CLIENT4, SERVER4), (6, CLIENT6, SERVER6)):
        net.udp("client", server, 9, PAYLOAD, DATAGRAMS)
    lines = dump(sb, net)
    for family, client, server in ((4, CLIENT4, SERVER4), (6, CLIENT6, SERVER6)):
        packets, bytes_ = net.rule_counters(TOOLS[family])
        assert packets == 3 * DATAGRAMS, "the gateway saw fragments, not datagrams"
        assert by_flow(lines[family]) == {(client, "4000", server, "9", "udp"): (packets, bytes_)}


def udp4_fragment(sport, ident, offset, more, body):
    """An IPv4 fragment of a UDP datagram from the client to the server;
    at offset 0 `body` follows a UDP header with the ports."""
    if offset == 0:
        body = struct.pack("!HHHH", sport, 6000, 8 + 1400, 0) + body
    return P.raw(CLIENT4, SERVER4, P.IPPROTO_UDP, payload=body, ident=ident, offset=offset,
                 flags=1 if more else 0)


def udp6_fragment(sport, ident, offset, more, body):
    if offset == 0:
        body = struct.pack("!HHHH", sport, 6000, 8 + 1400, 0) + body
    return P.ipv6(CLIENT6, SERVER6, P.IPPROTO_UDP, body,
                  headers=[P.fragment_header(offset, more=more, ident=ident)])


# Payload bytes that a reader of ports from fragments would take for ports.
LOOKALIKE = [struct.pack("!HH", 1000 + i, 2000 + i) + bytes(92) for i in range(60)]


def crafted(fragment):
    """Datagrams in the orders a gateway meets, each named by the source
    port of its first fragment, and where each fragment must be billed:
    (fragment, sport of its line; 0 is the address pair's ports-0 line)."""
    sent = []
    # First fragment last: the later ones came before it was known.
    sent += [(fragment(5001, 11, 185, True, LOOKALIKE[0]), 0),
             (fragment(5001, 11, 370, False, LOOKALIKE[1]), 0),
             (fragment(5001, 11, 0, True, bytes(1392)), 5001)]
    # First fragment in the middle.
    sent += [(fragment(5002, 12, 185, True, LOOKALIKE[2]), 0),
             (fragment(5002, 12, 0, True, bytes(1392)), 5002),
             (fragment(5002, 12, 370, False, LOOKALIKE[3]), 5002)]
    # First fragment missing.
    sent += [(fragment(5003, 13, 185, True, LOOKALIKE[4]), 0),
             (fragment(5003, 13, 370, False, LOOKALIKE[5]), 0)]
    # Overlapping: later fragments over the first's UDP header.
    sent += [(fragment(5004, 14, 0, True, bytes(1392)), 5004),
             (fragment(5004, 14, 1, True, LOOKALIKE[6]), 5004),
             (fragment(5004, 14, 1, False, LOOKALIKE[7]), 5004)]
    # Fifty datagrams without a first, each payload another pair of "ports".
    sent += [(fragment(0, 100 + i, 185, False, LOOKALIKE[10 + i]), 0) for i in range(50)]
    return sent


@pytest.mark.parametrize("mode", ["divert", "tee"])
def test_crafted_fragments_never_key_a_flow_from_their_payload(sb, net, mode):
    for family, client in ((4, CLIENT4), (6, CLIENT6)):
        gateway.rules(sb, f"{TOOLS[family]} -w -A FORWARD -s {client} {TARGETS[mode]}")
    sb.start_daemon(["-p", PORT, *FLAGS[mode], "-v"])
    for family, fragment in ((4, udp4_fragment), (6, udp6_fragment)):
        sent = crafted(fragment)
        net.send("client", [f for f, _ in sent], ipv6=family == 6)
        client, server = (CLIENT4, SERVER4) if family == 4 else (CLIENT6, SERVER6)
        expected = {}
        for f, sport in sent:
            key = (client, str(sport), server, "6000" if sport else "0", "udp")
            packets, bytes_ = expected.get(key, (0, 0))
            expected[key] = (packets + 1, bytes_ + len(f))
        lines = dump(sb, net)
        assert by_flow(lines[family]) == expected
        assert totals(lines[family]) == net.rule_counters(TOOLS[family])
        net.zero_counters()


def forged6(length, payload_length=0):
    """A UDP datagram of `length` bytes from the client to the server behind a
    hop-by-hop header of padding alone, its payload length field forged."""
    d = bytearray(P.udp6(CLIENT6, SERVER6, 4000, 9, length=length,
                         headers=[P.options_header(P.IPPROTO_HOPOPTS, 8)]))
    d[4:6] = struct.pack("!H", payload_length)
    return bytes(d)


# Forged datagrams the kernel delivers whole: copies of the large ones are
# cut, so their length cannot be known in tee mode; the small ones' copies
# are whole.
LARGE, SMALL = 20, 5


@pytest.mark.parametrize("mode", ["divert", "tee"])
def test_forged_lengths_are_counted_or_reported_unknown(sb, net, mode):
    gateway.rules(sb, f"ip6tables -w -A FORWARD -s {CLIENT6} {TARGETS[mode]}")
    sb.start_daemon(["-p", PORT, *FLAGS[mode]])
    net.send("client", [forged6(1456)] * LARGE + [forged6(100)] * SMALL, ipv6=True)
    rule = net.rule_counters("ip6tables")
    assert rule == (LARGE + SMALL, LARGE * 1456 + SMALL * 100), "the kernel forwards them whole"
    report = status(sb, net)
    mark = sb.log_mark()
    lines = dump(sb, net)
    unknown = [r for r in sb.logs[mark:] if "unknown length" in r.text]
    if mode == "divert":
        # The queue always says how long a packet is.
        assert totals(lines[6]) == rule
        assert unknown == [] and "unknown length" not in report
    else:
        assert totals(lines[6]) == (SMALL, SMALL * 100)
        assert f"\tTotal number of packets of unknown length: {LARGE} (not accounted)\n" in report
        assert [r.text for r in unknown] == [
            f"(port {PORT}) {LARGE} datagram(s) of unknown length in the period, not accounted"]
        # Once per period: the next period has none.
        mark = sb.log_mark()
        dump(sb, net)
        assert not [r for r in sb.logs[mark:] if "unknown length" in r.text]


def status(sb, net):
    """The status report that a SIGUSR2 appends, whole, once every packet
    sent has reached the daemon."""
    net.settle([sb.daemon_pid])
    path = sb.path("/var/tmp/nettald_dump")
    before = path.read_text() if path.exists() else ""
    mark = sb.log_mark()
    sb.signal(signal.SIGUSR2)
    sb.wait_log(re.compile(r"Nettald dump finished"), after=mark)
    return path.read_text()[len(before):]


RECIPES = harness.HERE.parent.parent / "packaging" / "firewall"


def apply_recipe(sb, name):
    """Load a recipe of packaging/firewall/ as its file stands."""
    if name.endswith(".sh"):
        sb.run(["/bin/sh", str(RECIPES / name)], check=True)
    else:
        sb.run(["nft", "-f", str(RECIPES / name)], check=True)


def dropped_by_recipe(sb, net, recipe):
    if recipe.endswith(".sh"):
        return net.rule_counters("ip6tables", rule=1)[0]
    out = sb.run(["nft", "list", "table", "ip6", "nettald_lengths"], check=True).stdout
    return int(re.search(r"counter packets (\d+)", out).group(1))


# The recipes that drop what tee mode cannot measure, each ahead of the tee
# recipe of its kind: the forged datagrams go, a true one passes and counts.
@pytest.mark.parametrize("drop, tee", [("ip6tables-drop-unknown-length.sh", "ip6tables-tee.sh"),
                                       ("nftables-drop-unknown-length.nft", "nftables-inet-tee.nft")])
def test_recipe_drops_what_tee_mode_cannot_measure(sb, net, drop, tee):
    apply_recipe(sb, tee)
    apply_recipe(sb, drop)
    sb.start_daemon(["-p", PORT, "-t"])
    true = P.udp6(CLIENT6, SERVER6, 4000, 9, length=1456, headers=[P.options_header(P.IPPROTO_HOPOPTS, 8)])
    net.send("client", [forged6(1456)] * LARGE + [forged6(100)] * SMALL + [true] * 3, ipv6=True)
    assert dropped_by_recipe(sb, net, drop) == LARGE + SMALL
    report = status(sb, net)
    mark = sb.log_mark()
    lines = dump(sb, net)
    assert totals(lines[6]) == (3, 3 * 1456)
    assert "unknown length" not in report
    assert not [r for r in sb.logs[mark:] if "unknown length" in r.text]


# Several cores: the balance recipes as they stand, four daemons, four
# client addresses with TCP of their own each; together the dumps hold
# exactly what the rules counted, and more than one daemon took a share.
def test_daemons_behind_queue_balance_count_what_the_rule_counts(sb, net):
    clients = net.add_client_addresses(3)
    for recipe in ("iptables-balance.sh", "ip6tables-balance.sh"):
        apply_recipe(sb, recipe)
    daemons = {port: sb.start_daemon(["-p", port]) for port in range(PORT, PORT + 4)}
    for family in (4, 6):
        net.zero_counters()
        net.iperf3_from(clients[family], ipv6=family == 6, amount="20M", streams=2)
        rule = net.rule_counters(TOOLS[family])
        net.settle(list(daemons.values()))
        shares = []
        for port, pid in daemons.items():
            before = sb.path(f"/var/log/nettal.{port}")
            before = before.read_text() if before.exists() else ""
            mark = sb.log_mark()
            sb.signal(signal.SIGHUP, pid)
            sb.wait_log(f"(port {port}) accounting dumped", after=mark)
            lines = [line.split("\t") for line in sb.path(f"/var/log/nettal.{port}").read_text()[len(before):]
                     .splitlines()]
            shares.append(totals(lines))
        assert (sum(s[0] for s in shares), sum(s[1] for s in shares)) == rule
        assert sum(1 for s in shares if s[0] > 0) > 1, shares
        assert rule[1] / rule[0] > 3000, "GSO packets reached the rule"


# NFLOG batches the copies into datagrams of the size the daemon asks for
# (about 250 copies in 65,024 bytes); the kernel ignores a size it does not
# take, and batches of 32 copies in 8 KiB then cost the receive buffer 519
# bytes per waiting copy on this kernel, against 263. Copies that waited
# while the daemon was stopped are all counted once it goes on.
def test_tee_batches_fill_their_datagrams_and_all_count(sb, net):
    start(sb, "tee")
    sb.signal(signal.SIGSTOP)
    count = 3000
    for family, destination in ((4, SERVER4), (6, SERVER6)):
        net.udp("client", destination, 9, 1200, count // 2)

    def waiting():
        shown = sb.run(["ss", "-f", "netlink", "--processes"], check=True).stdout
        return sum(int(line.split()[0]) for line in shown.splitlines() if f"/{sb.daemon_pid}" in line)
    # The last batch is sent within 10 ms of its first copy.
    harness.wait_for(lambda: waiting() >= 0.99 * count * 230, harness.WAIT, "the copies to wait in the buffer")
    per_copy = waiting() / count
    assert per_copy < 400, per_copy
    sb.signal(signal.SIGCONT)
    lines = dump(sb, net)
    for family, tool in TOOLS.items():
        assert totals(lines[family]) == net.rule_counters(tool)
        # Besides the datagrams, the server's rate-limited port-unreachables.
        assert net.rule_counters(tool)[0] >= count // 2
