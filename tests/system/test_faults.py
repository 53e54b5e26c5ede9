"""Faults provoked for real: a full file system under the dump file, a
client that goes away after the first bytes, memory that runs out for new
records, a storm of signals, and a daemon killed outright. In each the
daemon logs what failed, goes on, and counts again as soon as it can; a
period is lost only when its own writer failed, and then the log says so.

(A failed fork, for a dump, a connection and a status report, and a
netlink overrun with the daemon held by SIGSTOP have their tests beside the
dump, socket, status and loop tests.)"""

import errno
import fcntl
import os
import re
import signal
import syslog

import pytest

import harness
import packets
from test_dump import (PORT, DUMP, UDP_A, TCP_B, ECHO_C, dump, pass_through, period,
                       queue_pairs, render, stop)
import test_event_loop as loop

# Run once more against the sanitized daemon by scripts/check.
pytestmark = pytest.mark.sanitized

SOCKPATH = harness.sockpath(PORT)
SHORT_WRITE = f"(port {PORT}) fd_printf: short write"


def flows(count, dst="127.2.0.1"):
    """`count` datagrams of as many flows (-v), from 127.1.0.1 to `dst`."""
    return [packets.udp("127.1.0.1", dst, 10000 + i, 9, length=60) for i in range(count)]


def inside(sb, *argv):
    """Run a command in the sandbox's mount view; its standard output."""
    return sb.run(list(argv), check=True).stdout


# --- the dump's file system is full ----------------------------------------------

# The writer of the first period fails part-way and says so; the daemon
# counts on, and once there is room the next period is written whole, on
# lines of its own.
def test_full_file_system_fails_the_writer_only(sb):
    many, later = flows(400), [UDP_A, TCP_B, UDP_A]
    sb.path("/var/log/small").mkdir()
    inside(sb, "mount", "-t", "tmpfs", "-o", "size=8k", "tmpfs", "/var/log/small")
    name = "/var/log/small/dump"
    queue_pairs(sb, many[:1] + later)
    pid = sb.start_daemon(["-p", PORT, "-v", "-f", name])
    sb.send(many)
    pass_through(sb, many[:1])  # handed back after all the others: all counted
    mark = sb.log_mark()
    sb.signal(signal.SIGHUP)
    failed = sb.wait_log("fd_printf", after=mark)
    assert (failed.text, failed.level) == (SHORT_WRITE, syslog.LOG_ERR)
    assert failed.pid != pid
    harness.wait_for(lambda: not sb.children(pid), harness.WAIT, "the writer to end")
    written = inside(sb, "cat", name)
    assert 4096 <= len(written) <= 8192
    assert not [r for r in sb.logs[mark:] if "accounting dumped" in r.text]
    # Beside the failure, what of the period did not reach the file: the
    # records after its last whole line, the one cut part-way among them.
    expected = period(many + many[:1], verbose=True)
    assert written == render(expected)[:len(written)]
    lost = expected.listing()[written.count("\n"):]
    loss = sb.wait_log("cut short", after=mark)
    assert (loss.pid, loss.level) == (failed.pid, syslog.LOG_WARNING)
    assert loss.text == (f"(port {PORT}) dump to {name} cut short: {len(lost)} record(s),"
                         f" {sum(n for _, n, _ in lost)} packet(s) and {sum(b for _, _, b in lost)}"
                         " byte(s) of the period not written")

    pass_through(sb, later)
    inside(sb, "mount", "-o", "remount,size=1m", "/var/log/small")
    dump(sb, name, totals=(3, 260))
    text = inside(sb, "cat", name)
    assert text.startswith(written)
    # The half line the failed writer left ends at the next dump's start.
    assert text.endswith("\n" + render(period(later, verbose=True)))
    assert pid in sb.processes()
    assert stop(sb) == 0


# --- a client that goes away --------------------------------------------------

CLOSES_EARLY = r"""
import socket, sys
c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
c.connect(sys.argv[1])
print(len(c.recv(16, socket.MSG_WAITALL)), flush=True)
c.close()
"""


# The writer of the connection fails at its next write and ends; its period
# went to that client. The daemon is untouched, and the next client gets
# the next period whole. The period is more than the connection's buffer
# holds (some 200 KB), so that the writer is still writing when the client
# goes.
def test_client_closing_after_the_first_bytes(sb):
    # More lines than the connection's buffer holds, so that the writer
    # still has some to write when the client has gone.
    many, later = flows(8000), [UDP_A, TCP_B]
    queue_pairs(sb, many[:1] + later)
    pid = sb.start_daemon(["-p", PORT, "-s", "-v"])
    sb.send(many)
    pass_through(sb, many[:1])
    mark = sb.log_mark()
    assert sb.python(CLOSES_EARLY, SOCKPATH, check=True).stdout == "16\n"
    failed = sb.wait_log("fd_printf", after=mark)
    assert (failed.text, failed.level) == (SHORT_WRITE, syslog.LOG_ERR)
    assert failed.pid != pid
    pass_through(sb, later)
    assert sb.request_dump(PORT) == render(period(later, verbose=True))
    assert pid in sb.processes()
    assert stop(sb) == 0


# --- memory runs out -----------------------------------------------------------

def vm_size(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmSize:\s+(\d+) kB", f.read(), re.M).group(1)) * 1024


def sanitized(pid):
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


# An address-space limit just above what the daemon holds: no new record
# can get its memory. Every such packet still counts, in the threshold
# line, and nothing is logged while packets come: the failure is logged
# once, with its count, where the period ends. Once memory is back, the
# same flows get records again.
def test_no_memory_for_new_records_loses_no_packet_and_logs_once(sb):
    starved, later = flows(300), [UDP_A, TCP_B, UDP_A]
    queue_pairs(sb, starved[:1] + later)
    pid = sb.start_daemon(["-p", PORT, "-v"])
    if sanitized(pid):
        pytest.skip("the sanitizers' shadow memory needs an address space without a limit")
    limit = vm_size(pid) + 64 * 1024
    # The soft limit only: raising a hard one again needs more than root has here.
    inside(sb, "prlimit", f"--pid={pid}", f"--as={limit}:unlimited")
    mark = sb.log_mark()
    pass_through(sb, starved)
    assert [r.text for r in sb.logs[mark:] if r.pid == pid] == []
    inside(sb, "prlimit", f"--pid={pid}", "--as=unlimited")
    pass_through(sb, later + starved[:1])
    expected = period(later + starved[:1], verbose=True)
    expected.overflow = [len(starved), 60 * len(starved)]
    dump(sb, totals=expected)
    assert sb.path(DUMP).read_text() == render(expected)
    said = [(r.text, r.level) for r in sb.logs[mark:] if r.pid == pid]
    assert said == [
        (f"(port {PORT}) accounting threshold exceeded for 300 packet(s) and 18000 byte(s)",
         syslog.LOG_WARNING),
        (f"(port {PORT}) malloc: {os.strerror(errno.ENOMEM)}: 300 packet(s) of new flows counted"
         " in the threshold line", syslog.LOG_ERR)]
    # The next period had memory throughout: nothing to say.
    mark = sb.log_mark()
    pass_through(sb, later)
    dump(sb, totals=period(later, verbose=True))
    assert [r.text for r in sb.logs[mark:] if r.pid == pid] == []
    assert stop(sb) == 0


# --- a storm of signals --------------------------------------------------------

STORM = [signal.SIGHUP, signal.SIGUSR2, signal.SIGCHLD, signal.SIGHUP, signal.SIGWINCH,
         signal.SIGURG, signal.SIGCHLD]


def zombies(sb, pid):
    found = []
    for child in sb.children(pid):
        try:
            with open(f"/proc/{child}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    found.append(child)
        except FileNotFoundError:
            pass
    return found


# Thousands of signals of every kind the daemon meets, and bytes it does not
# know, while traffic flows: no hang, no crash, every writer reaped, and
# every packet in exactly one dump (status reports take nothing away).
def test_signal_storm_leaves_no_zombie_and_loses_no_packet(sb):
    traffic = [UDP_A, TCP_B, ECHO_C]
    queue_pairs(sb, traffic)
    pid = sb.start_daemon(["-p", PORT])
    sent = 0

    def served(what, done):
        return len([r for r in sb.logs if done in r.text or f"writers at work: no {what} now" in r.text])

    for round_ in range(10):
        for i in range(300):
            os.kill(pid, STORM[i % len(STORM)])
        loop.write_commands(pid, b"?x\0" * 10)
        pass_through(sb, traffic)
        sent += len(traffic)
        # Each round's storm is served before the next one starts, so that
        # a loaded machine, which may merge a whole round into one request
        # of each kind, cannot merge two rounds into one.
        harness.wait_for(lambda: served("dump", "accounting dumped to") > round_ and
                         served("status report", "Nettald dump finished") > round_,
                         harness.WAIT, "the round's dump and status report")
    harness.wait_for(lambda: not sb.children(pid), 20, "every writer to end and be reaped")
    assert zombies(sb, pid) == []
    assert sb.daemon_process.poll() is None
    mark = sb.log_mark()
    dump(sb)
    harness.wait_for(lambda: not sb.children(pid), harness.WAIT, "the last writer")
    totals = [int(m.group(1)) for m in (re.search(r"accounting dumped to .* \((\d+) packets", r.text)
                                        for r in sb.logs) if m]
    assert sum(totals) == sent
    text = sb.path(DUMP).read_text()
    assert sum(int(line.split("\t")[3]) for line in text.splitlines()) == sent
    reports = [r for r in sb.logs if "Nettald dump finished" in r.text]
    # At the cap of writers a request is only logged, and the period goes on.
    capped = {what: len([r for r in sb.logs if f"writers at work: no {what} now" in r.text])
              for what in ("dump", "status report")}
    print(f"storm: {len(totals)} dumps, {len(reports)} status reports, at the cap {capped}")
    # Signals of a kind merge, but never a whole round away: how many a
    # round's storm gives beyond one is the scheduler's.
    assert len(totals) + capped["dump"] >= 10 and len(reports) + capped["status report"] >= 10, \
        "a round's signals lost"
    unknown = [r for r in sb.logs if "uknown signal" in r.text]
    assert len(unknown) == 10 * 3 * 10
    assert not [r for r in sb.logs[mark:] if r.level <= syslog.LOG_ERR]
    assert stop(sb) == 0


# --- killed outright -----------------------------------------------------------

# SIGKILL leaves no stop sequence: the queue has no reader and its rule
# drops what it matches (an NFLOG rule only copies), even while a writer
# of the daemon's is still alive, since it let go of the queue at its fork.
# A new daemon takes the queue or group at once and counts what follows;
# the old writer still writes its period.
@pytest.mark.parametrize("mode", ["divert", "tee"])
def test_killed_daemon_is_replaced_at_once(sb, mode):
    first, capture = loop.start(sb, mode)
    sb.send(loop.DATAGRAM)
    capture.wait(1, loop.is_datagram)
    loop.wait_drained(sb)
    sb.path(DUMP).touch()
    with open(sb.path(DUMP), "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        sb.signal(signal.SIGHUP)
        writer = harness.wait_for(lambda: sb.children(first), harness.WAIT, "the writer")[0]
        sb.signal(signal.SIGKILL)
        assert sb.wait_gone(first) == -signal.SIGKILL
        sb.send(loop.DATAGRAM, count=3, check=False)
        held_back = loop.passed(sb, capture)
        assert held_back == (1 if mode == "divert" else 4)
        second = sb.start_daemon(["-p", PORT, *loop.FLAGS[mode]])
        assert writer in sb.processes()
    sb.send(loop.DATAGRAM, count=2)
    capture.wait(held_back + 2, loop.is_datagram)
    loop.wait_drained(sb)
    assert loop.dump(sb, 2) == loop.flow_line(2)
    assert sb.path(DUMP).read_text() == loop.flow_line(1) + loop.flow_line(2)
    assert stop(sb) == 0
