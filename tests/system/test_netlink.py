"""What the daemon asks of netlink and how it answers: the copy range both
families are bound with and what is counted from such copies; verdicts that
go back in runs, each packet accepted once and only after it was read, and
none left waiting when the daemon waits, forks or stops; and the datagrams
the kernel could not deliver, logged by number so that dumps and losses
together add up to what the rule matched.

The verdict order is read from an strace of the daemon: its receives (the
packet ids), its verdicts (the id each covers), its waits, forks and the
close of the netlink socket, in the order the daemon made them."""

import re
import signal
import syslog

import pytest

import harness
import packets
from test_event_loop import (DATAGRAM, DUMP, PORT, RULES, dumped_line, dumps_logged, flow_line,
                             is_datagram, passed, pause, start, state, stop, wait_drained)

# The longest run of verdicts the daemon keeps back; "some tens".
VERDICT_RUN = 32
LOST = re.compile(rf"^\(port {PORT}\) receive buffer overrun: (\d+) datagrams lost$")


def proc_row(sb, family):
    """The fields of our queue's or group's row in /proc/net/netfilter."""
    text = sb.run(["cat", f"/proc/net/netfilter/nfnetlink_{family}"], check=True).stdout
    rows = [line.split() for line in text.splitlines() if line.split()[:1] == [str(PORT)]]
    assert len(rows) == 1, text
    return [int(field) for field in rows[0]]


def rule_count(sb):
    """Packets the daemon's rule has matched so far."""
    listing = sb.run(["iptables", "-L", "OUTPUT", "-v", "-n", "-x"], check=True).stdout
    counts = [int(line.split()[0]) for line in listing.splitlines()
              if "NFQUEUE" in line or "NFLOG" in line]
    assert len(counts) == 1, listing
    return counts[0]


def losses_logged(sb, pid):
    """The losses the daemon logged, in order; each at LOG_WARNING."""
    found = []
    for record in sb.logs:
        m = LOST.match(record.text)
        if m and record.pid == pid:
            assert record.level == syslog.LOG_WARNING
            found.append(int(m.group(1)))
    return found


# --- the copy range ---------------------------------------------------------

# The kernel copies 172 bytes, room for an IPv6 chain of extension headers;
# an IPv4 header with 40 bytes of options and the ports takes 64 of them. Lengths come from the IP header, so a 60000-byte datagram counts
# whole; a rule that cuts the copy shorter leaves the missing key bytes 0.
OPT_UDP = packets.udp("127.0.0.1", "127.0.0.2", 5353, 9, length=1400,
                      options=packets.record_route(9) + packets.OPT_NOP)
assert packets.parse(OPT_UDP).header_length == 60
BIG_UDP = packets.udp("127.0.0.1", "127.0.0.2", 4000, 9, length=60000)
VERBOSE = "127.0.0.1\t{sport}\t127.0.0.2\t{dport}\tudp\t{bytes}\t{packets}\n"


@pytest.mark.parametrize("mode", ["divert", "tee"])
def test_kernel_copies_172_bytes_and_the_counts_come_from_the_header(sandbox, mode):
    pid, capture = start(sandbox, mode, "-v")
    family = "queue" if mode == "divert" else "log"
    # queue: copy_mode, copy_range in fields 3 and 4; log: in 3 and 4 too.
    assert proc_row(sandbox, family)[3:5] == [2, 172]
    sandbox.send([OPT_UDP, BIG_UDP], count=2)
    capture.wait(4, is_datagram)
    wait_drained(sandbox)
    mark = sandbox.log_mark()
    sandbox.signal(signal.SIGHUP)
    sandbox.wait_log(dumped_line(4, 2 * 1400 + 2 * 60000), after=mark)
    assert sorted(sandbox.path(DUMP).read_text().splitlines(keepends=True)) == [
        VERBOSE.format(sport=4000, dport=9, bytes=120000, packets=2),
        VERBOSE.format(sport=5353, dport=9, bytes=2800, packets=2)]
    # Accepted without the payload: the big datagrams left whole.
    assert {len(p) for p in capture.packets() if is_datagram(p)} == {1400, 60000}
    stop(sandbox)


# An NFLOG rule's own size cuts the copy below what the daemon asked for.
@pytest.mark.parametrize("size, sport, dport", [(24, 4000, 9), (22, 4000, 0), (20, 0, 0)])
def test_copy_cut_by_the_rule_counts_missing_ports_as_zero(sandbox, size, sport, dport):
    sandbox.iptables(f"-A OUTPUT -s 127.0.0.1 -d 127.0.0.2 -p udp --dport 9 -j NFLOG "
                     f"--nflog-group {PORT} --nflog-size {size}")
    sandbox.start_daemon(["-p", PORT, "-t", "-v"])
    sandbox.send(DATAGRAM, count=3)
    harness.wait_for(lambda: rule_count(sandbox) == 3, harness.WAIT, "the rule to match 3")
    wait_drained(sandbox)
    mark = sandbox.log_mark()
    sandbox.signal(signal.SIGHUP)
    sandbox.wait_log(dumped_line(3, 300), after=mark)
    assert sandbox.path(DUMP).read_text() == VERBOSE.format(sport=sport, dport=dport, bytes=300,
                                                            packets=3)
    stop(sandbox)


# --- verdicts in runs -------------------------------------------------------

STRACE_CALLS = "pselect6,select,recvfrom,recvmmsg,sendto,clone,clone3,fork,vfork,close"
# A read of the queue's socket, and in it each packet's message: the id is
# the first attribute's first four bytes.
PACKET_READ = re.compile(r'recv(?:from|mmsg)\((\d+), .*NFQNL_MSG_PACKET')
PACKET_ID = re.compile(r'nlmsg_type=NFNL_SUBSYS_QUEUE<<8\|NFQNL_MSG_PACKET,.*?'
                       r'\[\{nla_len=\d+, nla_type=0x1\}, "((?:\\x..){4})')
VERDICT = re.compile(r'sendto\((\d+), \[\{nlmsg_len=\d+, nlmsg_type=NFNL_SUBSYS_QUEUE<<8\|'
                     r'NFQNL_MSG_VERDICT(_BATCH)?,.*?\[\{nla_len=12, nla_type=0x2\}, '
                     r'"((?:\\x..){4})((?:\\x..){4})"')
BLOCKING_WAIT = re.compile(r"p?select6?\(\d+, \[[\d ]*\], NULL, NULL, NULL[,)]")
FORK = re.compile(r"(clone3?|v?fork)\(")


def hex_word(text):
    return int(text.replace("\\x", ""), 16)


def traced_daemon(sb, trace, *args):
    """The daemon started under strace, each process's calls in a file of
    its own, `trace`.PID; the daemon's pid (strace's child)."""
    sb.iptables(RULES["divert"])
    mark = sb.log_mark()
    sb.spawn(["strace", "-ff", "-xx", "-qq", "-e", f"trace={STRACE_CALLS}", "-e", "signal=none",
              "-o", trace, sb.nettald, "-d", "-p", PORT, *args])
    record = sb.wait_log("accounting started", after=mark)
    sb.daemon_pid = record.pid
    return record.pid


def check_verdict_order(calls):
    """Walks the daemon's calls and checks every rule of the write-back; the
    number of packets read, of verdict messages and of forks seen."""
    __tracebackhide__ = True
    divert_fd = None
    read = []            # packet ids in the order read
    answered_upto = 0    # ids up to this one have had their verdict
    verdicts = forks = 0
    for call in calls:
        line = call
        if m := PACKET_READ.match(call):
            divert_fd = int(m.group(1))
            unanswered = len(read) - answered_upto
            assert unanswered < VERDICT_RUN, f"{unanswered} packets unanswered at {line}"
            for packet_id in PACKET_ID.findall(call):
                read.append(hex_word(packet_id))
                assert read[-1] == len(read), f"ids in order, each once: {read[-5:]}"
        elif m := VERDICT.match(call):
            verdict, packet_id = hex_word(m.group(3)), hex_word(m.group(4))
            assert verdict == 1, line  # NF_ACCEPT
            assert m.group(2) == "_BATCH", line
            # A run covers packets read and nothing else, each id once, and
            # is at most VERDICT_RUN long.
            assert read and answered_upto < packet_id <= read[-1], line
            assert packet_id - answered_upto <= VERDICT_RUN, f"a run longer than {VERDICT_RUN}: {line}"
            answered_upto = packet_id
            verdicts += 1
        elif BLOCKING_WAIT.match(call) or FORK.match(call) or \
                (divert_fd is not None and call.startswith(f"close({divert_fd})")):
            assert answered_upto == len(read), f"{len(read) - answered_upto} packets unanswered at {line}"
            forks += bool(FORK.match(call))
    assert read and answered_upto == read[-1]
    return len(read), verdicts, forks


def stopped(sb, pid):
    sb.signal(signal.SIGSTOP)
    harness.wait_for(lambda: state(pid) in "tT", harness.WAIT, "the daemon to stop")  # t: traced


def stop_traced(sb, pid, mark):
    """Waits for the stop after a SIGTERM; the daemon's calls, one a line."""
    sb.wait_log("accounting stopped", after=mark)
    harness.wait_for(lambda: pid not in sb.processes(), harness.WAIT, "the daemon to end")
    return sb.path(f"/tmp/strace.{pid}").read_text().splitlines()


def test_verdicts_go_back_in_runs_before_every_wait_fork_and_the_stop(sandbox):
    pid = traced_daemon(sandbox, "/tmp/strace")
    capture = sandbox.capture()
    # Runs of every length around the cap, each followed by a wait. The
    # status report's and the dump's forks are served after the first read
    # of a wake-up, while its verdicts are held back, unless the fork sends
    # them.
    sent = 0
    for run in (1, 2, VERDICT_RUN - 1, VERDICT_RUN, VERDICT_RUN + 1, 3 * VERDICT_RUN + 5):
        stopped(sandbox, pid)
        sandbox.send(DATAGRAM, count=run)
        sent += run
        sandbox.signal(signal.SIGHUP)
        sandbox.signal(signal.SIGUSR2)
        sandbox.signal(signal.SIGCONT)
        capture.wait(sent, is_datagram)
    # The stop comes after the read of these: they pass.
    stopped(sandbox, pid)
    sandbox.send(DATAGRAM, count=5)
    mark = sandbox.log_mark()
    sandbox.signal(signal.SIGTERM)
    sandbox.signal(signal.SIGCONT)
    calls = stop_traced(sandbox, pid, mark)
    got = passed(sandbox, capture)
    read, verdicts, forks = check_verdict_order(calls)
    assert got == read == sent + 5
    assert sum(dumps_logged(sandbox)) <= read and forks >= 12
    # Far fewer messages than packets: the runs are answered whole.
    assert verdicts <= read // 2, (read, verdicts)


# A run ends at 32 datagrams, whatever their size: large packets too are
# answered by the run, which holds none of them past the read they came in.
@pytest.mark.parametrize("length, count, verdicts", [
    (100, 10, 1), (100, 70, 3), (6000, 9, 1), (20000, 4, 1)])
def test_a_run_ends_at_32_datagrams_of_any_size(sandbox, length, count, verdicts):
    pid = traced_daemon(sandbox, "/tmp/strace")
    capture = sandbox.capture()
    stopped(sandbox, pid)
    sandbox.send(packets.udp("127.0.0.1", "127.0.0.2", 4000, 9, length=length), count=count)
    sandbox.signal(signal.SIGCONT)
    capture.wait(count, is_datagram)
    mark = sandbox.log_mark()
    sandbox.signal(signal.SIGTERM)
    assert check_verdict_order(stop_traced(sandbox, pid, mark)) == (count, verdicts, 0)


# --- losses, by the kernel's numbers ----------------------------------------

# A burst into a tiny buffer while the daemon is stopped: the kernel drops
# what does not fit. The copies (tee) or packets (divert) it could not
# deliver are logged by number once a later one shows the gap, so that the
# dumps and the losses add up to what the rule matched. In divert mode the
# lost packets are the ones the kernel dropped: the rest all passed. NFLOG
# sends up to 256 copies in one datagram, the first always fits an empty
# buffer and the last may wait 10 ms for the kernel's timer, by when the
# daemon reads again: a tee burst fills several datagrams.
@pytest.mark.parametrize("mode, bursts", [("divert", (300, 500)), ("tee", (1300, 1500))])
def test_dumps_and_logged_losses_add_up_to_the_rule_counter(sandbox, mode, bursts):
    pid, capture = start(sandbox, mode, "-b", "4096")
    mark = sandbox.log_mark()
    for burst in bursts:
        pause(sandbox)
        sandbox.send(DATAGRAM, count=burst)
        sandbox.signal(signal.SIGCONT)
        sandbox.wait_log(f"(port {PORT}) receive: No buffer space available", after=mark)
        wait_drained(sandbox)
        # The gap shows with the next datagram.
        sandbox.send(DATAGRAM)
        sandbox.wait_log(LOST, after=mark)
        mark = sandbox.log_mark()
    wait_drained(sandbox)
    matched = rule_count(sandbox)
    assert matched == sum(bursts) + 2
    lost = losses_logged(sandbox, pid)
    assert len(lost) >= 2 and all(n > 0 for n in lost)
    counted = matched - sum(lost)
    if mode == "divert":
        assert passed(sandbox, capture) == counted
        assert proc_row(sandbox, "queue")[6] == sum(lost)  # the kernel's user_dropped
    mark = sandbox.log_mark()
    sandbox.signal(signal.SIGHUP)
    sandbox.wait_log(dumped_line(counted, 100 * counted), after=mark)
    assert sandbox.path(DUMP).read_text() == flow_line(counted)
    stop(sandbox)
