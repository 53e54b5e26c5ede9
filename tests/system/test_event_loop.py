"""The event loop and the stop, end to end: datagrams sent on loopback reach
the daemon through an NFQUEUE rule (divert: it writes each one back with an
accept verdict, then counts it) or an NFLOG rule (tee: copies only), and
signals reach it through its signalpipe. A wake-up serves the datagrams of
one read first (a run of up to RUN), then the command bytes waiting in the
pipe, in their order.

To put several things into one wake-up, a test stops the daemon with
SIGSTOP, queues datagrams and signals (or writes command bytes into the
signalpipe itself, through /proc) and lets it go on with SIGCONT. Whether a
datagram did not pass is decided by a sentinel: a datagram no rule matches,
sent after it; once the sentinel is seen leaving, the other would have been
seen before it."""

import errno
import fcntl
import os
import re
import signal
import syslog

import pytest

import harness
import packets

# Run once more against the sanitized daemon by scripts/check.
pytestmark = pytest.mark.sanitized

PORT = 8000
RUN = 32  # the most datagrams one read takes
DUMP = f"/var/log/nettal.{PORT}"
PIDFILE = f"/var/run/nettald.{PORT}"
STOPPED = f"(port {PORT}) accounting stopped"

# The rules match this direction only, so the kernel's port unreachable
# answers stay out of the daemon's view.
RULES = {
    "divert": f"-A OUTPUT -s 127.0.0.1 -d 127.0.0.2 -p udp --dport 9 -j NFQUEUE --queue-num {PORT}",
    "tee": f"-A OUTPUT -s 127.0.0.1 -d 127.0.0.2 -p udp --dport 9 -j NFLOG --nflog-group {PORT}",
}
FLAGS = {"divert": [], "tee": ["-t"]}
DATAGRAM = packets.udp("127.0.0.1", "127.0.0.2", 4000, 9, length=100)
SENTINEL = packets.udp("127.0.0.1", "127.0.0.2", 4000, 10, length=60)


def is_datagram(p):
    p = packets.parse(p)
    return p.proto == packets.IPPROTO_UDP and p.dport == 9


def is_sentinel(p):
    p = packets.parse(p)
    return p.proto == packets.IPPROTO_UDP and p.dport == 10


def start(sb, mode, *args):
    sb.iptables(RULES[mode])
    pid = sb.start_daemon(["-p", PORT, *FLAGS[mode], *args])
    return pid, sb.capture()


def state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def pause(sb):
    """SIGSTOP, and wait until the daemon is stopped indeed."""
    sb.signal(signal.SIGSTOP)
    harness.wait_for(lambda: state(sb.daemon_pid) == "T", harness.WAIT, "the daemon to stop")


def receive_queue(sb, pid):
    """Bytes waiting in the daemon's netlink socket, from ss."""
    shown = sb.run(["ss", "-f", "netlink", "--processes"], check=True).stdout
    # Recv-Q, Send-Q, then the local address that ends in the port id.
    found = [words[i - 2] for words in map(str.split, shown.splitlines())
             for i, word in enumerate(words) if word.endswith(f"/{pid}")]
    assert len(found) == 1, shown
    return int(found[0])


def netlink_sockets(sb, pid):
    """The netlink sockets bound to the port id `pid` (the daemon's queue),
    from ss."""
    shown = sb.run(["ss", "-f", "netlink", "--processes"], check=True).stdout
    return [line for line in shown.splitlines() if any(w.endswith(f"/{pid}") for w in line.split())]


def wait_drained(sb):
    """Wait until the daemon has taken every message queued to its socket.
    Under NFLOG a datagram leaves loopback whether or not the daemon has
    read its copy; it counts each one right after reading it."""
    harness.wait_for(lambda: receive_queue(sb, sb.daemon_pid) == 0, harness.WAIT,
                     "an empty socket queue")


def passed(sb, capture):
    """How many of our datagrams left loopback so far, for certain: a
    sentinel is sent and waited for first."""
    sentinels = len([p for p in capture.packets() if is_sentinel(p)])
    sb.send(SENTINEL)
    capture.wait(sentinels + 1, is_sentinel)
    return len([p for p in capture.packets() if is_datagram(p)])


def dumped_line(packets_, bytes_):
    return re.compile(rf"^\(port {PORT}\) accounting dumped to {DUMP} "
                      rf"\({packets_} packets, {bytes_} bytes\)$")


def dump(sb, packets_):
    """SIGHUP, and the dump it must make: `packets_` datagrams in one flow."""
    __tracebackhide__ = True
    mark = sb.log_mark()
    size = os.path.getsize(sb.path(DUMP)) if sb.path(DUMP).exists() else 0
    sb.signal(signal.SIGHUP)
    sb.wait_log(dumped_line(packets_, 100 * packets_), after=mark)
    return sb.path(DUMP).read_text()[size:]


def flow_line(packets_):
    return f"127.0.0.1\t127.0.0.2\t{100 * packets_}\t{packets_}\n"


def stop(sb):
    __tracebackhide__ = True
    mark = sb.log_mark()
    sb.signal(signal.SIGTERM)
    assert sb.wait_gone() == 0
    assert_stopped(sb, mark)


def assert_stopped(sb, mark):
    __tracebackhide__ = True
    record = sb.wait_log(STOPPED, after=mark)
    assert (record.text, record.level, record.facility, record.pid) == (
        STOPPED, syslog.LOG_NOTICE, syslog.LOG_DAEMON, sb.daemon_pid)
    assert not sb.path(PIDFILE).exists()


def stopped_at_once(sb, mark):
    """The daemon has stopped with status 0 and its writers are done."""
    __tracebackhide__ = True
    assert sb.wait_gone() == 0
    assert_stopped(sb, mark)
    wait_writers_done(sb)


def children(pid):
    """{pid: state letter} of the children of `pid`."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found[int(entry)] = fields[0]
    return found


def wait_writers_done(sb):
    """Wait until no nettald process (a dump writer outliving the daemon)
    is left in the sandbox."""
    harness.wait_for(lambda: "nettald" not in sb.commands(), harness.WAIT,
                     "the dump writers to end")


def dumps_logged(sb, after=0):
    """The packet counts of the dumps logged, in order."""
    found = [re.search(r"accounting dumped to .* \((\d+) packets", r.text) for r in sb.logs[after:]]
    return [int(m.group(1)) for m in found if m]


def write_commands(pid, commands):
    """Write command bytes into the daemon's signalpipe, as its signal
    handlers do, through the write end it holds."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        if not os.readlink(f"/proc/{pid}/fd/{fd}").startswith("pipe:"):
            continue
        with open(f"/proc/{pid}/fdinfo/{fd}") as f:
            flags = int(re.search(r"^flags:\s+(\d+)", f.read(), re.M).group(1), 8)
        if flags & os.O_ACCMODE == os.O_WRONLY:
            end = os.open(f"/proc/{pid}/fd/{fd}", os.O_WRONLY | os.O_NONBLOCK)
            try:
                written = 0
                while written < len(commands):
                    written += os.write(end, commands[written:])
            except BlockingIOError:
                pass
            finally:
                os.close(end)
            return written
    raise AssertionError(f"process {pid} holds no signalpipe")


# --- traffic --------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["divert", "tee"])
def test_traffic_passes_is_counted_and_without_the_daemon(sandbox, mode):
    pid, capture = start(sandbox, mode)
    sandbox.send(DATAGRAM, count=5)
    capture.wait(5, is_datagram)
    wait_drained(sandbox)
    assert dump(sandbox, 5) == flow_line(5)
    stop(sandbox)
    # No bypass in the NFQUEUE rule: with nobody on the queue the kernel
    # drops what the rule matches. An NFLOG rule only copies.
    outcomes = sandbox.send(DATAGRAM, count=3, check=False)
    assert set(outcomes) <= {None, "EPERM"}
    assert passed(sandbox, capture) == (5 if mode == "divert" else 8)


@pytest.mark.parametrize("mode", ["divert", "tee"])
def test_stopped_daemon_holds_diverted_datagrams_only(sandbox, mode):
    pid, capture = start(sandbox, mode)
    pause(sandbox)
    sandbox.send(DATAGRAM, count=3)
    assert passed(sandbox, capture) == (0 if mode == "divert" else 3)
    sandbox.signal(signal.SIGCONT)
    capture.wait(3, is_datagram)
    wait_drained(sandbox)
    assert dump(sandbox, 3) == flow_line(3)
    stop(sandbox)


@pytest.mark.parametrize("sig", [signal.SIGUSR2, signal.SIGCHLD], ids=["SIGUSR2", "SIGCHLD"])
def test_daemon_goes_on_after(sandbox, sig):
    pid, capture = start(sandbox, "divert")
    sandbox.signal(sig)
    sandbox.send(DATAGRAM, count=2)
    capture.wait(2, is_datagram)
    assert dump(sandbox, 2) == flow_line(2)
    assert pid in sandbox.processes()
    stop(sandbox)


# --- one wake-up ----------------------------------------------------------------

# A packet and a signal pending together: the packet is served first. Were
# SIGTERM served first, the diverted datagram would be dropped and the final
# dump of socket mode would be empty.
@pytest.mark.parametrize("mode, sig, args", [
    ("divert", signal.SIGHUP, []),
    ("tee", signal.SIGHUP, []),
    ("divert", signal.SIGTERM, ["-s"]),
    ("tee", signal.SIGTERM, ["-s"]),
], ids=["divert, SIGHUP", "tee, SIGHUP", "divert, SIGTERM, -s", "tee, SIGTERM, -s"])
def test_packet_is_served_before_the_signal_of_its_wake_up(sandbox, mode, sig, args):
    pid, capture = start(sandbox, mode, *args)
    pause(sandbox)
    sandbox.send(DATAGRAM)
    mark = sandbox.log_mark()
    sandbox.signal(sig)
    sandbox.signal(signal.SIGCONT)
    sandbox.wait_log(dumped_line(1, 100), after=mark)
    capture.wait(1, is_datagram)
    if sig == signal.SIGTERM:
        assert sandbox.wait_gone() == 0
        assert_stopped(sandbox, mark)
    else:
        assert pid in sandbox.processes()
    assert sandbox.path(DUMP).read_text() == flow_line(1)


# A run and three more datagrams queued, and command bytes in the pipe, all
# for one wake-up: one run, then the bytes in order; T ends the daemon at
# once, and the datagrams still queued then are dropped. A command waits at
# most one run, and every datagram falls in one period.
@pytest.mark.parametrize("commands, dumps, stops", [
    (b"HT", [RUN], True),
    (b"TH", [], True),
    (b"HHT", [RUN, 0], True),
    (b"CUHU", [RUN], False),
])
def test_command_bytes_of_one_wake_up_are_served_in_order(sandbox, commands, dumps, stops):
    pid, capture = start(sandbox, "divert")
    pause(sandbox)
    sandbox.send(DATAGRAM, count=RUN + 3)
    assert write_commands(pid, commands) == len(commands)
    mark = sandbox.log_mark()
    sandbox.signal(signal.SIGCONT)
    if stops:
        stopped_at_once(sandbox, mark)
        assert sorted(dumps_logged(sandbox, mark)) == sorted(dumps)
        assert passed(sandbox, capture) == RUN
        assert sandbox.path(DUMP).exists() == bool(dumps)
    else:
        sandbox.wait_log(dumped_line(RUN, 100 * RUN), after=mark)
        capture.wait(RUN + 3, is_datagram)
        assert dump(sandbox, 3) == flow_line(3)
        assert dumps_logged(sandbox, mark) == [RUN, 3]
        stop(sandbox)
    if stops and dumps:
        assert sandbox.path(DUMP).read_text() == flow_line(RUN)


# Signals pending together: Linux takes them lowest number first, and a
# handler holds the other caught signals back, so that the handlers write
# their bytes lowest number first too (nested, the last one's would come
# first). SIGHUP's "H" thus comes before SIGTERM's "T": the period is dumped,
# then the daemon stops, whichever order they were sent in.
@pytest.mark.parametrize("signals, stops", [
    ([signal.SIGHUP, signal.SIGUSR2], False),
    ([signal.SIGHUP, signal.SIGCHLD], False),
    ([signal.SIGHUP, signal.SIGTERM], True),
    ([signal.SIGTERM, signal.SIGHUP], True),
], ids=["SIGHUP and SIGUSR2", "SIGHUP and SIGCHLD", "SIGHUP and SIGTERM", "SIGTERM and SIGHUP"])
def test_signals_pending_together(sandbox, signals, stops):
    pid, capture = start(sandbox, "divert")
    sandbox.send(DATAGRAM)
    capture.wait(1, is_datagram)
    pause(sandbox)
    for sig in signals:
        sandbox.signal(sig)
    mark = sandbox.log_mark()
    sandbox.signal(signal.SIGCONT)
    if stops:
        stopped_at_once(sandbox, mark)
        sandbox.wait_log(dumped_line(1, 100), after=mark)
        assert sandbox.path(DUMP).read_text() == flow_line(1)
        assert not [r for r in sandbox.logs if "stopped without a dump" in r.text]
    else:
        sandbox.wait_log(dumped_line(1, 100), after=mark)
        assert sandbox.path(DUMP).read_text() == flow_line(1)
        assert pid in sandbox.processes()
        stop(sandbox)


# --- children -----------------------------------------------------------------

def test_dump_writers_that_end_together_are_all_reaped(sandbox):
    pid, capture = start(sandbox, "divert")
    # The writers wait for the lock on the dump file while the test holds it.
    path = sandbox.path(DUMP)
    path.touch()
    with open(path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for n in range(1, 4):
            sandbox.signal(signal.SIGHUP)
            harness.wait_for(lambda: len(children(pid)) == n, harness.WAIT, f"{n} dump writers")
        # Ending while the daemon is stopped, they leave it one SIGCHLD.
        pause(sandbox)
    writers = set(children(pid))
    harness.wait_for(lambda: set(children(pid).values()) == {"Z"}, harness.WAIT,
                     "the writers to end")
    assert set(children(pid)) == writers
    sandbox.signal(signal.SIGCONT)
    harness.wait_for(lambda: not children(pid), harness.WAIT, "every writer to be reaped")
    assert dumps_logged(sandbox) == [0, 0, 0]
    stop(sandbox)


def pipes_of(pid):
    return [fd for fd in os.listdir(f"/proc/{pid}/fd")
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("pipe:")]


COMMANDS = {signal.SIGTERM, signal.SIGHUP, signal.SIGUSR2, signal.SIGCHLD}


# A writer held by a lock on its file: it relays no signal into the daemon,
# so a signal sent to it ends it alone; the daemon neither stops nor cuts an
# extra period. A dump writer's period is gone with it, and the daemon says
# what it held; a status report takes nothing from the period.
@pytest.mark.parametrize("asked, held, sig, counted", [
    (signal.SIGHUP, DUMP, signal.SIGTERM, 3),
    (signal.SIGHUP, DUMP, signal.SIGHUP, 3),
    (signal.SIGHUP, DUMP, signal.SIGUSR2, 3),
    (signal.SIGUSR2, "/var/tmp/nettald_dump", signal.SIGTERM, 5),
], ids=["SIGTERM to a dump writer", "SIGHUP to a dump writer", "SIGUSR2 to a dump writer",
        "SIGTERM to a status writer"])
def test_signal_to_a_writer_acts_on_the_writer_alone(sandbox, asked, held, sig, counted):
    pid, capture = start(sandbox, "divert")
    sandbox.send(DATAGRAM, count=2)
    capture.wait(2, is_datagram)
    path = sandbox.path(held)
    path.touch()
    mark = sandbox.log_mark()
    with open(path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        sandbox.signal(asked)
        writer = harness.wait_for(lambda: next(iter(children(pid)), None), harness.WAIT, "a writer")

        def own_dispositions():
            status = harness.proc_status(writer)
            return not status["SigCgt"] & COMMANDS and signal.SIGPIPE in status["SigIgn"]
        harness.wait_for(own_dispositions, harness.WAIT,
                         "the writer to catch none of the daemon's signals")
        assert pipes_of(writer) == []
        sandbox.signal(sig, writer)
        harness.wait_for(lambda: writer not in children(pid), harness.WAIT,
                         "the writer to end and be reaped")
    assert pid in sandbox.processes() and pipes_of(pid) != []
    sandbox.send(DATAGRAM, count=3)
    capture.wait(5, is_datagram)
    assert dump(sandbox, counted) == flow_line(counted)
    assert dumps_logged(sandbox, mark) == [counted]
    assert not [r for r in sandbox.logs[mark:] if "dump finished" in r.text]
    # The daemon says which writer ended so, and what its period held.
    [said] = [r.text for r in sandbox.logs[mark:] if r.pid == pid]
    if asked == signal.SIGHUP:
        assert re.fullmatch(rf"\(port {PORT}\) writer {writer} for period \d+\.\d{{9}}-1 to {DUMP}"
                            rf" killed by signal {int(sig)}: 2 packets, 200 bytes, lost in part or whole",
                            said), said
    else:
        assert said == f"(port {PORT}) writer {writer} for the status report killed by signal {int(sig)}"
    stop(sandbox)


# --- the stop -----------------------------------------------------------------

# ... and says what it did not dump.
def test_sigterm_stops_without_a_dump(sandbox):
    pid, capture = start(sandbox, "divert")
    sandbox.send(DATAGRAM, count=2)
    capture.wait(2, is_datagram)
    stop(sandbox)
    assert not sandbox.path(DUMP).exists()
    assert [r.text for r in sandbox.logs if r.pid == pid][1:] == [
        f"(port {PORT}) stopped without a dump: the period's 2 packets, 200 bytes are lost", STOPPED]


def test_socket_mode_stop_dumps_first(sandbox):
    pid, capture = start(sandbox, "divert", "-s")
    sandbox.send(DATAGRAM, count=2)
    capture.wait(2, is_datagram)
    stop(sandbox)
    lines = [r.text for r in sandbox.logs if r.pid == pid][1:]
    assert [dumped_line(2, 200).match(t) is not None for t in lines[-2:]] == [True, False]
    assert lines[-1] == STOPPED
    assert sandbox.path(DUMP).read_text() == flow_line(2)


UNKNOWN = f"(port {PORT}) uknown signal received - ignored"


# Ctrl-C and Ctrl-\\ of a daemon run by hand stop it as SIGTERM does: the
# stop's line, the pid file gone, in socket mode the final dump first.
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT],
                         ids=["SIGTERM", "SIGINT", "SIGQUIT"])
@pytest.mark.parametrize("args", [[], ["-s"]], ids=["signal mode", "socket mode"])
def test_stop_signals(sandbox, args, sig):
    pid, capture = start(sandbox, "divert", *args)
    sandbox.send(DATAGRAM, count=2)
    capture.wait(2, is_datagram)
    mark = sandbox.log_mark()
    sandbox.signal(sig)
    assert sandbox.wait_gone() == 0
    assert_stopped(sandbox, mark)
    said = [r.text for r in sandbox.logs[mark:] if r.pid == pid]
    if args:
        assert [dumped_line(2, 200).match(said[0]) is not None, said[1:]] == [True, [STOPPED]]
        assert sandbox.path(DUMP).read_text() == flow_line(2)
    else:
        assert said == [f"(port {PORT}) stopped without a dump: the period's 2 packets,"
                        " 200 bytes are lost", STOPPED]


# SIGUSR1 asks for nothing: it is logged, and the period goes on.
@pytest.mark.parametrize("args", [[], ["-s"]], ids=["signal mode", "socket mode"])
def test_sigusr1_is_logged_and_ignored(sandbox, args):
    pid, capture = start(sandbox, "divert", *args)
    sandbox.send(DATAGRAM, count=2)
    capture.wait(2, is_datagram)
    mark = sandbox.log_mark()
    sandbox.signal(signal.SIGUSR1)
    record = sandbox.wait_log(UNKNOWN, after=mark)
    assert (record.pid, record.level) == (pid, syslog.LOG_WARNING)
    sandbox.send(DATAGRAM)
    capture.wait(3, is_datagram)
    if not args:
        assert dump(sandbox, 3) == flow_line(3)
    stop(sandbox)
    if args:
        assert sandbox.path(DUMP).read_text() == flow_line(3)


# Ctrl-C at the terminal reaches the daemon's whole process group: the
# daemon stops, and a writer at work (held here by a lock on the dump file)
# ignores it and writes its period whole, which the stop waits for.
def test_ctrl_c_to_the_process_group_spares_the_writers(sandbox):
    pid, capture = start(sandbox, "divert")
    sandbox.send(DATAGRAM, count=2)
    capture.wait(2, is_datagram)
    path = sandbox.path(DUMP)
    path.touch()
    path.chmod(0o600)
    mark = sandbox.log_mark()
    with open(path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        sandbox.signal(signal.SIGHUP)
        writer = harness.wait_for(lambda: next(iter(children(pid)), None), harness.WAIT, "a writer")
        harness.wait_for(lambda: signal.SIGINT in harness.proc_status(writer)["SigIgn"], harness.WAIT,
                         "the writer to ignore SIGINT")
        assert netlink_sockets(sandbox, pid)
        os.killpg(os.getpgid(pid), signal.SIGINT)
        # The stop lets go of the queue first, then waits for the writer.
        harness.wait_for(lambda: not netlink_sockets(sandbox, pid), harness.WAIT,
                         "the daemon to let go of its queue")
        assert children(pid) == {writer: "S"}
    assert sandbox.wait_gone() == 0
    assert_stopped(sandbox, mark)
    assert path.read_text() == flow_line(2)
    assert [r.text for r in sandbox.logs[mark:] if "killed" in r.text] == []


# Sends a burst of DATAGRAM's size and, at once, asks for the period's end:
# a signal to the daemon, or a connection to its socket read to the end.
# Prints how many copies the kernel held for the group just before.
SEND_AND_ASK = f"SOCKET = {harness.sockpath('')!r}  # and the group\n" + r"""
import os, signal, socket, sys
burst, group, pid, ask = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 4000))
for _ in range(burst):
    s.sendto(bytes(72), ("127.0.0.2", 9))
held = 0
for line in open("/proc/net/netfilter/nfnetlink_log"):
    if line.split()[0] == group:
        held = int(line.split()[2])
print(held, flush=True)
if ask == "socket":
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.connect(SOCKET + group)
    text = b""
    while piece := c.recv(65536):
        text += piece
    sys.stdout.write(text.decode())
else:
    os.kill(pid, getattr(signal, ask))
"""


# In tee mode the kernel holds copies back to send them in batches. A dump
# and the stop of socket mode take them first: none is lost, and each
# falls in the period of the dump asked for after its packet passed. The
# bursts are smaller than a batch and the request follows at once, so that
# the kernel still holds them (the test counts how often it did) until its
# timer, or the unbind at the stop, sends them.
@pytest.mark.parametrize("args", [[], ["-s"]], ids=["SIGHUP", "socket mode"])
def test_copies_the_kernel_holds_are_counted_in_the_period_that_ends(sandbox, args):
    pid, capture = start(sandbox, "tee", *args)
    sent = held = 0
    for burst in (5, 7, 3):
        mark = sandbox.log_mark()
        size = os.path.getsize(sandbox.path(DUMP)) if sandbox.path(DUMP).exists() else 0
        asked = sandbox.python(SEND_AND_ASK, str(burst), str(PORT), str(pid),
                               "socket" if args else "SIGHUP", check=True).stdout
        sent += burst
        held += int(asked.split("\n", 1)[0]) > 0
        sandbox.wait_log(dumped_line(burst, 100 * burst) if not args else "accounting dumped",
                         after=mark)
        if args:
            assert asked.split("\n", 1)[1] == flow_line(burst)
        else:
            assert sandbox.path(DUMP).read_text()[size:] == flow_line(burst)
    mark = sandbox.log_mark()
    asked = sandbox.python(SEND_AND_ASK, "4", str(PORT), str(pid), "SIGTERM", check=True).stdout
    held += int(asked) > 0
    assert sandbox.wait_gone() == 0
    assert_stopped(sandbox, mark)
    capture.wait(sent + 4, is_datagram)
    if args:
        assert dumps_logged(sandbox, mark) == [4]
        assert sandbox.path(DUMP).read_text() == flow_line(4)
    print(f"copies held when asked: {held} times of 4")


# The last period cannot be written: the daemon says so with its exit
# status, leaves its pid file and does not claim an orderly stop.
def test_socket_mode_stop_without_a_dump_file_fails(sandbox):
    missing = "/var/log/missing/dump"
    sandbox.path("/var/log/missing").mkdir()  # gone after the start, which checks it
    pid, capture = start(sandbox, "divert", "-s", "-f", missing)
    sandbox.path("/var/log/missing").rmdir()
    mark = sandbox.log_mark()
    sandbox.signal(signal.SIGTERM)
    error = sandbox.wait_log(f"(port {PORT}) can't open {missing}", after=mark)
    assert (error.level, error.pid) == (syslog.LOG_ERR, pid)
    assert sandbox.wait_gone() == 1
    assert sandbox.path(f"/var/run/nettald.{PORT}").read_text() == f"{pid}\n"
    assert not [r for r in sandbox.logs[mark:] if "accounting stopped" in r.text]


# The daemon falls behind: the kernel drops what its socket cannot hold and
# says so on the next receive. The daemon logs it and goes on, and with no
# fail-open every datagram that passed the queue was counted.
def test_overrun_is_logged_and_every_passed_datagram_counted(sandbox):
    pid, capture = start(sandbox, "divert", "-b", "4096")
    pause(sandbox)
    mark = sandbox.log_mark()
    sandbox.send(DATAGRAM, count=300)
    sandbox.signal(signal.SIGCONT)
    overrun = sandbox.wait_log(f"(port {PORT}) receive: No buffer space available", after=mark)
    assert (overrun.level, overrun.pid) == (syslog.LOG_ERR, pid)
    wait_drained(sandbox)
    held = passed(sandbox, capture)
    assert 0 < held < 300
    sandbox.send(DATAGRAM, count=3)
    capture.wait(held + 3, is_datagram)
    assert dump(sandbox, held + 3) == flow_line(held + 3)
    stop(sandbox)


# An ip6tables rule on the same queue number: the daemon passes and counts
# those datagrams as well, each 40 + 8 + 52 = 100 bytes.
IPV6_EXCHANGE = """
import socket
receiver = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
receiver.bind(("::1", 9))
receiver.settimeout(5)
sender = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
for _ in range(5):
    sender.sendto(b"x" * 52, ("::1", 9))
    receiver.recv(100)
print("arrived")
"""


def test_ipv6_of_the_same_queue_is_counted_too(sandbox):
    pid, capture = start(sandbox, "divert")
    sandbox.run(["ip6tables", "-A", "OUTPUT", "-p", "udp", "--dport", "9", "-j", "NFQUEUE",
                 "--queue-num", str(PORT)], check=True)
    assert sandbox.python(IPV6_EXCHANGE, check=True).stdout == "arrived\n"
    sandbox.send(DATAGRAM, count=2)
    capture.wait(2, is_datagram)
    assert sorted(dump(sandbox, 7).splitlines(keepends=True)) == sorted(["::1\t::1\t500\t5\n", flow_line(2)])
    stop(sandbox)


def with_version(datagram, version):
    return bytes([version << 4 | datagram[0] & 0x0F]) + datagram[1:]


# A raw socket can give a datagram any version nibble; an IPv4 rule passes
# it like any other (the receiving side drops it later), so it is counted.
@pytest.mark.parametrize("mode", ["divert", "tee"])
def test_datagrams_are_counted_whatever_their_version_nibble(sandbox, mode):
    pid, capture = start(sandbox, mode)
    sent = [with_version(DATAGRAM, version) for version in (0, 6, 15, 4)]
    sandbox.send(sent)
    # Header bytes as built: the kernel only fills in the checksum.
    left = capture.wait(len(sent), lambda p: p[9] == packets.IPPROTO_UDP and p[22:24] == b"\0\x09")
    assert sorted(p[0] >> 4 for p in left) == [0, 4, 6, 15]
    wait_drained(sandbox)
    assert dump(sandbox, len(sent)) == flow_line(len(sent))
    stop(sandbox)


# --- the signalpipe -----------------------------------------------------------

LOST = f"(port {PORT}) write to signalpipe: {os.strerror(errno.EAGAIN)}"


# Signals of different kinds, pending together, are each delivered and each
# lost: one line for every one of them.
@pytest.mark.parametrize("signals", [
    [signal.SIGUSR2],
    [signal.SIGUSR2, signal.SIGHUP, signal.SIGCHLD],
], ids=["one", "three"])
def test_signal_lost_to_a_full_signalpipe_is_logged_and_the_daemon_goes_on(sandbox, signals):
    pid, capture = start(sandbox, "divert")
    pause(sandbox)
    # Harmless bytes until the pipe takes no more; the next handler's
    # write then fails.
    assert write_commands(pid, b"C" * (1 << 20)) < 1 << 20
    mark = sandbox.log_mark()
    for sig in signals:
        sandbox.signal(sig)
    sandbox.signal(signal.SIGCONT)
    harness.wait_for(lambda: [r.text for r in sandbox.logs[mark:] if "signalpipe" in r.text] ==
                     [LOST] * len(signals), harness.WAIT, f"{len(signals)} lines of lost signals")
    assert {(r.level, r.pid) for r in sandbox.logs[mark:] if r.text == LOST} == {
        (syslog.LOG_ERR, pid)}
    sandbox.send(DATAGRAM)
    daemon = sandbox.daemon_process
    harness.wait_for(lambda: any(is_datagram(p) for p in capture.packets()) or
                     daemon.poll() is not None, harness.WAIT, "the datagram or the daemon's end")
    assert daemon.poll() is None, [r.text for r in sandbox.logs[mark:]]
    assert dump(sandbox, 1) == flow_line(1)
    stop(sandbox)
    assert [r.text for r in sandbox.logs[mark:] if "signalpipe" in r.text] == [LOST] * len(signals)
